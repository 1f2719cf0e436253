// The host's system data in one dictionary: the mainboard record under "mb"
// and the CPU record under "cpu".
//
// `SystemInfo` is an ordinary class without state.  `get_data` makes a new
// `MainboardInfo` and a new `CPUInfo` on every call (in that order, both read
// from the module globals when it runs) and answers a new dictionary of their
// `get_data` copies, which the caller owns and may change.  Nothing is kept
// between calls and nothing raised is caught.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

py::object data_of(const vc::Globals& g, const char* cls) {
    py::object instance = vc::call(g[cls], {});
    return vc::call_method(instance, interned("get_data"), {});
}

py::object get_data(const Call& c) {
    py::dict data;
    data[interned("mb")] = data_of(c.g(), "MainboardInfo");
    data[interned("cpu")] = data_of(c.g(), "CPUInfo");
    return data;
}

}  // namespace

VC_MODULE(inspector, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() = "The host's system data: the mainboard and CPU records in one dictionary.";

    vc::from_import(g, "typing", {"Any", "Dict"});
    vc::from_import(g, "vantrel_core.system.mainboard", {"MainboardInfo"});
    vc::from_import(g, "vantrel_core.system.cpu", {"CPUInfo"});

    py::object str_t = vc::type_object(&PyUnicode_Type);
    py::object data_t = py::object(g["Dict"])[py::make_tuple(str_t, g["Any"])];

    vc::ClassBuilder cls(g, "SystemInfo", "The host's system data, collected anew on every get_data call.");
    cls.method({"get_data", {arg("self")},
                "Return a new dictionary holding the mainboard record under \"mb\" and the CPU record under "
                "\"cpu\", both collected now.",
                {}, vc::annotations({{"return", data_t}})},
               get_data);
    cls.build();
}
