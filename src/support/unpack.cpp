/*
 * Takes exactly n items from a Python value, as unpacking assignment does, and raises errors
 * worded like the interpreter's.
 */
#include "vc/unpack.hpp"

namespace vc {

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    PyObject* v = value.ptr();
    std::vector<py::object> items;
    items.reserve(n);
    // Exact tuples only, because a subclass may define its own iteration.
    if (PyTuple_CheckExact(v) && static_cast<std::size_t>(PyTuple_GET_SIZE(v)) == n) {
        for (std::size_t i = 0; i < n; ++i) items.push_back(borrow(PyTuple_GET_ITEM(v, i)));
        return items;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        // Rewords the error only for types that offer no iteration at all; a TypeError raised
        // inside an __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            // A null item means either exhaustion or an error, and only the error indicator tells
            // them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                         static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(i));
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One more item is requested to prove the end, so an iterator that is too long loses n + 1
    // items.
    PyObject* extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return items;
    }
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    // These types know their length, so the message can give it without iterating further.
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v)) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)",
                     static_cast<Py_ssize_t>(n), PyObject_Length(v));
        throw py::error_already_set();
    }
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(n));
    throw py::error_already_set();
}

}  // namespace vc
