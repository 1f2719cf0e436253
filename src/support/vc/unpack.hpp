// `a, b, c = value`: iterable unpacking with the interpreter's own errors.
#pragma once

#include "vc/interp.hpp"

#include <cstddef>
#include <vector>

namespace vc {

// The `n` items of `value`, as `x1, ..., xn = value` takes them: a
// non-iterable raises "cannot unpack non-iterable ... object", too few or
// too many items raise the interpreter's ValueError texts.
std::vector<py::object> unpack(py::handle value, std::size_t n);

}  // namespace vc
