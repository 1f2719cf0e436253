// Verification and hashing: the archive checks behind `verify`, which read
// all of an archive's data and answer whether it is sound, and `hash_file`.
// Both only read the one file they are given and write nothing.

#include "common.hpp"

#include "vc/fileio.hpp"

#include <cstdint>
#include <utility>

namespace packfold {

namespace {

using vc::arg;
using vc::Call;
using vc::interned;
using vc::kwonly;

py::object verify(const Call& c) {
    py::handle cls = c[0];
    py::object archive_path = vc::call(c.g()["Path"], {c[1]});
    if (!vc::truthy(method(archive_path, "is_file"))) return py::bool_(false);
    py::object archive_type = method(cls, "guess_type", {archive_path});
    try {
        // A chunk size below 1 reads nothing: nothing is verified.
        if (chunk_below_one(cls)) return py::bool_(false);
        if (equal(archive_type, "zip")) return method(cls, "_verify_zip", {archive_path});
        if (is_tar_family(archive_type)) return method(cls, "_verify_tar", {archive_path});
        if (equal(archive_type, "gz")) return method(cls, "_verify_gz", {archive_path});
        return py::bool_(false);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return py::bool_(false);
    }
}

py::object verify_zip(const Call& c) {
    py::object zipfile = c.g()["zipfile"];
    try {
        py::object zf = vc::call(attr_of(zipfile, "ZipFile"), {c[1], interned("r")});
        return vc::with(zf, [](py::handle z) { return py::bool_(is_none(method(z, "testzip"))); });
    } catch (py::error_already_set& e) {
        if (!e.matches(attr_of(zipfile, "BadZipFile"))) throw;
        return py::bool_(false);
    }
}

// The members after the one at `index` of the list that tarfile has read:
// `member` is at `index` when the list was read by the walk that took it.
Py_ssize_t after(py::handle list, Py_ssize_t index, py::handle member) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (index < n && PyList_GET_ITEM(list.ptr(), index) == member.ptr()) return index + 1;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list.ptr(), i) == member.ptr()) return i + 1;
    return index + 1;
}

py::object member_list(py::handle tf) {
    py::object members = method(tf, "getmembers");
    if (PyList_Check(members.ptr())) return members;
    PyObject* list = PySequence_List(members.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(list);
}

// Checks every member that getmembers() lists, in archive order, as a loop
// of extractfile(member) and reads of `chunk` bytes does, in one pass over
// the archive's data:
//
// - members are taken as the archive is read (next()), so a compressed
//   stream is read once, front to back;
// - a regular member's data is not read through extractfile(): reaching the
//   next header reads (and decompresses) all of it, and the compressed
//   stream's checks run as it is read and at its end;
// - a hard link's data is its target's, which extractfile() finds among the
//   members before it (KeyError when there is none).  To look, tarfile reads
//   the whole member list first, after which next() has nothing more to
//   give: the walk goes on from that list, with the members after the link;
// - a symbolic link's target is found the same way, but a target outside
//   the archive is no damage, and one inside is checked as its own member.
//
// A TarFile of another kind, or a chunk size the native reads cannot stand
// in for, gets the plain loop over getmembers(), every member read.
void check_members(const Call& c, py::handle cls, py::handle tf, py::handle chunk) {
    const bool standard = standard_tarfile(tf) && plain_chunk(chunk);
    py::object next = attr_of(tf, "next");
    py::object listed;  // the member list, once tarfile has read it
    py::object end;     // where that list ended: tf.offset right after it was read
    Py_ssize_t index = 0;  // of the next member in `listed`
    if (!standard) {
        listed = member_list(tf);
        end = attr_of(tf, "offset");
    }
    for (;;) {
        py::object member;
        if (listed) {
            if (index >= PyList_GET_SIZE(listed.ptr())) break;
            member = vc::borrow(PyList_GET_ITEM(listed.ptr(), index));
        } else {
            member = vc::call(next, {});
            if (is_none(member)) {
                end = attr_of(tf, "offset");
                break;
            }
        }
        ++index;
        if (standard && plain_regular(member)) continue;
        if (vc::truthy(method(member, "isdir"))) continue;
        if (vc::truthy(method(member, "issym"))) continue;
        const bool hard_link = vc::truthy(method(member, "islnk"));
        py::object f = method(tf, "extractfile", {member});
        if (hard_link && !listed) {
            listed = member_list(tf);
            end = attr_of(tf, "offset");
            index = after(listed, index - 1, member);
        }
        if (is_none(f)) continue;
        vc::with(f, [&](py::handle h) {
            read_all(h, chunk);
            return py::none();
        });
    }
    check_end_of_members(c, tf, end);
    drain_compression(c, cls, tf);
}

py::object verify_tar(const Call& c) {
    py::handle cls = c[0];
    try {
        if (chunk_below_one(cls)) return py::bool_(false);
        py::object chunk = attr_of(cls, "DEFAULT_CHUNK_SIZE");
        py::object tf = vc::call(attr_of(c.g()["tarfile"], "open"), {c[1], interned("r:*")});
        vc::with(tf, [&](py::handle t) {
            check_members(c, cls, t, chunk);
            return py::none();
        });
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return py::bool_(false);
    }
}

py::object verify_gz(const Call& c) {
    py::handle cls = c[0];
    try {
        py::object chunk = attr_of(cls, "DEFAULT_CHUNK_SIZE");
        py::object f = vc::call(attr_of(c.g()["gzip"], "open"), {c[1], interned("rb")});
        bool member = vc::truthy(vc::with(f, [&](py::handle h) {
            read_all(h, chunk);
            // No header was ever read: the file holds no gzip member.
            PyObject* mtime = PyObject_GetAttr(h.ptr(), interned("mtime").ptr());
            if (!mtime) throw py::error_already_set();
            bool none = mtime == Py_None;
            Py_DECREF(mtime);
            return py::bool_(!none);
        }));
        return py::bool_(member);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return py::bool_(false);
    }
}

// ---- hashing -----------------------------------------------------------------------

py::object hash_file(const Call& c) {
    py::handle cls = c[0], algo = c[2];
    const vc::Globals& g = c.g();
    py::object p = vc::call(g["Path"], {c[1]});
    if (!vc::truthy(method(p, "is_file")))
        vc::raise(PyExc_FileNotFoundError, vc::concat({interned("File not found: "), vc::format(p)}));
    py::object chunk = is_none(c[3]) ? attr_of(cls, "DEFAULT_CHUNK_SIZE") : vc::borrow(c[3]);
    int below = PyObject_RichCompareBool(chunk.ptr(), py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below)
        vc::raise(PyExc_ValueError, vc::concat({interned("chunk_size must be a positive integer: "), vc::format(chunk)}));
    py::object hashlib_new = attr_of(g["hashlib"], "new");
    py::object h = vc::call(hashlib_new, {algo});
    py::object update = attr_of(h, "update");

    if (hashlib_new.ptr() == orig->hashlib_new && g.is("Path", orig->path) && PyIndex_Check(chunk.ptr())) {
        // A standard hash object gives the same digest however the data is split,
        // so the file is read natively in large blocks into one buffer.
        Py_ssize_t want = PyNumber_AsSsize_t(chunk.ptr(), nullptr);
        if (want == -1 && PyErr_Occurred()) throw py::error_already_set();
        constexpr Py_ssize_t kMin = 256 << 10, kMax = 4 << 20;
        const Py_ssize_t size = want < kMin ? kMin : (want > kMax ? kMax : want);
        vc::OsPath os_path(p);
        vc::File f;
        if (int err = f.open(os_path, vc::File::Read)) vc::raise_os_error(err, vc::to_str(p));
        py::object buffer = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, size));
        if (!buffer) throw py::error_already_set();
        py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(buffer.ptr()));
        if (!view) throw py::error_already_set();
        char* data = PyByteArray_AS_STRING(buffer.ptr());
        for (;;) {
            std::int64_t n;
            {
                py::gil_scoped_release nogil;
                n = f.read_some(data, static_cast<std::size_t>(size));
            }
            if (n < 0) vc::raise_os_error(static_cast<int>(-n), py::handle());
            if (n == 0) break;
            if (n == size) {
                vc::call(update, {view});
            } else {
                PyObject* part = PySequence_GetSlice(view.ptr(), 0, static_cast<Py_ssize_t>(n));
                if (!part) throw py::error_already_set();
                vc::call(update, {py::reinterpret_steal<py::object>(part)});
            }
            if (n < size) break;
        }
        method(view, "release");
    } else {
        vc::with(method(p, "open", {interned("rb")}), [&](py::handle f) {
            py::object read = attr_of(f, "read");
            for (;;) {
                py::object block = vc::call(read, {chunk});
                if (!vc::truthy(block)) break;
                vc::call(update, {block});
            }
            return py::none();
        });
    }
    return method(h, "hexdigest");
}

}  // namespace

void add_verification(Ops& ops) {
    load_originals();
    const auto C = Op::ClassMethod;
    py::object none = py::none();

    ops.push_back({C,
                   {"verify",
                    {arg("cls"), arg("archive")},
                    "Tell whether the archive file can be read through completely (False for damaged data or a "
                    "missing file).",
                    {},
                    annotations({{"archive", "PathLike"}, {"return", "bool"}})},
                   verify});
    ops.push_back({C,
                   {"hash_file",
                    {arg("cls"), arg("path"), kwonly("algo", py::str("sha256")), kwonly("chunk_size", none)},
                    "Return the hexadecimal digest of the file's content with the hashlib algorithm algo.",
                    {},
                    annotations({{"path", "PathLike"}, {"algo", "str"}, {"chunk_size", "Optional[int]"}, {"return", "str"}})},
                   hash_file});
    for (auto [name, body] : {std::pair{"_verify_zip", &verify_zip}, std::pair{"_verify_tar", &verify_tar},
                              std::pair{"_verify_gz", &verify_gz}}) {
        ops.push_back({C,
                       {name,
                        {arg("cls"), arg("archive")},
                        "Read all of the archive's data; True when it is sound.",
                        {},
                        annotations({{"archive", "Path"}, {"return", "bool"}})},
                       body});
    }
}

}  // namespace packfold
