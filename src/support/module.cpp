#include "vc/module.hpp"

#include <new>
#include <stdexcept>

namespace vc {

int run_module_body(PyObject* module, void (*body)(pybind11::module_&)) {
    try {
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
        body(m);
        return 0;
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return -1;
}

}  // namespace vc
