#include "vc/coro.hpp"

#include "vc/glue.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace vc {

namespace detail {

// What one coroutine object runs: its body, and the await the body is
// suspended in (the Python iterator being driven, and the frame to resume
// when it ends).
struct Driver {
    explicit Driver(Async b) : body(std::move(b)) {}
    // Declared before `body`, so that they outlive the frames that register
    // in them.
    std::vector<const py::object*> held;
    // The exceptions of the open handling scopes, innermost last.
    std::vector<py::object> handled;
    // The coroutine's own entry of the thread's stack of handled exceptions
    // (in the coroutine object).
    _PyErr_StackItem* exc_state = nullptr;
    Async body;
    AwaitPython* pending = nullptr;
    std::coroutine_handle<> resume_point;
};

Held::Held(Driver* driver, std::initializer_list<const py::object*> slots) : driver_(driver), slots_(slots) {
    if (driver_) driver_->held.insert(driver_->held.end(), slots_.begin(), slots_.end());
}

Held::~Held() {
    if (!driver_) return;
    auto& all = driver_->held;
    for (const py::object* slot : slots_) {
        auto it = std::find(all.rbegin(), all.rend(), slot);
        if (it != all.rend()) all.erase(std::next(it).base());
    }
}

}  // namespace detail

// The innermost scope's exception goes into the coroutine's entry; while the
// body runs, that entry is the top of the thread's stack, so the change is
// seen at once (code the body calls may write the entry too, but puts back
// what it found before the body goes on).
AsyncHandling::AsyncHandling(detail::Driver* driver, py::handle exc) : driver_(driver) {
    driver_->handled.push_back(borrow(exc));
    Py_XSETREF(driver_->exc_state->exc_value, Py_NewRef(exc.ptr()));
}

AsyncHandling::~AsyncHandling() {
    if (!driver_) return;
    auto& handled = driver_->handled;
    handled.pop_back();
    PyObject* outer = handled.empty() ? nullptr : Py_NewRef(handled.back().ptr());
    Py_XSETREF(driver_->exc_state->exc_value, outer);
}

namespace {

using detail::Driver;

// ---- errors, as the interpreter's own coroutines handle them --------------------

// The pending error as a normalised exception instance carrying its
// traceback (a new reference), or null when none is set.
PyObject* take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Raises `exc` (takes the reference).
void set_error(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
#endif
}

// `return value` of a coroutine, as send() reports it.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
    } else {
        PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (e) {
            PyErr_SetObject(PyExc_StopIteration, e);
            Py_DECREF(e);
        }
    }
}

// With StopIteration pending: clears it and returns its value (a new
// reference).
PyObject* take_stop_value() {
    PyObject* exc = take_error();
    PyObject* value = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(exc)->value);
    Py_DECREF(exc);
    return value;
}

// StopIteration raised by a body becomes "RuntimeError: coroutine raised
// StopIteration", caused by it.
void convert_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* stop = take_error();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* err = take_error();
    PyException_SetCause(err, Py_NewRef(stop));
    PyException_SetContext(err, stop);
    set_error(err);
}

// The thread's pending error, saved across a finaliser.
struct SavedError {
    SavedError() {
#if PY_VERSION_HEX >= 0x030C0000
        exc = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type, &exc, &tb);
#endif
    }
    ~SavedError() {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc);
#else
        PyErr_Restore(type, exc, tb);
#endif
    }
    PyObject* exc = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type = nullptr;
    PyObject* tb = nullptr;
#endif
};

// ---- driving the iterator of an await ------------------------------------------

// Closes the iterator an await is driving, before GeneratorExit goes into
// the body.  Returns -1 with the close's error set.
int close_iter(PyObject* iter) {
    PyObject* close = PyObject_GetAttr(iter, interned("close").ptr());
    if (!close) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(iter);
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// ---- the coroutine object --------------------------------------------------------

enum class State { Created, Suspended, Running, Closed };

struct CoroObject {
    PyObject_HEAD
    Driver* driver;  // null once closed
    State state;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    // The exception the body is handling (null when none), on top of the
    // thread's stack while the body runs, as a Python coroutine's is.
    _PyErr_StackItem exc_state;
};

CoroObject* as_coro(PyObject* op) { return reinterpret_cast<CoroObject*>(op); }

// Closes the coroutine and destroys its body's frames.
void discard(CoroObject* self) {
    Driver* d = self->driver;
    self->driver = nullptr;
    self->state = State::Closed;
    delete d;
    Py_CLEAR(self->exc_state.exc_value);
}

// From a resume to the next suspend or the end: the coroutine's handled
// exception is the thread's innermost one; the caller's entries stay as
// they are, below it.
class Resumed {
public:
    explicit Resumed(CoroObject* self) : self_(self), tstate_(PyThreadState_Get()) {
        self_->exc_state.previous_item = tstate_->exc_info;
        tstate_->exc_info = &self_->exc_state;
    }
    ~Resumed() { end(); }
    void end() {
        if (!self_) return;
        tstate_->exc_info = self_->exc_state.previous_item;
        self_->exc_state.previous_item = nullptr;
        self_ = nullptr;
    }
    Resumed(const Resumed&) = delete;
    Resumed& operator=(const Resumed&) = delete;

private:
    CoroObject* self_;
    PyThreadState* tstate_;
};

// With an error sent in from outside (throw(), close()) pending and the
// coroutine resumed: the error takes the exception the body is handling as
// its __context__, as it does when thrown into a generator.
void chain_onto_handled(CoroObject* self) {
    PyObject* handled = self->exc_state.exc_value;
    if (!handled || handled == Py_None) return;
    PyObject* exc = take_error();
    if (!exc) return;
    // Setting an error chains it onto the innermost handled exception (now
    // the coroutine's), breaking any cycle as the interpreter does.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

// The body has ended: its value, or its error (pending).
PySendResult finish(CoroObject* self, PyObject** out) {
    Async::promise_type& p = self->driver->body.handle().promise();
    std::exception_ptr error = p.error;
    py::object value = std::move(p.value);
    discard(self);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            translate_exception();
        }
        convert_stop_iteration();
        return PYGEN_ERROR;
    }
    *out = value ? value.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// What goes in at the body's await when it is resumed.
enum class Into {
    Send,    // `arg` is sent to the awaited iterator
    Result,  // the await ends with `arg` (a new reference, taken over)
    Error,   // the await ends with the pending error
};

// Runs the body until it yields (the value an awaited iterator yielded),
// returns or raises.
PySendResult run(CoroObject* self, Into how, PyObject* arg, PyObject** out) {
    Driver& d = *self->driver;
    Resumed resumed(self);
    std::coroutine_handle<> next;
    if (self->state == State::Created) next = d.body.handle();
    self->state = State::Running;
    if (!next && how != Into::Send) {
        detail::AwaitPython* p = d.pending;
        d.pending = nullptr;
        if (how == Into::Result) {
            p->result = py::reinterpret_steal<py::object>(arg);
        } else {
            chain_onto_handled(self);
            p->error.emplace();
        }
        next = d.resume_point;
    }
    for (;;) {
        if (next) {
            next.resume();
            if (d.body.handle().done()) {
                resumed.end();
                return finish(self, out);
            }
            if (!d.pending) {
                resumed.end();
                discard(self);
                PyErr_SetString(PyExc_SystemError, "coroutine body suspended outside an await");
                return PYGEN_ERROR;
            }
            arg = Py_None;
        }
        detail::AwaitPython* p = d.pending;
        PyObject* r = nullptr;
        PySendResult s = PyIter_Send(p->iter.ptr(), arg, &r);
        if (s == PYGEN_NEXT) {
            self->state = State::Suspended;
            *out = r;
            return PYGEN_NEXT;
        }
        d.pending = nullptr;
        if (s == PYGEN_RETURN)
            p->result = py::reinterpret_steal<py::object>(r);
        else
            p->error.emplace();
        next = d.resume_point;
    }
}

PySendResult run_guarded(CoroObject* self, Into how, PyObject* arg, PyObject** out) {
    try {
        return run(self, how, arg, out);
    } catch (...) {
        translate_exception();
        return PYGEN_ERROR;
    }
}

PySendResult coro_am_send(PyObject* op, PyObject* arg, PyObject** out) {
    CoroObject* self = as_coro(op);
    if (self->state == State::Created && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (self->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    return run_guarded(self, Into::Send, arg, out);
}

// What send(), throw() and __next__ give for a step's outcome.
PyObject* step_result(PySendResult s, PyObject* r) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* op, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult s = coro_am_send(op, arg, &r);
    return step_result(s, r);
}

// Raises (type, value, traceback) in the body where it stands, with the
// interpreter's checks of what may be raised.
PyObject* throw_here(CoroObject* self, PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        Py_INCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        PyErr_Restore(type, value, tb);
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb) PyException_SetTraceback(type, tb);
        set_error(Py_NewRef(type));
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (self->state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (self->state == State::Created) {
        // Raised before the first statement: the body never runs.
        discard(self);
        convert_stop_iteration();
        return nullptr;
    }
    PyObject* r = nullptr;
    PySendResult s = run_guarded(self, Into::Error, nullptr, &r);
    return step_result(s, r);
}

// throw(value) / throw(type[, value[, traceback]]).  As `await` does, the
// arguments go first to the awaited iterator's own throw(); only what that
// raises reaches the body.  GeneratorExit closes the iterator instead.
PyObject* coro_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1)
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    CoroObject* self = as_coro(op);
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (self->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state != State::Suspended) return throw_here(self, type, value, tb);

    PyObject* iter = self->driver->pending->iter.ptr();
    PyObject* r = nullptr;
    PySendResult s;
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        self->state = State::Running;
        int closed = close_iter(iter);
        self->state = State::Suspended;
        if (closed == 0) return throw_here(self, type, value, tb);
        s = run_guarded(self, Into::Error, nullptr, &r);
        return step_result(s, r);
    }
    PyObject* thrower = PyObject_GetAttr(iter, interned("throw").ptr());
    if (!thrower) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return throw_here(self, type, value, tb);
    }
    self->state = State::Running;
    PyObject* yielded = PyObject_Vectorcall(thrower, args, static_cast<size_t>(nargs), nullptr);
    self->state = State::Suspended;
    Py_DECREF(thrower);
    if (yielded) return yielded;
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        s = run_guarded(self, Into::Result, take_stop_value(), &r);
    else
        s = run_guarded(self, Into::Error, nullptr, &r);
    return step_result(s, r);
}

PyObject* coro_close(PyObject* op, PyObject*) {
    CoroObject* self = as_coro(op);
    switch (self->state) {
        case State::Closed:
            Py_RETURN_NONE;
        case State::Created:
            discard(self);
            Py_RETURN_NONE;
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case State::Suspended:
            break;
    }
    // Close the awaited iterator, then raise GeneratorExit (or what closing
    // raised) in the body.
    self->state = State::Running;
    int closed = close_iter(self->driver->pending->iter.ptr());
    self->state = State::Suspended;
    if (closed == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* r = nullptr;
    PySendResult s = run_guarded(self, Into::Error, nullptr, &r);
    if (s == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(r);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void coro_finalize(PyObject* op) {
    CoroObject* self = as_coro(op);
    if (self->state == State::Closed || self->state == State::Running) return;
    SavedError saved;
    if (self->state == State::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(op);
        return;
    }
    PyObject* r = coro_close(op, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(op);
}

int coro_traverse(PyObject* op, visitproc visit, void* arg) {
    CoroObject* self = as_coro(op);
    if (Driver* d = self->driver) {
        if (d->pending) Py_VISIT(d->pending->iter.ptr());
        for (const py::object* slot : d->held) Py_VISIT(slot->ptr());
        for (const py::object& exc : d->handled) Py_VISIT(exc.ptr());
        if (const AsyncCall* call = d->body.handle().promise().call) Py_VISIT(call->args().ptr());
    }
    Py_VISIT(self->exc_state.exc_value);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    return 0;
}

int coro_clear(PyObject* op) {
    CoroObject* self = as_coro(op);
    if (self->state != State::Running) discard(self);
    return 0;
}

void coro_dealloc(PyObject* op) {
    CoroObject* self = as_coro(op);
    PyObject_GC_UnTrack(op);
    if (self->weakrefs) PyObject_ClearWeakRefs(op);
    PyObject_GC_Track(op);
    if (PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
    PyObject_GC_UnTrack(op);
    discard(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyObject_GC_Del(op);
}

PyObject* coro_repr(PyObject* op) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(op)->qualname, op);
}

PyObject* make_wrapper(PyObject* coro);

// `await coro` (and a driver's own await of it): refused while the
// coroutine is suspended in an await of its own, that is while some other
// awaiter (a task) is driving it, as the interpreter refuses it for its own
// coroutines.
PyObject* coro_await(PyObject* op) {
    CoroObject* self = as_coro(op);
    if (self->state == State::Suspended && self->driver && self->driver->pending) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return make_wrapper(op);
}

// coro.__await__() called as a method: the interpreter's coroutines give
// the iterator whatever their state, so this does too.
PyObject* coro_await_method(PyObject* op, PyObject*) { return make_wrapper(op); }

template <PyObject* CoroObject::*field>
PyObject* get_text(PyObject* op, void*) {
    return Py_NewRef(as_coro(op)->*field);
}

template <PyObject* CoroObject::*field>
int set_text(PyObject* op, PyObject* value, void* closure) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
        return -1;
    }
    Py_SETREF(as_coro(op)->*field, Py_NewRef(value));
    return 0;
}

PyObject* get_running(PyObject* op, void*) { return PyBool_FromLong(as_coro(op)->state == State::Running); }
PyObject* get_suspended(PyObject* op, void*) { return PyBool_FromLong(as_coro(op)->state == State::Suspended); }

// The iterator the coroutine's current await drives, else None.
PyObject* get_await(PyObject* op, void*) {
    CoroObject* self = as_coro(op);
    if (self->state == State::Suspended && self->driver && self->driver->pending)
        return Py_NewRef(self->driver->pending->iter.ptr());
    Py_RETURN_NONE;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wcast-function-type"

char kName[] = "__name__";
char kQualname[] = "__qualname__";

PyGetSetDef coro_getset[] = {
    {"__name__", get_text<&CoroObject::name>, set_text<&CoroObject::name>, nullptr, kName},
    {"__qualname__", get_text<&CoroObject::qualname>, set_text<&CoroObject::qualname>, nullptr, kQualname},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(coro_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
     "raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject* coroutine_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "coroutine";
        t.tp_basicsize = sizeof(CoroObject);
        t.tp_dealloc = coro_dealloc;
        t.tp_as_async = &coro_async;
        t.tp_repr = coro_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                     Py_TPFLAGS_IMMUTABLETYPE;
        t.tp_traverse = coro_traverse;
        t.tp_clear = coro_clear;
        t.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
        t.tp_methods = coro_methods;
        t.tp_getset = coro_getset;
        t.tp_finalize = coro_finalize;
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw py::error_already_set();
        ready = true;
    }
    return &type;
}

// ---- what __await__ returns -------------------------------------------------------

struct WrapperObject {
    PyObject_HEAD
    PyObject* coro;
};

PyObject* wrapped(PyObject* op) { return reinterpret_cast<WrapperObject*>(op)->coro; }

PySendResult wrapper_am_send(PyObject* op, PyObject* arg, PyObject** out) {
    return coro_am_send(wrapped(op), arg, out);
}
PyObject* wrapper_next(PyObject* op) {
    PyObject* r = nullptr;
    PySendResult s = coro_am_send(wrapped(op), Py_None, &r);
    return step_result(s, r);
}
PyObject* wrapper_send(PyObject* op, PyObject* arg) { return coro_send(wrapped(op), arg); }
PyObject* wrapper_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(wrapped(op), args, nargs);
}
PyObject* wrapper_close(PyObject* op, PyObject*) { return coro_close(wrapped(op), nullptr); }

int wrapper_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(wrapped(op));
    return 0;
}
int wrapper_clear(PyObject* op) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(op)->coro);
    return 0;
}
void wrapper_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<WrapperObject*>(op)->coro);
    PyObject_GC_Del(op);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(wrapper_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
     "raise StopIteration."},
    {"close", wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

PyTypeObject* wrapper_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "coroutine_wrapper";
        t.tp_basicsize = sizeof(WrapperObject);
        t.tp_dealloc = wrapper_dealloc;
        t.tp_as_async = &wrapper_async;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                     Py_TPFLAGS_IMMUTABLETYPE;
        t.tp_traverse = wrapper_traverse;
        t.tp_clear = wrapper_clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = wrapper_next;
        t.tp_methods = wrapper_methods;
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw py::error_already_set();
        ready = true;
    }
    return &type;
}

#pragma GCC diagnostic pop

PyObject* make_wrapper(PyObject* coro) {
    PyTypeObject* tp;
    try {
        tp = wrapper_type();
    } catch (...) {
        return translate_exception();
    }
    WrapperObject* w = PyObject_GC_New(WrapperObject, tp);
    if (!w) return nullptr;
    w->coro = Py_NewRef(coro);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    return reinterpret_cast<PyObject*>(w);
}

// A generator made a coroutine by types.coroutine().
bool is_iterable_coroutine(PyObject* obj) {
    if (!PyGen_CheckExact(obj)) return false;
    PyObject* code = PyObject_GetAttr(obj, interned("gi_code").ptr());
    if (!code) throw py::error_already_set();
    bool r = PyCode_Check(code) && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return r;
}

// An attribute of the type, bound to the instance, as the interpreter
// looks up special methods; null when the type has none.
py::object lookup_special(py::handle obj, const char* name) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    PyObject* mro = tp->tp_mro;
    PyObject* key = interned(name).ptr();
    PyObject* found = nullptr;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro) && !found; ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* dict = PyType_GetDict(base);
#else
        PyObject* dict = Py_XNewRef(base->tp_dict);
#endif
        if (!dict) continue;
        found = PyDict_GetItemWithError(dict, key);
        Py_XINCREF(found);
        Py_DECREF(dict);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
    }
    if (!found) return py::object();
    py::object descr = py::reinterpret_steal<py::object>(found);
    if (descrgetfunc get = Py_TYPE(found)->tp_descr_get)
        return steal(get(found, obj.ptr(), reinterpret_cast<PyObject*>(tp)));
    return descr;
}

// What __aenter__ or __aexit__ gave, when it can be awaited; else the
// interpreter's own error for `async with`.
py::object from_context_method(py::object result, const char* method) {
    PyObject* o = result.ptr();
    PyTypeObject* tp = Py_TYPE(o);
    if ((tp->tp_as_async && tp->tp_as_async->am_await) || PyCoro_CheckExact(o) || is_iterable_coroutine(o))
        return result;
    PyErr_Format(PyExc_TypeError, "'async with' received an object from %s that does not implement __await__: %.100s",
                 method, tp->tp_name);
    throw py::error_already_set();
}

}  // namespace

// ---- awaits inside a body ----------------------------------------------------------

namespace detail {

AwaitPython::AwaitPython(py::object awaitable) : iter(awaitable_iter(awaitable)) {}

void AwaitPython::await_suspend(Async::handle_type h) noexcept {
    Driver* d = h.promise().driver;
    d->pending = this;
    d->resume_point = h;
}

py::object AwaitPython::await_resume() {
    if (error) {
        py::error_already_set e = std::move(*error);
        error.reset();
        throw e;
    }
    return std::move(result);
}

std::coroutine_handle<> AwaitAsync::await_suspend(Async::handle_type parent) noexcept {
    Async::handle_type h = child.handle();
    h.promise().driver = parent.promise().driver;
    h.promise().continuation = parent;
    return h;
}

py::object AwaitAsync::await_resume() {
    Async::promise_type& p = child.handle().promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(p.value);
}

}  // namespace detail

py::object awaitable_iter(py::handle obj) {
    PyObject* o = obj.ptr();
    if (PyCoro_CheckExact(o)) {
        if (!attr(obj, "cr_await").is_none()) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            throw py::error_already_set();
        }
        return borrow(obj);
    }
    if (is_iterable_coroutine(o)) return borrow(obj);
    PyTypeObject* tp = Py_TYPE(o);
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        throw py::error_already_set();
    }
    py::object res = steal(getter(o));
    if (PyCoro_CheckExact(res.ptr()) || is_iterable_coroutine(res.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(res.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res.ptr())->tp_name);
        throw py::error_already_set();
    }
    return res;
}

Async async_with(py::object manager, std::function<Async(py::handle)> body) {
    py::object enter = lookup_special(manager, "__aenter__");
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object exit = lookup_special(manager, "__aexit__");
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object value;
    detail::Driver* driver = co_await detail::DriverTag{};
    detail::Held held(driver, {&manager, &enter, &exit, &value});
    // (Awaitables are made before the co_await: GCC 12 cannot keep the
    // initializer lists of a call inside a co_await expression.)
    py::object entering = from_context_method(call(enter, {}), "__aenter__");
    value = co_await std::move(entering);

    std::optional<py::error_already_set> failure;
    py::object result;
    try {
        result = co_await body(value);
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    } catch (...) {
        translate_exception();
        failure.emplace();
    }
    if (!failure) {
        py::object none = py::none();
        py::object leaving = from_context_method(call(exit, {none, none, none}), "__aexit__");
        co_await std::move(leaving);
        co_return result;
    }

    // __aexit__ runs, and is awaited, while the body's error is handled: it
    // sees it as sys.exception(), and what it raises chains onto it.
    py::object exc = borrow(caught_exception(*failure));
    bool suppressed;
    {
        auto handling = co_await vc::handling(exc);
        PyObject* raw_tb = PyException_GetTraceback(exc.ptr());
        py::object tb = raw_tb ? steal(raw_tb) : py::object(py::none());
        py::object exc_type = type_object(Py_TYPE(exc.ptr()));
        py::object leaving = from_context_method(call(exit, {exc_type, exc, tb}), "__aexit__");
        py::object suppress = co_await std::move(leaving);
        suppressed = truthy(suppress);
    }
    if (suppressed) co_return py::object();
    throw *failure;
}

py::object make_coroutine(Async body, py::handle name, py::handle qualname) {
    PyTypeObject* tp = coroutine_type();
    auto driver = std::make_unique<Driver>(std::move(body));
    driver->body.handle().promise().driver = driver.get();
    CoroObject* self = PyObject_GC_New(CoroObject, tp);
    if (!self) throw py::error_already_set();
    driver->exc_state = &self->exc_state;
    self->driver = driver.release();
    self->state = State::Created;
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->weakrefs = nullptr;
    self->exc_state.exc_value = nullptr;
    self->exc_state.previous_item = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

namespace {

void mark_coroutine_function(py::handle fn) {
    py::object mark = attr_or(import_module("inspect"), "markcoroutinefunction", py::none());
    if (!mark.is_none()) {
        call(mark, {fn});
        return;
    }
    // 3.11: what asyncio.iscoroutinefunction() accepts besides native functions.
    py::object marker = attr_or(import_module("asyncio.coroutines"), "_is_coroutine", py::none());
    if (!marker.is_none() && PyObject_SetAttr(fn.ptr(), interned("_is_coroutine").ptr(), marker.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace

py::object make_coroutine_function(const py::dict& globals, FunctionSpec decl, AsyncBody body) {
    py::str name(decl.name);
    py::str qualname(decl.qualname.empty() ? std::string(decl.name) : decl.qualname);
    py::object fn = make_function(globals, std::move(decl), [body, name, qualname](const Call& c) {
        const size_t n = c.size();
        py::tuple args(n);
        for (size_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(c[i].ptr()));
        return make_coroutine(body(AsyncCall(std::move(args), c.g())), name, qualname);
    });
    mark_coroutine_function(fn);
    return fn;
}

py::object def_async(const py::dict& globals, FunctionSpec decl, AsyncBody body) {
    std::string name = decl.name;
    py::object fn = make_coroutine_function(globals, std::move(decl), body);
    globals[py::str(name)] = fn;
    return fn;
}

}  // namespace vc
