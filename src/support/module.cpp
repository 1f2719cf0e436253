#include "vc/module.hpp"

#include "vc/interp.hpp"
#include "vc/state.hpp"

namespace vc {

int run_module_body(PyObject* module, void (*body)(pybind11::module_&)) {
    try {
        detail::StateScope scope;
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
        body(m);
        return 0;
    } catch (...) {
        translate_exception();
        return -1;
    }
}

}  // namespace vc
