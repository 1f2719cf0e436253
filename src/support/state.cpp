#include "vc/state.hpp"

#include <stdexcept>

namespace vc {

ModuleState::~ModuleState() {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) Py_DECREF(*it);
}

py::handle ModuleState::keep(py::object obj) {
    if (!obj) throw std::logic_error("ModuleState::keep: null object");
    kept_.push_back(obj.ptr());
    return obj.release();
}

int ModuleState::traverse(visitproc visit, void* arg) const {
    for (PyObject* p : kept_) Py_VISIT(p);
    return 0;
}

namespace {

// The object that owns a module's state.  It has no tp_clear, as a tuple
// has none: what it keeps stays valid for as long as it lives, so a function
// body never sees a half-cleared state.  Every cycle through it also runs
// through a function (which drops the state when cleared) or through the
// module's dict.
struct Holder {
    PyObject_HEAD
    ModuleState* state;
};

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    ModuleState* st = reinterpret_cast<Holder*>(self)->state;
    return st ? st->traverse(visit, arg) : 0;
}

void holder_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* h = reinterpret_cast<Holder*>(self);
    ModuleState* st = h->state;
    h->state = nullptr;
    delete st;
    PyObject_GC_Del(self);
}

PyTypeObject* holder_type() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "module_state";
        t.tp_basicsize = sizeof(Holder);
        t.tp_dealloc = holder_dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                     Py_TPFLAGS_IMMUTABLETYPE;
        t.tp_traverse = holder_traverse;
        t.tp_free = PyObject_GC_Del;
        return t;
    }();
#pragma GCC diagnostic pop
    if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) throw py::error_already_set();
    return &type;
}

thread_local detail::StateScope* running = nullptr;

}  // namespace

namespace detail {

StateScope::StateScope() : outer_(running) { running = this; }

StateScope::~StateScope() { running = outer_; }

ModuleState* install_state(std::unique_ptr<ModuleState> state) {
    if (!running) throw std::logic_error("module_state() outside a module body");
    if (running->holder_) throw std::logic_error("module_state() called twice in one module body");
    Holder* h = PyObject_GC_New(Holder, holder_type());
    if (!h) throw py::error_already_set();
    h->state = state.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(h));
    running->holder_ = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(h));
    return h->state;
}

PyObject* current_state() { return running ? running->holder_.ptr() : nullptr; }

}  // namespace detail

}  // namespace vc
