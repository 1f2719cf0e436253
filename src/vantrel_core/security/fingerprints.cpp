// Salted SHA-512 fingerprint of the host's mainboard and CPU identity.
//
// `generate_hardware_fingerprint` hashes the salt, then five CPU fields, then
// five mainboard fields, each field in its `format(v, "")` text and an
// absent one as the empty text:
//
//     salt + "||" + "|".join(cpu fields) + "||" + "|".join(mainboard fields)
//
// and answers the digest together with the system data it came from.  That
// text is the fingerprint's format: stored fingerprints are compared against
// it, so it does not change.  `SystemInfo`, `GPUInfo` and `hashlib` are read
// from the module globals on every call; nothing is cached and nothing
// raised is caught.
//
// `_main` is the self-test behind `python -m vantrel_core fingerprints`.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/operators.hpp"

#include <string>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

const char* const kMainboardFields[] = {"vendor", "product", "version", "bios_version", "system_uuid"};
const char* const kCpuFields[] = {"brand_raw", "arch", "bits", "count_logical", "l2_cache_size"};

// The salt the self-test uses unless the environment names another one.
const char kSaltVariable[] = "VANTREL_FINGERPRINT_SALT";
const char kDemoSalt[] = "5f0c9e2a7b41d8630e9f2c7a1b4d6e83";

// "||" + "|".join(format(record.get(k, ""), "") for k in fields)
template <std::size_t N>
py::object part_of(py::handle data, const char* key, const char* const (&fields)[N]) {
    py::object empty = py::str("");
    py::object record = vc::get(data, interned(key), py::dict());
    py::list texts;
    for (const char* field : fields) texts.append(vc::format(vc::get(record, interned(field), empty)));
    return vc::add(interned("||"), vc::call_method(interned("|"), interned("join"), {texts}));
}

py::object generate_hardware_fingerprint(const Call& c) {
    const vc::Globals& g = c.g();
    py::handle is_gpu = c[0], salt = c[1];
    py::object empty = py::str("");

    py::object data = vc::call_method(vc::call(g["SystemInfo"], {}), interned("get_data"), {});
    if (vc::truthy(is_gpu)) {
        py::object gpu = vc::call_method(vc::call(g["GPUInfo"], {}), interned("get_data"), {});
        data[interned("gpu")] = gpu;
    }
    data[interned("salt")] = vc::truthy(salt) ? vc::borrow(salt) : empty;

    py::object mb_str = part_of(data, "mb", kMainboardFields);
    py::object cpu_str = part_of(data, "cpu", kCpuFields);
    py::object raw = vc::add({vc::get(data, interned("salt"), empty), cpu_str, mb_str});

    py::object encoded = vc::call_method(raw, interned("encode"), {interned("utf-8")});
    py::object digest = vc::call(vc::attr(g["hashlib"], "sha512"), {encoded});
    py::object hexdigest = vc::call_method(digest, interned("hexdigest"), {});
    py::object fid = vc::call_method(hexdigest, interned("upper"), {});

    py::dict result;
    result[interned("fid")] = fid;
    result[interned("hash")] = interned("sha512");
    result[interned("inputs")] = data;
    return result;
}

// Prints the salt, the fid of two fingerprints taken with GPU data and that
// salt (equal on a stable host), and a closing line of 80 "*".  The salt is
// the environment's VANTREL_FINGERPRINT_SALT when that is set and not empty,
// else the fixed demonstration salt.  Like a script's main block it binds
// `salt`, `fp_salted_1` and `fp_salted_2` in the module globals.
py::object self_test(const Call& c) {
    const vc::Globals& g = c.g();
    py::object print = g["print"];
    if (py::len(c[0]) != 0) {
        vc::call_kw(print, {py::str("usage: python -m vantrel_core fingerprints")},
                    {{"file", vc::attr(vc::import_module("sys"), "stderr")}});
        return py::int_(2);
    }
    py::dict module = g.dict();
    py::object os_environ = vc::attr(vc::import_module("os"), "environ");
    py::object salt = vc::get(os_environ, py::str(kSaltVariable));
    if (!vc::truthy(salt)) salt = py::str(kDemoSalt);
    module["salt"] = salt;
    vc::call(print, {salt});
    for (const char* name : {"fp_salted_1", "fp_salted_2"}) {
        py::object fp = vc::call_kw(g["generate_hardware_fingerprint"], {}, {{"isGPU", Py_True}, {"salt", salt}});
        module[name] = fp;
        vc::call(print, {fp[interned("fid")]});
    }
    vc::call(print, {py::str(std::string(80, '*'))});
    return py::int_(0);
}

}  // namespace

VC_MODULE(fingerprints, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() = "Salted SHA-512 fingerprint of the host's mainboard and CPU identity.";

    vc::import_into(g, "hashlib");
    vc::from_import(g, "vantrel_core.system.gpu.inspector", {"GPUInfo"});
    vc::from_import(g, "vantrel_core.system.inspector", {"SystemInfo"});

    // Annotations, evaluated as the definition runs (typing is read, not bound).
    py::object str_t = vc::type_object(&PyUnicode_Type);
    py::object optional_str = vc::attr(vc::import_module("typing"), "Optional")[str_t];
    vc::def(g,
            {"generate_hardware_fingerprint",
             {arg("isGPU", py::bool_(false)), arg("salt", py::none())},
             "生成硬件指纹（不包含TPM）\n"
             "\n"
             "fid 是 SHA-512(salt + CPU 字段 + 主板字段) 的大写十六进制文本；isGPU 为真时，GPU 信息只写入 "
             "inputs，不参与计算。建议传入 salt，以提高伪造指纹的成本；salt 会原样保存在 inputs 中返回。\n"
             "\n"
             "返回 {\"fid\": 指纹, \"hash\": \"sha512\", \"inputs\": 系统数据}。",
             {},
             vc::annotations({{"isGPU", vc::type_object(&PyBool_Type)},
                              {"salt", optional_str},
                              {"return", vc::type_object(&PyDict_Type)}})},
            generate_hardware_fingerprint);

    vc::def(g,
            {"_main", {arg("argv")},
             "Self-test: print the salt, the fid of two fingerprints taken with GPU data, and a line of 80 \"*\"."},
            self_test);
}
