#include "vc/guard.hpp"

namespace vc {

namespace {

// The exception being handled as a pending-error object.
py::error_already_set current_error() {
    translate_exception();
    return py::error_already_set();
}

}  // namespace

py::object catch_exception(const std::function<py::object()>& body,
                           const std::function<py::object(const py::error_already_set&)>& handler) {
    std::optional<py::error_already_set> caught;
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        caught.emplace(std::move(e));
    } catch (...) {
        py::error_already_set e = current_error();
        if (!is_exception(e)) throw e;
        caught.emplace(std::move(e));
    }
    return handler(*caught);
}

py::object rewrap_exception(const std::function<py::object()>& body, const std::function<py::object()>& exc_type,
                            py::handle prefix) {
    return catch_exception(body, [&](const py::error_already_set& e) -> py::object {
        raise_from(exc_type(), prefix, e);
    });
}

bool not_equal(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!r) throw py::error_already_set();
    const int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

py::object get_item(py::handle obj, py::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace vc
