// Glue for the thin modules: keyword calls, attribute and mapping reads with
// Python semantics, annotation dicts, class namespaces built member by
// member, and the information-class shape (constructor that collects once,
// get_data() as a deep copy, JSON text form).
#pragma once

#include "vc/function.hpp"
#include "vc/types.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace vc {

// An owning object for a new reference; throws the pending error on null.
py::object steal(PyObject* p);

// Keyword arguments, in the order they are passed.
using KwArgs = std::initializer_list<std::pair<const char*, py::handle>>;

// fn(*args, k1=v1, k2=v2, ...) with the keywords in the given order.
py::object call_kw(py::handle fn, std::initializer_list<py::handle> args, KwArgs kwargs);

// getattr(obj, name) and getattr(obj, name, default) (named apart from
// pybind11::getattr, which argument lookup would also find).
py::object attr(py::handle obj, const char* name);
py::object attr_or(py::handle obj, const char* name, py::handle default_value);
// hasattr(obj, name): only AttributeError counts as absent.
bool has_attr(py::handle obj, const char* name);

// mapping.get(key) and mapping.get(key, default), through the object's own
// get method.
py::object get(py::handle mapping, py::handle key);
py::object get(py::handle mapping, py::handle key, py::handle default_value);

// `a == b`, `a in b` and isinstance(obj, cls) with the interpreter's errors.
bool equal(py::handle a, py::handle b);
bool contains(py::handle container, py::handle item);
bool is_instance(py::handle obj, py::handle cls);

// A type object as an owning handle: type_object(&PyUnicode_Type) is `str`.
py::object type_object(PyTypeObject* type);

// `__annotations__` of a definition: evaluated objects, or texts for a
// module whose annotations are postponed.
py::dict annotations(std::initializer_list<std::pair<const char*, py::object>> items);
py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> texts);

// The body of `class <name>: ...`, built member by member in definition
// order.  Methods get the qualified name "<Class>.<method>".
class ClassBuilder {
public:
    ClassBuilder(const py::dict& globals, const char* name, const char* doc = nullptr);

    // def name(self, ...): the first parameter of `decl` is the instance.
    ClassBuilder& method(FunctionSpec decl, Body body);
    ClassBuilder& static_method(FunctionSpec decl, Body body);
    // The first parameter of `decl` is the class.
    ClassBuilder& class_method(FunctionSpec decl, Body body);
    ClassBuilder& attr(const char* name, py::object value);

    py::dict& ns() { return ns_; }
    const py::dict& globals() const { return globals_; }
    const std::string& name() const { return name_; }

    // type(name, bases, namespace), bound in the module globals under its
    // name.  No bases: `object`.
    py::object build(py::tuple bases = py::tuple());

private:
    py::object make(FunctionSpec& decl, Body body);
    py::dict globals_;
    std::string name_;
    py::dict ns_;
};

// The information-class members.  `copy` and `json` are read from the
// module's globals at call time.
//   __init__(self): self._info = self.<collector>()
void info_init(ClassBuilder& cls, const char* collector);
//   __str__(self): json.dumps(self._info)
void info_str(ClassBuilder& cls);
//   get_data(self): copy.deepcopy(self._info)
void info_get_data(ClassBuilder& cls);

// Reads and writes of the instance attribute `_info`.
py::object info_of(py::handle self);
void set_info(py::handle self, py::handle value);

}  // namespace vc
