// Per-module state: the Python objects a module's functions use besides
// their globals (the originals a call compares its globals against, prebuilt
// constants, classes made as the module loaded).  The state belongs to a
// collectable object that every function the module body defines holds, so
// the garbage collector sees everything in it and a dropped module is freed
// together with its state.
//
//     struct State : vc::ModuleState { py::handle open, separators; };
//
//     VC_MODULE(name, m) {
//         State* st = vc::module_state<State>();  // first, before any def
//         st->open = st->keep(builtins.attr("open"));
//         vc::def(g, {...}, [st](const Call& c) { ... st->open ... });
//     }
//
// A body may use `st` whenever it runs: a function that the collector has
// cleared refuses to be called, and one that has not keeps the state alive.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace vc {
namespace py = pybind11;

class ModuleState {
public:
    ModuleState() = default;
    virtual ~ModuleState();
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // Holds `obj` as long as the state lives and returns it, borrowed.
    py::handle keep(py::object obj);

    // tp_traverse over everything kept.
    int traverse(visitproc visit, void* arg) const;

private:
    std::vector<PyObject*> kept_;
};

namespace detail {
// Makes the state object of the module body that is running from `state`.
ModuleState* install_state(std::unique_ptr<ModuleState> state);
// The state object of the running module body (borrowed), or null.
PyObject* current_state();

// Brackets one module body: functions made meanwhile hold the state it
// installs.  Module bodies nest (one may import another).
class StateScope {
public:
    StateScope();
    ~StateScope();
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

private:
    friend ModuleState* install_state(std::unique_ptr<ModuleState>);
    friend PyObject* current_state();
    StateScope* outer_;
    py::object holder_;
};
}  // namespace detail

// Makes the state of the module whose body is running.  Called once per
// body, before it defines the functions that use the state.
template <class T>
T* module_state() {
    return static_cast<T*>(detail::install_state(std::make_unique<T>()));
}

}  // namespace vc
