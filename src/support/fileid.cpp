// File identities through the interpreter's os.stat(), os.lstat() and
// os.fstat(): see vc/fileid.hpp.

#include "vc/fileid.hpp"

namespace vc {

namespace {

// A stat result's attribute as a non-negative integer below 2**(64*words),
// split into 64-bit words; false for anything else.  `masked` takes the low
// 64 bits of any integer instead (st_dev may be -1 for "no device").
bool integer_field(py::handle st, const char* name, bool masked, std::uint64_t& low, std::uint64_t& high) {
    PyObject* value = PyObject_GetAttrString(st.ptr(), name);
    if (!value) return false;
    py::object v = py::reinterpret_steal<py::object>(value);
    PyObject* index = PyNumber_Index(v.ptr());
    if (!index) return false;
    py::object i = py::reinterpret_steal<py::object>(index);
    low = PyLong_AsUnsignedLongLongMask(i.ptr());
    if (low == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return false;
    high = 0;
    if (masked) return true;
    int negative = PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative != 0) return false;
    py::object shift = py::int_(64);
    PyObject* upper = PyNumber_Rshift(i.ptr(), shift.ptr());
    if (!upper) return false;
    py::object u = py::reinterpret_steal<py::object>(upper);
    high = PyLong_AsUnsignedLongLongMask(u.ptr());
    if (high == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return false;
    PyObject* top = PyNumber_Rshift(u.ptr(), shift.ptr());
    if (!top) return false;
    int wider = PyObject_IsTrue(top);
    Py_DECREF(top);
    return wider == 0;
}

// Runs an os function on `arg`; its stat result's identity, or unknown when
// it raises an Exception.
FileId identity_from(py::handle os, const char* function, py::handle arg) {
    try {
        py::object fn = py::reinterpret_steal<py::object>(PyObject_GetAttrString(os.ptr(), function));
        if (!fn) throw py::error_already_set();
        return FileId::of_stat(call(fn, {arg}));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return FileId();
    }
}

}  // namespace

FileId FileId::of_stat(py::handle stat_result) {
    FileId id;
    std::uint64_t dev = 0, unused = 0, low = 0, high = 0;
    const bool ok = integer_field(stat_result, "st_dev", true, dev, unused) &&
                    integer_field(stat_result, "st_ino", false, low, high);
    if (!ok) {
        if (PyErr_Occurred()) {
            py::error_already_set e;
            if (!is_exception(e)) throw e;
        }
        return id;
    }
    if (low == 0 && high == 0) return id;
    id.known_ = true;
    id.dev_ = dev;
    id.ino_low_ = low;
    id.ino_high_ = high;
    return id;
}

FileId file_id(py::handle os, py::handle path, bool follow) {
    if (!path || path.is_none()) return FileId();
    PyObject* fs = PyOS_FSPath(path.ptr());
    if (!fs) {
        py::error_already_set e;
        if (!is_exception(e)) throw e;
        return FileId();
    }
    Py_DECREF(fs);
    return identity_from(os, follow ? "stat" : "lstat", path);
}

FileId file_id_of_fd(py::handle os, py::handle fd) { return identity_from(os, "fstat", fd); }

}  // namespace vc
