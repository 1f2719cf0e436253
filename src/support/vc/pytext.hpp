// Text work with the interpreter's own semantics: str methods called on the
// object itself, the `re` module read from a module's globals at call time,
// slicing by code points.  Nothing is converted to C++ strings, so a value
// that is not text fails exactly where Python code would.
#pragma once

#include "vc/interp.hpp"

#include <initializer_list>

namespace vc {

// obj.<name>(*args)
py::object method(py::handle obj, const char* name, std::initializer_list<py::handle> args = {});

// re.<fn>(pattern, text) or, with a flag name, re.<fn>(pattern, text,
// re.<flag>).  `re` is read from `globals` when called.
py::object regex(const Globals& globals, const char* fn, const char* pattern, py::handle text,
                 const char* flag = nullptr);

// match.group(n)
py::object group(py::handle match, long n);

// seq[:stop]
py::object head(py::handle seq, Py_ssize_t stop);

// text.split(sep, 1)[-1].strip(): what follows the first `sep`, trimmed, or
// the whole text trimmed when it holds no `sep`.
py::object after_first(py::handle text, const char* sep);

}  // namespace vc
