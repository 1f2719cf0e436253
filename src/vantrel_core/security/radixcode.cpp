// Base64 helpers: bytes to standard Base64 text and strict Base64 text back
// to bytes, with type checks.
//
// Both functions are defined by what the module's `base64` gives:
// `base64.b64encode(b).decode("ascii")` and
// `base64.b64decode(s, validate=True)`.  While the module's `base64` and
// the function called are the ones loaded with the module, the common cases
// run through the native codec instead:
//   - encoding exact bytes or bytearray, written straight into a new ASCII
//     str;
//   - decoding an exact ASCII str that is canonical Base64 (what encoding
//     writes), straight into a new bytes object.
// Every other input, valid or not, goes to `base64` itself, so its results
// and errors (and every verdict that depends on the interpreter's version)
// are the host's own.  Large inputs are coded with the GIL released, except a
// bytearray, which another thread could rewrite meanwhile.

#include "vc/base64.hpp"
#include "vc/bulk.hpp"
#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/memory.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"

#include <cstddef>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

// From this many input bytes (or characters) on, the codec runs without the
// GIL.
constexpr std::size_t kUnlockedFrom = 64 * 1024;

// The objects the fast paths require to be in place, and the names they
// are looked up by.
struct Standard : vc::ModuleState {
    py::handle base64;       // the module bound as `base64`
    py::handle b64encode;    // base64.b64encode
    py::handle b64decode;    // base64.b64decode
    py::handle bytes_types;  // (bytes, bytearray)
    py::handle name_base64, name_b64encode, name_b64decode;
};

// The module's `base64` is the standard module and its attribute `name` is
// `expected`.  Leaves no error set.
bool standard_route(const Call& c, const Standard& st, py::handle name, py::handle expected) {
    PyObject* mod = PyDict_GetItemWithError(c.g().dict().ptr(), st.name_base64.ptr());
    if (mod != st.base64.ptr()) {
        PyErr_Clear();
        return false;
    }
    PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(mod), name.ptr());
    if (f != expected.ptr()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The encoding of in[0, n) as a new str, or null when it is too large for
// one (the host then reports it).  `may_release`: the input cannot change
// while the GIL is released (it is a bytes object).
py::object encode_native(const unsigned char* in, std::size_t n, bool may_release) {
    if (n > vc::base64::max_encodable) return py::object();
    const std::size_t m = vc::base64::encoded_size(n);
    if (m > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return py::object();
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(m), 127);
    if (!s) throw py::error_already_set();
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
    if (may_release && n >= kUnlockedFrom) {
        py::gil_scoped_release nogil;
        vc::advise_filling(out, m);
        vc::base64::encode(in, n, out);
    } else {
        vc::base64::encode(in, n, out);
    }
    return py::reinterpret_steal<py::object>(s);
}

// The native encoding of an exact bytes or bytearray object.
py::object encode_native(PyObject* b) {
    if (PyBytes_CheckExact(b))
        return encode_native(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(b)),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(b)), true);
    // A bytearray, which another thread may rewrite: read with the GIL held.
    vc::BufferView view(b);
    return encode_native(view.data(), view.size(), view.immutable());
}

// The native decoding of an exact ASCII str, or null when the text is not
// canonical (or memory runs out: the host then reports it the way the
// guard does).
py::object decode_native(PyObject* s) {
    const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    const std::ptrdiff_t m = vc::base64::canonical_decoded_size(text, n);
    if (m < 0) return py::object();
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m));
    if (!out) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    auto* dst = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out));
    bool ok;
    if (n >= kUnlockedFrom) {
        py::gil_scoped_release nogil;
        vc::advise_filling(dst, static_cast<std::size_t>(m));
        ok = vc::base64::decode_canonical(text, n, dst);
    } else {
        ok = vc::base64::decode_canonical(text, n, dst);
    }
    if (!ok) {
        Py_DECREF(out);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(out);
}

py::object b64encode(const Call& c, const Standard& st) {
    PyObject* b = c[0].ptr();
    const bool exact = PyBytes_CheckExact(b) || PyByteArray_CheckExact(b);
    if (!exact && !vc::is_instance(b, st.bytes_types))
        vc::raise(PyExc_TypeError, vc::text("b64e 入参必须是 bytes/bytearray"));
    if (exact && standard_route(c, st, st.name_b64encode, st.b64encode)) {
        if (py::object s = encode_native(b)) return s;
    }
    py::object encoded = vc::call(vc::attr(c.g()["base64"], "b64encode"), {b});
    return vc::call_method(encoded, interned("decode"), {interned("ascii")});
}

py::object b64decode(const Call& c, const Standard& st) {
    PyObject* s = c[0].ptr();
    if (!PyUnicode_CheckExact(s) && !vc::is_instance(s, vc::type_object(&PyUnicode_Type)))
        vc::raise(PyExc_TypeError, vc::text("b64d 入参必须是 str"));
    if (PyUnicode_CheckExact(s) && PyUnicode_IS_COMPACT_ASCII(s) &&
        standard_route(c, st, st.name_b64decode, st.b64decode)) {
        if (py::object b = decode_native(s)) return b;
    }
    try {
        return vc::call_kw(vc::attr(c.g()["base64"], "b64decode"), {s}, {{"validate", Py_True}});
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        vc::raise_from(PyExc_ValueError, vc::text("Base64 解码失败: "), e);
    }
}

}  // namespace

VC_MODULE(radixcode, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    // `import base64`, bound under the interned name so that the lookups
    // of every call match the key by identity.
    py::object base64 = vc::import_module("base64");
    g[interned("base64")] = base64;

    Standard* st = vc::module_state<Standard>();
    st->base64 = st->keep(base64);
    st->b64encode = st->keep(vc::attr(base64, "b64encode"));
    st->b64decode = st->keep(vc::attr(base64, "b64decode"));
    st->name_base64 = interned("base64");
    st->name_b64encode = interned("b64encode");
    st->name_b64decode = interned("b64decode");
    py::object bytes_t = vc::type_object(&PyBytes_Type), str_t = vc::type_object(&PyUnicode_Type);
    st->bytes_types = st->keep(py::make_tuple(bytes_t, vc::type_object(&PyByteArray_Type)));

    vc::def(g,
            {"b64encode",
             {arg("b")},
             "Base64 编码为 ASCII 字符串（无换行），入参必须是 bytes。",
             {},
             vc::annotations({{"b", bytes_t}, {"return", str_t}})},
            [st](const Call& c) { return b64encode(c, *st); });
    vc::def(g,
            {"b64decode",
             {arg("s")},
             "Base64 字符串解码为 bytes；附带基本校验。",
             {},
             vc::annotations({{"s", str_t}, {"return", bytes_t}})},
            [st](const Call& c) { return b64decode(c, *st); });
}
