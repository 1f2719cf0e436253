// Module definition.  A module body that raises lets its own error out of
// the import, unchanged, as a Python module body does (KeyboardInterrupt,
// ModuleNotFoundError, ...).
//
//     VC_MODULE(sniffkin, m) { ...bind names into m... }
#pragma once

#include <pybind11/pybind11.h>

namespace vc {

// Runs a module body; translates what it throws into the pending error.
int run_module_body(PyObject* module, void (*body)(pybind11::module_&));

}  // namespace vc

#if PY_VERSION_HEX >= 0x030C0000
#define VC_MODULE_EXTRA_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VC_MODULE_EXTRA_SLOTS
#endif

#define VC_MODULE(name, variable)                                                                        \
    static void vc_module_body_##name(pybind11::module_&);                                              \
    static int vc_module_exec_##name(PyObject* module) {                                                \
        return ::vc::run_module_body(module, vc_module_body_##name);                                    \
    }                                                                                                   \
    static PyModuleDef_Slot vc_module_slots_##name[] = {                                                \
        {Py_mod_exec, reinterpret_cast<void*>(vc_module_exec_##name)}, VC_MODULE_EXTRA_SLOTS{0, nullptr}}; \
    static PyModuleDef vc_module_def_##name = {                                                         \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, vc_module_slots_##name, nullptr, nullptr, nullptr}; \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return PyModuleDef_Init(&vc_module_def_##name); } \
    static void vc_module_body_##name(pybind11::module_& variable)
