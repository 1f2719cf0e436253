// Value coercion: turn loose values into integers, floating-point numbers,
// booleans, dates, choices or JSON values.
//
// `Valshape` is an ordinary class holding six static methods.  Each answers
// (True, value) or (False, None) instead of raising for an unusable value.
// The conversions are the interpreter's own (int(), float(), str(),
// datetime.strptime, json.loads).  Native work is limited to cases where
// the answer is provably the one those calls give: the stripping and word
// match of fBool and the stripping of fEnum on exact str, the default date
// format "%Y-%m-%d" on ASCII text while the standard datetime class is in
// place, and the standard JSON reader's scanner called directly for a str
// while none of the reader's parts is replaced.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"
#include "vc/types.hpp"

#include <datetime.h>

#include <string>
#include <string_view>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

const char kDefaultDateFormat[] = "%Y-%m-%d";

// Answers shared by every call: (False, None), (True, True), (True, False).
// Python code returning these literal pairs returns constants too.
struct Answers {
    py::handle fail, yes, no;
};

// Objects the date fast path compares the module globals against.
struct DateState {
    py::handle datetime_cls;
    py::handle default_fmt;
};

[[noreturn]] void propagate() { throw py::error_already_set(); }

// (True, value); takes over the reference to `value`.
py::object success(PyObject* value) {
    if (!value) propagate();
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(value);
        propagate();
    }
    PyTuple_SET_ITEM(t, 0, Py_NewRef(Py_True));
    PyTuple_SET_ITEM(t, 1, value);
    return py::reinterpret_steal<py::object>(t);
}

// With an error pending: clears it and answers true when `except Exception`
// would catch it; leaves it pending otherwise.
bool caught_as_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// With an error pending: the conversion errors that fInt and fFloat answer
// with (False, None).  An overflow counts: the value is unusable, the call
// does not fail.
bool caught_as_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        return false;
    PyErr_Clear();
    return true;
}

// LOAD_GLOBAL without raising a C++ exception: a new reference, or null with
// NameError (or the lookup's own error) set.
PyObject* load_global(const Call& c, const char* name) {
    PyObject* key = interned(name).ptr();
    PyObject* value = PyDict_GetItemWithError(c.g().dict().ptr(), key);
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        value = PyDict_GetItemWithError(builtins, key);
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return nullptr;
}

// isinstance(obj, cls), raising as it does.
bool is_instance(PyObject* obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) propagate();
    return r != 0;
}

// str.strip() without arguments on an exact str: the same characters
// (str.isspace()) removed, the same object back when nothing is removed.
PyObject* strip_exact(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t i = 0, j = n;
    while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j - 1))) --j;
    return PyUnicode_Substring(s, i, j);
}

// The ASCII characters str.isspace() accepts.
bool ascii_space(unsigned char ch) { return ch == ' ' || (ch >= 0x09 && ch <= 0x0d) || (ch >= 0x1c && ch <= 0x1f); }

// ---- fInt, fFloat ---------------------------------------------------------------

// int(value): the one-argument call of the built-in type is PyNumber_Long.
py::object f_int(const Call& c, const Answers& a) {
    PyObject* r = PyNumber_Long(c[0].ptr());
    if (r) return success(r);
    if (caught_as_conversion_error()) return vc::borrow(a.fail);
    propagate();
}

// float(value): an exact str goes to the text parser, everything else to
// PyNumber_Float, as the built-in type's constructor does.
py::object f_float(const Call& c, const Answers& a) {
    PyObject* v = c[0].ptr();
    PyObject* r = PyUnicode_CheckExact(v) ? PyFloat_FromString(v) : PyNumber_Float(v);
    if (r) return success(r);
    if (caught_as_conversion_error()) return vc::borrow(a.fail);
    propagate();
}

// ---- fBool ----------------------------------------------------------------------

enum class Word { None, True, False };

// The word an ASCII text names after strip() and lower().
Word ascii_word(const char* p, Py_ssize_t n) {
    Py_ssize_t i = 0, j = n;
    while (i < j && ascii_space(static_cast<unsigned char>(p[i]))) ++i;
    while (j > i && ascii_space(static_cast<unsigned char>(p[j - 1]))) --j;
    const Py_ssize_t len = j - i;
    if (len < 1 || len > 5) return Word::None;
    char w[5];
    for (Py_ssize_t k = 0; k < len; ++k) {
        char ch = p[i + k];
        w[k] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
    }
    const std::string_view word(w, static_cast<size_t>(len));
    for (std::string_view t : {"1", "true", "yes", "y"})
        if (word == t) return Word::True;
    for (std::string_view f : {"0", "false", "no", "n"})
        if (word == f) return Word::False;
    return Word::None;
}

struct BoolWords {
    py::handle truthy, falsy;  // tuples of the words
};

py::object f_bool(const Call& c, const Answers& a, const BoolWords& words) {
    PyObject* v = c[0].ptr();
    if (is_instance(v, reinterpret_cast<PyObject*>(&PyBool_Type))) return success(Py_NewRef(v));
    if (is_instance(v, reinterpret_cast<PyObject*>(&PyUnicode_Type))) {
        if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
            switch (ascii_word(static_cast<const char*>(PyUnicode_DATA(v)), PyUnicode_GET_LENGTH(v))) {
                case Word::True: return vc::borrow(a.yes);
                case Word::False: return vc::borrow(a.no);
                case Word::None: return vc::borrow(a.fail);
            }
        }
        // Other text (non-ASCII, or a subclass that may override strip or
        // lower): the methods themselves, then a tuple membership test.
        py::object stripped = vc::call_method(v, interned("strip"), {});
        py::object val = vc::call_method(stripped, interned("lower"), {});
        int hit = PySequence_Contains(words.truthy.ptr(), val.ptr());
        if (hit < 0) propagate();
        if (hit) return vc::borrow(a.yes);
        hit = PySequence_Contains(words.falsy.ptr(), val.ptr());
        if (hit < 0) propagate();
        if (hit) return vc::borrow(a.no);
        return vc::borrow(a.fail);
    }
    if (is_instance(v, reinterpret_cast<PyObject*>(&PyLong_Type)) ||
        is_instance(v, reinterpret_cast<PyObject*>(&PyFloat_Type))) {
        int t = PyObject_IsTrue(v);
        if (t < 0) propagate();
        return success(PyBool_FromLong(t));
    }
    return vc::borrow(a.fail);
}

// ---- fDate ----------------------------------------------------------------------

bool ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// What datetime.strptime(text, "%Y-%m-%d").date() gives for ASCII text:
// the directives' patterns (four digits; 1[0-2]|0[1-9]|[1-9];
// 3[01]|[12]\d|0[1-9]|[1-9]| [1-9]) matched from the start with the first
// alternative that fits, the whole text consumed, and a real calendar date.
// False when strptime would raise.
bool parse_default_date(const char* p, Py_ssize_t n, int& year, int& month, int& day) {
    Py_ssize_t i = 0;
    if (n < 4) return false;
    for (; i < 4; ++i)
        if (!ascii_digit(p[i])) return false;
    year = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
    if (i >= n || p[i] != '-') return false;
    ++i;
    // Month: a two-character alternative is kept only when '-' follows it;
    // otherwise the one-digit one is tried, which needs '-' next as well.
    auto at = [&](Py_ssize_t k) -> char { return k < n ? p[k] : '\0'; };
    char m0 = at(i), m1 = at(i + 1);
    if (m0 == '1' && m1 >= '0' && m1 <= '2' && at(i + 2) == '-') {
        month = 10 + (m1 - '0');
        i += 2;
    } else if (m0 == '0' && m1 >= '1' && m1 <= '9' && at(i + 2) == '-') {
        month = m1 - '0';
        i += 2;
    } else if (m0 >= '1' && m0 <= '9' && m1 == '-') {
        month = m0 - '0';
        i += 1;
    } else {
        return false;
    }
    ++i;  // the '-'
    char d0 = at(i), d1 = at(i + 1);
    if (d0 == '3' && (d1 == '0' || d1 == '1')) {
        day = 30 + (d1 - '0');
        i += 2;
    } else if ((d0 == '1' || d0 == '2') && ascii_digit(d1)) {
        day = (d0 - '0') * 10 + (d1 - '0');
        i += 2;
    } else if (d0 == '0' && d1 >= '1' && d1 <= '9') {
        day = d1 - '0';
        i += 2;
    } else if (d0 >= '1' && d0 <= '9') {
        day = d0 - '0';
        i += 1;
    } else if (d0 == ' ' && d1 >= '1' && d1 <= '9') {
        day = d1 - '0';
        i += 2;
    } else {
        return false;
    }
    if (i != n) return false;  // unconverted data remains
    if (year < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    return day <= last;
}

py::object f_date(const Call& c, const Answers& a, const DateState& st) {
    PyObject* v = c[0].ptr();
    PyObject* fmt = c[1].ptr();
    PyObject* date_cls = load_global(c, "date");
    if (!date_cls) {
        if (caught_as_exception()) return vc::borrow(a.fail);
        propagate();
    }
    int is_date = PyObject_IsInstance(v, date_cls);
    Py_DECREF(date_cls);
    if (is_date > 0) return success(Py_NewRef(v));
    if (is_date < 0) {
        if (caught_as_exception()) return vc::borrow(a.fail);
        propagate();
    }

    PyObject* dt_cls = load_global(c, "datetime");
    if (!dt_cls) {
        if (caught_as_exception()) return vc::borrow(a.fail);
        propagate();
    }
    py::object dt_owner = py::reinterpret_steal<py::object>(dt_cls);

    PyObject* strptime = PyObject_GetAttr(dt_cls, interned("strptime").ptr());
    if (!strptime) {
        if (caught_as_exception()) return vc::borrow(a.fail);
        propagate();
    }
    py::object strptime_owner = py::reinterpret_steal<py::object>(strptime);
    PyObject* text = PyObject_Str(v);
    if (!text) {
        if (caught_as_exception()) return vc::borrow(a.fail);
        propagate();
    }
    py::object text_owner = py::reinterpret_steal<py::object>(text);

    // The default format on ASCII text, with the standard datetime class
    // still in place: the same date strptime would give, read here.
    if (dt_cls == st.datetime_cls.ptr() && PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text) &&
        (fmt == st.default_fmt.ptr() ||
         (PyUnicode_CheckExact(fmt) && PyUnicode_Compare(fmt, st.default_fmt.ptr()) == 0))) {
        int y, m, d;
        if (!parse_default_date(static_cast<const char*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text), y, m,
                                d))
            return vc::borrow(a.fail);
        return success(PyDate_FromDate(y, m, d));
    }

    PyObject* args[3] = {nullptr, text, fmt};
    PyObject* parsed = PyObject_Vectorcall(strptime, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!parsed) {
        if (caught_as_exception()) return vc::borrow(a.fail);
        propagate();
    }
    PyObject* day = PyObject_CallMethodNoArgs(parsed, interned("date").ptr());
    Py_DECREF(parsed);
    if (!day) {
        if (caught_as_exception()) return vc::borrow(a.fail);
        propagate();
    }
    return success(day);
}

// ---- fEnum ----------------------------------------------------------------------

py::object f_enum(const Call& c, const Answers& a) {
    PyObject* text = PyObject_Str(c[0].ptr());
    PyObject* stripped = nullptr;
    if (text) {
        stripped = PyUnicode_CheckExact(text) ? strip_exact(text)
                                              : PyObject_CallMethodNoArgs(text, interned("strip").ptr());
        Py_DECREF(text);
    }
    if (stripped) {
        int hit = PySequence_Contains(c[1].ptr(), stripped);
        if (hit > 0) return success(stripped);
        Py_DECREF(stripped);
        if (hit == 0) return vc::borrow(a.fail);
    }
    if (caught_as_exception()) return vc::borrow(a.fail);
    propagate();
}

// ---- fJSON ----------------------------------------------------------------------

// The standard reader as json.loads(text) runs it for an exact str with the
// default settings: loads -> _default_decoder.decode -> raw_decode ->
// scan_once, between runs of JSON white space.  These parts are taken when
// the module loads; a call checks that none of them has been replaced (or
// its code, defaults or the decoder's attributes changed) before it calls
// the scanner itself, and otherwise calls json.loads.
struct FunctionParts {
    py::handle fn, code, defaults, kwdefaults;

    static FunctionParts of(PyObject* fn, vc::ModuleState& keeper) {
        auto keep = [&](PyObject* o) { return o ? keeper.keep(vc::borrow(o)) : py::handle(); };
        return {keep(fn), keep(PyFunction_GetCode(fn)), keep(PyFunction_GetDefaults(fn)),
                keep(PyFunction_GetKwDefaults(fn))};
    }
    bool unchanged() const {
        return PyFunction_GetCode(fn.ptr()) == code.ptr() && PyFunction_GetDefaults(fn.ptr()) == defaults.ptr() &&
               PyFunction_GetKwDefaults(fn.ptr()) == kwdefaults.ptr();
    }
};

struct JsonReader {
    bool usable = false;
    FunctionParts loads, decode, raw_decode;
    py::handle globals, decoder, scan_once;
    Py_ssize_t n_kwdefaults = 0;
};

// Everything the functions use besides the module's globals.
struct State : vc::ModuleState {
    Answers answers;
    BoolWords words;
    DateState dates;
    JsonReader reader;
};

PyObject* dict_item(PyObject* d, const char* key) {
    return d && PyDict_Check(d) ? PyDict_GetItemWithError(d, interned(key).ptr()) : nullptr;
}

// Fills st.reader when the json module's reader can be used directly.
void take_json_reader(State& st, py::handle json_module) {
    JsonReader& r = st.reader;
    py::object loads = py::getattr(json_module, "loads", py::none());
    if (!PyFunction_Check(loads.ptr())) return;
    PyObject* globals = PyFunction_GetGlobals(loads.ptr());
    PyObject* decoder = dict_item(globals, "_default_decoder");
    if (!decoder) return;
    PyObject* type_dict = Py_TYPE(decoder)->tp_dict;
    PyObject* decode = dict_item(type_dict, "decode");
    PyObject* raw_decode = dict_item(type_dict, "raw_decode");
    py::object attrs = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(decoder, nullptr));
    if (!attrs) {
        PyErr_Clear();
        return;
    }
    PyObject* scan_once = dict_item(attrs.ptr(), "scan_once");
    PyObject* kwdefaults = PyFunction_GetKwDefaults(loads.ptr());
    if (!decode || !raw_decode || !scan_once || !PyFunction_Check(decode) || !PyFunction_Check(raw_decode) ||
        !kwdefaults || !PyDict_Check(kwdefaults) || dict_item(type_dict, "scan_once") ||
        dict_item(attrs.ptr(), "decode") || dict_item(attrs.ptr(), "raw_decode"))
        return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwdefaults, &pos, &key, &value))
        if (value != Py_None) return;
    if (PyErr_Occurred()) throw py::error_already_set();
    r.loads = FunctionParts::of(loads.ptr(), st);
    r.decode = FunctionParts::of(decode, st);
    r.raw_decode = FunctionParts::of(raw_decode, st);
    r.globals = st.keep(vc::borrow(globals));
    r.decoder = st.keep(vc::borrow(decoder));
    r.scan_once = st.keep(vc::borrow(scan_once));
    r.n_kwdefaults = PyDict_GET_SIZE(kwdefaults);
    r.usable = true;
}

// Whether json.loads would still run the captured parts.  False with an
// error set only when a lookup itself failed.
bool json_reader_intact(const JsonReader& r) {
    if (!r.loads.unchanged() || !r.decode.unchanged() || !r.raw_decode.unchanged()) return false;
    PyObject* kwdefaults = r.loads.kwdefaults.ptr();
    if (PyDict_GET_SIZE(kwdefaults) != r.n_kwdefaults) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwdefaults, &pos, &key, &value))
        if (value != Py_None) return false;
    PyObject* decoder = r.decoder.ptr();
    if (dict_item(r.globals.ptr(), "_default_decoder") != decoder) return false;
    PyObject* type_dict = Py_TYPE(decoder)->tp_dict;
    if (dict_item(type_dict, "decode") != r.decode.fn.ptr() ||
        dict_item(type_dict, "raw_decode") != r.raw_decode.fn.ptr() || dict_item(type_dict, "scan_once"))
        return false;
    PyObject* attrs = PyObject_GenericGetDict(decoder, nullptr);
    if (!attrs) return false;
    bool intact = dict_item(attrs, "scan_once") == r.scan_once.ptr() && !dict_item(attrs, "decode") &&
                  !dict_item(attrs, "raw_decode");
    Py_DECREF(attrs);
    return intact && !PyErr_Occurred();
}

// The characters the reader's white-space pattern [ \t\n\r]* takes.
bool json_space(Py_UCS4 ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

enum class Scan { Done, Failed, Fallback };

// decode() of the default decoder on an exact str.  Done: the parsed value
// in `out`, or `out` left null for a text the reader refuses without an
// error reaching here; Failed: an error is pending.
Scan json_scan(PyObject* text, const JsonReader& r, PyObject*& out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    if (n > 0 && PyUnicode_READ(kind, data, 0) == 0xFEFF) return Scan::Done;  // loads refuses a BOM
    Py_ssize_t i = 0;
    while (i < n && json_space(PyUnicode_READ(kind, data, i))) ++i;
    PyObject* idx = PyLong_FromSsize_t(i);
    if (!idx) return Scan::Failed;
    PyObject* args[3] = {nullptr, text, idx};
    PyObject* res = PyObject_Vectorcall(r.scan_once.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(idx);
    if (!res) return Scan::Failed;
    if (!PyTuple_CheckExact(res) || PyTuple_GET_SIZE(res) != 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(res, 1))) {
        Py_DECREF(res);
        return Scan::Fallback;
    }
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(res, 1));
    if (end < 0 || end > n) {
        PyErr_Clear();
        Py_DECREF(res);
        return Scan::Fallback;
    }
    while (end < n && json_space(PyUnicode_READ(kind, data, end))) ++end;
    if (end != n) {  // "Extra data"
        Py_DECREF(res);
        return Scan::Done;
    }
    out = Py_NewRef(PyTuple_GET_ITEM(res, 0));
    Py_DECREF(res);
    return Scan::Done;
}

py::object f_json(const Call& c, const Answers& a, const JsonReader& reader) {
    PyObject* v = c[0].ptr();
    if (is_instance(v, reinterpret_cast<PyObject*>(&PyDict_Type))) return success(Py_NewRef(v));
    PyObject* json = load_global(c, "json");
    PyObject* loads = nullptr;
    if (json) {
        loads = PyObject_GetAttr(json, interned("loads").ptr());
        Py_DECREF(json);
    }
    if (loads) {
        py::object loads_owner = py::reinterpret_steal<py::object>(loads);
        if (reader.usable && loads == reader.loads.fn.ptr() && PyUnicode_CheckExact(v)) {
            if (json_reader_intact(reader)) {
                PyObject* out = nullptr;
                switch (json_scan(v, reader, out)) {
                    case Scan::Done: return out ? success(out) : vc::borrow(a.fail);
                    case Scan::Failed: goto failed;
                    case Scan::Fallback: break;
                }
            } else if (PyErr_Occurred()) {
                goto failed;
            }
        }
        PyObject* args[2] = {nullptr, v};
        PyObject* r = PyObject_Vectorcall(loads, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (r) return success(r);
    }
failed:
    if (caught_as_exception()) return vc::borrow(a.fail);
    propagate();
}

using vc::annotations;

py::object type_obj(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

}  // namespace

VC_MODULE(valshape, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() =
        "Coerce loosely typed values to integers, floating-point numbers, booleans, dates, choices or JSON values.";

    vc::import_into(g, "json");
    vc::from_import(g, "typing", {"Any", "Optional"});
    vc::from_import(g, "datetime", {"datetime", "date"});

    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    State* st = vc::module_state<State>();
    st->answers = {st->keep(py::make_tuple(false, py::none())), st->keep(py::make_tuple(true, true)),
                   st->keep(py::make_tuple(true, false))};
    st->words = {st->keep(py::make_tuple("1", "true", "yes", "y")), st->keep(py::make_tuple("0", "false", "no", "n"))};
    st->dates = {st->keep(g["datetime"]), st->keep(py::str(kDefaultDateFormat))};
    take_json_reader(*st, g["json"]);

    // The annotations, evaluated as the definitions run.
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::object tuple_t = type_obj(&PyTuple_Type), bool_t = type_obj(&PyBool_Type);
    py::object str_t = type_obj(&PyUnicode_Type);
    auto result_of = [&](py::handle inner) { return tuple_t[py::make_tuple(bool_t, Optional[inner])]; };
    py::object choices_t = py::reinterpret_steal<py::object>(
        PyNumber_Or(type_obj(&PySet_Type)[str_t].ptr(), type_obj(&PyList_Type)[str_t].ptr()));
    if (!choices_t) throw py::error_already_set();

    py::dict ns;
    ns["__module__"] = g["__name__"];
    ns["__qualname__"] = py::str("Valshape");
    ns["__doc__"] = py::str(
        "Static coercions of loose values.  Each answers (True, value) on success and (False, None) when the "
        "value cannot be used.");
    auto add = [&](vc::FunctionSpec method, vc::Body body) {
        method.qualname = std::string("Valshape.") + method.name;
        std::string name = method.name;
        ns[py::str(name)] = vc::staticmethod(vc::make_function(g, std::move(method), std::move(body)));
    };

    add({"fInt",
         {arg("value")},
         "int(value) as (True, result); (False, None) when the value cannot be converted.",
         {},
         annotations({{"value", Any}, {"return", result_of(type_obj(&PyLong_Type))}})},
        [st](const Call& c) { return f_int(c, st->answers); });
    add({"fFloat",
         {arg("value")},
         "float(value) as (True, result); (False, None) when the value cannot be converted.",
         {},
         annotations({{"value", Any}, {"return", result_of(type_obj(&PyFloat_Type))}})},
        [st](const Call& c) { return f_float(c, st->answers); });
    add({"fBool",
         {arg("value")},
         "A boolean, a boolean word (1/true/yes/y, 0/false/no/n, any case, blanks ignored) or the truth of an "
         "int or float; (False, None) for anything else.",
         {},
         annotations({{"value", Any}, {"return", result_of(bool_t)}})},
        [st](const Call& c) { return f_bool(c, st->answers, st->words); });
    add({"fDate",
         {arg("value"), arg("fmt", vc::borrow(st->dates.default_fmt))},
         "A date (or date-time) as it is, else the date that str(value) gives when parsed with fmt; "
         "(False, None) when it does not parse.",
         {},
         annotations({{"value", Any}, {"fmt", str_t}, {"return", result_of(py::object(g["date"]))}})},
        [st](const Call& c) { return f_date(c, st->answers, st->dates); });
    add({"fEnum",
         {arg("value"), arg("choices")},
         "str(value).strip() when it is in choices; (False, None) otherwise.",
         {},
         annotations({{"value", Any}, {"choices", choices_t}, {"return", result_of(str_t)}})},
        [st](const Call& c) { return f_enum(c, st->answers); });
    add({"fJSON",
         {arg("value")},
         "A dict as it is, else json.loads(value); (False, None) when it does not parse.",
         {},
         annotations({{"value", Any}, {"return", result_of(type_obj(&PyDict_Type))}})},
        [st](const Call& c) { return f_json(c, st->answers, st->reader); });

    g["Valshape"] = vc::make_class(g, "Valshape", ns);
}
