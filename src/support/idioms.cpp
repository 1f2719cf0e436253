#include "vc/idioms.hpp"

#include "vc/glue.hpp"

namespace vc {

py::object new_object() { return call(type_object(&PyBaseObject_Type), {}); }

py::object ignoring_warnings(py::handle category, const std::function<py::object()>& body) {
    py::object warnings = import_module("warnings");
    py::object manager = call(attr(warnings, "catch_warnings"), {});
    return with(manager, [&](py::handle) {
        call(attr(warnings, "simplefilter"), {interned("ignore"), category});
        return body();
    });
}

}  // namespace vc
