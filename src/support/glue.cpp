#include "vc/glue.hpp"

#include <stdexcept>
#include <vector>

namespace vc {

py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

py::object call_kw(py::handle fn, std::initializer_list<py::handle> args, KwArgs kwargs) {
    const std::size_t n = args.size(), k = kwargs.size();
    std::vector<PyObject*> argv(1 + n + k);
    std::size_t i = 1;
    for (py::handle a : args) argv[i++] = a.ptr();
    py::tuple names(k);
    std::size_t j = 0;
    for (const auto& [name, value] : kwargs) {
        names[j++] = interned(name);
        argv[i++] = value.ptr();
    }
    return steal(PyObject_Vectorcall(fn.ptr(), argv.data() + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     k ? names.ptr() : nullptr));
}

py::object attr(py::handle obj, const char* name) {
    return steal(PyObject_GetAttr(obj.ptr(), interned(name).ptr()));
}

py::object attr_or(py::handle obj, const char* name, py::handle default_value) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return borrow(default_value);
}

bool has_attr(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object get(py::handle mapping, py::handle key) { return call_method(mapping, interned("get"), {key}); }

py::object get(py::handle mapping, py::handle key, py::handle default_value) {
    return call_method(mapping, interned("get"), {key, default_value});
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object type_object(PyTypeObject* type) { return borrow(reinterpret_cast<PyObject*>(type)); }

py::dict annotations(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [name, value] : items) d[py::str(name)] = value;
    return d;
}

py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> texts) {
    py::dict d;
    for (const auto& [name, text] : texts) d[py::str(name)] = py::str(text);
    return d;
}

// ---- classes ---------------------------------------------------------------

ClassBuilder::ClassBuilder(const py::dict& globals, const char* name, const char* doc)
    : globals_(globals), name_(name) {
    ns_["__module__"] = globals.contains("__name__") ? py::object(globals["__name__"]) : py::object(py::none());
    ns_["__qualname__"] = py::str(name);
    if (doc) ns_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::make(FunctionSpec& decl, Body body) {
    if (decl.qualname.empty()) decl.qualname = name_ + "." + decl.name;
    return make_function(globals_, std::move(decl), std::move(body));
}

ClassBuilder& ClassBuilder::method(FunctionSpec decl, Body body) {
    std::string n = decl.name;
    ns_[py::str(n)] = make(decl, std::move(body));
    return *this;
}

ClassBuilder& ClassBuilder::static_method(FunctionSpec decl, Body body) {
    std::string n = decl.name;
    ns_[py::str(n)] = staticmethod(make(decl, std::move(body)));
    return *this;
}

ClassBuilder& ClassBuilder::class_method(FunctionSpec decl, Body body) {
    std::string n = decl.name;
    ns_[py::str(n)] = classmethod(make(decl, std::move(body)));
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::build(py::tuple bases) {
    py::object cls = make_class(globals_, name_.c_str(), ns_, std::move(bases));
    globals_[py::str(name_)] = cls;
    return cls;
}

// ---- information classes ----------------------------------------------------

py::object info_of(py::handle self) { return attr(self, "_info"); }

void set_info(py::handle self, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), interned("_info").ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void info_init(ClassBuilder& cls, const char* collector) {
    cls.method({"__init__", {arg("self")}}, [collector](const Call& c) {
        set_info(c[0], call_method(c[0], interned(collector), {}));
        return py::object(py::none());
    });
}

void info_str(ClassBuilder& cls) {
    cls.method({"__str__", {arg("self")}}, [](const Call& c) {
        return call(attr(c.g()["json"], "dumps"), {info_of(c[0])});
    });
}

void info_get_data(ClassBuilder& cls) {
    cls.method({"get_data", {arg("self")}}, [](const Call& c) {
        return call(attr(c.g()["copy"], "deepcopy"), {info_of(c[0])});
    });
}

}  // namespace vc
