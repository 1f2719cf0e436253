#include "vc/chain.hpp"

namespace vc {

void raise_instance_from(py::handle exc, const py::error_already_set& caught) {
    PyObject* cause = caught.value().ptr();
    // A fetched error may carry its traceback beside the value;
    // `except ... as e` puts it on e.__traceback__.
    if (caught.trace()) {
        PyObject* tb = PyException_GetTraceback(cause);
        if (tb) {
            Py_DECREF(tb);
        } else if (PyException_SetTraceback(cause, caught.trace().ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    PyException_SetCause(exc.ptr(), Py_NewRef(cause));    // steals; also suppresses the context
    PyException_SetContext(exc.ptr(), Py_NewRef(cause));  // steals
    // Restored rather than set: PyErr_SetObject would replace the context
    // with whatever error the caller of this function is handling.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), nullptr);
    throw py::error_already_set();
}

}  // namespace vc
