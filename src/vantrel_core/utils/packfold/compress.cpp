// Compression: source lists, member names, the zip/tar/gz writers to a path
// and to a stream, and the chunked stream copy.

#include "packfold.hpp"

#include "vc/fileid.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace packfold {

namespace {

using vc::arg;
using vc::Call;
using vc::interned;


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

// Filled once, under the GIL (no static guard: building it calls into the
// interpreter, which may let another thread run).
const StreamMethods& stream_methods() {
    static const StreamMethods* methods = nullptr;
    if (methods) return *methods;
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
    if (!methods) methods = new StreamMethods(m);  // kept for the process lifetime
    return *methods;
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
                py::object slice = got == n ? view : py::reinterpret_steal<py::object>(PySequence_GetSlice(view.ptr(), 0, got));
                if (!slice) throw py::error_already_set();
                vc::call(write, {slice});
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
    py::object size = vc::borrow(chunk_size);
    if (chunk_size.is_none()) size = getattr_(c[0], "DEFAULT_CHUNK_SIZE");
    copy_stream(c[1], c[2], size);
    return py::none();
}

// ---- small interpreter helpers -------------------------------------------------

// fn(*args, **kwargs)
py::object call_kw(py::handle fn, py::tuple args, py::dict kwargs) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `a == "text"`
bool equals(py::handle a, const char* text) {
    int r = PyObject_RichCompareBool(a.ptr(), interned(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object method(py::handle self, const char* name, std::initializer_list<py::handle> args = {}) {
    return vc::call_method(self, interned(name), args);
}

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object item(py::handle seq, Py_ssize_t i) {
    py::object index = py::int_(i);
    PyObject* r = PyObject_GetItem(seq.ptr(), index.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Runs `body`; a pending error that `except Exception` would catch is
// cleared and `fallback` returned instead.
template <class F>
py::object unless_error(F&& body, py::object fallback) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return fallback;
    }
}

// ---- source lists and member names ---------------------------------------------

py::object normalize_sources(const Call& c) {
    py::handle source = c[1];
    py::object Path = c.g()["Path"];
    py::list paths;
    int is_text = PyObject_IsInstance(source.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_text < 0) throw py::error_already_set();
    int is_path = is_text ? 1 : PyObject_IsInstance(source.ptr(), Path.ptr());
    if (is_path < 0) throw py::error_already_set();
    if (is_path) {
        paths.append(vc::call(Path, {source}));
    } else {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(source.ptr()));
        if (!it) throw py::error_already_set();
        while (PyObject* next = PyIter_Next(it.ptr())) {
            py::object s = py::reinterpret_steal<py::object>(next);
            paths.append(vc::call(Path, {s}));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyList_GET_SIZE(paths.ptr()) == 0) vc::raise(PyExc_ValueError, interned("source is empty"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths.ptr()); ++i) {
        py::handle p = PyList_GET_ITEM(paths.ptr(), i);
        if (!vc::truthy(method(p, "exists")))
            vc::raise(PyExc_FileNotFoundError, vc::concat({interned("Source not found: "), vc::format(p)}));
    }
    return paths;
}

py::object bare_name(const Call& c, py::handle path) {
    py::object name = getattr_(path, "name");
    return vc::call(c.g()["Path"], {name});
}

py::object make_arcname(const Call& c) {
    py::handle path = c[0], base_dir = c[1];
    if (base_dir.is_none()) return bare_name(c, path);
    try {
        return method(path, "relative_to", {base_dir});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return bare_name(c, path);
}

// A folder source whose last component is ".." is walked and named through
// the folder it resolves to, so no member name begins with "../".
bool names_a_parent(py::handle folder) { return equals(getattr_(folder, "name"), ".."); }

// The base folder of the zip and tar writers: the parent of the only
// source when that source is a folder, else None.
py::object base_folder(py::handle sources) {
    if (length(sources) != 1) return py::none();
    py::object only = item(sources, 0);
    if (!vc::truthy(method(only, "is_dir"))) return py::none();
    if (names_a_parent(only)) return getattr_(method(only, "resolve"), "parent");
    return getattr_(only, "parent");
}

// The identity of the archive file being written, from the open archive's
// file object (unknown when it has no file behind it).  No member is ever
// the archive itself: it would be read while it grows.
vc::FileId archive_identity(py::handle os, py::handle archive, const char* file_attr) {
    py::object fd = unless_error([&]() -> py::object { return method(getattr_(archive, file_attr), "fileno"); },
                                 py::none());
    if (!PyLong_Check(fd.ptr())) return vc::FileId();
    return vc::file_id_of_fd(os, fd);
}

// True when storing `path` would read the archive being written: the zip
// writer and the gz writers read through links, the tar writer does not
// (it stores a link as a link member).
bool is_archive_file(py::handle os, const vc::FileId& archive, py::handle path, bool follow) {
    if (!archive.known()) return false;
    return vc::file_id(os, path, follow).same(archive);
}

enum class Format { Zip, Tar };

void store(Format fmt, py::handle archive, py::handle path, py::handle arcname) {
    py::str name = vc::to_str(arcname);
    if (fmt == Format::Zip) {
        method(archive, "write", {path, name});
    } else {
        py::dict kw;
        kw[interned("arcname")] = name;
        call_kw(getattr_(archive, "add"), py::make_tuple(path), kw);
    }
}

py::object arcname_of(py::handle cls, py::handle path, py::handle base) {
    return method(cls, "_make_arcname", {path, base});
}

void add_sources(const Call& c, Format fmt) {
    py::handle cls = c[0], archive = c[1], sources = c[2], base_dir = c[3];
    py::object os = c.g()["os"];
    vc::FileId identity = archive_identity(os, archive, fmt == Format::Zip ? "fp" : "fileobj");
    const bool follow = fmt == Format::Zip;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(sources.ptr()));
    if (!it) throw py::error_already_set();
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object src = py::reinterpret_steal<py::object>(next);
        if (vc::truthy(method(src, "is_file"))) {
            if (!is_archive_file(os, identity, src, follow)) store(fmt, archive, src, arcname_of(cls, src, base_dir));
            continue;
        }
        py::object root = src;
        py::object base = vc::borrow(base_dir);
        if (names_a_parent(src)) {
            root = method(src, "resolve");
            if (base.is_none()) base = getattr_(root, "parent");
        } else if (base.is_none()) {
            base = getattr_(src, "parent");
        }
        py::object walk = method(root, "rglob", {interned("*")});
        py::object files = py::reinterpret_steal<py::object>(PyObject_GetIter(walk.ptr()));
        if (!files) throw py::error_already_set();
        while (PyObject* found = PyIter_Next(files.ptr())) {
            py::object p = py::reinterpret_steal<py::object>(found);
            if (!vc::truthy(method(p, "is_file"))) continue;
            if (is_archive_file(os, identity, p, follow)) continue;
            store(fmt, archive, p, arcname_of(cls, p, base));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object add_sources_to_zipfile(const Call& c) {
    add_sources(c, Format::Zip);
    return py::none();
}

py::object add_sources_to_tarfile(const Call& c) {
    add_sources(c, Format::Tar);
    return py::none();
}

// ---- the writers ---------------------------------------------------------------------

// Writing to a path whose file is one of the (file) sources would truncate
// that source before it is read: refused before anything is opened.
// `follow`: whether the writer reads a source through a symbolic link.
void refuse_source_as_destination(const Call& c, py::handle sources, py::handle dest, bool follow) {
    if (!vc::truthy(method(dest, "is_file"))) return;
    py::object os = c.g()["os"];
    vc::FileId identity = vc::file_id(os, dest);
    if (!identity.known()) return;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(sources.ptr()));
    if (!it) throw py::error_already_set();
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object src = py::reinterpret_steal<py::object>(next);
        if (is_archive_file(os, identity, src, follow))
            vc::raise(PyExc_ValueError, vc::concat({interned("Destination is one of the sources: "), vc::format(dest)}));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

void put_level(py::dict& kwargs, py::handle compresslevel) {
    if (!compresslevel.is_none()) kwargs[interned("compresslevel")] = compresslevel;
}

// Zip writers: (cls, sources, dest|stream, compresslevel)
py::object compress_zip(const Call& c, bool to_path) {
    py::handle cls = c[0], sources = c[1], target = c[2], compresslevel = c[3];
    py::object zipfile = c.g()["zipfile"];
    py::dict kw;
    kw[interned("mode")] = interned("w");
    kw[interned("compression")] = getattr_(zipfile, "ZIP_DEFLATED");
    put_level(kw, compresslevel);
    // Files dated before 1980 are stored with the earliest time a zip entry holds.
    kw[interned("strict_timestamps")] = py::bool_(false);
    py::object base_dir = base_folder(sources);
    if (to_path) refuse_source_as_destination(c, sources, target, true);
    py::object zf = call_kw(getattr_(zipfile, "ZipFile"), py::make_tuple(target), kw);
    vc::with(zf, [&](py::handle opened) {
        return method(cls, "_add_sources_to_zipfile", {opened, sources, base_dir});
    });
    return py::none();
}

const char* tar_mode(py::handle archive_type) {
    if (equals(archive_type, "tar")) return "w";
    if (equals(archive_type, "tar.gz")) return "w:gz";
    if (equals(archive_type, "tar.bz2")) return "w:bz2";
    if (equals(archive_type, "tar.xz")) return "w:xz";
    return nullptr;
}

// The tar writer takes a level only for its gzip and bzip2 layers.  For xz
// it would refuse the keyword only after its xz layer had opened the
// target, so the refusal is drawn from the tar class first, on a scratch
// buffer.
void check_level_before_xz(const Call& c, py::handle compresslevel) {
    py::object scratch = getattr_(vc::import_module("io"), "BytesIO")();
    py::dict kw;
    kw[interned("fileobj")] = scratch;
    kw[interned("mode")] = interned("w");
    kw[interned("compresslevel")] = compresslevel;
    py::object tf = call_kw(getattr_(c.g()["tarfile"], "TarFile"), py::tuple(), kw);
    method(tf, "close");
}

// Tar writers: (cls, sources, dest|stream, archive_type, compresslevel)
py::object compress_tar(const Call& c, bool to_path) {
    py::handle cls = c[0], sources = c[1], target = c[2], archive_type = c[3], compresslevel = c[4];
    const char* mode = tar_mode(archive_type);
    if (!mode)
        vc::raise(PyExc_ValueError,
                  vc::concat({interned("Unsupported tar archive_type: "), vc::format(archive_type)}));
    py::dict kw;
    kw[interned("mode")] = interned(mode);
    kw[interned(to_path ? "name" : "fileobj")] = target;
    put_level(kw, compresslevel);
    py::object base_dir = base_folder(sources);
    if (to_path) refuse_source_as_destination(c, sources, target, false);
    if (!compresslevel.is_none() && std::string_view(mode) == "w:xz") check_level_before_xz(c, compresslevel);
    py::object tf = call_kw(getattr_(c.g()["tarfile"], "open"), py::tuple(), kw);
    vc::with(tf, [&](py::handle opened) {
        return method(cls, "_add_sources_to_tarfile", {opened, sources, base_dir});
    });
    return py::none();
}

// Gz writers: (cls, sources, dest|stream, compresslevel)
py::object compress_gz(const Call& c, bool to_path) {
    py::handle cls = c[0], sources = c[1], target = c[2], compresslevel = c[3];
    if (length(sources) != 1 || !vc::truthy(method(item(sources, 0), "is_file")))
        vc::raise(PyExc_ValueError, interned("gz archive only supports a single source file"));
    py::dict kw;
    if (!to_path) {
        kw[interned("fileobj")] = target;
        kw[interned("mode")] = interned("wb");
    }
    put_level(kw, compresslevel);
    if (to_path) refuse_source_as_destination(c, sources, target, true);
    py::object src = item(sources, 0);
    py::object f_in = vc::call(c.g()["open"], {src, interned("rb")});
    vc::with(f_in, [&](py::handle in) {
        py::object gzip = c.g()["gzip"];
        py::object f_out = to_path ? call_kw(getattr_(gzip, "open"), py::make_tuple(target, interned("wb")), kw)
                                   : call_kw(getattr_(gzip, "GzipFile"), py::tuple(), kw);
        return vc::with(f_out, [&](py::handle out) { return method(cls, "_copy_stream", {in, out}); });
    });
    return py::none();
}

// ---- the public operations ----------------------------------------------------------

// Hands the source list to the writer for `archive_type`.
void dispatch(const Call& c, py::handle archive_type, py::handle sources, py::handle target, py::handle compresslevel,
              bool to_path) {
    py::handle cls = c[0];
    py::dict kw;
    kw[interned("compresslevel")] = compresslevel;
    const char* writer = nullptr;
    bool tar = false;
    if (equals(archive_type, "zip")) {
        writer = to_path ? "_compress_zip_to_path" : "_compress_zip_to_stream";
    } else if (equals(archive_type, "tar") || equals(archive_type, "tar.gz") || equals(archive_type, "tar.bz2") ||
               equals(archive_type, "tar.xz")) {
        writer = to_path ? "_compress_tar_to_path" : "_compress_tar_to_stream";
        tar = true;
    } else if (equals(archive_type, "gz")) {
        writer = to_path ? "_compress_gz_to_path" : "_compress_gz_to_stream";
    } else {
        vc::raise(PyExc_ValueError, vc::concat({interned("Unsupported archive_type: "), vc::format(archive_type)}));
    }
    py::tuple args = tar ? py::tuple(py::make_tuple(sources, target, archive_type)) : py::tuple(py::make_tuple(sources, target));
    call_kw(getattr_(cls, writer), args, kw);
}

py::object compress(const Call& c) {
    py::handle cls = c[0], source = c[1], dest = c[2], archive_type = c[3], overwrite = c[4], compresslevel = c[5];
    py::object dest_path = vc::call(c.g()["Path"], {dest});
    if (vc::truthy(method(dest_path, "exists")) && !vc::truthy(overwrite))
        vc::raise(PyExc_FileExistsError, vc::concat({interned("Destination already exists: "), vc::format(dest_path)}));
    py::object type = vc::truthy(archive_type) ? vc::borrow(archive_type) : method(cls, "guess_type", {dest_path});
    py::object sources = method(cls, "_normalize_sources", {source});
    dispatch(c, type, sources, dest_path, compresslevel, true);
    return dest_path;
}

py::object compress_to_stream(const Call& c) {
    py::handle cls = c[0], source = c[1], stream = c[2], archive_type = c[3], compresslevel = c[4];
    py::object sources = method(cls, "_normalize_sources", {source});
    dispatch(c, archive_type, sources, stream, compresslevel, false);
    return py::none();
}

}  // namespace

void add_compression(Ops& ops) {
    using vc::kwonly;
    py::object none = py::none();
    auto level = [&] { return kwonly("compresslevel", none); };
    const char* source_type = "PathLike | Sequence[PathLike]";

    ops.push_back({Op::ClassMethod,
                   {"compress",
                    {arg("cls"), arg("source"), arg("dest"), kwonly("archive_type", none),
                     kwonly("overwrite", py::bool_(false)), level()},
                    "Write source (a file, a folder or a sequence of them) into the archive dest and return dest as "
                    "a Path.\n\nThe type is taken from dest's name unless archive_type is given; an existing dest is "
                    "refused unless overwrite is true.",
                    {},
                    annotations({{"source", source_type},
                                 {"dest", "PathLike"},
                                 {"archive_type", "Optional[ArchiveType]"},
                                 {"overwrite", "bool"},
                                 {"compresslevel", "Optional[int]"},
                                 {"return", "Path"}})},
                   compress});
    ops.push_back({Op::ClassMethod,
                   {"compress_to_stream",
                    {arg("cls"), arg("source"), arg("stream"), kwonly("archive_type"), level()},
                    "Write source into the binary stream as an archive of archive_type, from the stream's current "
                    "position.  The stream is left open.",
                    {},
                    annotations({{"source", source_type},
                                 {"stream", "BinaryIO"},
                                 {"archive_type", "ArchiveType"},
                                 {"compresslevel", "Optional[int]"},
                                 {"return", "None"}})},
                   compress_to_stream});
    ops.push_back({Op::ClassMethod,
                   {"_normalize_sources",
                    {arg("cls"), arg("source")},
                    "The source argument as a list of Paths, each of which exists.",
                    {},
                    annotations({{"source", source_type}, {"return", "list[Path]"}})},
                   normalize_sources});

    struct Writer {
        const char* name;
        const char* target;
        const char* target_type;
        bool tar;
        bool to_path;
        py::object (*fn)(const Call&, bool);
        const char* doc;
    };
    const Writer writers[] = {
        {"_compress_zip_to_path", "dest", "Path", false, true, compress_zip, "Write sources into a zip file at dest."},
        {"_compress_tar_to_path", "dest", "Path", true, true, compress_tar,
         "Write sources into a tar file of archive_type at dest."},
        {"_compress_gz_to_path", "dest", "Path", false, true, compress_gz,
         "Write the single source file gzip-compressed to dest."},
        {"_compress_zip_to_stream", "stream", "BinaryIO", false, false, compress_zip,
         "Write sources as a zip archive into stream."},
        {"_compress_tar_to_stream", "stream", "BinaryIO", true, false, compress_tar,
         "Write sources as a tar archive of archive_type into stream."},
        {"_compress_gz_to_stream", "stream", "BinaryIO", false, false, compress_gz,
         "Write the single source file gzip-compressed into stream."},
    };
    for (const Writer& w : writers) {
        std::vector<vc::Param> params = {arg("cls"), arg("sources"), arg(w.target)};
        if (w.tar) params.push_back(arg("archive_type"));
        params.push_back(level());
        py::dict ann;
        ann["sources"] = py::str("Sequence[Path]");
        ann[w.target] = py::str(w.target_type);
        if (w.tar) ann["archive_type"] = py::str("ArchiveType");
        ann["compresslevel"] = py::str("Optional[int]");
        ann["return"] = py::str("None");
        auto fn = w.fn;
        bool to_path = w.to_path;
        ops.push_back({Op::ClassMethod,
                       {w.name, std::move(params), w.doc, {}, ann},
                       [fn, to_path](const Call& c) { return fn(c, to_path); }});
    }

    ops.push_back({Op::ClassMethod,
                   {"_copy_stream",
                    {arg("cls"), arg("src"), arg("dst"), arg("chunk_size", none)},
                    "Copy what remains of src into dst, chunk_size bytes at a time (DEFAULT_CHUNK_SIZE when None).",
                    {},
                    annotations({{"src", "BinaryIO"},
                                 {"dst", "BinaryIO"},
                                 {"chunk_size", "Optional[int]"},
                                 {"return", "None"}})},
                   copy_stream_op});
    ops.push_back({Op::StaticMethod,
                   {"_make_arcname",
                    {arg("path"), arg("base_dir")},
                    "The member name of path: relative to base_dir when it lies below it, else the bare file name.",
                    {},
                    annotations({{"path", "Path"}, {"base_dir", "Optional[Path]"}, {"return", "Path"}})},
                   make_arcname});
    ops.push_back({Op::ClassMethod,
                   {"_add_sources_to_zipfile",
                    {arg("cls"), arg("zf"), arg("sources"), arg("base_dir")},
                    "Add every source file, and every file below every source folder, to the open zip archive.",
                    {},
                    annotations({{"zf", "zipfile.ZipFile"},
                                 {"sources", "Sequence[Path]"},
                                 {"base_dir", "Optional[Path]"},
                                 {"return", "None"}})},
                   add_sources_to_zipfile});
    ops.push_back({Op::ClassMethod,
                   {"_add_sources_to_tarfile",
                    {arg("cls"), arg("tf"), arg("sources"), arg("base_dir")},
                    "Add every source file, and every file below every source folder, to the open tar archive.",
                    {},
                    annotations({{"tf", "tarfile.TarFile"},
                                 {"sources", "Sequence[Path]"},
                                 {"base_dir", "Optional[Path]"},
                                 {"return", "None"}})},
                   add_sources_to_tarfile});
}

}  // namespace packfold
