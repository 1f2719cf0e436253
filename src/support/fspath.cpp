/*
 * Converts between Python path objects and std::filesystem::path, using the wide form on Windows
 * and the filesystem encoding elsewhere.
 */
#include "vc/fspath.hpp"

namespace vc {

namespace {
// Takes over a new reference, or throws the Python error that a null result stands for.
py::object owned(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
}  // namespace

std::filesystem::path fs_path(py::handle obj) {
    py::object p = owned(PyOS_FSPath(obj.ptr()));
#ifdef _WIN32
    if (PyBytes_Check(p.ptr())) p = owned(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(p.ptr()), PyBytes_GET_SIZE(p.ptr())));
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(p.ptr(), &size);
    if (!wide) throw py::error_already_set();
    std::filesystem::path result(std::wstring(wide, static_cast<std::size_t>(size)));
    PyMem_Free(wide);
    return result;
#else
    // An object's __fspath__ may give str or bytes; bytes are already in native form here and skip
    // the encoding.
    if (PyUnicode_Check(p.ptr())) p = owned(PyUnicode_EncodeFSDefault(p.ptr()));
    return std::filesystem::path(std::string(PyBytes_AS_STRING(p.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(p.ptr()))));
#endif
}

py::str fs_text(const std::filesystem::path& path) {
    const auto& native = path.native();
#ifdef _WIN32
    return py::reinterpret_steal<py::str>(owned(PyUnicode_FromWideChar(native.c_str(), static_cast<Py_ssize_t>(native.size()))).release());
#else
    // On POSIX, undecodable bytes become surrogates, which fs_path turns back into the same bytes.
    return py::reinterpret_steal<py::str>(owned(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()))).release());
#endif
}

}  // namespace vc
