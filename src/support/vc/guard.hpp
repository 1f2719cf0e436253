// `try` / `except Exception` around native bodies, with the interpreter's
// rules: only errors that `except Exception` catches are handled
// (KeyboardInterrupt, SystemExit and cancellation pass through), and C++
// exceptions count as the Python errors they stand for.
#pragma once

#include "vc/interp.hpp"

#include <functional>
#include <optional>

namespace vc {

// try: return body()
// except Exception as e: return handler(e)
py::object catch_exception(const std::function<py::object()>& body,
                           const std::function<py::object(const py::error_already_set&)>& handler);

// try: return body()
// except Exception as e: raise exc_type()(prefix + str(e)) from e
// exc_type is called only when an error is caught, as a Python `raise`
// looks its class up only when it runs.
py::object rewrap_exception(const std::function<py::object()>& body, const std::function<py::object()>& exc_type,
                            py::handle prefix);

// `a != b`: the rich comparison itself (no identity shortcut), then its
// truth value.
bool not_equal(py::handle a, py::handle b);

// obj[key]
py::object get_item(py::handle obj, py::handle key);

}  // namespace vc
