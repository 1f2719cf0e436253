#include "vc/idioms.hpp"

#include "vc/glue.hpp"

namespace vc {

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    std::vector<py::object> out;
    out.reserve(n);
    PyObject* v = obj.ptr();
    if (PyTuple_CheckExact(v) && static_cast<std::size_t>(PyTuple_GET_SIZE(v)) == n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(borrow(PyTuple_GET_ITEM(v, i)));
        return out;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                         static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(i));
            throw py::error_already_set();
        }
        out.push_back(steal(item));
    }
    PyObject* extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v)) {
        Py_ssize_t len = PyDict_CheckExact(v) ? PyDict_Size(v) : Py_SIZE(v);
        if (len > static_cast<Py_ssize_t>(n)) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)",
                         static_cast<Py_ssize_t>(n), len);
            throw py::error_already_set();
        }
    }
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(n));
    throw py::error_already_set();
}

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
