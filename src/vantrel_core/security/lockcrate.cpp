// Sealed blobs: `LockCrate` seals bytes with AES-256-GCM under a raw key or
// a key derived from a password with scrypt, and opens them again.
//
// A blob is the magic line b"CFGBOX\n", one line of compact JSON naming
// the format version, the algorithm, the key derivation with its
// parameters, the salt and the nonce, a line feed, and the ciphertext with
// its 16-byte tag.  The header is not covered by the tag (the associated
// data is the fixed `AAD`), so everything read from it is treated as
// untrusted:
//   - the scrypt parameters of a header are used for that one derivation
//     and adopted into the box only once the blob has opened;
//   - header parameters outside sane bounds are refused before any
//     derivation, since scrypt's cost grows with them.
//
// The cryptography primitives are optional at load: without them
// `AESGCM`, `Scrypt` and `default_backend` are None and every construction
// is refused.  `LockCrate` is an ordinary class; `encrypt` and `decrypt`
// read `MAGIC`, `AAD` and `_derive_key` through the instance, so a subclass
// may replace them, while `is_encrypted` reads `LockCrate.MAGIC`.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

// Shared by the methods: constants and the function object of the class's
// own `_derive_key`.
struct Shared : vc::ModuleState {
    py::handle v1, alg, scrypt, newline, separators;
    py::handle n, r, p;
    py::handle derive_key;  // set once the method exists
};

[[noreturn]] void value_error(const char* message) { vc::raise(PyExc_ValueError, vc::text(message)); }

void set(py::handle obj, const char* name, py::handle value) { py::setattr(obj, interned(name), value); }

py::object item(py::handle mapping, py::handle key) { return vc::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

bool not_equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// base64.b64encode(data).decode(), with the module's `base64`.
py::object b64_text(const Call& c, py::handle data) {
    py::object encoded = vc::call(vc::attr(c.g()["base64"], "b64encode"), {data});
    return vc::call_method(encoded, interned("decode"), {});
}

// a + b + c + d, in one allocation when all four are exact bytes.
py::object join4(py::handle a, py::handle b, py::handle c, py::handle d) {
    PyObject* parts[] = {a.ptr(), b.ptr(), c.ptr(), d.ptr()};
    bool plain = true;
    Py_ssize_t total = 0;
    for (PyObject* part : parts) {
        if (!PyBytes_CheckExact(part)) {
            plain = false;
            break;
        }
        total += PyBytes_GET_SIZE(part);
    }
    if (!plain) {
        py::object joined = vc::steal(PyNumber_Add(a.ptr(), b.ptr()));
        joined = vc::steal(PyNumber_Add(joined.ptr(), c.ptr()));
        return vc::steal(PyNumber_Add(joined.ptr(), d.ptr()));
    }
    py::object out = vc::steal(PyBytes_FromStringAndSize(nullptr, total));
    char* dst = PyBytes_AS_STRING(out.ptr());
    for (PyObject* part : parts) {
        std::memcpy(dst, PyBytes_AS_STRING(part), static_cast<std::size_t>(PyBytes_GET_SIZE(part)));
        dst += PyBytes_GET_SIZE(part);
    }
    return out;
}

// `first, second = values`, with the interpreter's messages.
std::pair<py::object, py::object> unpack2(py::handle values) {
    PyObject* it = PyObject_GetIter(values.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(values.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = vc::steal(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = vc::steal(v);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(got[0]), std::move(got[1])};
}

// `header_line, ct = blob[len(magic):].split(b"\n", 1)`.
std::pair<py::object, py::object> split_blob(py::handle blob, py::handle magic, const Shared& k) {
    const Py_ssize_t skip = PyObject_Size(magic.ptr());
    if (skip < 0) throw py::error_already_set();
    if (PyBytes_CheckExact(blob.ptr())) {
        const char* data = PyBytes_AS_STRING(blob.ptr());
        const Py_ssize_t n = PyBytes_GET_SIZE(blob.ptr());
        const Py_ssize_t start = skip < n ? skip : n;
        const void* nl = std::memchr(data + start, '\n', static_cast<std::size_t>(n - start));
        if (!nl) value_error("not enough values to unpack (expected 2, got 1)");
        const Py_ssize_t at = static_cast<const char*>(nl) - data;
        return {vc::steal(PyBytes_FromStringAndSize(data + start, at - start)),
                vc::steal(PyBytes_FromStringAndSize(data + at + 1, n - at - 1))};
    }
    py::object slice = vc::steal(PySlice_New(py::int_(skip).ptr(), Py_None, Py_None));
    py::object rest = item(blob, slice);
    py::object parts = vc::call_method(rest, interned("split"), {k.newline, py::int_(1)});
    return unpack2(parts);
}

// ---- key derivation ------------------------------------------------------------

// _derive_key with the scrypt parameters read from `params`.
py::object derive_with(const Call& c, py::handle self, py::handle salt, py::handle params, const Shared& k) {
    py::object key = vc::attr(self, "_key");
    if (!key.is_none()) return key;
    py::object name = vc::attr(self, "_kdf_name");
    if (not_equal(name, k.scrypt))
        vc::raise(PyExc_ValueError, vc::concat({vc::text("Unsupported KDF: "), vc::to_str(name)}));
    py::object Scrypt = c.g()["Scrypt"];
    py::object n = item(params, k.n), r = item(params, k.r), p = item(params, k.p);
    py::object backend = vc::call(c.g()["default_backend"], {});
    py::object kdf = vc::call_kw(Scrypt, {},
                                 {{"salt", salt}, {"length", py::int_(32)}, {"n", n}, {"r", r}, {"p", p},
                                  {"backend", backend}});
    return vc::call_method(kdf, interned("derive"), {vc::attr(self, "_password")});
}

// ---- header parameters -----------------------------------------------------------

// The bounds that scrypt parameters taken from a header must keep: the
// cost of one derivation stays below about a second and 1 GiB of memory.
constexpr long long kMaxN = 1LL << 20, kMaxR = 32, kMaxP = 16, kMaxMemory = 1LL << 30;

// An int's value, saturated at the ends of long long when it does not fit.
long long bounded_value(py::handle v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return x;
}

[[noreturn]] void refuse(const char* name, py::handle value, const char* range) {
    vc::raise(PyExc_ValueError, vc::concat({vc::text("scrypt parameter "), vc::text(name), vc::text("="),
                                            vc::to_str(value), vc::text(" in the header is out of bounds ("),
                                            vc::text(range), vc::text(").")}));
}

using Adopted = std::vector<std::pair<const char*, py::object>>;

py::object adopted_value(const Adopted& adopted, const char* name) {
    for (const auto& [key, value] : adopted)
        if (std::strcmp(key, name) == 0) return value;
    return py::object();
}

// Refuses header parameters out of bounds; `current` holds the box's own
// values for the ones the header does not set.
void check_header_params(const Adopted& adopted, py::handle current, const Shared& k) {
    py::object n = adopted_value(adopted, "n"), r = adopted_value(adopted, "r"), p = adopted_value(adopted, "p");
    if (n) {
        const long long v = bounded_value(n);
        if (v < 2 || v > kMaxN || (v & (v - 1)) != 0) refuse("n", n, "a power of two from 2 to 1048576");
    }
    if (r) {
        const long long v = bounded_value(r);
        if (v < 1 || v > kMaxR) refuse("r", r, "1 to 32");
    }
    if (p) {
        const long long v = bounded_value(p);
        if (v < 1 || v > kMaxP) refuse("p", p, "1 to 16");
    }
    if (!n && !r) return;
    // Memory: 128 * n * r bytes, with the box's value where the header
    // sets only one of them.  A box value that is not an int is left to the
    // primitive to judge, and so is a negative one (the header's own values
    // are in bounds by now).
    py::object en = n ? n : item(current, k.n);
    py::object er = r ? r : item(current, k.r);
    if (!PyLong_Check(en.ptr()) || !PyLong_Check(er.ptr())) return;
    const long long vn = bounded_value(en), vr = bounded_value(er);
    if (vn <= 0 || vr <= 0) return;
    if (vn > kMaxMemory / 128 / vr)
        vc::raise(PyExc_ValueError,
                  vc::concat({vc::text("scrypt parameters n="), vc::to_str(en), vc::text(", r="), vc::to_str(er),
                              vc::text(" in the header need more than 1 GiB of memory (128*n*r bytes).")}));
}

// Puts `params` back as the box's `_scrypt_params` when the scope ends, on
// every path.  An error of that assignment is reported as unraisable: it
// cannot replace an error already on its way out.
class ParamsBack {
public:
    ParamsBack(py::handle self, py::handle params) : self_(self), params_(params) {}
    ParamsBack(const ParamsBack&) = delete;
    ParamsBack& operator=(const ParamsBack&) = delete;
    // No error is pending here: one on its way out travels as a C++
    // exception that holds it.
    ~ParamsBack() {
        if (PyObject_SetAttr(self_.ptr(), interned("_scrypt_params").ptr(), params_.ptr()) < 0)
            PyErr_WriteUnraisable(self_.ptr());
    }

private:
    py::handle self_, params_;
};

// ---- methods ---------------------------------------------------------------------

py::object init(const Call& c) {
    py::handle self = c[0], key = c[1], password = c[2];
    if (c.g()["AESGCM"].is_none())
        vc::raise(PyExc_RuntimeError,
                  vc::text("Missing dependency: 'cryptography'. Please `pip install cryptography`."));
    if (key.is_none() && password.is_none()) value_error("You must provide either a 32-byte key or a password.");
    set(self, "_kdf_name", c[3]);
    py::dict params;
    params[interned("n")] = c[4];
    params[interned("r")] = c[5];
    params[interned("p")] = c[6];
    set(self, "_scrypt_params", params);
    set(self, "_password",
        password.is_none() ? py::object(py::none())
                           : vc::call_method(password, interned("encode"), {interned("utf-8")}));
    set(self, "_key", key);
    set(self, "_salt", c[7]);
    return py::none();
}

py::object is_encrypted(const Call& c) {
    py::handle blob = c[0];
    if (!vc::truthy(blob)) return py::bool_(false);
    py::object magic = vc::attr(c.g()["LockCrate"], "MAGIC");
    return vc::call_method(blob, interned("startswith"), {magic});
}

py::object encrypt(const Call& c, const Shared& k) {
    py::handle self = c[0], plaintext = c[1];
    py::object fixed = vc::attr(self, "_salt");
    py::object salt = vc::truthy(fixed) ? fixed : vc::call(vc::attr(c.g()["os"], "urandom"), {py::int_(16)});
    py::object key = vc::call_method(self, interned("_derive_key"), {salt});
    py::object nonce = vc::call(vc::attr(c.g()["os"], "urandom"), {py::int_(12)});
    py::object aes = vc::call(c.g()["AESGCM"], {key});
    py::object ct = vc::call_method(aes, interned("encrypt"), {nonce, plaintext, vc::attr(self, "AAD")});

    const bool raw = !vc::attr(self, "_key").is_none();
    py::dict header;
    header[interned("v")] = k.v1;
    header[interned("alg")] = k.alg;
    header[interned("kdf")] = raw ? py::object(py::none()) : vc::attr(self, "_kdf_name");
    header[interned("salt")] = b64_text(c, salt);
    header[interned("nonce")] = b64_text(c, nonce);
    header[interned("scrypt")] = raw ? py::object(py::none()) : vc::attr(self, "_scrypt_params");
    py::object text = vc::call_kw(vc::attr(c.g()["json"], "dumps"), {header}, {{"separators", k.separators}});
    py::object header_bytes = vc::call_method(text, interned("encode"), {interned("utf-8")});
    return join4(vc::attr(self, "MAGIC"), header_bytes, k.newline, ct);
}

// Steps after the magic test; every error here is wrapped by decrypt.
py::object open_blob(const Call& c, py::handle self, py::handle blob, py::handle magic, const Shared& k) {
    auto [header_line, ct] = split_blob(blob, magic, k);
    py::object header_text = vc::call_method(header_line, interned("decode"), {interned("utf-8")});
    py::object header = vc::call(vc::attr(c.g()["json"], "loads"), {header_text});
    if (not_equal(vc::get(header, interned("v")), k.v1) || not_equal(vc::get(header, interned("alg")), k.alg))
        value_error("Unsupported header version/alg.");
    py::object salt_b64 = vc::get(header, interned("salt"));
    py::object nonce_b64 = vc::get(header, interned("nonce"));
    if (!vc::truthy(salt_b64) || !vc::truthy(nonce_b64)) value_error("Malformed header (salt/nonce missing).");
    py::object salt = vc::call(vc::attr(c.g()["base64"], "b64decode"), {salt_b64});
    py::object nonce = vc::call(vc::attr(c.g()["base64"], "b64decode"), {nonce_b64});

    py::object kdf = vc::get(header, interned("kdf"));
    const bool has_key = !vc::attr(self, "_key").is_none();
    if (kdf.is_none() && !has_key) value_error("This blob requires a raw key, but only password was provided.");

    // The header's scrypt parameters, converted with int(); they serve
    // this derivation only until the blob has opened.
    Adopted adopted;
    if (vc::equal(kdf, k.scrypt) && !has_key) {
        py::object params = vc::get(header, interned("scrypt"));
        if (!vc::truthy(params)) params = py::dict();
        for (const char* name : {"n", "r", "p"}) {
            py::handle field = interned(name);
            if (vc::contains(params, field))
                adopted.emplace_back(name, vc::steal(PyNumber_Long(item(params, field).ptr())));
        }
    }

    py::object key;
    if (adopted.empty()) {
        key = vc::call_method(self, interned("_derive_key"), {salt});
    } else {
        py::object current = vc::attr(self, "_scrypt_params");
        check_header_params(adopted, current, k);
        py::object trial = vc::call(vc::type_object(&PyDict_Type), {current});
        for (const auto& [name, value] : adopted) trial[interned(name)] = value;
        py::object bound = vc::attr(self, "_derive_key");
        if (PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == k.derive_key.ptr() &&
            PyMethod_GET_SELF(bound.ptr()) == self.ptr()) {
            key = derive_with(c, self, salt, trial, k);
        } else {
            // A replaced _derive_key reads the parameters from the box: it
            // sees the trial set for this one call.
            set(self, "_scrypt_params", trial);
            ParamsBack restore(self, current);
            key = vc::call(bound, {salt});
        }
    }

    py::object aes = vc::call(c.g()["AESGCM"], {key});
    py::object plaintext = vc::call_method(aes, interned("decrypt"), {nonce, ct, vc::attr(self, "AAD")});
    if (!adopted.empty()) {
        py::object current = vc::attr(self, "_scrypt_params");
        for (const auto& [name, value] : adopted)
            if (PyObject_SetItem(current.ptr(), interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return plaintext;
}

py::object decrypt(const Call& c, const Shared& k) {
    py::handle self = c[0], blob = c[1];
    py::object magic = vc::attr(self, "MAGIC");
    if (!vc::truthy(vc::call_method(blob, interned("startswith"), {magic})))
        value_error("Not an encrypted CFGBOX blob or magic header missing.");
    try {
        return open_blob(c, self, blob, magic, k);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        vc::raise_from(PyExc_ValueError, vc::text("Decryption failed: "), e);
    }
}

}  // namespace

VC_MODULE(lockcrate, m) {
    using vc::arg;
    using vc::kwonly;
    py::dict g = m.attr("__dict__");
    vc::import_into(g, "os");
    vc::import_into(g, "json");
    vc::import_into(g, "base64");
    try {
        vc::from_import(g, "cryptography.hazmat.primitives.ciphers.aead", {"AESGCM"});
        vc::from_import(g, "cryptography.hazmat.primitives.kdf.scrypt", {"Scrypt"});
        vc::from_import(g, "cryptography.hazmat.backends", {"default_backend"});
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        for (const char* name : {"AESGCM", "Scrypt", "default_backend"}) g[py::str(name)] = py::none();
    }

    Shared* k = vc::module_state<Shared>();
    k->v1 = k->keep(py::int_(1));
    k->alg = k->keep(py::str("AESGCM"));
    k->scrypt = k->keep(py::str("scrypt"));
    k->newline = k->keep(py::bytes("\n", 1));
    k->separators = k->keep(py::make_tuple(",", ":"));
    k->n = interned("n");
    k->r = interned("r");
    k->p = interned("p");

    py::object typing = vc::import_module("typing");
    py::object Optional = vc::attr(typing, "Optional");
    py::object bytes_t = vc::type_object(&PyBytes_Type), str_t = vc::type_object(&PyUnicode_Type);
    py::object int_t = vc::type_object(&PyLong_Type), bool_t = vc::type_object(&PyBool_Type);
    py::object opt_bytes = Optional[bytes_t];

    vc::ClassBuilder cls(g, "LockCrate",
                         "A small authenticated-encryption box: seals bytes with AES-256-GCM under a raw 32-byte key "
                         "or a key derived from a password with scrypt, and opens such blobs again.\n\n"
                         "File format: the magic line b\"CFGBOX\\n\", one line of compact JSON (format version, "
                         "algorithm, key derivation and its parameters, salt, nonce), a line feed, then the "
                         "ciphertext with its 16-byte authentication tag.");
    cls.attr("MAGIC", py::bytes("CFGBOX\n", 7));
    cls.attr("AAD", py::bytes("CFGBOX-v1", 9));
    cls.method({"__init__",
                {arg("self"), kwonly("key", py::none()), kwonly("password", py::none()),
                 kwonly("kdf", py::str("scrypt")), kwonly("scrypt_n", py::int_(16384)), kwonly("scrypt_r", py::int_(8)),
                 kwonly("scrypt_p", py::int_(1)), kwonly("salt", py::none())},
                nullptr,
                {},
                vc::annotations({{"key", opt_bytes},
                                 {"password", Optional[str_t]},
                                 {"kdf", vc::attr(typing, "Literal")[py::str("scrypt")]},
                                 {"scrypt_n", int_t},
                                 {"scrypt_r", int_t},
                                 {"scrypt_p", int_t},
                                 {"salt", opt_bytes},
                                 {"return", py::none()}})},
               init);
    cls.method({"_derive_key",
                {arg("self"), arg("salt")},
                "The AES key for `salt`: the raw key when the box has one, else scrypt of the password.",
                {},
                vc::annotations({{"salt", bytes_t}, {"return", bytes_t}})},
               [k](const Call& c) { return derive_with(c, c[0], c[1], vc::attr(c[0], "_scrypt_params"), *k); });
    cls.static_method({"is_encrypted",
                       {arg("blob")},
                       "Whether `blob` starts with the magic line.",
                       {},
                       vc::annotations({{"blob", bytes_t}, {"return", bool_t}})},
                      is_encrypted);
    cls.method({"encrypt",
                {arg("self"), arg("plaintext")},
                "Seals `plaintext` into a new blob.",
                {},
                vc::annotations({{"plaintext", bytes_t}, {"return", bytes_t}})},
               [k](const Call& c) { return encrypt(c, *k); });
    cls.method({"decrypt",
                {arg("self"), arg("blob")},
                "Opens a blob and returns its plaintext.",
                {},
                vc::annotations({{"blob", bytes_t}, {"return", bytes_t}})},
               [k](const Call& c) { return decrypt(c, *k); });
    k->derive_key = k->keep(vc::borrow(PyDict_GetItemString(cls.ns().ptr(), "_derive_key")));
    cls.build();
}
