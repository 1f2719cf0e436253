// Python statements and idioms that thin modules need beside glue.hpp:
// sequence unpacking, a fresh sentinel object, and a call with a warning
// category silenced.
#pragma once

#include "vc/interp.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace vc {

// `a, b, ... = obj` for `n` targets, with the interpreter's errors
// ("cannot unpack non-iterable ...", "not enough values to unpack ...",
// "too many values to unpack ...").
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// `object()`: a new object that equals nothing but itself.
py::object new_object();

// with warnings.catch_warnings():
//     warnings.simplefilter("ignore", category)
//     return body()
// The caller's filters are back in place afterwards, on every path.
py::object ignoring_warnings(py::handle category, const std::function<py::object()>& body);

}  // namespace vc
