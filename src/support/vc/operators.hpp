// Binary operators with the interpreter's own semantics: the operand types'
// special methods, the reflected method, and the interpreter's TypeError
// texts ("can only concatenate str (not \"int\") to str", "unsupported
// operand type(s) for +: ...").
#pragma once

#include "vc/interp.hpp"

#include <initializer_list>

namespace vc {

// a + b
py::object add(py::handle a, py::handle b);
// parts[0] + parts[1] + ..., left to right, as the expression groups it.
py::object add(std::initializer_list<py::handle> parts);

}  // namespace vc
