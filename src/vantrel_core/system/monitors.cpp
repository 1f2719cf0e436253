// Displays attached to the host.
//
// `MonitorInfo` lists, once in its constructor, the displays that
// screeninfo's `get_monitors` reports, in that order, with a fixed key
// order, a 0-based index, a fallback name and null physical sizes where the
// display object has none.  `get_monitors` is the module global of that
// name, read when the list is built; nothing it raises is caught.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"

#include <string>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

py::object get_displays_info(const Call& c) {
    py::list monitors;
    long i = 0;
    for (py::handle m : vc::call(c.g()["get_monitors"], {})) {
        py::object index = py::int_(i);
        py::object fallback = vc::text("DISPLAY-" + std::to_string(i));
        py::dict d;
        d[interned("index")] = index;
        d[interned("name")] = vc::attr_or(m, "name", fallback);
        d[interned("width")] = vc::attr(m, "width");
        d[interned("height")] = vc::attr(m, "height");
        d[interned("x")] = vc::attr(m, "x");
        d[interned("y")] = vc::attr(m, "y");
        d[interned("is_primary")] = vc::attr(m, "is_primary");
        d[interned("physical_width")] = vc::attr_or(m, "width_mm", Py_None);
        d[interned("physical_height")] = vc::attr_or(m, "height_mm", Py_None);
        monitors.append(d);
        ++i;
    }
    return monitors;
}

}  // namespace

VC_MODULE(monitors, m) {
    py::dict g = m.attr("__dict__");
    m.doc() = "Displays attached to the host, as reported by screeninfo.";

    vc::import_into(g, "copy");
    vc::import_into(g, "json");
    vc::from_import(g, "screeninfo", {"get_monitors"});

    vc::ClassBuilder cls(g, "MonitorInfo", "The displays attached to the host, in the order screeninfo gives them.");
    vc::info_init(cls, "_get_displays_info");
    vc::info_str(cls);
    vc::info_get_data(cls);
    cls.method({"_get_displays_info", {vc::arg("self")}}, get_displays_info);
    cls.build();
}
