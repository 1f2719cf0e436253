// Enumerations, dataclasses and plain classes built through the interpreter's
// own machinery, so they are the real thing to every caller.
#pragma once

#include "vc/function.hpp"

#include <utility>
#include <vector>

namespace vc {

using Members = std::vector<std::pair<const char*, py::object>>;

// `class <name>(<mixin>, Enum)` with the members in order.  `mixin` may be
// null for a plain Enum.  __module__ and __qualname__ are those of `globals`.
py::object make_enum(const py::dict& globals, const char* name, const Members& members,
                     py::handle mixin = py::handle());

struct Field {
    const char* name;
    py::object type;
};

// `@dataclass class <name>` with the fields in order (all required).
py::object make_dataclass(const py::dict& globals, const char* name, const std::vector<Field>& fields,
                          const char* doc = nullptr);

// `class <name>(*bases)` with the given namespace.  Functions made with
// make_function bind like Python functions; wrap them with classmethod() or
// staticmethod() for those kinds.
py::object make_class(const py::dict& globals, const char* name, py::dict ns, py::tuple bases = py::tuple());

py::object classmethod(py::handle fn);
py::object staticmethod(py::handle fn);

}  // namespace vc
