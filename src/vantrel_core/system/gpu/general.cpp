// GPU probes that read operating-system tools only, without vendor
// libraries: the display adapters of the host (PowerShell CIM or wmic on
// Windows, lspci on Linux, system_profiler on macOS), AMD ROCm (hipcc,
// rocminfo, rocm-smi), OpenCL (clinfo) and Apple Metal (system_profiler).
//
// `_run_cmd`, `_which`, `_safe_int`, `_kv`, `re`, `json` and `platform` are
// read from the module globals at call time.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/module.hpp"
#include "vc/probe.hpp"
#include "vc/pytext.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::Globals;
using vc::interned;

const char kAdaptersDoc[] =
    "通用方式列出系统 GPU 适配器的基础信息（名称/VRAM/驱动版本…）\n"
    "- Windows: 优先 PowerShell CIM，其次 wmic\n"
    "- Linux  : lspci（若有）\n"
    "- macOS  : system_profiler";
const char kRocmDoc[] =
    "探测 ROCm/AMD:\n"
    "- rocminfo: 版本、设备列表（可能较长）\n"
    "- rocm-smi: 驱动版本、电源/频率等（若有）\n"
    "- hipcc --version: HIP/Clang 版本";
const char kOpenclDoc[] = "探测 OpenCL 平台/设备（若安装 clinfo）。";

void append(py::list& list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

bool empty(const py::list& list) { return PyList_GET_SIZE(list.ptr()) == 0; }

// ---- GPU adapters ----------------------------------------------------------------

const char kCimQuery[] =
    "Get-CimInstance Win32_VideoController | Select-Object Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List";
// Blocks of list output are separated by runs of blank or whitespace-only lines.
const char kBlockSeparator[] = R"(\n\s*\n)";
// The device-class field that follows the bus address of an lspci line.  The
// pipeline's filter also passes lines that merely mention "vga", "3d" or
// "display" (a bus address such as 3d:00.0, an audio device named after a
// display port); only display controllers are adapters.
const char kDisplayClass[] = R"(\S+\s+(?:VGA compatible controller|3D controller|Display controller)\b)";

// One entry per property block of PowerShell or wmic list output.
void read_property_blocks(const Globals& g, py::handle out, py::list& adapters) {
    py::object blocks = vc::regex(g, "split", kBlockSeparator, vc::method(out, "strip"));
    for (py::handle block : blocks) {
        py::object kv = vc::call(g["_kv"], {block});
        if (!vc::truthy(kv)) continue;
        py::dict entry;
        entry[interned("name")] = vc::get(kv, interned("Name"));
        entry[interned("driver_version")] = vc::get(kv, interned("DriverVersion"));
        entry[interned("vram_bytes")] = vc::call(g["_safe_int"], {vc::get(kv, interned("AdapterRAM"))});
        entry[interned("pnp_device_id")] = vc::get(kv, interned("PNPDeviceID"));
        append(adapters, entry);
    }
}

void adapters_windows(const Globals& g, py::list& adapters) {
    py::object ps = vc::which(g, "powershell");
    if (!vc::truthy(ps)) ps = vc::which(g, "pwsh");
    if (vc::truthy(ps)) {
        vc::CmdResult r = vc::run_cmd(g, vc::argv({ps, interned("-NoProfile"), interned("-Command"), interned(kCimQuery)}));
        if (r.ok()) read_property_blocks(g, r.out, adapters);
    }
    if (!empty(adapters)) return;
    if (vc::truthy(vc::which(g, "wmic"))) {
        vc::CmdResult r = vc::run_cmd(
            g, {"wmic", "path", "win32_VideoController", "get", "Name,DriverVersion,AdapterRAM,PNPDeviceID", "/format:list"});
        if (r.ok()) read_property_blocks(g, r.out, adapters);
    }
}

void adapters_linux(const Globals& g, py::list& adapters) {
    if (!vc::truthy(vc::which(g, "lspci"))) return;
    vc::CmdResult r =
        vc::run_cmd(g, interned("lspci | egrep -i 'vga|3d|display'"), {{"shell", py::handle(Py_True)}});
    if (!r.ok()) return;
    for (py::handle line : vc::method(r.out, "splitlines")) {
        if (!vc::truthy(vc::regex(g, "match", kDisplayClass, line, "I"))) continue;
        py::dict entry;
        entry[interned("lspci")] = line;
        append(adapters, entry);
    }
}

// The JSON display report; an error of any kind (`except Exception`) while
// reading it ends the step and keeps the entries made so far.
void adapters_macos_json(const Globals& g, py::handle out, py::list& adapters) {
    try {
        py::object data = vc::call(vc::attr(g["json"], "loads"), {out});
        py::list fallback;
        py::object gpus = vc::get(data, interned("SPDisplaysDataType"), fallback);
        for (py::handle item : gpus) {
            py::dict entry;
            entry[interned("name")] = vc::get(item, interned("sppci_model"));
            entry[interned("vram")] = vc::get(item, interned("spdisplays_vram"));
            entry[interned("vendor")] = vc::get(item, interned("spdisplays_vendor"));
            entry[interned("metal")] = vc::get(item, interned("spdisplays_metal"));
            append(adapters, entry);
        }
    } catch (py::error_already_set& err) {
        if (!vc::is_exception(err)) throw;
    }
}

// The text display report: one entry, the last "Chipset Model:" with the
// VRAM line that follows it.
void adapters_macos_text(py::handle out, py::list& adapters) {
    py::object name = py::none(), vram = py::none();
    for (py::handle line : vc::method(out, "splitlines")) {
        if (vc::contains(line, interned("Chipset Model:"))) {
            name = vc::after_first(line, ":");
            vram = py::none();  // a GPU's VRAM never carries over to the next
        }
        if (vc::contains(line, interned("VRAM"))) vram = vc::after_first(line, ":");
    }
    if (!vc::truthy(name)) return;
    py::dict entry;
    entry[interned("name")] = name;
    entry[interned("vram")] = vram;
    append(adapters, entry);
}

void adapters_macos(const Globals& g, py::list& adapters) {
    if (vc::truthy(vc::which(g, "system_profiler"))) {
        py::object eight = vc::steal(PyLong_FromLong(8));
        vc::CmdResult r = vc::run_cmd(g, {"system_profiler", "SPDisplaysDataType", "-json"}, {{"timeout", eight}});
        if (r.ok()) adapters_macos_json(g, r.out, adapters);
    }
    if (!empty(adapters)) return;
    if (vc::truthy(vc::which(g, "system_profiler"))) {
        vc::CmdResult r = vc::run_cmd(g, {"system_profiler", "SPDisplaysDataType"});
        if (r.ok()) adapters_macos_text(r.out, adapters);
    }
}

py::object system_name(const Globals& g) { return vc::call(vc::attr(g["platform"], "system"), {}); }

py::object probe_gpu_adapters_generic(const Call& c) {
    const Globals& g = c.g();
    py::list adapters;
    py::object sysname = system_name(g);
    if (vc::equal(sysname, interned("Windows")))
        adapters_windows(g, adapters);
    else if (vc::equal(sysname, interned("Linux")))
        adapters_linux(g, adapters);
    else if (vc::equal(sysname, interned("Darwin")))
        adapters_macos(g, adapters);
    return adapters;
}

// ---- ROCm ------------------------------------------------------------------------

// No pattern reaches past the end of its line: whitespace is matched within
// the line only, and a device name must start on the line of its label, so
// an empty "Name:" does not take the next line for its value.
#define VC_INLINE_SPACE R"([^\S\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029])"
#define VC_LINE_TEXT R"([^\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029])"
const char kHipPattern[] = "HIP version:" VC_INLINE_SPACE R"(*([\d.]+))";
const char kRocmVersionPattern[] = "ROCm" VC_INLINE_SPACE "*Version" VC_INLINE_SPACE "*:" VC_INLINE_SPACE R"(*([\d.]+))";
const char kDevicePattern[] = "Name" VC_INLINE_SPACE "*:" VC_INLINE_SPACE R"(*(\S)" VC_LINE_TEXT "*)";
const char kDriverPattern[] = "Driver version:" VC_INLINE_SPACE R"(*([\d.\-]+))";
#undef VC_INLINE_SPACE
#undef VC_LINE_TEXT

py::object probe_rocm(const Call& c) {
    const Globals& g = c.g();
    py::dict info = vc::probe_record();
    bool any_hit = false;

    vc::CmdResult hip = vc::run_cmd(g, {"hipcc", "--version"});
    if (hip.ok()) {
        any_hit = true;
        py::object m = vc::regex(g, "search", kHipPattern, hip.out);
        if (vc::truthy(m)) info[interned("hip_version")] = vc::group(m, 1);
        info[interned("hipcc_raw")] = hip.out;
    }

    vc::CmdResult rocminfo = vc::run_cmd(g, {"rocminfo"});
    if (rocminfo.ok()) {
        any_hit = true;
        py::object m = vc::regex(g, "search", kRocmVersionPattern, rocminfo.out, "I");
        if (vc::truthy(m)) info[interned("rocm_version_guess")] = vc::group(m, 1);
        py::object devs = vc::regex(g, "findall", kDevicePattern, rocminfo.out);
        if (vc::truthy(devs)) {
            py::set names;
            for (py::handle d : devs)
                if (PySet_Add(names.ptr(), vc::method(d, "strip").ptr()) < 0) throw py::error_already_set();
            py::list sorted = vc::steal(PySequence_List(names.ptr()));
            if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
            info[interned("devices_guess")] = sorted;
        }
    }

    vc::CmdResult smi = vc::run_cmd(g, {"rocm-smi"});
    if (smi.ok()) {
        any_hit = true;
        py::object m = vc::regex(g, "search", kDriverPattern, smi.out, "I");
        if (vc::truthy(m)) info[interned("driver_version_guess")] = vc::group(m, 1);
        info[interned("rocm_smi_raw")] = smi.out;
    }

    info[interned("available")] = py::bool_(any_hit);
    return info;
}

// ---- OpenCL ----------------------------------------------------------------------

// The full report of a host without any OpenCL platform.
const char kNoPlatforms[] = R"(^[ \t]*Number of platforms[ \t]+0[ \t]*\r?$)";

// The tree listing of `clinfo -l`: platform lines at the left margin, their
// devices below them drawn with "+--" and, for the last one, "`--".
py::list read_platforms(py::handle out) {
    py::list platforms;
    py::object current = py::none();
    py::object markers = py::make_tuple(interned("+-- Device #"), interned("`-- Device #"));
    for (py::handle line : vc::method(out, "splitlines")) {
        if (vc::truthy(vc::method(line, "startswith", {interned("Platform #")}))) {
            if (vc::truthy(current)) append(platforms, current);
            py::dict entry;
            entry[interned("name")] = vc::after_first(line, ":");
            entry[interned("devices")] = py::list();
            current = entry;
        } else if (vc::truthy(vc::method(vc::method(line, "strip"), "startswith", {markers}))) {
            py::object dev = vc::after_first(line, ":");
            if (!current.is_none()) vc::method(current[interned("devices")], "append", {dev});
        }
    }
    if (vc::truthy(current)) append(platforms, current);
    return platforms;
}

py::object probe_opencl(const Call& c) {
    const Globals& g = c.g();
    py::dict info = vc::probe_record();
    if (!vc::truthy(vc::which(g, "clinfo"))) return info;

    vc::CmdResult listing = vc::run_cmd(g, {"clinfo", "-l"});
    if (listing.ok()) {
        py::list platforms = read_platforms(listing.out);
        // A listing without any platform means no OpenCL.
        info[interned("available")] = py::bool_(!empty(platforms));
        info[interned("platforms")] = platforms;
        return info;
    }

    vc::CmdResult full = vc::run_cmd(g, {"clinfo"});
    if (full.ok()) {
        bool none = vc::truthy(vc::regex(g, "search", kNoPlatforms, full.out, "M"));
        info[interned("available")] = py::bool_(!none);
        info[interned("raw")] = vc::head(full.out, 5000);
    }
    return info;
}

// ---- Metal -----------------------------------------------------------------------

// "Metal: Supported" of older reports, "Metal Family: Supported, ..." and
// "Metal Support: Metal 3" of current ones.
const char kMetalSupported[] = R"(Metal(?:\s+Family|\s+Support)?:\s*(?:Supported|Metal\s*\d))";
const char kMetalUnsupported[] = R"(Metal:\s*Unsupported)";

py::object probe_metal_support(const Call& c) {
    const Globals& g = c.g();
    py::object sysname = system_name(g);
    if (!vc::equal(sysname, interned("Darwin"))) return py::none();
    if (!vc::truthy(vc::which(g, "system_profiler"))) return py::none();
    vc::CmdResult r = vc::run_cmd(g, {"system_profiler", "SPDisplaysDataType"});
    if (!r.ok()) return py::none();
    if (vc::truthy(vc::regex(g, "search", kMetalSupported, r.out, "I"))) return py::bool_(true);
    if (vc::truthy(vc::regex(g, "search", kMetalUnsupported, r.out, "I"))) return py::bool_(false);
    return py::none();
}

}  // namespace

VC_MODULE(general, m) {
    py::dict g = m.attr("__dict__");
    vc::import_into(g, "json");
    vc::import_into(g, "re");
    vc::import_into(g, "platform");
    vc::from_import(g, "typing", {"Dict", "List", "Any", "Optional"});
    vc::from_import(g, "vantrel_core.system.common", {"_kv", "_run_cmd", "_safe_int", "_which"});

    py::object str_t = vc::type_object(&PyUnicode_Type), bool_t = vc::type_object(&PyBool_Type);
    py::object record_t = py::object(g["Dict"])[py::make_tuple(str_t, g["Any"])];
    py::object adapters_t = py::object(g["List"])[record_t];
    py::object metal_t = py::object(g["Optional"])[bool_t];

    vc::def(g, {"_probe_gpu_adapters_generic", {}, kAdaptersDoc, {}, vc::annotations({{"return", adapters_t}})},
            probe_gpu_adapters_generic);
    vc::def(g, {"_probe_rocm", {}, kRocmDoc, {}, vc::annotations({{"return", record_t}})}, probe_rocm);
    vc::def(g, {"_probe_opencl", {}, kOpenclDoc, {}, vc::annotations({{"return", record_t}})}, probe_opencl);
    vc::def(g, {"_probe_metal_support", {}, nullptr, {}, vc::annotations({{"return", metal_t}})}, probe_metal_support);
}
