// Tool probes: runs through the package's command runner and executable
// lookup, both read from the probe module's globals (`_run_cmd`, `_which`)
// at call time, so replacing them on the module changes what runs.
#pragma once

#include "vc/glue.hpp"

#include <initializer_list>

namespace vc {

// `rc, out, _ = result`: exactly three items; the third is not kept.
struct CmdResult {
    py::object rc, out;
    // `rc == 0 and out`
    bool ok() const;
};
CmdResult cmd_result(py::handle result);

// A new list of the given items: the argument vector of one run.
py::list argv(std::initializer_list<py::handle> items);

// _run_cmd(command, **kwargs), unpacked.  `command` is an argument vector
// (see argv) or a shell line.
CmdResult run_cmd(const Globals& globals, py::handle command, KwArgs kwargs = {});
// _run_cmd([tool, args...]) with texts only.
CmdResult run_cmd(const Globals& globals, std::initializer_list<const char*> words, KwArgs kwargs = {});

// _which(tool)
py::object which(const Globals& globals, const char* tool);

// A new probe record {"available": False}.
py::dict probe_record();

}  // namespace vc
