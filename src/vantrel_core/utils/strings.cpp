// Codecs that let binary fields travel inside text documents: one-line
// Base64 and compact UTF-8 JSON.
//
// b64encode() writes the standard alphabet with '=' padding; b64d() takes
// only that form back (no white space, no line breaks, no missing or extra
// padding, zero unused bits), so every text decodes to one value and every
// value has one text.  json_dumps_bytes() writes a dict as compact JSON
// (separators "," and ":", keys in order, non-ASCII characters as UTF-8,
// no NaN or infinities) and json_loads_bytes() reads such a document back
// into a dict.  Flat dicts of strings, integers, booleans and None are
// written and read natively (vc/flatjson.hpp); everything else goes through
// the json module, read from this module's globals when called, which gives
// the same bytes for the flat ones.

#include "vc/base64.hpp"
#include "vc/bulk.hpp"
#include "vc/flatjson.hpp"
#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

// Converts between Python objects and their Base64 or JSON form, trying a native path first and
// falling back to slower code when that path declines. For Base64 the fallback is a second scan
// that finds the fault to report; for JSON it is the json module, which handles nested values and
// words the syntax errors. Large inputs are processed with the interpreter lock released, provided
// the buffer cannot change meanwhile. State holds the two Python objects the JSON fallback passes
// on; module initialisation fills it before the functions that use it are defined.
struct State : vc::ModuleState {
    py::handle separators;       // (",", ":")
    py::handle reject_constant;  // parse_constant for json.loads
};

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// ---- Base64 ------------------------------------------------------------------

// `bytes_input`: the text came as bytes, and a byte is shown as bytes.
[[noreturn]] void raise_b64_fault(const Call& c, const vc::base64::Diagnosis& d, std::size_t n, bool bytes_input) {
    using vc::base64::Fault;
    // Looked up at the time of the error in the module's globals, where initialisation put
    // binascii.
    py::object error = vc::attr(c.g()["binascii"], "Error");
    std::string message;
    switch (d.fault) {
        case Fault::Character: {
            const char byte = static_cast<char>(d.character);
            PyObject* ch = bytes_input ? PyBytes_FromStringAndSize(&byte, 1)
                                       : PyUnicode_FromOrdinal(static_cast<int>(d.character));
            if (!ch) throw py::error_already_set();
            // repr() adds the quotes and escapes control characters, so a line break shows as a
            // backslash and n. A bad exclamation mark at index 3 reads '!' at position 3 for str
            // input and b'!' for bytes.
            py::object shown = py::repr(py::reinterpret_steal<py::object>(ch));
            message = "Invalid Base64: " + shown.cast<std::string>() + " at position " + std::to_string(d.position) +
                      " is not a Base64 character";
            break;
        }
        case Fault::Padding:
            message = "Invalid Base64: '=' at position " + std::to_string(d.position) + " before the end";
            break;
        case Fault::Length:
            // The length is that of the whole text, padding included: 7 characters are refused, 8
            // pass this rule.
            message = "Invalid Base64: length " + std::to_string(n) + " is not a multiple of 4 (missing or extra padding)";
            break;
        case Fault::UnusedBits:
            message = "Invalid Base64: the unused bits of the last group are not zero";
            break;
        case Fault::None: message = "Invalid Base64"; break;
    }
    vc::raise(error, py::str(message));
}

// Shared by the str and bytes paths of b64d(). Returns the decoded bytes or raises; may_release
// says that the input cannot change while other Python threads run.
py::object decode_ascii(const Call& c, const char* p, std::size_t n, bool may_release, bool bytes_input) {
    // A negative size means that the text cannot be canonical, and decoding is not tried. QUI=
    // gives size 2, the bytes AB.
    const std::ptrdiff_t size = vc::base64::canonical_decoded_size(p, n);
    if (size >= 0) {
        char* out;
        py::bytes result = vc::new_bytes(static_cast<std::size_t>(size), &out);
        bool ok;
        {
            std::optional<py::gil_scoped_release> nogil;
            if (may_release && n >= vc::kBulkGrain) nogil.emplace();
            // The decoder writes straight into the new bytes object, which no other code can see
            // yet, so this is allowed without the interpreter lock.
            ok = vc::base64::decode_canonical_parallel(p, n, reinterpret_cast<unsigned char*>(out));
        }
        if (ok) return result;
    }
    // Reached for a negative size or a failed decode, so valid input does not pay for the search.
    // QUJ= is one such text: its last group has unused bits 01, and a lenient decoder would also
    // read it as AB.
    raise_b64_fault(c, vc::base64::diagnose(reinterpret_cast<const std::uint8_t*>(p), n), n, bytes_input);
}

py::object b64encode(const Call& c) {
    vc::BufferView view(c[0]);
    char* out;
    // The text is allocated at its final size and filled in place: 5 input bytes make 8
    // characters, the last one padding.
    py::str result = vc::new_ascii_str(vc::base64::encoded_size(view.size()), &out);
    {
        // Only a bytes object cannot change while the GIL is released.
        std::optional<py::gil_scoped_release> nogil;
        // A bytearray, for example, is encoded with the lock held, whatever its size.
        if (view.immutable() && view.size() >= vc::kBulkGrain) nogil.emplace();
        vc::base64::encode_parallel(view.data(), view.size(), out);
    }
    return result;
}

py::object b64d(const Call& c) {
    PyObject* text = c[0].ptr();
    if (PyUnicode_Check(text)) {
        const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        // An ASCII str stores one byte per character, so its data can be decoded without a copy. A
        // str is immutable, hence true for may_release.
        if (PyUnicode_IS_ASCII(text)) return decode_ascii(c, static_cast<const char*>(PyUnicode_DATA(text)), n, true, false);
        vc::base64::Diagnosis d;
        // A text with a non-ASCII character cannot be valid, so it is only diagnosed. Reading it
        // at its storage width makes positions count characters, not bytes.
        switch (PyUnicode_KIND(text)) {
            case PyUnicode_1BYTE_KIND: d = vc::base64::diagnose(PyUnicode_1BYTE_DATA(text), n); break;
            case PyUnicode_2BYTE_KIND: d = vc::base64::diagnose(PyUnicode_2BYTE_DATA(text), n); break;
            default: d = vc::base64::diagnose(PyUnicode_4BYTE_DATA(text), n); break;
        }
        raise_b64_fault(c, d, n, false);
    }
    // Tested before the view is taken so that the error names the argument types b64d() accepts.
    if (!PyObject_CheckBuffer(text)) {
        vc::raise(c.g()["TypeError"],
                  py::str("b64d() argument must be str or a bytes-like object, not '" + type_name(text) + "'"));
    }
    vc::BufferView view(text);
    return decode_ascii(c, view.chars(), view.size(), view.immutable(), true);
}

// ---- JSON --------------------------------------------------------------------

py::object json_dumps_bytes(const Call& c, const State& st) {
    py::handle obj = c[0];
    // Subclasses of dict pass this check as well.
    if (!PyDict_Check(obj.ptr())) {
        vc::raise(c.g()["TypeError"],
                  py::str("json_dumps_bytes() argument must be a dict, not '" + type_name(obj) + "'"));
    }
    {
        std::vector<vc::flatjson::Member> members;
        // A deque does not move its strings when it grows at the end, so views into earlier ones
        // remain valid.
        std::deque<std::string> storage;
        std::vector<py::object> keep;
        // A dict such as {"a": 1} is finished here as {"a":1}; one with a list inside, such as
        // {"a": [1]}, goes on to the json module.
        if (vc::flatjson::members_of(obj, members, storage, keep)) return vc::flatjson::dump(members);
    }
    py::object text = vc::call_kw(vc::attr(c.g()["json"], "dumps"), {obj},
                                  {{"ensure_ascii", Py_False}, {"separators", st.separators}, {"allow_nan", Py_False}});
    // With ensure_ascii off, dumps() leaves non-ASCII characters as they are, so a lone surrogate
    // is refused here, with UnicodeEncodeError.
    return vc::call_method(text, interned("encode"), {interned("utf-8")});
}

// Names a JSON value for the error message, or returns null for a type not listed, where the
// caller shows the type name instead.
const char* json_kind(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return "null";
    // Must come before the number test: bool is a subclass of int, and true would be called a
    // number.
    if (PyBool_Check(v)) return "a boolean";
    if (PyLong_Check(v) || PyFloat_Check(v)) return "a number";
    if (PyUnicode_Check(v)) return "a string";
    if (PyList_Check(v)) return "an array";
    return nullptr;
}

py::object json_loads_bytes(const Call& c, const State& st) {
    vc::BufferView view(c[0]);
    std::vector<vc::flatjson::Field> fields;
    bool flat;
    {
        std::optional<py::gil_scoped_release> nogil;
        if (view.immutable() && view.size() >= vc::kBulkGrain) nogil.emplace();
        // False covers both malformed text and valid documents that are not flat, so it is not an
        // error yet; the code below tells them apart.
        flat = vc::flatjson::parse(std::string_view(view.chars(), view.size()), fields);
    }
    if (flat) return vc::flatjson::to_dict(fields, view.immutable());

    // Decoded here because json.loads() would guess the encoding of bytes and accept UTF-16 or
    // UTF-32 too.
    PyObject* decoded = PyUnicode_DecodeUTF8(view.chars(), static_cast<Py_ssize_t>(view.size()), "strict");
    if (!decoded) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(decoded);
    py::object result = vc::call_kw(vc::attr(c.g()["json"], "loads"), {text}, {{"parse_constant", st.reject_constant}});
    // Valid JSON need not be an object: the text [1] ends in the message JSON document is an
    // array, not an object.
    if (!PyDict_Check(result.ptr())) {
        const char* kind = json_kind(result);
        std::string what = kind ? kind : "'" + type_name(result) + "'";
        vc::raise(c.g()["ValueError"], py::str("JSON document is " + what + ", not an object"));
    }
    return result;
}

}  // namespace

VC_MODULE(strings, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() =
        "Base64 and JSON codecs for documents that carry binary fields as text.\n\n"
        "b64encode() gives one line of standard Base64 with padding and b64d() accepts exactly that form; "
        "json_dumps_bytes() gives compact UTF-8 JSON bytes of a dict and json_loads_bytes() reads them back.";

    // The functions look these names up in the globals on each call, so replacing json there
    // changes what the fallback uses.
    vc::import_into(g, "binascii");
    vc::import_into(g, "json");

    State* st = vc::module_state<State>();
    st->separators = st->keep(py::make_tuple(",", ":"));
    // json.loads() calls this with the name it met, so a document containing NaN fails with JSON
    // does not allow NaN. It is kept in the state and not added with def() like the functions
    // below.
    st->reject_constant = st->keep(vc::make_function(
        g, {"_reject_constant", {arg("name")}, "Refuse the constants NaN, Infinity and -Infinity, which JSON lacks."},
        [](const Call& c) -> py::object {
            vc::raise(c.g()["ValueError"], vc::concat({interned("JSON does not allow "), c[0]}));
        }));

    vc::def(g, {"b64encode", {arg("data")},
                "Return the standard Base64 text of a bytes-like object: one line, '=' padding, ASCII only."},
            b64encode);
    vc::def(g, {"b64d", {arg("text")},
                "Decode standard Base64 text (str or bytes-like) strictly.\n\n"
                "Raises binascii.Error for a character outside the alphabet (white space and line breaks "
                "included), missing, extra or misplaced padding, and unused bits that are not zero."},
            b64d);
    vc::def(g, {"json_dumps_bytes", {arg("obj")},
                "Return a dict as compact JSON in UTF-8 bytes.\n\n"
                "Separators ',' and ':' without spaces, keys in their order, non-ASCII characters unescaped; "
                "NaN and infinities are refused (ValueError)."},
            [st](const Call& c) { return json_dumps_bytes(c, *st); });
    vc::def(g, {"json_loads_bytes", {arg("data")},
                "Read a JSON object from UTF-8 bytes and return it as a dict.\n\n"
                "Raises UnicodeDecodeError for bytes that are not UTF-8 and ValueError (json.JSONDecodeError) "
                "for text that is not JSON, for NaN and infinities, and for a document that is not an object."},
            [st](const Call& c) { return json_loads_bytes(c, *st); });
}
