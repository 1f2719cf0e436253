// Python idioms that thin modules need beside glue.hpp: a fresh sentinel
// object and a call with a warning category silenced.
#pragma once

#include "vc/interp.hpp"

#include <functional>

namespace vc {

// `object()`: a new object that equals nothing but itself.
py::object new_object();

// with warnings.catch_warnings():
//     warnings.simplefilter("ignore", category)
//     return body()
// The caller's filters are back in place afterwards, on every path.
py::object ignoring_warnings(py::handle category, const std::function<py::object()>& body);

}  // namespace vc
