// Compression: source lists, member names, the zip/tar/gz writers to a path
// and to a stream, and the chunked stream copy.

#include "packfold.hpp"

#include <cstdint>

namespace packfold {

namespace {

using vc::arg;
using vc::Call;
using vc::interned;

py::object obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// ---- the chunked stream copy ---------------------------------------------------

// The C implementations of the standard binary streams.  For these,
// `readinto(buffer)` fills the buffer exactly as `read(len(buffer))` would
// fill a new bytes object, and `write(view)` copies the data before it
// returns, so one buffer can be reused for every chunk.
struct StreamMethods {
    // read/readinto pairs of FileIO, BufferedReader, BufferedRandom, BytesIO
    PyCFunction read[4] = {};
    PyCFunction readinto[4] = {};
    // write of FileIO, BufferedWriter, BufferedRandom, BytesIO
    PyCFunction write[4] = {};
};

PyCFunction method_of(py::handle type, const char* name) {
    py::object d = type.attr(name);
    if (!Py_IS_TYPE(d.ptr(), &PyMethodDescr_Type)) return nullptr;
    return reinterpret_cast<PyMethodDescrObject*>(d.ptr())->d_method->ml_meth;
}

const StreamMethods& stream_methods() {
    static const StreamMethods methods = [] {
        StreamMethods m;
        py::object io = vc::import_module("_io");
        const char* readers[] = {"FileIO", "BufferedReader", "BufferedRandom", "BytesIO"};
        const char* writers[] = {"FileIO", "BufferedWriter", "BufferedRandom", "BytesIO"};
        for (int i = 0; i < 4; ++i) {
            py::object r = io.attr(readers[i]);
            m.read[i] = method_of(r, "read");
            m.readinto[i] = method_of(r, "readinto");
            m.write[i] = method_of(io.attr(writers[i]), "write");
        }
        return m;
    }();
    return methods;
}

// The C function behind a method bound to `self`, or null.
PyCFunction bound_c_function(py::handle method, py::handle self) {
    if (!PyCFunction_Check(method.ptr())) return nullptr;
    if (PyCFunction_GET_SELF(method.ptr()) != self.ptr()) return nullptr;
    return PyCFunction_GET_FUNCTION(method.ptr());
}

// Largest chunk that the reused buffer serves; larger requests go through
// read() so they fail or succeed exactly as the stream decides.
constexpr Py_ssize_t kMaxBufferedChunk = Py_ssize_t(64) << 20;

py::object getattr_(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), interned(name).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// When `src.readinto` is the C method paired with the C `read` found,
// fills the reused buffer with it and returns true (`got` is what it read:
// 0 or less at the end, and also for a non-blocking stream with nothing to
// give, where read() gives None).  False: go through read().
bool read_into_buffer(py::handle src, PyCFunction read_fn, Py_ssize_t n, py::object& buffer, py::object& view,
                      Py_ssize_t& got) {
    const StreamMethods& sm = stream_methods();
    PyObject* into = PyObject_GetAttr(src.ptr(), interned("readinto").ptr());
    if (!into) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object readinto = py::reinterpret_steal<py::object>(into);
    PyCFunction into_fn = bound_c_function(readinto, src);
    bool paired = false;
    for (int i = 0; i < 4; ++i) paired = paired || (into_fn && read_fn == sm.read[i] && into_fn == sm.readinto[i]);
    if (!paired) return false;
    if (!buffer) {
        // A closed stream goes through read(), whose message names read.
        PyObject* closed = PyObject_GetAttr(src.ptr(), interned("closed").ptr());
        if (!closed) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        int is_closed = PyObject_IsTrue(closed);
        Py_DECREF(closed);
        if (is_closed < 0) throw py::error_already_set();
        if (is_closed) return false;
        buffer = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, n));
        if (!buffer) throw py::error_already_set();
        view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(buffer.ptr()));
        if (!view) throw py::error_already_set();
    }
    py::object r = vc::call(readinto, {buffer});
    if (r.is_none()) {
        got = 0;
        return true;
    }
    got = PyLong_AsSsize_t(r.ptr());
    if (got == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (got > n) got = n;
    return true;
}

// Copies everything `src.read(chunk_size)` yields into `dst.write`, until a
// read gives an empty (false) result.  Neither stream is flushed, closed or
// repositioned.  Each round looks the methods up again, as the loop written
// in Python does.
void copy_stream(py::handle src, py::handle dst, py::handle chunk_size) {
    const StreamMethods& sm = stream_methods();
    Py_ssize_t n = -1;
    if (PyLong_CheckExact(chunk_size.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(chunk_size.ptr(), &overflow);
        if (!overflow && v > 0 && v <= kMaxBufferedChunk) n = static_cast<Py_ssize_t>(v);
    }
    py::object buffer, view;  // made when first needed
    for (;;) {
        py::object read = getattr_(src, "read");
        py::object chunk;  // a bytes-like result of read(), or null when the buffer holds the chunk
        Py_ssize_t got = 0;
        bool buffered = false;
        if (n > 0) {
            PyCFunction fn = bound_c_function(read, src);
            bool known = false;
            for (PyCFunction r : sm.read) known = known || (fn && fn == r);
            if (known) buffered = read_into_buffer(src, fn, n, buffer, view, got);
            if (buffered && got <= 0) return;
        }
        if (!buffered) {
            chunk = vc::call(read, {chunk_size});
            if (PyBytes_CheckExact(chunk.ptr()) ? PyBytes_GET_SIZE(chunk.ptr()) == 0 : !vc::truthy(chunk)) return;
        }
        py::object write = getattr_(dst, "write");
        if (buffered) {
            PyCFunction fn = bound_c_function(write, dst);
            bool copies = false;
            for (PyCFunction w : sm.write) copies = copies || (fn && fn == w);
            if (copies) {
                py::object part = got == n ? view : py::reinterpret_steal<py::object>(PySequence_GetSlice(view.ptr(), 0, got));
                if (!part) throw py::error_already_set();
                vc::call(write, {part});
                continue;
            }
            // A writer that may keep what it is given gets its own bytes.
            chunk = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(buffer.ptr()), got));
            if (!chunk) throw py::error_already_set();
        }
        vc::call(write, {chunk});
    }
}

py::object copy_stream_op(const Call& c) {
    py::handle chunk_size = c[3];
    py::object size = obj(chunk_size);
    if (chunk_size.is_none()) size = getattr_(c[0], "DEFAULT_CHUNK_SIZE");
    copy_stream(c[1], c[2], size);
    return py::none();
}

}  // namespace

void add_compression(Ops& ops) {
    ops.push_back({Op::ClassMethod,
                   {"_copy_stream",
                    {arg("cls"), arg("src"), arg("dst"), arg("chunk_size", py::none())},
                    "Copy what remains of src into dst, chunk_size bytes at a time (DEFAULT_CHUNK_SIZE when None).",
                    {},
                    annotations({{"src", "BinaryIO"},
                                 {"dst", "BinaryIO"},
                                 {"chunk_size", "Optional[int]"},
                                 {"return", "None"}})},
                   copy_stream_op});
}

}  // namespace packfold
