/*
 * Makes C++ callables that behave like Python functions, with keywords, defaults, signatures,
 * attributes, pickling and binding as methods. make_function checks the parameters and stores them
 * with the body in a Record, which a garbage-collected Python object owns. A call enters
 * fn_vectorcall, which sorts the arguments into one slot per parameter, fills in defaults and
 * hands the slots to the body; mistakes raise the interpreter's own messages. The rest serves the
 * attributes, read from the same Record, and the collector, which may empty a Record while its
 * function can still be reached.
 */
#include "vc/function.hpp"

#include "vc/state.hpp"

#include <algorithm>
#include <stdexcept>

namespace vc {

// A null default marks the parameter as required. A default of None is a real object, so it makes
// the parameter optional.
Param arg(const char* name) { return Param{name, py::object(), Param::PositionalOrKeyword}; }
Param arg(const char* name, py::object d) { return Param{name, std::move(d), Param::PositionalOrKeyword}; }
Param kwonly(const char* name) { return Param{name, py::object(), Param::KeywordOnly}; }
Param kwonly(const char* name, py::object d) { return Param{name, std::move(d), Param::KeywordOnly}; }

namespace {

struct Record {
    std::vector<Param> params;  // positional-or-keyword first, then keyword-only
    // Same order and length as params, so an index from find_param is valid in both.
    std::vector<py::object> names;  // interned parameter names
    // Parameters below this index can be passed by position; those from it on are keyword-only.
    size_t n_positional = 0;
    size_t n_positional_defaults = 0;
    Globals globals;
    Body body;
    // Getters and messages use these without a null check, so they must hold an object at all
    // times, even after clearing.
    py::object name, qualname, module, doc, text_signature;
    py::object signature, annotations;  // built on first access
    py::object state;  // the module state the body may use, or null
    bool cleared = false;  // by the garbage collector: the function can no longer run
};

// Python allocates this struct and runs no C++ constructors on it, so the C++ members live in a
// separate Record that fn_dealloc deletes.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Record* rec;
    PyObject* dict;  // function attributes, as a Python function has them
    PyObject* weakrefs;
};

Record& rec_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->rec; }

// ---- argument binding, with the interpreter's own messages -------------

PyObject* quoted_list(const std::vector<const Param*>& missing) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    std::vector<py::object> reprs;
    for (const Param* p : missing) reprs.push_back(py::repr(py::str(p->name)));
    py::str out;
    if (reprs.size() == 1) {
        out = reprs[0];
    } else if (reprs.size() == 2) {
        out = concat({reprs[0], interned(" and "), reprs[1]});
    } else {
        py::list head;
        for (size_t i = 0; i + 1 < reprs.size(); ++i) head.append(reprs[i]);
        PyObject* joined = PyUnicode_Join(interned(", ").ptr(), head.ptr());
        if (!joined) throw py::error_already_set();
        out = concat({py::reinterpret_steal<py::object>(joined), interned(", and "), reprs.back()});
    }
    return out.release().ptr();
}

void raise_missing(const Record& r, const std::vector<const Param*>& missing, const char* kind) {
    PyObject* names = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", r.qualname.ptr(),
                 static_cast<Py_ssize_t>(missing.size()), kind, missing.size() == 1 ? "" : "s", names);
    Py_DECREF(names);
}

// With three positional parameters, one of them optional, and five arguments the message reads
// "takes from 2 to 3 positional arguments but 5 were given". Keyword-only arguments are mentioned
// only if some were passed.
void raise_too_many(const Record& r, Py_ssize_t given, Py_ssize_t kwonly_given) {
    py::str sig;
    bool plural;
    if (r.n_positional_defaults) {
        sig = py::str(std::to_string(r.n_positional - r.n_positional_defaults) + " to " + std::to_string(r.n_positional));
        sig = concat({interned("from "), sig});
        plural = true;
    } else {
        sig = py::str(std::to_string(r.n_positional));
        plural = r.n_positional != 1;
    }
    py::str kwonly_sig("");
    if (kwonly_given) {
        kwonly_sig = py::reinterpret_steal<py::str>(PyUnicode_FromFormat(
            " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "", kwonly_given,
            kwonly_given != 1 ? "s" : ""));
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", r.qualname.ptr(),
                 sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

#if PY_VERSION_HEX >= 0x030D0000
// _suggestions._generate_suggestions, looked up the first time a keyword is
// misspelled.  The GIL guards it, not a C++ static guard: the import may
// hand the GIL to a thread that then needs the function as well, which
// imports it too, and the first result stored wins.
PyObject* suggestions = nullptr;
bool suggestions_looked_up = false;

PyObject* suggestions_function() {
    if (!suggestions_looked_up) {
        PyObject* mod = PyImport_ImportModule("_suggestions");
        PyObject* fn = mod ? PyObject_GetAttrString(mod, "_generate_suggestions") : nullptr;
        Py_XDECREF(mod);
        if (!fn) PyErr_Clear();
        // Checked again because another thread may have stored its result during the import; ours
        // is then dropped. A failed lookup is stored as null as well, so it is not tried on every
        // error.
        if (suggestions_looked_up) {
            Py_XDECREF(fn);
        } else {
            suggestions = fn;  // kept for the process lifetime
            suggestions_looked_up = true;
        }
    }
    return suggestions;
}

// The interpreter's own "Did you mean" search over the parameter names
// (3.13 and later), or null.  Never leaves an error set.
PyObject* suggest_keyword(const Record& r, PyObject* key) {
    PyObject* generate = suggestions_function();
    if (!generate) return nullptr;
    PyObject* names = PyList_New(0);
    if (!names) {
        PyErr_Clear();
        return nullptr;
    }
    for (const py::object& name : r.names) PyList_Append(names, name.ptr());
    PyObject* found = PyObject_CallFunctionObjArgs(generate, names, key, nullptr);
    Py_DECREF(names);
    if (!found) PyErr_Clear();
    // None means that no name is close enough, so it is reported as null like a failure.
    if (found == Py_None) Py_CLEAR(found);
    return found;
}
#endif

void raise_unexpected_keyword(const Record& r, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject* suggestion = suggest_keyword(r, key)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     r.qualname.ptr(), key, suggestion);
        Py_DECREF(suggestion);
        return;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", r.qualname.ptr(), key);
}

// Returns the index, -1 for an unknown name, or -2 with a Python error set. Keywords written in
// source code are interned like the names, so the pointer pass usually finds them and the slower
// comparison serves keys built at run time.
Py_ssize_t find_param(const Record& r, PyObject* key) {
    for (size_t i = 0; i < r.names.size(); ++i)
        if (r.names[i].ptr() == key) return static_cast<Py_ssize_t>(i);
    for (size_t i = 0; i < r.names.size(); ++i) {
        int eq = PyUnicode_Compare(r.names[i].ptr(), key);
        if (eq == 0) return static_cast<Py_ssize_t>(i);
        // -1 also means "sorts before", so the error state has to decide.
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Slots hold borrowed references: the caller keeps the arguments alive, the Record the defaults.
// The keyword loop runs before the count checks, so an unknown or repeated name is reported ahead
// of too many or missing arguments.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Record& r = rec_of(self);
    if (r.cleared) {
        PyErr_SetString(PyExc_RuntimeError, "the function was cleared by the garbage collector and cannot be called");
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t np = r.params.size();
    // Up to 12 parameters are bound on the stack, without a heap allocation.
    PyObject* small[12];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (np > 12) {
        large.resize(np);
        slots = large.data();
    }
    std::fill(slots, slots + np, nullptr);

    // Surplus positional arguments are left out so they cannot overrun the slots; the count check
    // below reports them.
    const Py_ssize_t copied = std::min<Py_ssize_t>(nargs, static_cast<Py_ssize_t>(r.n_positional));
    for (Py_ssize_t i = 0; i < copied; ++i) slots[i] = args[i];

    Py_ssize_t kwonly_given = 0;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = find_param(r, key);
            if (idx == -2) return nullptr;
            if (idx < 0) {
                raise_unexpected_keyword(r, key);
                return nullptr;
            }
            // The slot is already taken by a positional argument, as in f(1, a=2).
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", r.qualname.ptr(), key);
                return nullptr;
            }
            // Keyword values follow the positional ones in args. For f(1, b=2), nargs is 1 and the
            // value of b is args[1].
            slots[idx] = args[nargs + k];
            if (static_cast<size_t>(idx) >= r.n_positional) ++kwonly_given;
        }
    }
    // C++ exceptions must not pass into the interpreter, so from here on they are turned into
    // Python errors. The helpers that build messages can throw too.
    try {
        if (nargs > static_cast<Py_ssize_t>(r.n_positional)) {
            raise_too_many(r, nargs, kwonly_given);
            return nullptr;
        }
        std::vector<const Param*> missing;
        for (size_t i = 0; i < r.n_positional; ++i)
            if (!slots[i] && !r.params[i].default_value) missing.push_back(&r.params[i]);
        if (!missing.empty()) {
            raise_missing(r, missing, "positional");
            return nullptr;
        }
        // `missing` is empty again at this point, or the function would have returned, so it can
        // be reused.
        for (size_t i = r.n_positional; i < np; ++i)
            if (!slots[i] && !r.params[i].default_value) missing.push_back(&r.params[i]);
        if (!missing.empty()) {
            raise_missing(r, missing, "keyword-only");
            return nullptr;
        }
        // With nothing missing, each empty slot has a default. The same object is used for every
        // call, so a mutable default keeps its changes, as in Python.
        for (size_t i = 0; i < np; ++i)
            if (!slots[i]) slots[i] = r.params[i].default_value.ptr();

        Call call(slots, np, r.globals);
        return r.body(call).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

// ---- the type ------------------------------------------------------------

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->dict);
    const Record& r = *f->rec;
    Py_VISIT(r.globals.dict().ptr());
    Py_VISIT(r.name.ptr());
    Py_VISIT(r.qualname.ptr());
    Py_VISIT(r.module.ptr());
    Py_VISIT(r.doc.ptr());
    Py_VISIT(r.signature.ptr());
    Py_VISIT(r.annotations.ptr());
    Py_VISIT(r.state.ptr());
    for (const Param& p : r.params) Py_VISIT(p.default_value.ptr());
    return 0;
}

// Drops every reference that can be part of a cycle.  Each field is
// replaced before the old value goes, so code that the release runs sees
// a consistent, cleared function.
int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Record& r = *f->rec;
    // Set first, because releasing the objects below can run Python code that calls this function;
    // fn_vectorcall then raises an error instead of using missing defaults.
    r.cleared = true;
    Py_CLEAR(f->dict);
    r.globals = Globals(py::reinterpret_steal<py::dict>(py::handle()));  // no dict
    // An empty string rather than null, since repr and the attribute getters would otherwise pass
    // on a null pointer.
    r.name = borrow(interned(""));
    r.qualname = borrow(interned(""));
    r.module = py::none();
    r.doc = py::none();
    r.signature = py::object();
    r.annotations = py::object();
    r.state = py::object();
    for (Param& p : r.params) p.default_value = py::object();
    return 0;
}

void fn_dealloc(PyObject* self) {
    // Must come first: the collector could otherwise run during the teardown and traverse a Record
    // that is already gone.
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Weak references are cleared while the object is still whole, as their callbacks may run
    // Python code.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Record* rec = f->rec;
    f->rec = nullptr;
    delete rec;
    PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", rec_of(self).qualname.ptr(), self);
}

// Makes functions in a class body work as methods: access through an instance binds it as the
// first argument, while access through the class returns the function itself.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// A string result tells pickle to store a reference by name, so unpickling looks the function up
// in its module under this qualified name.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(rec_of(self).qualname.ptr());
}

template <py::object Record::*field>
PyObject* get_field(PyObject* self, void*) {
    return Py_NewRef((rec_of(self).*field).ptr());
}

// Deleting arrives as a null value and is refused, which keeps the fields from ever being null. A
// new qualname shows up at once in repr and in error messages.
template <py::object Record::*field, bool text_only>
int set_field(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this function attribute");
        return -1;
    }
    if (text_only && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "the value must be set to a string object");
        return -1;
    }
    rec_of(self).*field = py::reinterpret_borrow<py::object>(value);
    return 0;
}

// Builds an inspect.Signature on first access and keeps it, so that importing inspect costs
// nothing until somebody asks. set_annotations drops the kept one.
PyObject* get_signature(PyObject* self, void*) {
    Record& r = rec_of(self);
    if (!r.signature) {
        try {
            py::object inspect = import_module("inspect");
            py::object Parameter = inspect.attr("Parameter");
            py::list params;
            for (const Param& p : r.params) {
                py::object kind = Parameter.attr(p.kind == Param::KeywordOnly ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
                py::object dflt = p.default_value ? p.default_value : Parameter.attr("empty");
                py::object ann = Parameter.attr("empty");
                if (r.annotations) {
                    // The result is borrowed, and null means either no entry or an error, hence
                    // the second test.
                    PyObject* a = PyDict_GetItemWithError(r.annotations.ptr(), py::str(p.name).ptr());
                    if (a) ann = py::reinterpret_borrow<py::object>(a);
                    else if (PyErr_Occurred()) throw py::error_already_set();
                }
                params.append(Parameter(py::str(p.name), kind, py::arg("default") = dflt, py::arg("annotation") = ann));
            }
            py::object ret = inspect.attr("Signature").attr("empty");
            if (r.annotations) {
                PyObject* a = PyDict_GetItemWithError(r.annotations.ptr(), interned("return").ptr());
                if (a) ret = py::reinterpret_borrow<py::object>(a);
                else if (PyErr_Occurred()) throw py::error_already_set();
            }
            r.signature = inspect.attr("Signature")(params, py::arg("return_annotation") = ret);
        } catch (...) {
            return translate_exception();
        }
    }
    return Py_NewRef(r.signature.ptr());
}

PyObject* get_defaults(PyObject* self, void*) {
    Record& r = rec_of(self);
    // Clearing nulls the defaults but leaves their count, so the flag must be tested before they
    // are read.
    if (!r.n_positional_defaults || r.cleared) Py_RETURN_NONE;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(r.n_positional_defaults));
    if (!t) return nullptr;
    // Parameters with defaults come last among the positional ones. With three positional and two
    // defaults, first is 1, and parameters 1 and 2 fill tuple slots 0 and 1.
    size_t first = r.n_positional - r.n_positional_defaults;
    for (size_t i = first; i < r.n_positional; ++i)
        PyTuple_SET_ITEM(t, i - first, Py_NewRef(r.params[i].default_value.ptr()));
    return t;
}

// Builds a new dict on each access, so changing it does not affect the function. It is created at
// the first default found, and without one the result is None.
PyObject* get_kwdefaults(PyObject* self, void*) {
    Record& r = rec_of(self);
    PyObject* d = nullptr;
    for (size_t i = r.n_positional; i < r.params.size(); ++i) {
        if (!r.params[i].default_value) continue;
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItem(d, r.names[i].ptr(), r.params[i].default_value.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

PyObject* get_annotations(PyObject* self, void*) {
    Record& r = rec_of(self);
    if (!r.annotations) {
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        // The new dict is stored, not just returned, so that entries a caller adds to it are kept.
        r.annotations = py::reinterpret_steal<py::object>(d);
    }
    return Py_NewRef(r.annotations.ptr());
}

// None or a deletion removes the annotations, and the next read starts with an empty dict.
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Record& r = rec_of(self);
    r.annotations = value && value != Py_None ? py::reinterpret_borrow<py::object>(value) : py::object();
    r.signature = py::object();  // rebuilt with the new annotations
    return 0;
}

// Entries without a setter are read-only, so the defaults cannot be replaced from Python.
PyGetSetDef fn_getset[] = {
    {"__name__", get_field<&Record::name>, set_field<&Record::name, true>, nullptr, nullptr},
    {"__qualname__", get_field<&Record::qualname>, set_field<&Record::qualname, true>, nullptr, nullptr},
    {"__module__", get_field<&Record::module>, set_field<&Record::module, false>, nullptr, nullptr},
    {"__doc__", get_field<&Record::doc>, set_field<&Record::doc, false>, nullptr, nullptr},
    {"__text_signature__", get_field<&Record::text_signature>, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    // A static type: its own __module__ comes from tp_name ("builtins"), so
    // the instance attribute __module__ stays a per-function descriptor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = fn_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = fn_repr;
        t.tp_call = PyVectorcall_Call;
        // The method descriptor flag lets the interpreter call a method by passing the instance as
        // first argument without creating a bound method. That must match what fn_descr_get does.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        t.tp_free = PyObject_GC_Del;
        t.tp_methods = fn_methods;
        t.tp_getset = fn_getset;
        t.tp_descr_get = fn_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        return t;
    }();
#pragma GCC diagnostic pop
    static bool ready = false;
    // The flag is set after success, so a failed attempt raises and the next call tries again.
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw py::error_already_set();
        ready = true;
    }
    return &type;
}

// The star goes in once, before the first keyword-only parameter: a, b=1 and keyword-only c give
// "(a, b=1, *, c)". Defaults appear as their Python repr, which can run Python code and raise.
std::string text_signature(const std::vector<Param>& params) {
    std::string out = "(";
    bool star = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (i) out += ", ";
        if (p.kind == Param::KeywordOnly && !star) {
            out += "*, ";
            star = true;
        }
        out += p.name;
        if (p.default_value) {
            out += "=";
            out += py::repr(p.default_value).cast<std::string>();
        }
    }
    return out + ")";
}

}  // namespace

// Required positional parameters come first, then those with defaults, then keyword-only ones;
// another order is a mistake in the C++ code and throws logic_error. The binding code and
// get_defaults depend on this order.
py::object make_function(const py::dict& globals, FunctionSpec decl, Body body) {
    auto rec = std::make_unique<Record>();
    bool seen_kwonly = false, seen_default = false;
    for (const Param& p : decl.params) {
        if (p.kind == Param::KeywordOnly) {
            seen_kwonly = true;
        } else {
            if (seen_kwonly) throw std::logic_error("positional parameter after keyword-only ones");
            if (p.default_value) {
                seen_default = true;
                ++rec->n_positional_defaults;
            } else if (seen_default) {
                throw std::logic_error("required parameter after one with a default");
            }
            ++rec->n_positional;
        }
        PyObject* n = PyUnicode_InternFromString(p.name.c_str());
        if (!n) throw py::error_already_set();
        rec->names.push_back(py::reinterpret_steal<py::object>(n));
    }
    rec->params = std::move(decl.params);
    rec->globals = Globals(globals);
    rec->body = std::move(body);
    rec->name = py::str(decl.name);
    rec->qualname = py::str(decl.qualname.empty() ? std::string(decl.name) : decl.qualname);
    rec->module = globals.contains("__name__") ? py::object(globals["__name__"]) : py::object(py::none());
    rec->doc = decl.doc ? py::object(py::str(decl.doc)) : py::object(py::none());
    rec->text_signature = py::str(text_signature(rec->params));
    // Captured now, so the function keeps the module state of its creation alive; it may be null.
    rec->state = py::reinterpret_borrow<py::object>(detail::current_state());
    if (decl.annotations) {
        if (!PyDict_Check(decl.annotations.ptr())) throw std::logic_error("annotations must be a dict");
        rec->annotations = std::move(decl.annotations);
    }

    PyTypeObject* tp = function_type();
    FunctionObject* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    // Until the object exists the unique_ptr owns the Record, so an exception above frees it. From
    // here fn_dealloc does.
    f->rec = rec.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // Tracking comes last, since the collector may traverse the object from then on and needs each
    // field set.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Works like a def statement: the function is created and bound in globals under its name,
// replacing an earlier entry.
py::object def(const py::dict& globals, FunctionSpec decl, Body body) {
    // Copied first, because decl is moved from in the next statement.
    std::string name = decl.name;
    py::object f = make_function(globals, std::move(decl), std::move(body));
    globals[py::str(name)] = f;
    return f;
}

}  // namespace vc
