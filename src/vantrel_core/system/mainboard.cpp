// Mainboard, firmware (BIOS) and system identity of the host.
//
// `MainboardInfo` is an ordinary class: its constructor collects the record
// once into `_info`.  Linux reads the firmware-identity files under
// /sys/class/dmi/id, Windows three wmic queries, macOS the hardware report
// of system_profiler (JSON, else text) and the platform UUID from ioreg.
// Every value is cleaned the same way (trimmed, placeholders such as "To Be
// Filled" or "N/A" dropped) and a key without a value is left out.  All
// names the methods use (os, re, json, copy, platform, _run_cmd,
// _PLACEHOLDER_RE) are read from the module globals when they run, and the
// methods reach each other through `self`.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/unpack.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

const char kPlaceholderPattern[] =
    "^(?:none|unknown|default|string|to be filled|not provided|n/?a|system manufacturer|system product name)$";
const char kDmiDir[] = "/sys/class/dmi/id";

py::object method(py::handle obj, const char* name, std::initializer_list<py::handle> args = {}) {
    return vc::call_method(obj, interned(name), args);
}

py::object clean_of(py::handle self, py::handle value) { return method(self, "_clean", {value}); }

// `rc, out, _ = <result>`, and whether the run counts: rc == 0 and out.
bool counts(py::handle run_result, py::object& out) {
    std::vector<py::object> parts = vc::unpack(run_result, 3);
    out = parts[1];
    return vc::equal(parts[0], py::int_(0)) && vc::truthy(out);
}

// _run_cmd(argv) / _run_cmd(argv, timeout=8), looked up when called.
py::object run(const Call& c, std::initializer_list<const char*> argv, bool limited = false) {
    py::list vector;
    for (const char* a : argv) vector.append(py::str(a));
    py::object run_cmd = c.g()["_run_cmd"];
    if (!limited) return vc::call(run_cmd, {vector});
    return vc::call_kw(run_cmd, {vector}, {{"timeout", py::int_(8)}});
}

py::object lines_of(py::handle text) { return method(text, "splitlines"); }

// The part of `text` after its first `sep`: text.split(sep, 1)[1] (IndexError
// when `sep` is absent, as that expression raises).
py::object after_first(py::handle text, const char* sep) {
    py::object parts = method(text, "split", {py::str(sep), py::int_(1)});
    return vc::steal(PySequence_GetItem(parts.ptr(), 1));
}

bool starts_with(py::handle text, const char* prefix) {
    return vc::truthy(method(text, "startswith", {py::str(prefix)}));
}

// {k: v for k, v in record.items() if v is not None}
py::object without_nulls(py::handle record) {
    py::dict kept;
    py::object items = vc::steal(PyObject_GetIter(method(record, "items").ptr()));
    while (PyObject* item = PyIter_Next(items.ptr())) {
        std::vector<py::object> kv = vc::unpack(vc::steal(item), 2);
        if (!kv[1].is_none()) kept[kv[0]] = kv[1];
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return kept;
}

void set(py::handle record, const char* key, py::handle value) {
    if (PyObject_SetItem(record.ptr(), interned(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// ---- methods --------------------------------------------------------------------

py::object clean(const Call& c) {
    py::handle val = c[1];
    if (!vc::truthy(val)) return py::none();
    py::object s = method(vc::to_str(val), "strip");
    if (!vc::truthy(s)) return py::none();
    if (vc::truthy(method(c.g()["_PLACEHOLDER_RE"], "match", {s}))) return py::none();
    return s;
}

py::object read_first(const Call& c) {
    py::handle self = c[0];
    try {
        py::object f = vc::call_kw(c.g()["open"], {c[1], interned("r")}, {{"encoding", interned("utf-8")}});
        return vc::with(f, [&](py::handle fh) { return clean_of(self, method(method(fh, "read"), "strip")); });
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return py::none();
    }
}

py::object get_motherboard_info(const Call& c) {
    py::handle self = c[0];
    py::object sysname = vc::call(vc::attr(c.g()["platform"], "system"), {});
    py::object info;
    if (vc::equal(sysname, interned("Linux")))
        info = method(self, "_mb_linux");
    else if (vc::equal(sysname, interned("Windows")))
        info = method(self, "_mb_windows");
    else if (vc::equal(sysname, interned("Darwin")))
        info = method(self, "_mb_macos");
    else
        info = py::dict();
    py::object keys = vc::steal(PySequence_List(method(info, "keys").ptr()));
    for (py::handle k : py::reinterpret_borrow<py::list>(keys)) {
        py::object value = vc::steal(PyObject_GetItem(info.ptr(), k.ptr()));
        if (clean_of(self, value).is_none() && PyObject_DelItem(info.ptr(), k.ptr()) < 0)
            throw py::error_already_set();
    }
    return info;
}

py::object mb_linux(const Call& c) {
    py::handle self = c[0];
    py::dict info;
    py::object ospath = vc::attr(c.g()["os"], "path");
    py::object base = py::str(kDmiDir);
    if (vc::truthy(vc::call(vc::attr(ospath, "isdir"), {base}))) {
        static const std::pair<const char*, const char*> files[] = {
            {"vendor", "board_vendor"},     {"product", "board_name"},      {"version", "board_version"},
            {"serial", "board_serial"},     {"system_vendor", "sys_vendor"}, {"system_product", "product_name"},
            {"bios_version", "bios_version"}, {"bios_date", "bios_date"},   {"chassis_serial", "chassis_serial"},
        };
        for (const auto& [key, file] : files) {
            py::object path = vc::call(vc::attr(ospath, "join"), {base, py::str(file)});
            set(info, key, method(self, "_read_first", {path}));
        }
    }
    return without_nulls(info);
}

// One wmic list: {name.strip().lower(): self._clean(value)} over the lines
// holding "=", split at the first "=".
py::dict wmic_list(py::handle self, py::handle out) {
    py::dict fields;
    for (py::handle line : lines_of(out)) {
        if (!vc::contains(line, interned("="))) continue;
        py::object parts = method(line, "split", {interned("="), py::int_(1)});
        std::vector<py::object> kv = vc::unpack(parts, 2);
        fields[method(method(kv[0], "strip"), "lower")] = clean_of(self, kv[1]);
    }
    return fields;
}

py::object mb_windows(const Call& c) {
    py::handle self = c[0];
    py::dict info;
    py::object out;
    if (counts(run(c, {"wmic", "baseboard", "get", "Manufacturer,Product,Version,SerialNumber", "/format:list"}),
               out)) {
        py::dict kv = wmic_list(self, out);
        py::object vendor = vc::get(kv, interned("manufacturer")), product = vc::get(kv, interned("product")),
                   version = vc::get(kv, interned("version")), serial = vc::get(kv, interned("serialnumber"));
        set(info, "vendor", vendor);
        set(info, "product", product);
        set(info, "version", version);
        set(info, "serial", serial);
    }
    if (counts(run(c, {"wmic", "bios", "get", "SMBIOSBIOSVersion,ReleaseDate", "/format:list"}), out)) {
        py::dict kv = wmic_list(self, out);
        py::object bios_version = vc::get(kv, interned("smbiosbiosversion"));
        py::object release = vc::get(kv, interned("releasedate"));
        set(info, "bios_version", bios_version);
        set(info, "bios_release_date_raw", release);
    }
    if (counts(run(c, {"wmic", "csproduct", "get", "UUID", "/format:list"}), out)) {
        for (py::handle line : lines_of(out)) {
            if (starts_with(method(method(line, "strip"), "lower"), "uuid=")) {
                set(info, "system_uuid", clean_of(self, after_first(line, "=")));
                break;
            }
        }
    }
    return without_nulls(info);
}

// data.get(first) or data.get(second)
py::object either(py::handle data, const char* first, const char* second) {
    py::object v = vc::get(data, interned(first));
    return vc::truthy(v) ? v : vc::get(data, interned(second));
}

py::object mb_macos(const Call& c) {
    py::handle self = c[0];
    py::dict info;
    py::object out;
    if (counts(run(c, {"system_profiler", "SPHardwareDataType", "-json"}, true), out)) {
        try {
            py::object doc = vc::call(vc::attr(c.g()["json"], "loads"), {out});
            py::list fallback;
            fallback.append(py::dict());
            py::object items = vc::get(doc, interned("SPHardwareDataType"), fallback);
            py::object data = vc::steal(PyObject_GetItem(items.ptr(), py::int_(0).ptr()));
            py::object model = clean_of(self, either(data, "machine_model", "hw_model"));
            py::object serial = clean_of(self, either(data, "serial_number", "serial_number_system"));
            py::object chip = clean_of(self, either(data, "chip_type", "cpu_type"));
            set(info, "model_identifier", model);
            set(info, "serial", serial);
            set(info, "chip", chip);
        } catch (py::error_already_set& e) {
            if (!vc::is_exception(e)) throw;
        }
    }
    if (PyDict_GET_SIZE(info.ptr()) == 0 &&
        counts(run(c, {"system_profiler", "SPHardwareDataType"}, true), out)) {
        for (py::handle line : lines_of(out)) {
            py::object ls = method(line, "strip");
            py::object low = method(ls, "lower");
            if (starts_with(low, "model identifier:")) {
                set(info, "model_identifier", clean_of(self, after_first(ls, ":")));
            } else if (starts_with(low, "serial number")) {
                // A line without a colon carries no value, and a later line
                // whose value is empty or a placeholder does not undo a
                // serial already found.
                if (!vc::contains(ls, interned(":"))) continue;
                py::object serial = clean_of(self, after_first(ls, ":"));
                py::object known = vc::get(info, interned("serial"));
                if (!serial.is_none() || known.is_none()) set(info, "serial", serial);
            } else if (starts_with(low, "chip:") || starts_with(low, "processor name:")) {
                set(info, "chip", clean_of(self, after_first(ls, ":")));
            }
        }
    }
    if (counts(run(c, {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}), out)) {
        py::object m = vc::call(vc::attr(c.g()["re"], "search"),
                                {py::str("\"IOPlatformUUID\"\\s=\\s\"([^\"]+)\""), out});
        if (!m.is_none()) set(info, "system_uuid", clean_of(self, method(m, "group", {py::int_(1)})));
    }
    return without_nulls(info);
}

}  // namespace

VC_MODULE(mainboard, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() = "Mainboard, firmware (BIOS) and system identity of the host.";

    for (const char* name : {"os", "re", "json", "copy", "platform"}) vc::import_into(g, name);
    vc::from_import(g, "typing", {"Dict", "Any", "Optional"});
    vc::from_import(g, "vantrel_core.system.common", {"_run_cmd"});
    g["_PLACEHOLDER_RE"] = vc::call_kw(vc::attr(g["re"], "compile"), {py::str(kPlaceholderPattern)},
                                       {{"flags", vc::attr(g["re"], "I")}});

    py::object str_t = vc::type_object(&PyUnicode_Type);
    py::object optional_str = py::object(g["Optional"])[str_t];
    py::object record_t = py::object(g["Dict"])[py::make_tuple(str_t, g["Any"])];
    auto returns_record = [&]() { return vc::annotations({{"return", record_t}}); };

    vc::ClassBuilder cls(g, "MainboardInfo",
                         "Mainboard, BIOS and system identity of the host, collected once when the object is made.");
    vc::info_init(cls, "_get_motherboard_info");
    vc::info_get_data(cls);
    vc::info_str(cls);
    cls.method({"_get_motherboard_info", {arg("self")},
                "The record of the running operating system, without keys whose value is empty.", {},
                returns_record()},
               get_motherboard_info);
    cls.method({"_mb_linux", {arg("self")}, "The record from the firmware-identity files under /sys/class/dmi/id.",
                {}, returns_record()},
               mb_linux);
    cls.method({"_mb_windows", {arg("self")}, "The record from the wmic baseboard, bios and csproduct queries.", {},
                returns_record()},
               mb_windows);
    cls.method({"_mb_macos", {arg("self")},
                "The record from the system_profiler hardware report (JSON, else text) and ioreg.", {},
                returns_record()},
               mb_macos);
    cls.method({"_clean", {arg("self"), arg("val")},
                "val as trimmed text, or None when it is empty or a placeholder such as N/A or To Be Filled.", {},
                vc::annotations({{"val", optional_str}, {"return", optional_str}})},
               clean);
    cls.method({"_read_first", {arg("self"), arg("path")},
                "The cleaned content of the UTF-8 text file at path, or None when it cannot be read.", {},
                vc::annotations({{"path", str_t}, {"return", optional_str}})},
               read_first);
    cls.build();
}
