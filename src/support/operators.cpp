#include "vc/operators.hpp"

#include <stdexcept>

namespace vc {

py::object add(py::handle a, py::handle b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (!sum) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

py::object add(std::initializer_list<py::handle> parts) {
    auto it = parts.begin();
    if (it == parts.end()) throw std::invalid_argument("vc::add needs at least one operand");
    py::object total = borrow(*it++);
    for (; it != parts.end(); ++it) total = add(total, *it);
    return total;
}

}  // namespace vc
