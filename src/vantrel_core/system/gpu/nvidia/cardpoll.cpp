// NVIDIA management-tool probe: driver version, the CUDA version of the
// tool's status banner, and the GPUs, read from `nvidia-smi` output.
//
// The tool is found with `_which` and run through `_run_cmd`; both, with
// `_safe_int` and `re`, are read from the module globals at call time.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/module.hpp"
#include "vc/probe.hpp"
#include "vc/pytext.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

const char kDoc[] = "使用 nvidia-smi（若存在）探测驱动、CUDA 版本、设备列表等。";

const char kDriverPattern[] = R"(Driver Version:\s*([\d.]+))";
const char kCudaPattern[] = R"(CUDA Version:\s*([\d.]+))";
const char kListPattern[] = R"(GPU\s+\d+:\s+(.+?)\s+\(UUID:\s*([^)]+)\))";

// Stores group 1 of the first match of `pattern` in `text` under `key`.
void store_search(const vc::Globals& g, py::dict& record, const char* key, const char* pattern, py::handle text) {
    py::object m = vc::regex(g, "search", pattern, text);
    if (vc::truthy(m)) record[interned(key)] = vc::group(m, 1);
}

// One device per line of "name, driver, memory, compute capability, uuid";
// lines with fewer than five fields are skipped.
void read_query(const vc::Globals& g, py::handle out, py::list& devices) {
    for (py::handle line : vc::method(out, "splitlines")) {
        py::list parts;
        for (py::handle piece : vc::method(line, "split", {interned(",")})) parts.append(vc::method(piece, "strip"));
        if (PyList_GET_SIZE(parts.ptr()) < 5) continue;
        py::object name = parts[0], driver = parts[1], memory = parts[2], capability = parts[3], uuid = parts[4];
        py::dict entry;
        entry[interned("name")] = name;
        entry[interned("driver_version")] = driver;
        entry[interned("memory_total_mb")] = vc::call(g["_safe_int"], {memory});
        entry[interned("compute_capability")] = capability;
        entry[interned("uuid")] = uuid;
        devices.append(entry);
    }
}

// "GPU 0: <name> (UUID: <uuid>)" lines of `nvidia-smi -L`.
void read_list(const vc::Globals& g, py::handle out, py::list& devices) {
    for (py::handle line : vc::method(out, "splitlines")) {
        py::object m = vc::regex(g, "match", kListPattern, line);
        if (!vc::truthy(m)) continue;
        py::dict entry;
        entry[interned("name")] = vc::group(m, 1);
        entry[interned("uuid")] = vc::group(m, 2);
        devices.append(entry);
    }
}

py::object probe_nvidia_smi(const Call& c) {
    const vc::Globals& g = c.g();
    py::dict info = vc::probe_record();
    if (!vc::truthy(vc::which(g, "nvidia-smi"))) return info;

    vc::CmdResult plain = vc::run_cmd(g, {"nvidia-smi"});
    if (plain.ok()) {
        info[interned("available")] = py::bool_(true);
        store_search(g, info, "driver_version", kDriverPattern, plain.out);
        store_search(g, info, "cuda_version_from_smi", kCudaPattern, plain.out);
    }

    // The device query runs whatever the plain run gave; the list form only
    // when the query itself failed.
    py::list devices;
    vc::CmdResult query = vc::run_cmd(
        g, {"nvidia-smi", "--query-gpu=name,driver_version,memory.total,compute_cap,uuid", "--format=csv,noheader,nounits"});
    if (query.ok()) {
        read_query(g, query.out, devices);
    } else {
        vc::CmdResult listing = vc::run_cmd(g, {"nvidia-smi", "-L"});
        if (listing.ok()) read_list(g, listing.out, devices);
    }
    if (PyList_GET_SIZE(devices.ptr()) > 0) info[interned("devices")] = devices;
    return info;
}

}  // namespace

VC_MODULE(cardpoll, m) {
    py::dict g = m.attr("__dict__");
    vc::import_into(g, "re");
    vc::from_import(g, "typing", {"Dict", "List", "Any"});
    vc::from_import(g, "vantrel_core.system.common", {"_run_cmd", "_safe_int", "_which"});

    py::object record_t = py::object(g["Dict"])[py::make_tuple(vc::type_object(&PyUnicode_Type), g["Any"])];
    vc::def(g, {"_probe_nvidia_smi", {}, kDoc, {}, vc::annotations({{"return", record_t}})}, probe_nvidia_smi);
}
