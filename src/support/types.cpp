/*
 * Builds Python classes by calling the interpreter's own factories: the Enum call,
 * dataclasses.make_dataclass and type itself. Each builder takes a module's globals only to read
 * its name for `__module__`, and returns the new class without binding it there. The two wrappers
 * at the end make descriptors that belong in a namespace before make_class turns it into a class.
 */
#include "vc/types.hpp"

namespace vc {

namespace {
py::object module_name(const py::dict& globals) {
    // Globals without `__name__` give None instead of a KeyError.
    return globals.contains("__name__") ? py::object(globals["__name__"]) : py::object(py::none());
}
}  // namespace

py::object make_enum(const py::dict& globals, const char* name, const Members& members, py::handle mixin) {
    py::object Enum = import_module("enum").attr("Enum");
    py::list items;
    for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
    py::dict kw;
    kw["module"] = module_name(globals);
    kw["qualname"] = py::str(name);
    // A null handle tests false, so a plain Enum gets no type keyword.
    if (mixin) kw["type"] = mixin;
    return Enum(py::str(name), items, **kw);
}

py::object make_dataclass(const py::dict& globals, const char* name, const std::vector<Field>& fields,
                          const char* doc) {
    py::list field_list;
    for (const Field& f : fields) field_list.append(py::make_tuple(f.name, f.type));
    py::dict ns;
    ns["__module__"] = module_name(globals);
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    py::object cls = import_module("dataclasses").attr("make_dataclass")(py::str(name), field_list, py::arg("namespace") = ns);
    // make_dataclass takes the namespace's __module__ on recent interpreters
    // only; set it on every one.
    cls.attr("__module__") = module_name(globals);
    cls.attr("__qualname__") = py::str(name);
    return cls;
}

py::object make_class(const py::dict& globals, const char* name, py::dict ns, py::tuple bases) {
    // ns shares the caller's dict, so names filled in here show up there too; entries already
    // present win.
    if (!ns.contains("__module__")) ns["__module__"] = module_name(globals);
    if (!ns.contains("__qualname__")) ns["__qualname__"] = py::str(name);
    if (bases.empty()) bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(py::str(name), bases, ns);
}

py::object classmethod(py::handle fn) {
    PyObject* m = PyClassMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    // The C call returned a new reference; stealing it avoids a second increment.
    return py::reinterpret_steal<py::object>(m);
}

py::object staticmethod(py::handle fn) {
    PyObject* m = PyStaticMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace vc
