// The standard objects, interpreter helpers and tar-reading checks that
// extraction and verification share (see common.hpp).

#include "common.hpp"

#include <utility>
#include <vector>

namespace packfold {

using vc::Call;
using vc::interned;

Originals* orig = nullptr;

void load_originals() {
    if (orig) return;
    auto* o = new Originals();
    py::object pathlib = vc::import_module("pathlib");
    o->path = py::object(pathlib.attr("Path")).release().ptr();
#ifdef _WIN32
    o->posix_path = py::object(pathlib.attr("WindowsPath")).release().ptr();
#else
    o->posix_path = py::object(pathlib.attr("PosixPath")).release().ptr();
#endif
    o->commonpath = py::object(vc::import_module("os.path").attr("commonpath")).release().ptr();
    o->open = py::object(vc::import_module("builtins").attr("open")).release().ptr();
    o->hashlib_new = py::object(vc::import_module("hashlib").attr("new")).release().ptr();
    py::object tarfile = vc::import_module("tarfile");
    o->tar_file = py::object(tarfile.attr("TarFile")).release().ptr();
    o->tar_extractfile = py::object(tarfile.attr("TarFile").attr("extractfile")).release().ptr();
    o->tar_ex_file = py::object(tarfile.attr("ExFileObject")).release().ptr();
    o->tar_info = py::object(tarfile.attr("TarInfo")).release().ptr();
    py::object io = vc::import_module("io");
    o->buffered_reader = py::object(io.attr("BufferedReader")).release().ptr();
    o->file_io = py::object(io.attr("FileIO")).release().ptr();
    o->bytes_io = py::object(io.attr("BytesIO")).release().ptr();
    o->gzip_file = py::object(vc::import_module("gzip").attr("GzipFile")).release().ptr();
    o->tar_read_error = py::object(tarfile.attr("ReadError")).release().ptr();
    py::object probe = vc::make_function(py::dict(), {"probe", {}}, [](const Call&) { return py::none(); });
    o->function_type = Py_TYPE(probe.ptr());
    orig = o;
}

py::object attr_of(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), interned(name).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object method(py::handle o, const char* name, std::initializer_list<py::handle> args) {
    return vc::call_method(o, interned(name), args);
}

bool equal(py::handle a, const char* text) {
    int r = PyObject_RichCompareBool(a.ptr(), interned(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// True when cls.<name> is still this module's own operation (not replaced
// by a subclass or on the class).
bool is_own(const Call& c, py::handle cls, const char* name, bool is_static) {
    PyObject* a = PyObject_GetAttr(cls.ptr(), interned(name).ptr());
    if (!a) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object attr = py::reinterpret_steal<py::object>(a);
    PyObject* fn = attr.ptr();
    if (!is_static) {
        if (!PyMethod_Check(fn) || PyMethod_GET_SELF(fn) != cls.ptr()) return false;
        fn = PyMethod_GET_FUNCTION(fn);
    }
    if (Py_TYPE(fn) != orig->function_type) return false;
    py::object qualname = attr_of(fn, "__qualname__");
    py::object module = attr_of(fn, "__module__");
    std::string want = std::string("Packfold.") + name;
    int q = PyObject_RichCompareBool(qualname.ptr(), py::str(want).ptr(), Py_EQ);
    if (q < 0) throw py::error_already_set();
    int m = PyObject_RichCompareBool(module.ptr(), c.g()["__name__"].ptr(), Py_EQ);
    if (m < 0) throw py::error_already_set();
    return q && m;
}

bool is_tar_family(py::handle type) {
    for (const char* t : {"tar", "tar.gz", "tar.bz2", "tar.xz"})
        if (equal(type, t)) return true;
    return false;
}

// The class's chunk size when it is an int below 1: every read would give
// nothing and every output be empty.  Null otherwise (other values fail, if
// at all, in the reads).
py::object chunk_below_one(py::handle cls) {
    py::object chunk = attr_of(cls, "DEFAULT_CHUNK_SIZE");
    if (!PyLong_Check(chunk.ptr())) return py::object();
    int below = PyObject_RichCompareBool(chunk.ptr(), py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    return below ? chunk : py::object();
}

// A chunk size the native copies may stand in for: a plain int of at least
// 1, with which reading in chunks gives every byte once.  Any other value
// goes through the member's reads, which raise or return as they do.
bool plain_chunk(py::handle chunk) {
    if (!PyLong_CheckExact(chunk.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(chunk.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow > 0 || v >= 1;
}

// Reads `f` to its end in `chunk` blocks.
void read_all(py::handle f, py::handle chunk) {
    py::object read = attr_of(f, "read");
    while (vc::truthy(vc::call(read, {chunk}))) {
    }
}

// A standard TarInfo of a regular, not sparse member: its data is the
// member's bytes as they lie in the archive.
bool plain_regular(py::handle member) {
    if (Py_TYPE(member.ptr()) != reinterpret_cast<PyTypeObject*>(orig->tar_info)) return false;
    py::object type = attr_of(member, "type");
    if (!PyBytes_CheckExact(type.ptr()) || PyBytes_GET_SIZE(type.ptr()) != 1) return false;
    const char t = PyBytes_AS_STRING(type.ptr())[0];
    if (t != '0' && t != '\0' && t != '7') return false;
    return is_none(attr_of(member, "sparse"));
}

// True when `tf` is a standard TarFile whose extractfile() is the standard one.
bool standard_tarfile(py::handle tf) {
    return Py_TYPE(tf.ptr()) == reinterpret_cast<PyTypeObject*>(orig->tar_file) &&
           attr_of(vc::borrow(reinterpret_cast<PyObject*>(Py_TYPE(tf.ptr()))), "extractfile").ptr() == orig->tar_extractfile &&
           attr_of(tf, "fileobject").ptr() == orig->tar_ex_file;
}

// tarfile takes a header it cannot read, after the first, for the end of the
// archive, and lists only the members before it.  The walk must have ended
// at the end of the data or at zeros (the archive's end blocks); anything
// else there is damage, raised as tarfile.ReadError.  A stream that cannot
// go back (tarfile's own stream mode) is not looked at again.
void check_end_of_members(const Call& c, py::handle tf, py::handle offset) {
    py::object fo = attr_of(tf, "fileobj");
    PyObject* seekable = PyObject_GetAttr(fo.ptr(), interned("seekable").ptr());
    if (!seekable) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    if (!vc::truthy(vc::call(py::reinterpret_steal<py::object>(seekable), {}))) return;
    method(fo, "seek", {offset});
    py::object block = method(fo, "read", {py::int_(512)});
    if (!PyBytes_Check(block.ptr())) {
        PyObject* b = PyBytes_FromObject(block.ptr());
        if (!b) throw py::error_already_set();
        block = py::reinterpret_steal<py::object>(b);
    }
    const char* data = PyBytes_AS_STRING(block.ptr());
    const Py_ssize_t n = PyBytes_GET_SIZE(block.ptr());
    bool zeros = true;
    for (Py_ssize_t i = 0; i < n && zeros; ++i) zeros = data[i] == 0;
    if (zeros) return;
    py::object tarfile = c.g()["tarfile"];
    py::object message = vc::borrow(interned("invalid header"));
    try {
        vc::call(attr_of(attr_of(tf, "tarinfo"), "frombuf"), {block, attr_of(tf, "encoding"), attr_of(tf, "errors")});
    } catch (py::error_already_set& e) {
        if (!e.matches(attr_of(tarfile, "HeaderError"))) throw;
        message = vc::format(e.value());
    }
    vc::raise(attr_of(tarfile, "ReadError"), message);
}

namespace {

// The decompressor that tarfile put between the archive and its reader, or
// null for a plain tar.
py::object compression_layer(const Call& c, py::handle tf) {
    py::object fo = attr_of(tf, "fileobj");
    std::vector<py::object> types;
    types.push_back(attr_of(c.g()["gzip"], "GzipFile"));
    for (const auto& [module, type] : {std::pair{"bz2", "BZ2File"}, std::pair{"lzma", "LZMAFile"}}) {
        PyObject* m = PyImport_GetModule(interned(module).ptr());
        if (!m) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object mod = py::reinterpret_steal<py::object>(m);
        PyObject* t = PyObject_GetAttr(m, interned(type).ptr());
        if (!t) {
            PyErr_Clear();
            continue;
        }
        types.push_back(py::reinterpret_steal<py::object>(t));
    }
    for (const py::object& t : types) {
        int r = PyObject_IsInstance(fo.ptr(), t.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return fo;
    }
    return py::object();
}

}  // namespace

// Reads the compressed stream to its end, so that its trailer (checksum and
// length) is checked: tarfile itself stops at the archive's end blocks.
void drain_compression(const Call& c, py::handle cls, py::handle tf) {
    py::object layer = compression_layer(c, tf);
    if (!layer) return;
    py::object chunk = attr_of(cls, "DEFAULT_CHUNK_SIZE");
    py::object read = attr_of(layer, "read");
    while (vc::truthy(vc::call(read, {chunk}))) {
    }
}

#ifndef _WIN32
// The file-system form of a text, as os.fsencode makes it.  False (no
// error pending) when it has none or holds a NUL: the interpreter's route
// then reports what it reports.
bool fs_bytes(py::handle text, std::string& out) {
    if (!PyUnicode_Check(text.ptr())) return false;
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out.find('\0') == std::string::npos;
}

py::str fs_text(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}
#endif

}  // namespace packfold
