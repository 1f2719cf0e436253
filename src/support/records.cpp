/*
 * Builds a class from a namespace and typed fields, then passes it through a dataclass decorator.
 */
#include "vc/records.hpp"

namespace vc {

py::object build_dataclass(ClassBuilder& cls, const std::vector<Field>& fields, py::handle decorator, py::tuple bases) {
    py::dict& ns = cls.ns();
    py::dict annotations_of_body =
        ns.contains("__annotations__") ? py::dict(ns["__annotations__"]) : py::dict();
    for (const Field& f : fields) annotations_of_body[py::str(f.name)] = f.type;
    // Must precede cls.build, because dataclass finds its fields in the annotations.
    ns["__annotations__"] = annotations_of_body;
    py::object deco = decorator ? borrow(decorator) : import_module("dataclasses").attr("dataclass");
    py::object built = call(deco, {cls.build(std::move(bases))});
    py::dict globals = cls.globals();
    // Binds the decorator's result, which may be a different class from the one built.
    globals[py::str(cls.name())] = built;
    return built;
}

}  // namespace vc
