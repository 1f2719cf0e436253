// Dataclasses whose class body holds methods of its own: the fields are
// annotated in the namespace of a ClassBuilder, beside its class methods,
// static methods and constants, and the built class goes through the
// `dataclass` decorator, as `@dataclass class <name>: ...` does.
#pragma once

#include "vc/glue.hpp"
#include "vc/types.hpp"

#include <vector>

namespace vc {

// Builds the class that `cls` holds with `fields` (all required, in order)
// appended to its `__annotations__`, decorates it with `decorator`
// (dataclasses.dataclass when null) and binds the result in the module
// globals under the class name.  Returns the decorated class.
py::object build_dataclass(ClassBuilder& cls, const std::vector<Field>& fields, py::handle decorator = py::handle(),
                           py::tuple bases = py::tuple());

}  // namespace vc
