/*
 * Small Python text operations for C++ code, each done by calling the Python object's own method
 * or item protocol.
 */
#include "vc/pytext.hpp"

#include "vc/glue.hpp"

namespace vc {

py::object method(py::handle obj, const char* name, std::initializer_list<py::handle> args) {
    return call_method(obj, interned(name), args);
}

// A null flag calls the function with pattern and text alone; otherwise the flag is looked up by
// name on the module and passed third.
py::object regex(const Globals& globals, const char* fn, const char* pattern, py::handle text, const char* flag) {
    py::object re = globals["re"];
    py::object f = attr(re, fn);
    if (!flag) return call(f, {interned(pattern), text});
    py::object flags = attr(re, flag);
    return call(f, {interned(pattern), text, flags});
}

py::object group(py::handle match, long n) {
    py::object index = steal(PyLong_FromLong(n));
    return call_method(match, interned("group"), {index});
}

// A negative stop counts from the end, as in Python: "abcd" with -1 gives "abc".
py::object head(py::handle seq, Py_ssize_t stop) {
    py::object end = steal(PyLong_FromSsize_t(stop));
    py::object slice = steal(PySlice_New(nullptr, end.ptr(), nullptr));
    return steal(PyObject_GetItem(seq.ptr(), slice.ptr()));
}

py::object after_first(py::handle text, const char* sep) {
    py::object one = steal(PyLong_FromLong(1));
    py::object parts = call_method(text, interned("split"), {interned(sep), one});
    // Index -1 also works when sep is absent and split gives one part: "a: b: c" at ":" yields "b:
    // c", while "abc" yields "abc".
    py::object minus_one = steal(PyLong_FromLong(-1));
    py::object last = steal(PyObject_GetItem(parts.ptr(), minus_one.ptr()));
    return call_method(last, interned("strip"), {});
}

}  // namespace vc
