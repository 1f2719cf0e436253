// Hybrid encryption and signatures on RSA with JSON packages.
//
// `AsymmetricCrypto` is a plain class of static operations.  encrypt()
// seals data with a fresh AES-256-GCM key and nonce and wraps the key with
// the recipient's RSA public key under RSA-OAEP (SHA-256, MGF1-SHA-256);
// decrypt() undoes it.  sign() and verify() use RSA-PSS over SHA-256 with
// the largest salt.  generate_keypair() makes PEM key pairs and, on
// request, writes them as key files (keyfiles.cpp).  Packages are compact
// JSON documents whose byte fields are Base64 texts, made and read with
// the codec functions of vantrel_core.utils.strings.
//
// cryptography, os and the codec functions are read from the module's
// globals when an operation runs, the class constants through the class.
// While the globals still hold the codec functions this module imported,
// a package is written and read in one pass straight from the bytes (the
// same routines those functions use, vc/flatjson.hpp and vc/base64.hpp),
// so a large ciphertext is never copied into an intermediate text.  For
// large messages two more things overlap with work that cannot see them:
// the pages of the package are made ready while AES-GCM encrypts, and the
// ciphertext is decoded while the private key loads.
//
// Every failure of generate_keypair, encrypt, decrypt and sign that
// `except Exception` would catch becomes an AsymmetricCryptoError: a fixed
// prefix followed by the caught error's text, with that error as its cause.
// verify answers False instead.

#include "sealwork.hpp"

#include "vc/base64.hpp"
#include "vc/bulk.hpp"
#include "vc/flatjson.hpp"
#include "vc/glue.hpp"
#include "vc/guard.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"
#include "vc/types.hpp"

#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace py = pybind11;
using vc::attr;
using vc::call;
using vc::call_kw;
using vc::Call;
using vc::interned;

const char kKeypairPrefix[] = "生成密钥对失败: ";
const char kEncryptPrefix[] = "加密失败: ";
const char kDecryptPrefix[] = "解密失败: ";
const char kSignPrefix[] = "签名失败: ";
const char kKeySizeMessage[] = "RSA key_size 仅支持 2048/3072/4096。";
const char kPlaintextMessage[] = "plaintext 必须是 bytes 或 bytearray。";
const char kVersionMessage[] = "不支持的版本或算法。";
const char kDataMessage[] = "data 必须是 bytes 或 bytearray。";

// The self-test's private key password: this environment variable, or
// the fixed demonstration value when it is unset or empty.
const char kDemoPasswordVariable[] = "VANTREL_SEALWORK_DEMO_PASSWORD";
const char kDemoPassword[] = "demo";

struct State : vc::ModuleState {
    // The codec functions as this module imported them.
    py::handle b64encode, b64d, json_dumps_bytes, json_loads_bytes;
    py::handle key_sizes;  // (2048, 3072, 4096)
    // cryptography's serialization module and its private key loader.
    py::handle serialization, load_pem_private_key;
};

// ---- shared pieces -------------------------------------------------------------

py::object guarded(const Call& c, const char* prefix, const std::function<py::object()>& body) {
    return vc::rewrap_exception(
        body, [&c] { return c.g()["AsymmetricCryptoError"]; }, vc::text(prefix));
}

[[noreturn]] void raise_builtin(const Call& c, const char* type, const char* message) {
    vc::raise(c.g()[type], vc::text(message));
}

// isinstance(obj, (bytes, bytearray))
bool bytes_like(const Call& c, py::handle obj) {
    return vc::is_instance(obj, py::make_tuple(c.g()["bytes"], c.g()["bytearray"]));
}

py::object sha256(const Call& c) { return call(attr(c.g()["hashes"], "SHA256"), {}); }

// padding.MGF1(algorithm=hashes.SHA256())
py::object mgf1(const Call& c) {
    py::object MGF1 = attr(c.g()["padding"], "MGF1");
    return call_kw(MGF1, {}, {{"algorithm", sha256(c)}});
}

// padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
py::object oaep(const Call& c) {
    py::object OAEP = attr(c.g()["padding"], "OAEP");
    py::object mgf = mgf1(c);
    return call_kw(OAEP, {}, {{"mgf", mgf}, {"algorithm", sha256(c)}, {"label", Py_None}});
}

// padding.PSS(mgf=padding.MGF1(algorithm=hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)
py::object pss(const Call& c) {
    py::object PSS = attr(c.g()["padding"], "PSS");
    py::object mgf = mgf1(c);
    py::object salt = attr(attr(c.g()["padding"], "PSS"), "MAX_LENGTH");
    return call_kw(PSS, {}, {{"mgf", mgf}, {"salt_length", salt}});
}

py::object load_private_key(const Call& c, py::handle pem, py::handle password) {
    return call_kw(attr(c.g()["serialization"], "load_pem_private_key"), {pem}, {{"password", password}});
}

py::object load_public_key(const Call& c, py::handle pem) {
    return call(attr(c.g()["serialization"], "load_pem_public_key"), {pem});
}

// One entry of a package: a value stored as it is, or bytes stored as
// their b64encode() text.
struct Entry {
    const char* key;
    py::handle value;
    bool base64;
};

// The globals still hold the b64encode and json_dumps_bytes this module
// imported.
bool own_encoders(const Call& c, const State& st) {
    return c.g().is("b64encode", st.b64encode) && c.g().is("json_dumps_bytes", st.json_dumps_bytes);
}

// json_dumps_bytes({key: value or b64encode(value), ...}), written into
// `reserved` when it is large enough.
py::object make_package(const Call& c, const State& st, const std::vector<Entry>& entries,
                        vc::ReservedBytes* reserved = nullptr) {
    const vc::Globals& g = c.g();
    if (own_encoders(c, st)) {
        // The bytes those two functions give: b64encode() is vc::base64
        // over the object's buffer, and json_dumps_bytes() writes a dict of
        // such texts, strings and integers with vc::flatjson.
        std::vector<vc::flatjson::Member> members;
        std::deque<std::string> storage;
        std::deque<vc::BufferView> views;
        bool direct = true;
        for (const Entry& e : entries) {
            vc::flatjson::Member m;
            m.key = e.key;
            if (e.base64) {
                PyObject* v = e.value.ptr();
                if (!PyBytes_CheckExact(v) && !PyByteArray_CheckExact(v) && !PyMemoryView_Check(v)) {
                    direct = false;
                    break;
                }
                const vc::BufferView* view = &views.emplace_back(e.value);
                if (!view->immutable()) {
                    // The document is written without the GIL: a buffer that
                    // may change meanwhile is read now, as b64encode() would.
                    py::object copy = vc::steal(
                        PyBytes_FromStringAndSize(view->chars(), static_cast<Py_ssize_t>(view->size())));
                    view = &views.emplace_back(copy);
                }
                m.value = {vc::flatjson::Value::Base64, {}, view->data(), view->size()};
            } else if (!vc::flatjson::value_of(e.value, m.value, storage.emplace_back())) {
                direct = false;
                break;
            }
            members.push_back(m);
        }
        if (direct) return vc::flatjson::dump(members, reserved);
    }
    py::dict package;
    for (const Entry& e : entries)
        package[py::str(e.key)] = e.base64 ? call(g["b64encode"], {e.value}) : vc::borrow(e.value);
    return call(g["json_dumps_bytes"], {package});
}

// A package as json_loads_bytes() reads it, asked for what the operations
// need: pkg.get(key), key in pkg and b64d(pkg[key]).
//
// While the globals hold the json_loads_bytes and b64d this module
// imported and the package is a flat JSON object, the fields are read
// straight from the package bytes (the routines json_loads_bytes() itself
// uses, vc/flatjson.hpp) and Base64 fields decoded from there, without the
// intermediate dict and texts; the answers are the same.
class Package {
public:
    Package(const Call& c, const State& st, py::handle blob) : c_(c) {
        const vc::Globals& g = c.g();
        if (g.is("json_loads_bytes", st.json_loads_bytes) && g.is("b64d", st.b64d) && PyObject_CheckBuffer(blob.ptr())) {
            view_.emplace(blob);
            const std::string_view doc(view_->chars(), view_->size());
            std::optional<py::gil_scoped_release> nogil;
            if (view_->immutable() && doc.size() >= vc::kBulkGrain) nogil.emplace();
            direct_ = vc::flatjson::parse(doc, fields_);
        }
        if (!direct_) {
            view_.reset();
            fields_.clear();
            mapping_ = call(g["json_loads_bytes"], {blob});
        }
    }

    // pkg.get(key)
    py::object get(const char* key) const {
        if (!direct_) return vc::get(mapping_, interned(key));
        const vc::flatjson::Field* f = find(key);
        return f ? vc::flatjson::value_object(*f, view_->immutable()) : py::none();
    }

    // key in pkg
    bool contains(const char* key) const {
        return direct_ ? find(key) != nullptr : vc::contains(mapping_, interned(key));
    }

    // b64d(pkg[key]) of a long field, decoded on a background thread while
    // the caller goes on; see Pending.
    class Pending;
    Pending decoded_later(const char* key) const;

    // b64d(pkg[key])
    py::object decoded(const char* key) const {
        if (!direct_) {
            py::object value = vc::get_item(mapping_, interned(key));
            return call(c_.g()["b64d"], {value});
        }
        const vc::flatjson::Field* f = find(key);
        if (!f) {
            PyErr_SetObject(PyExc_KeyError, interned(key).ptr());
            throw py::error_already_set();
        }
        if (f->kind == vc::flatjson::Field::String && f->ascii) {
            const std::ptrdiff_t size = vc::base64::canonical_decoded_size(f->text.data(), f->text.size());
            if (size >= 0) {
                char* out;
                py::bytes result = vc::new_bytes(static_cast<std::size_t>(size), &out);
                bool ok;
                {
                    std::optional<py::gil_scoped_release> nogil;
                    if (view_->immutable() && f->text.size() >= vc::kBulkGrain) nogil.emplace();
                    ok = vc::base64::decode_canonical_parallel(f->text.data(), f->text.size(), reinterpret_cast<unsigned char*>(out));
                }
                if (ok) return result;
            }
        }
        // Not plain Base64: b64d itself says why, for the value the dict would hold.
        return call(c_.g()["b64d"], {vc::flatjson::value_object(*f, view_->immutable())});
    }

private:
    friend class Pending;

    // The plain Base64 text of a field read directly, or null.
    const vc::flatjson::Field* plain_base64(const char* key) const {
        if (!direct_) return nullptr;
        const vc::flatjson::Field* f = find(key);
        if (!f || f->kind != vc::flatjson::Field::String || !f->ascii) return nullptr;
        return vc::base64::canonical_decoded_size(f->text.data(), f->text.size()) >= 0 ? f : nullptr;
    }

    // The last member of that name, as in the dict json.loads() builds.
    const vc::flatjson::Field* find(std::string_view key) const {
        for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
            if (it->key == key) return &*it;
        return nullptr;
    }

    const Call& c_;
    py::object mapping_;
    std::optional<vc::BufferView> view_;
    std::vector<vc::flatjson::Field> fields_;
    bool direct_ = false;
};

// b64d(pkg[key]).  A long Base64 field of a bytes package is decoded by a
// background thread, so that the caller may meanwhile do later steps that
// can neither see nor change the decoding (it touches only the package
// bytes and a new bytes object); any other field is decoded at once.
class Package::Pending {
public:
    Pending(const Package& package, const char* key) : package_(package), key_(key) {
        const vc::flatjson::Field* f = package.plain_base64(key);
        if (!f || !package.view_->immutable() || f->text.size() < (std::size_t(4) << 20)) {
            value_ = package.decoded(key);
            return;
        }
        char* out;
        value_ = vc::new_bytes(static_cast<std::size_t>(vc::base64::canonical_decoded_size(f->text.data(), f->text.size())), &out);
        try {
            worker_ = std::thread([this, f, out] {
                ok_ = vc::base64::decode_canonical_parallel(f->text.data(), f->text.size(), reinterpret_cast<unsigned char*>(out));
            });
        } catch (const std::system_error&) {
            ok_ = vc::base64::decode_canonical_parallel(f->text.data(), f->text.size(), reinterpret_cast<unsigned char*>(out));
        }
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { wait(); }

    // The decoded bytes, or the error b64d raises for the field.
    py::object result() {
        wait();
        if (!ok_) package_.decoded(key_);  // raises: b64d says why
        return value_;
    }

    // Runs `step`, a later step of the operation.  Should it fail while the
    // decoding fails, the decoding's error is raised: it comes first.
    template <class Step>
    auto before(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (...) {
            wait();
            if (!ok_) package_.decoded(key_);
            throw;
        }
    }

private:
    void wait() {
        if (worker_.joinable()) {
            py::gil_scoped_release nogil;
            worker_.join();
        }
    }

    const Package& package_;
    const char* key_;
    py::object value_;
    std::thread worker_;
    bool ok_ = true;
};

Package::Pending Package::decoded_later(const char* key) const { return Pending(*this, key); }

// pkg.get("v") == VERSION and pkg.get("alg") == <constant>, tested in that
// order with `!=`.
bool version_and_algorithm_match(const Call& c, const Package& package, const char* algorithm_constant) {
    py::object version = package.get("v");
    if (vc::not_equal(version, attr(c.g()["AsymmetricCrypto"], "VERSION"))) return false;
    py::object alg = package.get("alg");
    return !vc::not_equal(alg, attr(c.g()["AsymmetricCrypto"], algorithm_constant));
}

// pretty_pem(pem): the PEM with every CR LF turned into LF.
py::object make_pretty_pem(const py::dict& g) {
    return vc::make_function(
        g,
        {"pretty_pem", {vc::arg("pem")}, nullptr, "AsymmetricCrypto.generate_keypair.<locals>.pretty_pem",
         vc::annotations({{"pem", "bytes"}, {"return", "bytes"}})},
        [](const Call& c) -> py::object {
            py::object text = vc::call_method(c[0], interned("decode"), {interned("utf-8")});
            py::object lf = vc::call_method(text, interned("replace"), {interned("\r\n"), interned("\n")});
            return vc::call_method(lf, interned("encode"), {interned("utf-8")});
        });
}

// ---- the operations ----------------------------------------------------------

py::object generate_keypair(const Call& c, const State& st) {
    py::object pretty_pem = make_pretty_pem(c.g().dict());
    return guarded(c, kKeypairPrefix, [&]() -> py::object {
        py::handle key_size = c[0], password = c[1], save_to = c[2];
        if (!vc::contains(st.key_sizes, key_size)) raise_builtin(c, "ValueError", kKeySizeMessage);
        py::object key = call_kw(attr(c.g()["rsa"], "generate_private_key"), {},
                                 {{"public_exponent", py::int_(65537)}, {"key_size", key_size}});
        py::object encryption = vc::truthy(password)
                                    ? call(attr(c.g()["serialization"], "BestAvailableEncryption"), {password})
                                    : call(attr(c.g()["serialization"], "NoEncryption"), {});
        py::object private_bytes = attr(key, "private_bytes");
        py::object serialization = c.g()["serialization"];
        py::object encoding = attr(attr(serialization, "Encoding"), "PEM");
        py::object private_format = attr(attr(serialization, "PrivateFormat"), "PKCS8");
        py::object private_pem = call_kw(private_bytes, {},
                                         {{"encoding", encoding}, {"format", private_format}, {"encryption_algorithm", encryption}});
        py::object public_bytes = attr(vc::call_method(key, interned("public_key"), {}), "public_bytes");
        serialization = c.g()["serialization"];
        encoding = attr(attr(serialization, "Encoding"), "PEM");
        py::object public_format = attr(attr(serialization, "PublicFormat"), "SubjectPublicKeyInfo");
        py::object public_pem = call_kw(public_bytes, {}, {{"encoding", encoding}, {"format", public_format}});
        if (vc::truthy(save_to)) sealwork::write_key_files(c, save_to, private_pem, public_pem, pretty_pem);
        return py::make_tuple(private_pem, public_pem);
    });
}

py::object encrypt(const Call& c, const State& st) {
    return guarded(c, kEncryptPrefix, [&]() -> py::object {
        py::handle plaintext = c[0], public_pem = c[1], aad = c[2];
        if (!bytes_like(c, plaintext)) raise_builtin(c, "TypeError", kPlaintextMessage);
        py::object public_key = load_public_key(c, public_pem);
        py::object key = call_kw(attr(c.g()["AESGCM"], "generate_key"), {}, {{"bit_length", py::int_(256)}});
        py::object nonce = call(attr(c.g()["os"], "urandom"), {py::int_(12)});
        py::object cipher_encrypt = attr(call(c.g()["AESGCM"], {key}), "encrypt");
        // bytes(plaintext): a bytes object is passed on as it is.
        py::object bytes_type = c.g()["bytes"];
        py::object data = bytes_type.ptr() == reinterpret_cast<PyObject*>(&PyBytes_Type) && PyBytes_CheckExact(plaintext.ptr())
                              ? vc::borrow(plaintext)
                              : call(bytes_type, {plaintext});
        // A large package is mostly the Base64 text of the ciphertext, whose
        // size the plaintext gives: its pages are made ready while AES-GCM runs.
        std::optional<vc::ReservedBytes> reserved;
        constexpr std::size_t kReserveFrom = std::size_t(8) << 20, kSlack = std::size_t(64) << 10;
        if (PyBytes_Check(data.ptr()) && static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())) >= kReserveFrom &&
            own_encoders(c, st)) {
            std::size_t size = vc::base64::encoded_size(static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())) + 16);
            if (PyBytes_Check(aad.ptr())) size += vc::base64::encoded_size(static_cast<std::size_t>(PyBytes_GET_SIZE(aad.ptr())));
            reserved.emplace(size + kSlack);
        }
        py::object ct = call(cipher_encrypt, {nonce, data, aad});
        data = py::object();
        py::object wrap = attr(public_key, "encrypt");
        py::object ek = call(wrap, {key, oaep(c)});

        py::object cls = c.g()["AsymmetricCrypto"];
        py::object version = attr(cls, "VERSION");
        py::object algorithm = attr(c.g()["AsymmetricCrypto"], "ENC_ALG");
        std::vector<Entry> entries = {
            {"v", version, false}, {"alg", algorithm, false}, {"ek", ek, true}, {"n", nonce, true}, {"ct", ct, true}};
        if (!aad.is_none()) entries.push_back({"aad", aad, true});
        return make_package(c, st, entries, reserved ? &*reserved : nullptr);
    });
}

py::object decrypt(const Call& c, const State& st) {
    return guarded(c, kDecryptPrefix, [&]() -> py::object {
        py::handle blob = c[0], private_pem = c[1], password = c[2];
        Package package(c, st, blob);
        if (!version_and_algorithm_match(c, package, "ENC_ALG")) raise_builtin(c, "ValueError", kVersionMessage);
        py::object ek = package.decoded("ek");
        py::object nonce = package.decoded("n");
        // A long ciphertext is decoded while the private key loads, when
        // loading it early cannot be told apart: the loader is the one this
        // module found at import (it has no effect but its result).
        Package::Pending ct = package.decoded_later("ct");
        py::object aad = ct.before([&] { return package.contains("aad") ? package.decoded("aad") : py::object(py::none()); });
        py::object serialization = c.g()["serialization"];
        const bool early = serialization.is(st.serialization) &&
                           vc::attr(serialization, "load_pem_private_key").is(st.load_pem_private_key);
        py::object ciphertext;
        if (!early) ciphertext = ct.result();
        py::object private_key = ct.before([&] { return load_private_key(c, private_pem, password); });
        if (early) ciphertext = ct.result();
        py::object unwrap = attr(private_key, "decrypt");
        py::object key = call(unwrap, {ek, oaep(c)});
        py::object cipher = call(c.g()["AESGCM"], {key});
        return vc::call_method(cipher, interned("decrypt"), {nonce, ciphertext, aad});
    });
}

py::object sign(const Call& c, const State& st) {
    return guarded(c, kSignPrefix, [&]() -> py::object {
        py::handle data = c[0], private_pem = c[1], password = c[2];
        if (!bytes_like(c, data)) raise_builtin(c, "TypeError", kDataMessage);
        py::object private_key = load_private_key(c, private_pem, password);
        py::object sign_method = attr(private_key, "sign");
        py::object padding = pss(c);
        py::object signature = call(sign_method, {data, padding, sha256(c)});
        py::object cls = c.g()["AsymmetricCrypto"];
        py::object version = attr(cls, "VERSION");
        py::object algorithm = attr(c.g()["AsymmetricCrypto"], "SIG_ALG");
        return make_package(c, st, {{"v", version, false}, {"alg", algorithm, false}, {"sig", signature, true}});
    });
}

// Whether `target` may follow `except`: an exception class, or a tuple
// of them.
bool catchable(py::handle target) {
    PyObject* t = target.ptr();
    if (!PyTuple_Check(t)) return PyExceptionClass_Check(t);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i)
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(t, i))) return false;
    return true;
}

// `except InvalidSignature:` meeting the error `e`: the name is read and
// checked when an error arrives, whatever the error, and an error raised
// doing so has `e` as its context.
bool invalid_signature_matches(const Call& c, const py::error_already_set& e) {
    try {
        py::object invalid = c.g()["InvalidSignature"];
        if (!catchable(invalid))
            raise_builtin(c, "TypeError", "catching classes that do not inherit from BaseException is not allowed");
        return PyErr_GivenExceptionMatches(e.value().ptr(), invalid.ptr()) != 0;
    } catch (py::error_already_set& raised) {
        PyObject* context = PyException_GetContext(raised.value().ptr());
        if (context)
            Py_DECREF(context);
        else if (raised.value().ptr() != e.value().ptr())
            PyException_SetContext(raised.value().ptr(), Py_NewRef(e.value().ptr()));
        throw;
    }
}

py::object verify(const Call& c, const State& st) {
    std::optional<py::error_already_set> caught;
    try {
        py::handle data = c[0], blob = c[1], public_pem = c[2];
        if (!bytes_like(c, data)) raise_builtin(c, "TypeError", kDataMessage);
        py::object signature;
        {
            Package package(c, st, blob);
            if (!version_and_algorithm_match(c, package, "SIG_ALG")) return py::bool_(false);
            signature = package.decoded("sig");
        }
        py::object public_key = load_public_key(c, public_pem);
        py::object verify_method = attr(public_key, "verify");
        py::object padding = pss(c);
        call(verify_method, {signature, data, padding, sha256(c)});
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        caught.emplace(std::move(e));
    } catch (...) {
        vc::translate_exception();
        caught.emplace();
    }
    // except InvalidSignature: return False
    // except Exception: return False
    if (invalid_signature_matches(c, *caught) || vc::is_exception(*caught)) return py::bool_(false);
    throw std::move(*caught);
}

// ---- self-test -----------------------------------------------------------------

py::object self_test(const Call& c) {
    const vc::Globals& g = c.g();
    py::object print = g["print"];
    py::object os = g["os"];
    const py::bytes message("hello, asymmetric crypto! \xF0\x9F\x94\x90");
    py::object setting = vc::get(attr(os, "environ"), vc::text(kDemoPasswordVariable));
    py::object password = vc::truthy(setting) ? call(attr(os, "fsencode"), {setting}) : py::object(py::bytes(kDemoPassword));

    py::object cls = g["AsymmetricCrypto"];
    py::tuple pair = call_kw(attr(cls, "generate_keypair"), {}, {{"key_size", py::int_(2048)}, {"private_password", password}});
    py::object private_pem = pair[0], public_pem = pair[1];

    py::object blob = call_kw(attr(cls, "encrypt"), {message, public_pem}, {{"aad", py::bytes("meta:example")}});
    py::object plain = call_kw(attr(cls, "decrypt"), {blob, private_pem}, {{"private_password", password}});
    if (!vc::equal(plain, message)) vc::raise(g["AssertionError"], py::tuple());
    call(print, {vc::text("Decrypt OK:"), vc::call_method(plain, interned("decode"), {interned("utf-8")})});

    py::object signature = call_kw(attr(cls, "sign"), {message, private_pem}, {{"private_password", password}});
    call(print, {vc::text("Verify OK:"), call(attr(cls, "verify"), {message, signature, public_pem})});
    py::object tampered = message + py::bytes("!");
    call(print, {vc::text("Verify with tamper:"), call(attr(cls, "verify"), {tampered, signature, public_pem})});
    return py::none();
}

}  // namespace

VC_MODULE(sealwork, m) {
    using vc::arg;
    using vc::kwonly;
    py::dict g = m.attr("__dict__");
    m.doc() =
        "Hybrid encryption (RSA-OAEP + AES-256-GCM) and RSA-PSS signatures with JSON packages.\n\n"
        "AsymmetricCrypto.generate_keypair() makes PEM key pairs; encrypt()/decrypt() seal data for a public "
        "key; sign()/verify() sign data with a private key.  Failures raise AsymmetricCryptoError, except "
        "verify(), which answers False.";

    vc::from_import(g, "__future__", {"annotations"});
    vc::from_import(g, "typing", {"Tuple", "Optional", "Dict", "Any"});
    vc::import_into(g, "os");
    vc::from_import(g, "cryptography.hazmat.primitives", {"serialization", "hashes"});
    vc::from_import(g, "cryptography.hazmat.primitives.asymmetric", {"rsa", "padding"});
    vc::from_import(g, "cryptography.hazmat.primitives.ciphers.aead", {"AESGCM"});
    vc::from_import(g, "cryptography.exceptions", {"InvalidSignature"});
    vc::from_import(g, "vantrel_core.utils.strings", {"b64d", "b64encode", "json_dumps_bytes", "json_loads_bytes"});

    State* st = vc::module_state<State>();
    st->b64encode = st->keep(g["b64encode"]);
    st->b64d = st->keep(g["b64d"]);
    st->json_dumps_bytes = st->keep(g["json_dumps_bytes"]);
    st->json_loads_bytes = st->keep(g["json_loads_bytes"]);
    st->key_sizes = st->keep(py::make_tuple(2048, 3072, 4096));
    st->serialization = st->keep(g["serialization"]);
    st->load_pem_private_key = st->keep(vc::attr(st->serialization, "load_pem_private_key"));

    py::dict error_ns;
    error_ns["__doc__"] = vc::text("统一异常封装，便于上层捕获与处理");
    g["AsymmetricCryptoError"] = vc::make_class(g, "AsymmetricCryptoError", error_ns,
                                                py::make_tuple(vc::type_object(reinterpret_cast<PyTypeObject*>(PyExc_Exception))));

    using vc::annotations;
    vc::ClassBuilder cls(g, "AsymmetricCrypto",
                         "RSA key pairs, hybrid RSA-OAEP + AES-GCM encryption and RSA-PSS signatures, as static "
                         "operations whose packages are compact JSON bytes.");
    cls.attr("VERSION", py::int_(1));
    cls.attr("ENC_ALG", py::str("RSA-OAEP-AESGCM"));
    cls.attr("SIG_ALG", py::str("RSA-PSS-SHA256"));
    cls.static_method(
        {"generate_keypair",
         {kwonly("key_size", py::int_(2048)), kwonly("private_password", py::none()), kwonly("save_to", py::none())},
         "Generate an RSA key pair and return (private key PEM, public key PEM).\n\n"
         "key_size is 2048, 3072 or 4096 bits.  A non-empty private_password encrypts the private key "
         "(PKCS#8, best available encryption).  With save_to, the folder is created as needed and the pair is "
         "also written there as private.pem (mode 0600) and public.pem, each replaced as a whole.",
         {},
         annotations({{"key_size", "int"},
                      {"private_password", "Optional[bytes]"},
                      {"save_to", "Optional[str]"},
                      {"return", "Tuple[bytes, bytes]"}})},
        [st](const Call& c) { return generate_keypair(c, *st); });
    cls.static_method(
        {"encrypt",
         {arg("plaintext"), arg("public_pem"), kwonly("aad", py::none())},
         "Encrypt plaintext (bytes or bytearray) for the holder of an RSA public key (PEM).\n\n"
         "Returns the encryption package: compact JSON bytes with the wrapped AES key, the nonce, the "
         "ciphertext with its tag and, when given, the associated data aad, which is authenticated but not "
         "encrypted.",
         {},
         annotations({{"plaintext", "bytes"}, {"public_pem", "bytes"}, {"aad", "Optional[bytes]"}, {"return", "bytes"}})},
        [st](const Call& c) { return encrypt(c, *st); });
    cls.static_method(
        {"decrypt",
         {arg("blob"), arg("private_pem"), kwonly("private_password", py::none())},
         "Decrypt an encryption package with the RSA private key (PEM) and return the plaintext.",
         {},
         annotations({{"blob", "bytes"},
                      {"private_pem", "bytes"},
                      {"private_password", "Optional[bytes]"},
                      {"return", "bytes"}})},
        [st](const Call& c) { return decrypt(c, *st); });
    cls.static_method(
        {"sign",
         {arg("data"), arg("private_pem"), kwonly("private_password", py::none())},
         "Sign data (bytes or bytearray) with RSA-PSS over SHA-256 and return the signature package.",
         {},
         annotations({{"data", "bytes"},
                      {"private_pem", "bytes"},
                      {"private_password", "Optional[bytes]"},
                      {"return", "bytes"}})},
        [st](const Call& c) { return sign(c, *st); });
    cls.static_method(
        {"verify",
         {arg("data"), arg("signature_blob"), arg("public_pem")},
         "Tell whether a signature package holds a valid signature of data by the key's holder.\n\n"
         "Answers False for every failure instead of raising.",
         {},
         annotations({{"data", "bytes"}, {"signature_blob", "bytes"}, {"public_pem", "bytes"}, {"return", "bool"}})},
        [st](const Call& c) { return verify(c, *st); });
    cls.build();

    vc::def(g, {"_main", {arg("argv")}, "Self-test: encrypt, decrypt, sign and verify one message, printing three lines."},
            self_test);
}
