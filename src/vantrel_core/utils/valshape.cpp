// Value coercion: turn loose values into integers, floating-point numbers,
// booleans, dates, choices or JSON values.

#include "vc/module.hpp"

VC_MODULE(valshape, m) {}
