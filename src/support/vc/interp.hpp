// Interpreter helpers: module globals read at call time, imports, error
// wrapping and text building, all with the semantics Python code has.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vc {
namespace py = pybind11;

// A module's global namespace.  Functions read names from it when they run,
// so rebinding a module attribute changes behaviour exactly as it does for a
// Python module.
class Globals {
public:
    Globals() = default;
    explicit Globals(py::dict d) : dict_(std::move(d)) {}

    // LOAD_GLOBAL: the module dict, then builtins, else NameError.
    py::object operator[](const char* name) const;
    // True when `name` is still bound to `original` (identity).
    bool is(const char* name, py::handle original) const;
    const py::dict& dict() const { return dict_; }

private:
    py::dict dict_;
};

// A new reference to `h`, as an owning object.
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// fn(*args) and self.name(*args) through the vectorcall protocol.
py::object call(py::handle fn, std::initializer_list<py::handle> args);
py::object call_method(py::handle self, py::handle name, std::initializer_list<py::handle> args);

// A Python string constant, created once and kept for the process lifetime.
py::handle interned(const char* text);

// Truth test, str(), repr() and text concatenation with Python semantics.
bool truthy(py::handle obj);
py::str to_str(py::handle obj);
py::str concat(std::initializer_list<py::handle> parts);
py::str text(std::string_view utf8);
// format(obj, ""): what an f-string inserts for {obj}.
py::str format(py::handle obj);

// The exception of a caught error, with the error's traceback on it, as
// `except ... as e` binds it (the fetched traceback holds the exception's
// own and the frames it has passed since).
py::handle caught_exception(const py::error_already_set& caught);

// While alive, `exc` is the exception being handled (what `sys.exception()`
// answers), as inside an `except` block: an error raised meanwhile takes it as
// its __context__.  The caller's handled exception is put back on every path.
// The scope replaces and restores the innermost entry of the thread's stack of
// handled exceptions (the running generator's or coroutine's own, or the
// thread's), exactly as it was: PyErr_GetHandledException would answer an
// outer entry's exception where the innermost has none, and writing that back
// would leave it in a generator's state after the generator moves on.
class Handling {
public:
    explicit Handling(py::handle exc) : item_(PyThreadState_Get()->exc_info), saved_(item_->exc_value) {
        item_->exc_value = Py_XNewRef(exc.ptr());
    }
    ~Handling() {
        PyObject* current = item_->exc_value;
        item_->exc_value = saved_;
        Py_XDECREF(current);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    _PyErr_StackItem* item_;
    PyObject* saved_;  // owned: the entry's reference while the scope holds it
};

// `with <manager> as value: return body(value)`, with the statement's exact
// protocol: __exit__ sees the error and may suppress it (the result is then
// None).
py::object with(py::handle manager, const std::function<py::object(py::handle)>& body);

// True when the pending error derives from Exception (so a Python
// `except Exception` would catch it).  KeyboardInterrupt, SystemExit and
// cancellation never do.
bool is_exception(const py::error_already_set& err);

// `raise exc from caught` inside `except ... as caught:`: sets caught as both
// __cause__ and __context__ (so the context is suppressed in tracebacks),
// gives caught its traceback as an `except` clause does, and throws exc as
// the pending error.
[[noreturn]] void raise_instance_from(py::handle exc, const py::error_already_set& caught);
// `raise exc_type(prefix + str(cause)) from cause`
[[noreturn]] void raise_from(py::handle exc_type, py::handle prefix, const py::error_already_set& cause);
// `raise exc_type(message)` with `cause` attached as __cause__.
[[noreturn]] void raise_with_cause(py::handle exc_type, py::handle message, const py::error_already_set& cause);
// `raise exc_type(message)`
[[noreturn]] void raise(py::handle exc_type, py::handle message);

// Sets the OSError subclass that matches `errnum`, as the interpreter's own
// file functions do, with `filename` as its filename, and throws it.
[[noreturn]] void raise_os_error(int errnum, py::handle filename);

// Inside a catch block: turns the exception being handled (a pending
// Python error, a pybind11 or a standard C++ exception) into the pending
// Python error.  Always returns null, for `return translate_exception();`.
PyObject* translate_exception();

// Imports.
py::object import_module(const char* dotted);
// `from <module> import <names>` (level > 0 for a relative import) executed in
// the namespace `globals`; binds every name there and returns nothing.
void from_import(const py::dict& globals, const char* module, std::initializer_list<const char*> names, int level = 0);
// `import <dotted>`: binds the top-level package name, returns the leaf module.
py::object import_into(const py::dict& globals, const char* dotted);

}  // namespace vc
