// Raising an exception object that the caller built while it handled
// another error, chained as `raise exc from caught` inside
// `except ... as caught:`.
#pragma once

#include "vc/interp.hpp"

namespace vc {

// `raise exc from caught`: sets caught as both __cause__ and __context__
// (so the context is suppressed in tracebacks), gives caught its traceback
// as an `except` clause does, and throws exc as the pending error.
[[noreturn]] void raise_instance_from(py::handle exc, const py::error_already_set& caught);

}  // namespace vc
