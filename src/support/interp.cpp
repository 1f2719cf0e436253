#include "vc/interp.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vc {

// Follows Python's order for global names: the module dict, then builtins, then NameError. A null
// result is checked for an error first, so a failing lookup isn't mistaken for a missing name.
py::object Globals::operator[](const char* name) const {
    PyObject* key = interned(name).ptr();
    PyObject* value = PyDict_GetItemWithError(dict_.ptr(), key);
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        value = PyDict_GetItemWithError(builtins, key);
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// Compares by identity and looks in the module dict alone, so a name found just in builtins
// doesn't match. This shows whether a module global still holds a given object.
bool Globals::is(const char* name, py::handle original) const {
    PyObject* value = PyDict_GetItemWithError(dict_.ptr(), interned(name).ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value == original.ptr();
}

// Returns a borrowed handle kept alive by the table. The text must stay at its address unchanged
// for the whole process, since a reused address would return the earlier string.
py::handle interned(const char* text) {
    // Keyed by the literal's address (callers pass string literals): a
    // direct-mapped cache in front of the table keeps hot lookups cheap.
    struct Slot {
        const char* key;
        PyObject* value;
    };
    static Slot cache[512];
    static std::unordered_map<const char*, PyObject*>* table = new std::unordered_map<const char*, PyObject*>();
    // Drops the low three bits and keeps the next nine: address 0x1008 shifts to 513, and 513 &
    // 511 gives slot 1. A colliding address just replaces the slot, as the table still holds both
    // strings.
    Slot& slot = cache[(reinterpret_cast<std::uintptr_t>(text) >> 3) & 511];
    if (slot.key == text) return slot.value;
    auto it = table->find(text);
    PyObject* s;
    if (it != table->end()) {
        s = it->second;
    } else {
        s = PyUnicode_InternFromString(text);
        if (!s) throw py::error_already_set();
        table->emplace(text, s);  // kept for the process lifetime
    }
    slot = {text, s};
    return s;
}

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    PyObject* argv[8];
    if (args.size() > 7) throw std::length_error("vc::call: too many arguments");
    std::size_t n = 0;
    for (py::handle a : args) argv[1 + n++] = a.ptr();
    // argv[0] is left free, and the offset flag lets the callee borrow it, for example to put self
    // in front without copying the arguments. That is why 8 entries carry 7 arguments.
    PyObject* r = PyObject_Vectorcall(fn.ptr(), argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_method(py::handle self, py::handle name, std::initializer_list<py::handle> args) {
    PyObject* argv[8];
    if (args.size() > 7) throw std::length_error("vc::call_method: too many arguments");
    argv[0] = self.ptr();
    // Here self counts as an argument and fills argv[0], so n starts at 1.
    std::size_t n = 1;
    for (py::handle a : args) argv[n++] = a.ptr();
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::str to_str(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Parts that aren't strings go through str() first, because PyUnicode_Join accepts strings alone.
py::str concat(std::initializer_list<py::handle> parts) {
    py::list items(parts.size());
    size_t i = 0;
    for (py::handle part : parts) {
        if (PyUnicode_Check(part.ptr())) {
            items[i++] = part;
        } else {
            items[i++] = to_str(part);
        }
    }
    PyObject* joined = PyUnicode_Join(interned("").ptr(), items.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

py::str text(std::string_view utf8) {
    // Strict mode raises UnicodeDecodeError on invalid UTF-8 instead of substituting characters.
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str format(py::handle obj) {
    // A null spec acts as an empty one, as in f"{x}".
    PyObject* s = PyObject_Format(obj.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::handle caught_exception(const py::error_already_set& caught) {
    PyObject* exc = caught.value().ptr();
    if (caught.trace() && PyException_SetTraceback(exc, caught.trace().ptr()) < 0) throw py::error_already_set();
    return exc;
}

py::object with(py::handle manager, const std::function<py::object(py::handle)>& body) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    py::object result;
    std::optional<py::error_already_set> caught;
    try {
        result = body(value);
    } catch (py::error_already_set& e) {
        caught.emplace(std::move(e));
    } catch (...) {
        // A C++ error (a failed cast, no memory) is the Python error it
        // becomes at the boundary, and __exit__ sees it as such.
        translate_exception();
        caught.emplace();
    }
    if (!caught) {
        exit(manager, py::none(), py::none(), py::none());
        return result;
    }
    py::error_already_set& e = *caught;
    py::handle exc = caught_exception(e);
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    bool suppressed;
    {
        // As the statement does: __exit__ runs while the body's error is
        // being handled, so an error it raises takes that one as its
        // context (and not the caller's).
        Handling handling(exc);
        suppressed = truthy(exit(manager, e.type(), exc, tb));
    }
    if (suppressed) return py::none();
    throw e;
}

// Matches what "except Exception" would catch, so KeyboardInterrupt and SystemExit give false.
bool is_exception(const py::error_already_set& err) {
    return PyErr_GivenExceptionMatches(err.type().ptr(), PyExc_Exception) != 0;
}

void raise_instance_from(py::handle exc, const py::error_already_set& caught) {
    PyObject* cause = caught_exception(caught).ptr();
    PyException_SetCause(exc.ptr(), Py_NewRef(cause));    // steals; also suppresses the context
    PyException_SetContext(exc.ptr(), Py_NewRef(cause));  // steals
    // Restored rather than set: PyErr_SetObject would replace the context
    // with whatever error the caller of this function is handling.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), nullptr);
    throw py::error_already_set();
}

void raise_with_cause(py::handle exc_type, py::handle message, const py::error_already_set& cause) {
    PyObject* exc = PyObject_CallOneArg(exc_type.ptr(), message.ptr());
    if (!exc) throw py::error_already_set();
    raise_instance_from(py::reinterpret_steal<py::object>(exc), cause);
}

void raise_from(py::handle exc_type, py::handle prefix, const py::error_already_set& cause) {
    raise_with_cause(exc_type, concat({prefix, to_str(cause.value())}), cause);
}

void raise(py::handle exc_type, py::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise_os_error(int errnum, py::handle filename) {
    // The PyErr functions read errno, and OSError picks its subclass from it: ENOENT raises
    // FileNotFoundError.
    errno = errnum;
    if (filename)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// Must be called inside a catch block, because the bare throw rethrows the exception being
// handled. The specific handlers come before std::exception, which would otherwise catch them as
// well. Returns null so that callers can return the result directly.
PyObject* translate_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

py::object import_module(const char* dotted) {
    PyObject* m = PyImport_ImportModule(dotted);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

void from_import(const py::dict& globals, const char* module, std::initializer_list<const char*> names, int level) {
    py::list fromlist(names.size());
    size_t i = 0;
    for (const char* n : names) fromlist[i++] = py::str(n);
    // A non-empty fromlist makes the import return the named module itself, not its top-level
    // package. globals supplies the package for relative levels.
    PyObject* mod = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!mod) throw py::error_already_set();
    py::object m = py::reinterpret_steal<py::object>(mod);
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(m.ptr(), n);
        if (!value) {
            // Only a missing attribute becomes ImportError; other errors pass through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object modname = py::getattr(m, "__name__", py::str(module));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", n, modname.ptr());
            throw py::error_already_set();
        }
        globals[py::str(n)] = py::reinterpret_steal<py::object>(value);
    }
}

// Works like "import a.b": for "os.path" it binds os in globals and returns the os.path module.
py::object import_into(const py::dict& globals, const char* dotted) {
    py::object leaf = import_module(dotted);
    std::string top(dotted);
    auto dot = top.find('.');
    if (dot != std::string::npos) top.resize(dot);
    globals[py::str(top)] = import_module(top.c_str());
    return leaf;
}

}  // namespace vc
