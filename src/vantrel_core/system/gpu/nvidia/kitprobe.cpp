// CUDA compiler probe: the path of `nvcc`, the toolkit release and the full
// build number from `nvcc --version`.
//
// The compiler is found with `_which` and run through `_run_cmd` by the path
// that lookup gave; both, with `re`, are read from the module globals at call
// time.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/module.hpp"
#include "vc/probe.hpp"
#include "vc/pytext.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

const char kDoc[] = "探测 CUDA Toolkit (nvcc) 版本及路径";

const char kReleasePattern[] = R"(release\s+(\d+\.\d+))";
const char kBuildPattern[] = R"(\bV(\d+\.\d+\.\d+)\b)";

py::object probe_nvcc(const Call& c) {
    const vc::Globals& g = c.g();
    py::dict info = vc::probe_record();
    py::object nvcc = vc::which(g, "nvcc");
    if (!vc::truthy(nvcc)) return info;

    vc::CmdResult run = vc::run_cmd(g, vc::argv({nvcc, interned("--version")}));
    // `available` is the comparison itself, whatever it printed.
    py::object zero = vc::steal(PyLong_FromLong(0));
    info[interned("available")] = vc::steal(PyObject_RichCompare(run.rc.ptr(), zero.ptr(), Py_EQ));
    info[interned("nvcc_path")] = nvcc;
    if (run.ok()) {
        py::object m = vc::regex(g, "search", kReleasePattern, run.out, "I");
        if (vc::truthy(m)) info[interned("cuda_toolkit_version")] = vc::group(m, 1);
        py::object m2 = vc::regex(g, "search", kBuildPattern, run.out);
        if (vc::truthy(m2)) info[interned("cuda_toolkit_build")] = vc::group(m2, 1);
    }
    return info;
}

}  // namespace

VC_MODULE(kitprobe, m) {
    py::dict g = m.attr("__dict__");
    vc::import_into(g, "re");
    vc::from_import(g, "typing", {"Dict", "Any"});
    vc::from_import(g, "vantrel_core.system.common", {"_run_cmd", "_which"});

    py::object record_t = py::object(g["Dict"])[py::make_tuple(vc::type_object(&PyUnicode_Type), g["Any"])];
    vc::def(g, {"_probe_nvcc", {}, kDoc, {}, vc::annotations({{"return", record_t}})}, probe_nvcc);
}
