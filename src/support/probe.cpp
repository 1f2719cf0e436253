#include "vc/probe.hpp"

#include "vc/unpack.hpp"

namespace vc {

namespace {
py::handle zero() {
    static PyObject* z = PyLong_FromLong(0);  // kept for the process lifetime
    return z;
}
}  // namespace

bool CmdResult::ok() const { return equal(rc, zero()) && truthy(out); }

CmdResult cmd_result(py::handle result) {
    std::vector<py::object> items = unpack(result, 3);
    return {std::move(items[0]), std::move(items[1])};
}

py::list argv(std::initializer_list<py::handle> items) {
    py::list list(items.size());
    std::size_t i = 0;
    for (py::handle item : items) list[i++] = borrow(item);
    return list;
}

CmdResult run_cmd(const Globals& globals, py::handle command, KwArgs kwargs) {
    py::object runner = globals["_run_cmd"];
    return cmd_result(kwargs.size() ? call_kw(runner, {command}, kwargs) : call(runner, {command}));
}

CmdResult run_cmd(const Globals& globals, std::initializer_list<const char*> words, KwArgs kwargs) {
    py::list list(words.size());
    std::size_t i = 0;
    for (const char* w : words) list[i++] = borrow(interned(w));
    return run_cmd(globals, list, kwargs);
}

py::object which(const Globals& globals, const char* tool) { return call(globals["_which"], {interned(tool)}); }

py::dict probe_record() {
    py::dict record;
    record[interned("available")] = py::bool_(false);
    return record;
}

}  // namespace vc
