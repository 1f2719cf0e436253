// Functions and methods implemented in C++ that behave like Python functions:
// exact parameter names, defaults and kinds, the interpreter's own argument
// errors, `inspect.signature()` support, method binding, and module globals
// available to the body at call time.
#pragma once

#include "vc/interp.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vc {

struct Param {
    enum Kind { PositionalOrKeyword, KeywordOnly };
    std::string name;
    py::object default_value;  // null handle: required
    Kind kind = PositionalOrKeyword;
};

// Parameter builders: arg("x"), arg("x", default), kwonly("x"), kwonly("x", default).
Param arg(const char* name);
Param arg(const char* name, py::object default_value);
Param kwonly(const char* name);
Param kwonly(const char* name, py::object default_value);

// What a function body receives: the bound arguments in parameter order
// (defaults filled in) and its module's globals.
class Call {
public:
    Call(PyObject* const* values, size_t count, const Globals& globals)
        : values_(values), count_(count), globals_(globals) {}
    py::handle operator[](size_t i) const { return values_[i]; }
    size_t size() const { return count_; }
    const Globals& g() const { return globals_; }

private:
    PyObject* const* values_;
    size_t count_;
    const Globals& globals_;
};

using Body = std::function<py::object(const Call&)>;

struct FunctionSpec {
    const char* name;
    std::vector<Param> params;
    const char* doc = nullptr;
    std::string qualname = {};  // defaults to name
    // `__annotations__`: a dict of parameter name (or "return") to its
    // annotation.  Null means an empty dict.
    py::object annotations = {};
};

// Makes a function object.  `globals` is the dict of the module it belongs
// to; its `__name__` becomes the function's `__module__`.
py::object make_function(const py::dict& globals, FunctionSpec decl, Body body);

// Makes the function and binds it in `globals` under its name.
py::object def(const py::dict& globals, FunctionSpec decl, Body body);

}  // namespace vc
