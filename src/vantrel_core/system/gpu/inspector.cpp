// GPU report: `GPUInfo` runs the seven GPU and accelerator probes once, one
// after another, and keeps one report of ten keys in `_info`: the local time
// stamp, the time the probing took, the records of the probes that found
// their tool, the Metal answer and the GPU toolkit variables that are set.
//
// The probes, `copy`, `json`, `os` and `time` are read from the module
// globals each time a report is built, so rebinding them on the module
// changes what runs.  Nothing is caught: an error of a probe leaves the
// constructor.
//
// The duration is measured with the monotonic performance counter, so a step
// of the wall clock during the probing never makes it negative or wrong; the
// time stamp is the local wall-clock time.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/module.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::Globals;
using vc::interned;

const char kGenerateDoc[] = "返回结构化 GPU/加速环境信息（dict）";
const char kClassDoc[] =
    "GPU and accelerator facts of the host, probed once when the object is made.\n"
    "\n"
    "The report holds ten keys, in this order: ``timestamp`` (local time,\n"
    "\"%Y-%m-%d %H:%M:%S\"), ``duration_sec`` (seconds the probing took, measured\n"
    "with a monotonic clock, rounded to 3 places), ``adapters``, ``nvidia``,\n"
    "``cuda_toolkit``, ``cudnn``, ``rocm``, ``opencl`` (None for an empty\n"
    "adapter list and for every record whose ``available`` is not true),\n"
    "``apple_metal_supported`` (True, False or None) and ``env`` (the GPU\n"
    "toolkit variables that are set, or None).";
const char kTimestampFormat[] = "%Y-%m-%d %H:%M:%S";

// The toolkit variables, in the order of the keys of `env`.
const char* const kToolkitVariables[] = {"CUDA_PATH",  "CUDA_HOME", "CUDA_ROOT", "CUDNN_PATH", "CUDNN_ROOT",
                                         "ROCM_PATH", "ROCM_HOME", "HIP_PATH",  "HIP_HOME"};

py::object probe(const Globals& g, const char* name) { return vc::call(g[name], {}); }

// `record if record.get("available") else None`
py::object if_available(const py::object& record) {
    return vc::truthy(vc::get(record, interned("available"))) ? record : py::object(py::none());
}

py::object toolkit_env(const Globals& g) {
    py::object os_environ = vc::attr(g["os"], "environ");
    py::dict env;
    for (const char* name : kToolkitVariables) {
        py::object value = vc::get(os_environ, interned(name));
        if (vc::truthy(value)) env[interned(name)] = value;
    }
    return env.empty() ? py::object(py::none()) : py::object(std::move(env));
}

py::object generate_gpu_info(const Call& c) {
    const Globals& g = c.g();
    py::object t0 = vc::call(vc::attr(g["time"], "perf_counter"), {});
    py::object nvidia = probe(g, "_probe_nvidia_smi");
    py::object cuda = probe(g, "_probe_nvcc");
    py::object cudnn = probe(g, "_probe_cudnn");
    py::object rocm = probe(g, "_probe_rocm");
    py::object opencl = probe(g, "_probe_opencl");
    py::object adapters = probe(g, "_probe_gpu_adapters_generic");
    py::object metal = probe(g, "_probe_metal_support");

    py::dict info;
    py::object time = g["time"];
    py::object strftime = vc::attr(time, "strftime");
    info[interned("timestamp")] =
        vc::call(strftime, {interned(kTimestampFormat), vc::call(vc::attr(time, "localtime"), {})});
    py::object t1 = vc::call(vc::attr(g["time"], "perf_counter"), {});
    py::object span = vc::steal(PyNumber_Subtract(t1.ptr(), t0.ptr()));
    info[interned("duration_sec")] = vc::call(g["round"], {span, py::int_(3)});
    info[interned("adapters")] = vc::truthy(adapters) ? adapters : py::object(py::none());
    info[interned("nvidia")] = if_available(nvidia);
    info[interned("cuda_toolkit")] = if_available(cuda);
    info[interned("cudnn")] = if_available(cudnn);
    info[interned("rocm")] = if_available(rocm);
    info[interned("opencl")] = if_available(opencl);
    info[interned("apple_metal_supported")] = metal;
    info[interned("env")] = toolkit_env(g);
    return info;
}

// __str__: the report as JSON text, made anew first when `_info` is None.
py::object to_text(const Call& c) {
    if (vc::info_of(c[0]).is_none()) vc::set_info(c[0], vc::call_method(c[0], interned("_generate_gpu_info"), {}));
    return vc::call(vc::attr(c.g()["json"], "dumps"), {vc::info_of(c[0])});
}

// Self-test: the report of this host, readable.
py::object self_test(const Call& c) {
    const Globals& g = c.g();
    py::object gpu = vc::call(g["GPUInfo"], {});
    py::object info = vc::call_method(gpu, interned("get_data"), {});
    if (PyDict_SetItem(g.dict().ptr(), interned("info").ptr(), info.ptr()) < 0) throw py::error_already_set();
    py::object text = vc::call_kw(vc::attr(g["json"], "dumps"), {info},
                                  {{"ensure_ascii", Py_False}, {"indent", py::int_(2)}});
    vc::call(g["print"], {text});
    return py::int_(0);
}

}  // namespace

VC_MODULE(inspector, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    for (const char* name : {"copy", "json", "os", "time"}) vc::import_into(g, name);
    vc::from_import(g, "typing", {"Any", "Dict"});
    vc::from_import(g, "vantrel_core.system.gpu.general",
                    {"_probe_gpu_adapters_generic", "_probe_metal_support", "_probe_opencl", "_probe_rocm"});
    vc::from_import(g, "vantrel_core.system.gpu.nvidia.cudnn", {"_probe_cudnn"});
    vc::from_import(g, "vantrel_core.system.gpu.nvidia.kitprobe", {"_probe_nvcc"});
    vc::from_import(g, "vantrel_core.system.gpu.nvidia.cardpoll", {"_probe_nvidia_smi"});

    py::object report_t = py::object(g["Dict"])[py::make_tuple(vc::type_object(&PyUnicode_Type), g["Any"])];
    vc::ClassBuilder cls(g, "GPUInfo", kClassDoc);
    vc::info_init(cls, "_generate_gpu_info");
    cls.method({"__str__", {arg("self")}, "The report as JSON text; made anew first when ``_info`` is None."},
               to_text);
    vc::info_get_data(cls);
    cls.method({"_generate_gpu_info", {arg("self")}, kGenerateDoc, {}, vc::annotations({{"return", report_t}})},
               generate_gpu_info);
    cls.build();

    vc::def(g, {"_main", {arg("argv")}, "Self-test: print the GPU report of this host as indented JSON."},
            self_test);
}
