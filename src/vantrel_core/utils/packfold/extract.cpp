// Extraction: resolution of member names and the containment test, the
// member loops of zip and tar archives, the gzip outputs and the public
// extract operations.  The writer threads that write small outputs while
// the loop reads on are in writer.cpp; verification and hashing, which
// write nothing, in verify.cpp.
//
// Every member of a zip or tar archive, and every gzip output, is resolved
// (existing symbolic links followed) and must land on the destination root
// or below it before anything is created for it.  Links are never created,
// so nothing this code writes can redirect a later write.
//
// The member loops run here with as few interpreter calls as the archive
// readers allow.  While the class's own `_ensure_within_root` and
// `_copy_stream` are in place (and `Path`, `os.path.commonpath` and `open`
// are the standard ones), the resolution, the containment test, folder
// creation and the output files are handled natively on file-system bytes,
// with the same results and messages; any other arrangement (a subclass
// replacing either operation, a replaced module name, an unusual member
// name) goes through the interpreter step by step.
//
// A member that fails part-way leaves what a one-by-one loop would have
// written before the failure: every block read is written before the next
// read, and nothing is rewritten after a failure.

#include "common.hpp"
#include "writer.hpp"

#include "vc/fileid.hpp"
#include "vc/fileio.hpp"
#include "vc/utf8.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace packfold {

namespace {

using vc::arg;
using vc::Call;
using vc::interned;
using vc::kwonly;

py::object div(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void raise_exists(py::handle target) {
    vc::raise(PyExc_FileExistsError, vc::concat({interned("Target file already exists: "), vc::format(target)}));
}

[[noreturn]] void raise_unsafe(py::handle target) {
    vc::raise(PyExc_ValueError, vc::concat({interned("Unsafe path detected during extraction: "), vc::format(target)}));
}

// `path.mkdir(parents=True, exist_ok=True)` through the path object.
void mkdir_parents(py::handle path) {
    static const char* const kw[] = {"parents", "exist_ok"};
    PyObject* argv[3] = {path.ptr(), Py_True, Py_True};
    py::object names = py::make_tuple(kw[0], kw[1]);
    PyObject* r = PyObject_VectorcallMethod(interned("mkdir").ptr(), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            names.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// ---- resolution on file-system bytes -----------------------------------------

#ifndef _WIN32
constexpr bool kNative = true;

bool ignorable(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }

void join_into(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
}

// posixpath.split(path)[0], and the tail in `tail`.
std::string split_head(const std::string& path, std::string& tail) {
    std::size_t i = path.rfind('/');
    i = i == std::string::npos ? 0 : i + 1;
    std::string head = path.substr(0, i);
    tail = path.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/') head.pop_back();
    return head;
}

using Seen = std::unordered_map<std::string, std::optional<std::string>>;
using PathSet = std::unordered_set<std::string>;

// Links followed within links before a name is left to the interpreter's
// route: the walk below takes one level of the stack per level of links.
constexpr int kMaxLinkDepth = 32;

// The non-strict os.path.realpath walk: `rest` is resolved component by
// component onto `path`, following links that exist.  False when a link
// loop (or a link that vanished) was met, or links lead through links more
// than kMaxLinkDepth deep; the interpreter's route then reports what it
// reports.
//
// `fresh` (may be null) holds folders this extraction created: they are not
// links themselves, and they started empty and hold nothing but its own
// files and folders, never a link, so their entries need no lstat either.
bool join_real(std::string& path, std::string_view rest, Seen& seen, const PathSet* fresh = nullptr, int depth = 0) {
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
        path = "/";
    }
    while (!rest.empty()) {
        std::size_t k = rest.find('/');
        std::string_view name = rest.substr(0, k);
        rest = k == std::string_view::npos ? std::string_view() : rest.substr(k + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!path.empty()) {
                std::string tail;
                path = split_head(path, tail);
                if (tail == "..") {
                    join_into(path, "..");
                    join_into(path, "..");
                }
            } else {
                path = "..";
            }
            continue;
        }
        std::string newpath = path;
        join_into(newpath, name);
        struct stat st;
        if ((fresh && (fresh->count(path) || fresh->count(newpath))) || ::lstat(newpath.c_str(), &st) != 0 ||
            !S_ISLNK(st.st_mode)) {
            path = std::move(newpath);
            continue;
        }
        auto it = seen.find(newpath);
        if (it != seen.end()) {
            if (!it->second) return false;
            path = *it->second;
            continue;
        }
        seen.emplace(newpath, std::nullopt);
        std::string link(256, '\0');
        for (;;) {
            ssize_t n = ::readlink(newpath.c_str(), link.data(), link.size());
            if (n < 0) return false;
            if (static_cast<std::size_t>(n) < link.size()) {
                link.resize(static_cast<std::size_t>(n));
                break;
            }
            link.resize(link.size() * 2);
        }
        if (depth >= kMaxLinkDepth || !join_real(path, link, seen, fresh, depth + 1)) return false;
        seen[newpath] = path;
    }
    return true;
}

// realpath of `rest` taken onto the resolved folder `base` (or from "/" when
// `rest` is absolute).
bool resolve_onto(const std::string& base, std::string_view rest, std::string& out, const PathSet* fresh = nullptr) {
    out = base;
    Seen seen;
    return join_real(out, rest, seen, fresh);
}

// Path(text).resolve() for a path text, as bytes.
bool resolve_text(const std::string& text, std::string& out) {
    std::string base;
    if (text.empty() || text.front() != '/') {
        std::string cwd(4096, '\0');
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return false;
            cwd.resize(cwd.size() * 2);
        }
        cwd.resize(std::strlen(cwd.c_str()));
        base = cwd;
    }
    return resolve_onto(base, text, out);
}

// The containment test on resolved paths: whole components only.
bool within(const std::string& root, const std::string& target) {
    if (root == "/") return !target.empty() && target.front() == '/';
    return target.size() >= root.size() && target.compare(0, root.size(), root) == 0 &&
           (target.size() == root.size() || target[root.size()] == '/');
}

std::string parent_of(const std::string& path) {
    std::size_t i = path.rfind('/');
    if (i == std::string::npos) return ".";
    if (i == 0) return "/";
    return path.substr(0, i);
}

// stat(path): 0, or the errno.
int stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }

// Missing folders created one within the other before the rest of the way
// is left to the interpreter's Path.mkdir: each takes a level of the stack.
constexpr int kMaxFolderDepth = 64;

// Path.mkdir(parents=True, exist_ok=True) on a resolved absolute path.
// Folders it creates are added to `made` (when given); those that the
// interpreter's mkdir creates past kMaxFolderDepth are not.
void make_dirs(const std::string& path, PathSet* made = nullptr, int depth = 0) {
    if (depth >= kMaxFolderDepth) {
        mkdir_parents(vc::call(vc::borrow(orig->path), {fs_text(path)}));
        return;
    }
    int err;
    {
        py::gil_scoped_release nogil;
        err = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
    }
    if (!err) {
        if (made) made->insert(path);
        return;
    }
    if (err == ENOENT) {
        std::string parent = parent_of(path);
        if (parent == path) vc::raise_os_error(err, fs_text(path));
        make_dirs(parent, made, depth + 1);
        {
            py::gil_scoped_release nogil;
            err = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
        }
        if (!err) {
            if (made) made->insert(path);
            return;
        }
        if (err == ENOENT) vc::raise_os_error(err, fs_text(path));
    }
    struct stat st;
    int serr = stat_path(path, st);
    if (!serr && S_ISDIR(st.st_mode)) return;
    if (serr && !ignorable(serr)) vc::raise_os_error(serr, fs_text(path));
    vc::raise_os_error(err, fs_text(path));
}
#else
constexpr bool kNative = false;
#endif

// ---- copying -------------------------------------------------------------------

int write_block(vc::File& dst, py::handle block) {
    if (PyBytes_CheckExact(block.ptr())) {
        const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(block.ptr()));
        if (n >= (64u << 10)) {
            py::gil_scoped_release nogil;
            return dst.write_all(PyBytes_AS_STRING(block.ptr()), n);
        }
        return dst.write_all(PyBytes_AS_STRING(block.ptr()), n);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(block.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    int err = dst.write_all(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return err;
}

// Python's `not block`, quick for bytes.
bool empty_block(py::handle block) {
    if (PyBytes_CheckExact(block.ptr())) return PyBytes_GET_SIZE(block.ptr()) == 0;
    return !vc::truthy(block);
}

// What `_copy_stream(src, dst)` does, with `dst` a file this code opened:
// read `chunk` (the class's DEFAULT_CHUNK_SIZE) at a time until a read
// returns nothing, write each block.  `read` is src.read.
void copy_to_file(py::handle read, vc::File& dst, py::handle chunk) {
    for (;;) {
        py::object block = vc::call(read, {chunk});
        if (empty_block(block)) return;
        if (int err = write_block(dst, block)) vc::raise_os_error(err, py::handle());
    }
}

// Opens the output `shown` (created or truncated), writes the blocks already
// read, copies the rest of `read` (unless null) and closes the file; errors
// as open()/write()/close() give them.
void write_output(py::handle shown, const std::vector<py::object>& blocks, py::handle read, py::handle chunk) {
    vc::File out;
    vc::OsPath os_path(shown);
    if (int err = out.open(os_path, vc::File::WriteTruncate)) vc::raise_os_error(err, shown);
    for (const py::object& block : blocks)
        if (int err = write_block(out, block)) vc::raise_os_error(err, py::handle());
    if (read) copy_to_file(read, out, chunk);
    if (int err = out.close_checked()) vc::raise_os_error(err, py::handle());
}

void write_member(py::handle src, py::handle shown, py::handle chunk) {
    write_output(shown, {}, attr_of(src, "read"), chunk);
}

// `with open(target, "wb") as dst: cls._copy_stream(src, dst)`
void copy_through_class(const Call& c, py::handle cls, py::handle src, py::handle target) {
    py::object dst = vc::call(c.g()["open"], {target, interned("wb")});
    vc::with(dst, [&](py::handle f) {
        vc::call(attr_of(cls, "_copy_stream"), {src, f});
        return py::none();
    });
}

// ---- the member loops ----------------------------------------------------------

struct Extraction {
    const Call& c;
    py::handle cls;
    py::handle dest_root;
    py::handle overwrite_arg;
    std::optional<bool> overwrite_value;
    vc::FileId archive;  // the archive file, when it is read from one
    bool native = false;  // resolution, containment, folders and output natively
    bool native_copy = false;
    std::string root;      // resolved destination root (native)
    std::string last_dir;  // a folder known to exist (native)
#ifndef _WIN32
    std::optional<Writer> writer;  // with native_copy
    // With native_copy: folders this call created, and every file and folder
    // it made; used while no member took the interpreter's route.
    bool track = false;
    PathSet fresh_dirs, made;
#endif

    Extraction(const Call& call, py::handle archive_name)
        : c(call), cls(call[0]), dest_root(call[2]), overwrite_arg(call[3]) {
        archive = vc::file_id(c.g()["os"], archive_name);
        if (!kNative) return;
        const vc::Globals& g = c.g();
        if (Py_TYPE(dest_root.ptr()) != reinterpret_cast<PyTypeObject*>(orig->posix_path)) return;
        if (!g.is("Path", orig->path)) return;
        py::object commonpath = attr_of(attr_of(g["os"], "path"), "commonpath");
        if (commonpath.ptr() != orig->commonpath) return;
        if (!is_own(c, cls, "_ensure_within_root", true)) return;
#ifndef _WIN32
        std::string text;
        PyObject* fs = PyOS_FSPath(dest_root.ptr());
        if (!fs) throw py::error_already_set();
        py::object fs_obj = py::reinterpret_steal<py::object>(fs);
        if (!fs_bytes(fs_obj, text) || !resolve_text(text, root)) return;
        native = true;
        native_copy = g["open"].ptr() == orig->open && is_own(c, cls, "_copy_stream", false);
        if (native_copy) {
            writer.emplace();
            track = true;
        }
#endif
    }

    // Every output submitted so far is on disk (or its failure raised).
    void flush() {
#ifndef _WIN32
        if (writer) writer->flush();
#endif
    }

    bool overwrite() {
        if (!overwrite_value) overwrite_value = vc::truthy(overwrite_arg);
        return *overwrite_value;
    }

    // (dest_root / name).resolve() and the containment test, through the
    // interpreter.
    py::object resolve_and_check(py::handle name) {
        py::object target = method(div(dest_root, name), "resolve");
        vc::call(attr_of(cls, "_ensure_within_root"), {dest_root, target});
        return target;
    }

    // Whether the existing file `target` (a path object or text) is the
    // archive file, by identity: a hard link to it, or a name that a file
    // system ignoring letter case takes for it, counts too.
    bool is_archive(py::handle target) {
        return archive.known() && archive.same(vc::file_id(c.g()["os"], target));
    }

    // The archive-file and existing-output rule for a path object.
    void check_output(py::handle target) {
        bool exists = vc::truthy(method(target, "exists"));
        if (exists && (is_archive(target) || !overwrite())) raise_exists(target);
    }

#ifndef _WIN32
    // The native route's resolved target for a member name; false when the
    // name needs the interpreter's route.
    bool native_target(py::handle name, std::string& target) {
        std::string rel;
        if (!PyUnicode_CheckExact(name.ptr()) || !fs_bytes(name, rel)) return false;
        return resolve_onto(root, rel, target, track ? &fresh_dirs : nullptr);
    }

    // The existing-output rule; true when the output is new (not on disk and
    // not submitted earlier in this call).
    bool check_native_output(const std::string& target) {
        // A name the file system may fold beyond ASCII letter case: settle
        // everything queued, check on disk, and write it in order.
        const std::size_t below = target.size() >= root.size() ? root.size() : 0;
        const bool plain = vc::utf8::is_ascii(target.data() + below, target.size() - below);
        if (!plain) {
            flush();
            untrack();
        }
        if (track && fresh_dirs.count(parent_of(target))) {
            if (!made.count(fold_key(target))) return true;
            flush();  // maybe the same file as an output made earlier: ask the disk
        }
        struct stat st;
        int err = stat_path(target, st);
        if (err && writer && writer->pending(target)) {
            flush();
            err = stat_path(target, st);
        }
        if (err) {
            if (!ignorable(err)) vc::raise_os_error(err, fs_text(target));
            return plain;
        }
        py::str shown = fs_text(target);
        if (is_archive(shown) || !overwrite()) raise_exists(shown);
        return false;
    }

    void make_folder(const std::string& path) {
        flush();
        if (track) {
            PathSet created;
            make_dirs(path, &created);
            for (const std::string& d : created) {
                fresh_dirs.insert(d);
                made.insert(fold_key(d));
            }
        } else {
            make_dirs(path);
        }
    }

    // A member is going through the interpreter: what it creates is not
    // tracked, so no folder counts as fresh any more.
    void untrack() {
        track = false;
        fresh_dirs.clear();
        made.clear();
    }

    void make_parent(const std::string& target) {
        std::string parent = parent_of(target);
        if (parent == last_dir) return;
        make_folder(parent);
        last_dir = std::move(parent);
    }

    // Copies the member stream `src` to the new or existing output `target`.
    // A new output whose data comes in one read is handed to the writer
    // thread; anything else is written here, after the queued outputs.
    void copy_member(py::handle src, const std::string& target, bool fresh) {
        py::object chunk = attr_of(cls, "DEFAULT_CHUNK_SIZE");
        py::str shown = fs_text(target);
        if (!native_copy) {
            flush();
            copy_through_class(c, cls, src, vc::call(c.g()["Path"], {shown}));
            return;
        }
        py::object read = attr_of(src, "read");
        if (track) made.insert(fold_key(target));
        if (!fresh) {
            flush();
            write_output(shown, {}, read, chunk);
            return;
        }
        // Reads ahead until the data proves larger than one block.  Only
        // these reads come before the output is opened: a failure among
        // them leaves the output holding what was read before it, as a loop
        // that opened the output first and wrote each block at once would.
        // Whatever fails once the output is open (a later read, a write, or
        // an earlier output's failure taken at the flush) leaves the output
        // as written so far.
        std::vector<py::object> blocks;
        bool more = false;
        try {
            for (;;) {
                py::object block = vc::call(read, {chunk});
                if (empty_block(block)) break;
                blocks.push_back(std::move(block));
                if (blocks.size() > 1 || !PyBytes_CheckExact(blocks[0].ptr())) {
                    more = true;
                    break;
                }
            }
        } catch (py::error_already_set&) {
            // An earlier output's failure comes first; otherwise the output
            // is made, holding the blocks read before the failure.
            flush();
            write_output(shown, blocks, py::handle(), chunk);
            throw;
        }
        if (more) {
            flush();
            write_output(shown, blocks, read, chunk);
            return;
        }
        py::object data = blocks.empty() ? py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, 0))
                                         : std::move(blocks[0]);
        if (!data) throw py::error_already_set();
        writer->submit(target, data.release().ptr());
    }
#endif
};

// Zip entries.
void zip_entry_interp(Extraction& x, py::handle zf, py::handle info) {
    py::object name = attr_of(info, "filename");
    if (!vc::truthy(name)) return;
    py::object target = x.resolve_and_check(name);
    if (vc::truthy(method(name, "endswith", {interned("/")}))) {
        mkdir_parents(target);
        return;
    }
    mkdir_parents(attr_of(target, "parent"));
    x.check_output(target);
    vc::with(method(zf, "open", {info, interned("r")}), [&](py::handle src) {
        copy_through_class(x.c, x.cls, src, target);
        return py::none();
    });
}

void zip_entry(Extraction& x, py::handle zf, py::handle info) {
#ifndef _WIN32
    if (x.native) {
        py::object name = attr_of(info, "filename");
        std::string target;
        if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0) return;
        if (x.native_target(name, target)) {
            if (!within(x.root, target)) raise_unsafe(fs_text(target));
            const Py_ssize_t len = PyUnicode_GET_LENGTH(name.ptr());
            if (PyUnicode_READ_CHAR(name.ptr(), len - 1) == '/') {
                x.make_folder(target);
                return;
            }
            x.make_parent(target);
            const bool fresh = x.check_native_output(target);
            vc::with(method(zf, "open", {info, interned("r")}), [&](py::handle src) {
                x.copy_member(src, target, fresh);
                return py::none();
            });
            return;
        }
        x.flush();
        x.untrack();
    }
#endif
    zip_entry_interp(x, zf, info);
}

py::object extract_zip_from_zipfile(const Call& c) {
    py::handle zf = c[1];
    py::object name = attr_of(zf, "filename");
    Extraction x(c, name);
    py::object infos = method(zf, "infolist");
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(infos.ptr()));
    if (!it) throw py::error_already_set();
    try {
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object info = py::reinterpret_steal<py::object>(item);
            zip_entry(x, zf, info);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set&) {
        x.flush();  // an earlier member's failed write comes first
        throw;
    }
    x.flush();
    return py::none();
}

// Tar members.

// The fixed-up posixpath.normpath of a member name, used to find the
// member a hard link names.
std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    int initial = path.front() == '/' ? 1 : 0;
    if (initial && path.size() > 1 && path[1] == '/' && !(path.size() > 2 && path[2] == '/')) initial = 2;
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t k = path.find('/', i);
        if (k == std::string_view::npos) k = path.size();
        std::string_view comp = path.substr(i, k - i);
        i = k + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(comp);
        else if (!comps.empty())
            comps.pop_back();
    }
    std::string out(static_cast<std::size_t>(initial), '/');
    for (std::size_t j = 0; j < comps.size(); ++j) {
        if (j) out += '/';
        out += comps[j];
    }
    return out.empty() ? "." : out;
}

// A text as bytes that tell any two texts apart (lone surrogates included).
std::optional<std::string> text_key(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return std::nullopt;
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

struct TarWalk {
    py::handle tf;
    py::object members;  // list
    // A plain tar read from a file: regular members are copied straight from
    // its descriptor, at the offsets tarfile found.
    int fd = -1;
    long long size = 0;
    // Otherwise, with a standard TarFile over a gzip layer or a BytesIO:
    // small regular members are read from that object in one call, as
    // extractfile() would read them.
    py::object stream;
    // Normalised member names -> index of the last one seen, built when the
    // first hard link is met.
    std::unordered_map<std::string, Py_ssize_t> by_name;
    Py_ssize_t indexed = 0;

    // The earlier regular member a hard link at `index` names, or null.
    py::object link_source(Py_ssize_t index, py::handle member) {
        for (; indexed < index; ++indexed) {
            auto key = text_key(attr_of(PyList_GET_ITEM(members.ptr(), indexed), "name"));
            if (key) by_name[normpath(*key)] = indexed;
        }
        auto key = text_key(attr_of(member, "linkname"));
        if (!key) return py::object();
        auto it = by_name.find(normpath(*key));
        if (it == by_name.end()) return py::object();
        py::object source = vc::borrow(PyList_GET_ITEM(members.ptr(), it->second));
        if (!vc::truthy(method(source, "isreg"))) return py::object();
        return source;
    }
};

enum class Kind { Dir, Sym, Link, Other, Unknown };

// Which member's data a member is written from: itself, the earlier member
// a hard link copies, or nothing (a link that is skipped).
py::object data_member(TarWalk& w, Py_ssize_t index, py::handle member, Kind kind = Kind::Unknown) {
    const bool sym = kind != Kind::Unknown ? kind == Kind::Sym : vc::truthy(method(member, "issym"));
    if (sym) return py::object();
    const bool link = kind != Kind::Unknown ? kind == Kind::Link : vc::truthy(method(member, "islnk"));
    if (link) return w.link_source(index, member);
    return vc::borrow(member);
}

#ifndef _WIN32
// The native route's views of a member.

// A standard TarInfo's kind from its type byte, as isdir/issym/islnk test
// it; Unknown for any other member object.
Kind tar_kind(py::handle member) {
    if (Py_TYPE(member.ptr()) != reinterpret_cast<PyTypeObject*>(orig->tar_info)) return Kind::Unknown;
    py::object type = attr_of(member, "type");
    if (!PyBytes_CheckExact(type.ptr()) || PyBytes_GET_SIZE(type.ptr()) != 1) return Kind::Unknown;
    switch (PyBytes_AS_STRING(type.ptr())[0]) {
        case '5': return Kind::Dir;
        case '2': return Kind::Sym;
        case '1': return Kind::Link;
        default: return Kind::Other;
    }
}

bool is_dir_member(py::handle member, Kind kind) {
    if (kind != Kind::Unknown) return kind == Kind::Dir;
    return vc::truthy(method(member, "isdir"));
}

// Where a regular member's data lies in the plain tar file: what
// extractfile() would read.  False when the member needs extractfile().
bool data_range(const TarWalk& w, py::handle member, long long& offset, long long& size) {
    if (w.fd < 0 || !plain_regular(member)) return false;
    py::object off = attr_of(member, "offset_data"), len = attr_of(member, "size");
    if (!PyLong_CheckExact(off.ptr()) || !PyLong_CheckExact(len.ptr())) return false;
    offset = PyLong_AsLongLong(off.ptr());
    size = PyLong_AsLongLong(len.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return offset >= 0 && size >= 0 && offset <= w.size && size <= w.size - offset;
}

// The place of a regular member's data in `w.stream`, when the member fits
// in one `chunk` (what extractfile(member).read(chunk) then returns is
// stream.seek(offset); stream.read(size)).  False when the member needs
// extractfile().
bool stream_range(const TarWalk& w, py::handle member, py::handle chunk, long long& offset, long long& size) {
    if (!w.stream || !plain_regular(member) || !PyLong_CheckExact(chunk.ptr())) return false;
    py::object off = attr_of(member, "offset_data"), len = attr_of(member, "size");
    if (!PyLong_CheckExact(off.ptr()) || !PyLong_CheckExact(len.ptr())) return false;
    offset = PyLong_AsLongLong(off.ptr());
    size = PyLong_AsLongLong(len.ptr());
    const long long most = PyLong_AsLongLong(chunk.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return offset >= 0 && size >= 0 && size <= most;
}

// Reads a member found by stream_range; raises what extractfile()'s reader
// raises.
py::object read_range(const TarWalk& w, long long offset, long long size) {
    if (size == 0) {
        PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);
        if (!empty) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(empty);
    }
    method(w.stream, "seek", {py::int_(offset)});
    py::object data = method(w.stream, "read", {py::int_(size)});
    if (!PyBytes_CheckExact(data.ptr())) {
        PyObject* b = PyBytes_FromObject(data.ptr());
        if (!b) throw py::error_already_set();
        data = py::reinterpret_steal<py::object>(b);
    }
    if (PyBytes_GET_SIZE(data.ptr()) != size) vc::raise(orig->tar_read_error, interned("unexpected end of data"));
    return data;
}
#endif

void tar_member_interp(Extraction& x, TarWalk& w, Py_ssize_t index, py::handle member) {
    py::object name = attr_of(member, "name");
    if (!vc::truthy(name)) return;
    py::object target = x.resolve_and_check(name);
    if (vc::truthy(method(member, "isdir"))) {
        mkdir_parents(target);
        return;
    }
    py::object source = data_member(w, index, member);
    if (!source) return;
    mkdir_parents(attr_of(target, "parent"));
    x.check_output(target);
    py::object f = method(w.tf, "extractfile", {source});
    if (is_none(f)) return;
    vc::with(f, [&](py::handle src) {
        copy_through_class(x.c, x.cls, src, target);
        return py::none();
    });
}

void tar_member(Extraction& x, TarWalk& w, Py_ssize_t index, py::handle member) {
#ifndef _WIN32
    if (x.native) {
        py::object name = attr_of(member, "name");
        if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0) return;
        std::string target;
        if (x.native_target(name, target)) {
            if (!within(x.root, target)) raise_unsafe(fs_text(target));
            const Kind kind = tar_kind(member);
            if (is_dir_member(member, kind)) {
                x.make_folder(target);
                return;
            }
            py::object source = data_member(w, index, member, kind);
            if (!source) return;
            x.make_parent(target);
            const bool fresh = x.check_native_output(target);
            long long offset, size;
            py::object chunk = attr_of(x.cls, "DEFAULT_CHUNK_SIZE");
            if (x.native_copy && plain_chunk(chunk) && data_range(w, source, offset, size)) {
                if (x.track) x.made.insert(fold_key(target));
                x.writer->submit_range(target, w.fd, static_cast<std::uint64_t>(offset), static_cast<std::size_t>(size),
                                       fresh);
                return;
            }
            if (x.native_copy && fresh && w.stream) {
                if (stream_range(w, source, chunk, offset, size)) {
                    if (x.track) x.made.insert(fold_key(target));
                    py::object data;
                    try {
                        data = read_range(w, offset, size);
                    } catch (py::error_already_set&) {
                        // The output would have been opened before the read.
                        x.flush();
                        write_output(fs_text(target), {}, py::handle(), chunk);
                        throw;
                    }
                    x.writer->submit(target, data.release().ptr());
                    return;
                }
            }
            py::object f = method(w.tf, "extractfile", {source});
            if (is_none(f)) return;
            vc::with(f, [&](py::handle src) {
                x.copy_member(src, target, fresh);
                return py::none();
            });
            return;
        }
        x.flush();
        x.untrack();
    }
#endif
    tar_member_interp(x, w, index, member);
}

py::object extract_tar_from_tarfile(const Call& c) {
    py::handle tf = c[1];
    py::object name = attr_of(tf, "name");
    Extraction x(c, name);
    TarWalk w;
    w.tf = tf;
    w.members = method(tf, "getmembers");
    if (!PyList_Check(w.members.ptr())) w.members = py::reinterpret_steal<py::object>(PySequence_List(w.members.ptr()));
    if (!w.members) throw py::error_already_set();
    check_end_of_members(c, tf, attr_of(tf, "offset"));
#ifndef _WIN32
    if (x.native_copy && standard_tarfile(tf)) {
        py::object fo = attr_of(tf, "fileobj");
        if (Py_TYPE(fo.ptr()) == reinterpret_cast<PyTypeObject*>(orig->buffered_reader) &&
            Py_TYPE(attr_of(fo, "raw").ptr()) == reinterpret_cast<PyTypeObject*>(orig->file_io)) {
            int fd = PyObject_AsFileDescriptor(fo.ptr());
            if (fd < 0) throw py::error_already_set();
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                w.fd = fd;
                w.size = static_cast<long long>(st.st_size);
            }
        } else if (Py_TYPE(fo.ptr()) == reinterpret_cast<PyTypeObject*>(orig->gzip_file) ||
                   Py_TYPE(fo.ptr()) == reinterpret_cast<PyTypeObject*>(orig->bytes_io)) {
            w.stream = std::move(fo);
        }
    }
#endif
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.members.ptr()); ++i) {
            py::object member = vc::borrow(PyList_GET_ITEM(w.members.ptr(), i));
            tar_member(x, w, i, member);
        }
    } catch (py::error_already_set&) {
        x.flush();  // an earlier member's failed write comes first
        throw;
    }
    x.flush();
    drain_compression(c, x.cls, tf);
    return py::none();
}

// ---- gzip ------------------------------------------------------------------------

void require_folder(py::handle dest_root) {
    if (!vc::truthy(method(dest_root, "is_dir")))
        vc::raise(PyExc_ValueError, interned("dest_root must be a directory for gz extraction"));
}

// Reads the gzip header and the first data before any output is opened: a
// source that is not gzip data (an empty one included) fails here.
void check_gzip_data(const Call& c, py::handle f_in) {
    PyObject* peek = PyObject_GetAttr(f_in.ptr(), interned("peek").ptr());
    if (!peek) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object data = vc::call(py::reinterpret_steal<py::object>(peek), {py::int_(1)});
    if (vc::truthy(data)) return;
    PyObject* mtime = PyObject_GetAttr(f_in.ptr(), interned("mtime").ptr());
    if (!mtime) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    bool no_member = mtime == Py_None;
    Py_DECREF(mtime);
    if (no_member)
        vc::raise(attr_of(c.g()["gzip"], "BadGzipFile"), vc::text("Not a gzipped file (b'')"));
}

// Decompresses `f_in` into the resolved path object `out_file`.
void gunzip_into(const Call& c, py::handle cls, py::handle f_in, py::handle out_file) {
    check_gzip_data(c, f_in);
    if (kNative && c.g()["open"].ptr() == orig->open && is_own(c, cls, "_copy_stream", false) &&
        Py_TYPE(out_file.ptr()) == reinterpret_cast<PyTypeObject*>(orig->posix_path)) {
        write_member(f_in, vc::to_str(out_file), attr_of(cls, "DEFAULT_CHUNK_SIZE"));
        return;
    }
    copy_through_class(c, cls, f_in, out_file);
}

py::object extract_gz_from_path(const Call& c) {
    py::handle cls = c[0], archive = c[1], dest_root = c[2], overwrite = c[3];
    require_folder(dest_root);
    py::object out_file = div(dest_root, attr_of(archive, "name"));
    py::object lowered = method(attr_of(out_file, "name"), "lower");
    if (vc::truthy(method(lowered, "endswith", {interned(".gz")})))
        out_file = method(out_file, "with_suffix", {interned("")});
    out_file = method(out_file, "resolve");
    vc::call(attr_of(cls, "_ensure_within_root"), {dest_root, out_file});
    if (vc::truthy(method(out_file, "exists"))) {
        py::object os = c.g()["os"];
        vc::FileId src = vc::file_id(os, method(archive, "resolve"));
        if ((src.known() && src.same(vc::file_id(os, out_file))) || !vc::truthy(overwrite)) raise_exists(out_file);
    }
    py::object f_in = vc::call(attr_of(c.g()["gzip"], "open"), {archive, interned("rb")});
    vc::with(f_in, [&](py::handle f) {
        gunzip_into(c, cls, f, out_file);
        return py::none();
    });
    return py::none();
}

py::object extract_gz_from_stream(const Call& c) {
    py::handle cls = c[0], stream = c[1], dest_root = c[2], member_name = c[3], overwrite = c[4];
    require_folder(dest_root);
    py::object out_file = method(div(dest_root, member_name), "resolve");
    vc::call(attr_of(cls, "_ensure_within_root"), {dest_root, out_file});
    if (vc::truthy(method(out_file, "exists")) && !vc::truthy(overwrite)) raise_exists(out_file);
    py::object gzip_file = attr_of(c.g()["gzip"], "GzipFile");
    PyObject* argv[2] = {stream.ptr(), interned("rb").ptr()};
    py::object names = py::make_tuple("fileobj", "mode");
    PyObject* r = PyObject_Vectorcall(gzip_file.ptr(), argv, 0, names.ptr());
    if (!r) throw py::error_already_set();
    py::object f_in = py::reinterpret_steal<py::object>(r);
    vc::with(f_in, [&](py::handle f) {
        gunzip_into(c, cls, f, out_file);
        return py::none();
    });
    return py::none();
}

// ---- containment ---------------------------------------------------------------

py::object ensure_within_root(const Call& c) {
    py::object root = method(c[0], "resolve");
    py::object target = method(c[1], "resolve");
    py::object commonpath = attr_of(attr_of(c.g()["os"], "path"), "commonpath");
    py::str root_text = vc::to_str(root);
    py::list one(1);
    one[0] = root_text;
    py::list two(2);
    two[0] = root_text;
    two[1] = vc::to_str(target);
    py::object a = vc::call(commonpath, {one});
    py::object b = vc::call(commonpath, {two});
    int differ = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (differ < 0) throw py::error_already_set();
    if (differ) raise_unsafe(target);
    return py::none();
}

// ---- public extraction -----------------------------------------------------------

const char* const kCuts[] = {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz", ".tar", ".zip"};

// with <manager> as value: cls.<step>(value, dest_root, overwrite=overwrite)
void run_step(py::handle cls, const char* step, py::handle manager, py::handle dest_root, py::handle overwrite) {
    vc::with(manager, [&](py::handle opened) {
        vc::call_kw(attr_of(cls, step), {opened, dest_root}, {{"overwrite", overwrite}});
        return py::none();
    });
}

// Extraction refuses such a chunk size before the archive is read, as
// hash_file refuses it.
void require_positive_chunk(py::handle cls) {
    if (py::object chunk = chunk_below_one(cls))
        vc::raise(PyExc_ValueError, vc::concat({interned("chunk_size must be a positive integer: "), vc::format(chunk)}));
}

[[noreturn]] void raise_unsupported(py::handle type) {
    vc::raise(PyExc_ValueError, vc::concat({interned("Unsupported archive_type: "), vc::format(type)}));
}

py::object extract(const Call& c) {
    py::handle cls = c[0], archive = c[1], dest_dir = c[2], overwrite = c[3];
    const vc::Globals& g = c.g();
    py::object archive_path = vc::call(g["Path"], {archive});
    if (!vc::truthy(method(archive_path, "is_file")))
        vc::raise(PyExc_FileNotFoundError, vc::concat({interned("Archive not found: "), vc::format(archive_path)}));
    py::object archive_type = method(cls, "guess_type", {archive_path});

    py::object dest_root;
    if (!is_none(dest_dir)) {
        dest_root = vc::call(g["Path"], {dest_dir});
    } else if (equal(archive_type, "gz")) {
        dest_root = attr_of(archive_path, "parent");
    } else {
        py::object name = attr_of(archive_path, "name");
        py::object lowered = method(name, "lower");
        for (const char* cut : kCuts) {
            if (!vc::truthy(method(lowered, "endswith", {interned(cut)}))) continue;
            PyObject* s = PySequence_GetSlice(name.ptr(), 0, -static_cast<Py_ssize_t>(std::strlen(cut)));
            if (!s) throw py::error_already_set();
            name = py::reinterpret_steal<py::object>(s);
            break;
        }
        py::object parent = attr_of(archive_path, "parent");
        // A cut name of "." or ".." would put the folder above the archive's.
        if (equal(name, "") || equal(name, ".") || equal(name, ".."))
            dest_root = parent;
        else
            dest_root = div(parent, name);
    }
    dest_root = method(dest_root, "resolve");
    mkdir_parents(dest_root);

    if (equal(archive_type, "zip")) {
        require_positive_chunk(cls);
        py::object zf = vc::call(attr_of(g["zipfile"], "ZipFile"), {archive_path, interned("r")});
        run_step(cls, "_extract_zip_from_zipfile", zf, dest_root, overwrite);
    } else if (is_tar_family(archive_type)) {
        require_positive_chunk(cls);
        py::object tf = vc::call(attr_of(g["tarfile"], "open"), {archive_path, interned("r:*")});
        run_step(cls, "_extract_tar_from_tarfile", tf, dest_root, overwrite);
    } else if (equal(archive_type, "gz")) {
        require_positive_chunk(cls);
        vc::call_kw(attr_of(cls, "_extract_gz_from_path"), {archive_path, dest_root}, {{"overwrite", overwrite}});
    } else {
        raise_unsupported(archive_type);
    }
    return dest_root;
}

py::object extract_from_stream(const Call& c) {
    py::handle cls = c[0], stream = c[1], dest_dir = c[2], archive_type = c[3], overwrite = c[4],
               member_name = c[5];
    const vc::Globals& g = c.g();
    py::object dest_root = method(vc::call(g["Path"], {dest_dir}), "resolve");
    mkdir_parents(dest_root);
    if (equal(archive_type, "zip")) {
        require_positive_chunk(cls);
        py::object zf = vc::call(attr_of(g["zipfile"], "ZipFile"), {stream, interned("r")});
        run_step(cls, "_extract_zip_from_zipfile", zf, dest_root, overwrite);
    } else if (is_tar_family(archive_type)) {
        require_positive_chunk(cls);
        PyObject* argv[2] = {stream.ptr(), interned("r:*").ptr()};
        py::object names = py::make_tuple("fileobj", "mode");
        py::object open = attr_of(g["tarfile"], "open");
        PyObject* r = PyObject_Vectorcall(open.ptr(), argv, 0, names.ptr());
        if (!r) throw py::error_already_set();
        run_step(cls, "_extract_tar_from_tarfile", py::reinterpret_steal<py::object>(r), dest_root, overwrite);
    } else if (equal(archive_type, "gz")) {
        if (!vc::truthy(member_name))
            vc::raise(PyExc_ValueError, interned("gz_member_name is required when extracting gz from stream."));
        require_positive_chunk(cls);
        vc::call_kw(attr_of(cls, "_extract_gz_from_stream"), {stream, dest_root, member_name}, {{"overwrite", overwrite}});
    } else {
        raise_unsupported(archive_type);
    }
    return dest_root;
}

}  // namespace

void add_extraction(Ops& ops) {
    load_originals();
    const auto C = Op::ClassMethod;
    py::object none = py::none();
    py::object no = py::bool_(false);

    ops.push_back({C,
                   {"extract",
                    {arg("cls"), arg("archive"), arg("dest_dir", none), kwonly("overwrite", no)},
                    "Extract the archive file into dest_dir and return that folder, resolved.\n\n"
                    "Without dest_dir a gz archive is extracted beside itself and any other archive into a folder "
                    "beside it named after it less its suffix.  No member is written outside the destination.",
                    {},
                    annotations({{"archive", "PathLike"},
                                 {"dest_dir", "Optional[PathLike]"},
                                 {"overwrite", "bool"},
                                 {"return", "Path"}})},
                   extract});
    ops.push_back({C,
                   {"extract_from_stream",
                    {arg("cls"), arg("stream"), arg("dest_dir"), kwonly("archive_type"), kwonly("overwrite", no),
                     kwonly("gz_member_name", none)},
                    "Extract archive data held in a readable byte stream into dest_dir and return that folder, "
                    "resolved.\n\nThe stream is never closed; zip and tar need it seekable, and gz needs "
                    "gz_member_name for its one output file.",
                    {},
                    annotations({{"stream", "BinaryIO"},
                                 {"dest_dir", "PathLike"},
                                 {"archive_type", "ArchiveType"},
                                 {"overwrite", "bool"},
                                 {"gz_member_name", "Optional[str]"},
                                 {"return", "Path"}})},
                   extract_from_stream});
    ops.push_back({C,
                   {"_extract_zip_from_zipfile",
                    {arg("cls"), arg("zf"), arg("dest_root"), kwonly("overwrite")},
                    "Write every entry of the open zip archive below dest_root.",
                    {},
                    annotations({{"zf", "zipfile.ZipFile"}, {"dest_root", "Path"}, {"overwrite", "bool"}, {"return", "None"}})},
                   extract_zip_from_zipfile});
    ops.push_back({C,
                   {"_extract_tar_from_tarfile",
                    {arg("cls"), arg("tf"), arg("dest_root"), kwonly("overwrite")},
                    "Write every folder and every member with data of the open tar archive below dest_root.",
                    {},
                    annotations({{"tf", "tarfile.TarFile"}, {"dest_root", "Path"}, {"overwrite", "bool"}, {"return", "None"}})},
                   extract_tar_from_tarfile});
    ops.push_back({C,
                   {"_extract_gz_from_path",
                    {arg("cls"), arg("archive"), arg("dest_root"), kwonly("overwrite")},
                    "Decompress the gzip file into dest_root, named after it less its .gz suffix.",
                    {},
                    annotations({{"archive", "Path"}, {"dest_root", "Path"}, {"overwrite", "bool"}, {"return", "None"}})},
                   extract_gz_from_path});
    ops.push_back({C,
                   {"_extract_gz_from_stream",
                    {arg("cls"), arg("stream"), arg("dest_root"), arg("gz_member_name"), kwonly("overwrite")},
                    "Decompress gzip data from the stream into dest_root / gz_member_name.",
                    {},
                    annotations({{"stream", "BinaryIO"},
                                 {"dest_root", "Path"},
                                 {"gz_member_name", "str"},
                                 {"overwrite", "bool"},
                                 {"return", "None"}})},
                   extract_gz_from_stream});
    ops.push_back({Op::StaticMethod,
                   {"_ensure_within_root",
                    {arg("root"), arg("target")},
                    "Raise ValueError unless target, resolved, is root, resolved, or lies below it.",
                    {},
                    annotations({{"root", "Path"}, {"target", "Path"}, {"return", "None"}})},
                   ensure_within_root});
}

}  // namespace packfold
