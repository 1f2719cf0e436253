// The key files of generate_keypair().
//
// Both files are first written in full to temporary files in the target
// folder and flushed; only then are they moved onto "private.pem" and
// "public.pem".  A move replaces whatever stands under the name (a link
// included) instead of writing through it.  If the second move fails, the
// first is undone, so the folder never holds the new private key beside
// the old public key.  The private key file gets mode 0600 whatever the
// umask or the old file's mode; the public key file keeps the mode of the
// file it replaces, or gets the mode a newly created file gets.  The os
// functions are those of the module's `os` global at call time.

#include "sealwork.hpp"

#include "vc/glue.hpp"
#include "vc/staged.hpp"

#include <cerrno>
#include <string>
#include <vector>

namespace sealwork {

namespace {

using vc::attr;
using vc::call;
using vc::interned;

constexpr long kTypeMask = 0170000, kRegular = 0100000, kFolder = 0040000;

// Runs `f`, dropping the errors that `except Exception` would catch.
template <class F>
void ignoring_errors(F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
    }
}

py::object builtin(const char* name) { return vc::import_module("builtins").attr(name); }

// os.lstat(path), or None when nothing is there.
py::object lstat_or_none(py::handle os, py::handle path) {
    try {
        return call(attr(os, "lstat"), {path});
    } catch (py::error_already_set& e) {
        if (e.matches(builtin("FileNotFoundError"))) return py::none();
        throw;
    }
}

long mode_of(py::handle st) { return attr(st, "st_mode").cast<long>(); }

// The folders that os.makedirs(folder) is about to make, deepest first.
// A folder value the path functions refuse gives none: makedirs then
// reports it.
std::vector<py::object> missing_folders(py::handle os, py::handle folder) {
    std::vector<py::object> missing;
    ignoring_errors([&] {
        py::object path = attr(os, "path");
        py::object head = vc::borrow(folder);
        while (vc::truthy(head) && !vc::truthy(call(attr(path, "lexists"), {head}))) {
            missing.push_back(head);
            py::object parent = call(attr(path, "dirname"), {head});
            if (vc::equal(parent, head)) break;
            head = parent;
        }
    });
    return missing;
}

// What open(path, "wb") reports for a folder under the name.
void refuse_folder(py::handle os, py::handle path) {
    py::object st = lstat_or_none(os, path);
    if (!st.is_none() && (mode_of(st) & kTypeMask) == kFolder) {
        const int code = EISDIR;
        py::object error = call(builtin("IsADirectoryError"), {py::int_(code), call(attr(os, "strerror"), {py::int_(code)}), path});
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

// The old private key, kept under a temporary name until the pair is in
// place: a second link to it where the file system allows, else the file
// itself moved aside.
struct Backup {
    py::object os, path;
    bool moved = false;  // the old file no longer stands under its name

    void keep(py::handle folder, py::handle target) {
        py::object candidate = call(attr(attr(os, "path"), "join"), {folder, py::str(vc::temporary_name("private.pem", ".old"))});
        py::object link = attr(os, "link");
        try {
            if (vc::contains(attr(os, "supports_follow_symlinks"), link))
                vc::call_kw(link, {target, candidate}, {{"follow_symlinks", Py_False}});
            else
                call(link, {target, candidate});
            path = candidate;
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(builtin("OSError")) && !e.matches(builtin("NotImplementedError"))) throw;
        }
        call(attr(os, "rename"), {target, candidate});
        path = candidate;
        moved = true;
    }
    // Puts the old file back under `target`.
    void restore(py::handle target) {
        call(attr(os, "replace"), {path, target});
        path = py::object();
    }
    void drop() {
        if (path) ignoring_errors([&] { call(attr(os, "unlink"), {path}); });
        path = py::object();
    }
};

void write_pair(py::handle os, py::handle folder, py::handle private_data, py::handle public_data) {
    py::object join = attr(attr(os, "path"), "join");
    py::object private_path = call(join, {folder, interned("private.pem")});
    py::object public_path = call(join, {folder, interned("public.pem")});
    refuse_folder(os, private_path);
    refuse_folder(os, public_path);

    // Owner-only from its creation on, whatever the umask lets through.
    vc::StagedFile private_file(os, folder, "private.pem", 0600);
    private_file.set_mode(0600);
    private_file.write(private_data);

    vc::StagedFile public_file(os, folder, "public.pem");
    py::object old_public = lstat_or_none(os, public_path);
    if (!old_public.is_none() && (mode_of(old_public) & kTypeMask) == kRegular)
        public_file.set_mode(static_cast<int>(mode_of(old_public) & 0777));
    public_file.write(public_data);

    Backup backup{vc::borrow(os), py::object()};
    const bool had_private = !lstat_or_none(os, private_path).is_none();
    if (had_private) backup.keep(folder, private_path);
    // A backup that cannot be put back stays where it is: the old key is
    // never thrown away.
    try {
        private_file.commit(private_path);
    } catch (py::error_already_set&) {
        if (backup.moved)
            ignoring_errors([&] { backup.restore(private_path); });
        else
            backup.drop();
        throw;
    }
    try {
        public_file.commit(public_path);
    } catch (py::error_already_set&) {
        // Take the new private key back out: the old pair stays whole.
        ignoring_errors([&] {
            if (had_private)
                backup.restore(private_path);
            else
                call(attr(os, "unlink"), {private_path});
        });
        throw;
    }
    backup.drop();
}

}  // namespace

void write_key_files(const vc::Call& c, py::handle folder, py::handle private_pem, py::handle public_pem,
                     py::handle pretty_pem) {
    py::object os = c.g()["os"];
    std::vector<py::object> made = missing_folders(os, folder);
    try {
        vc::call_kw(attr(os, "makedirs"), {folder}, {{"exist_ok", Py_True}});
        py::object private_data = call(pretty_pem, {private_pem});
        py::object public_data = call(pretty_pem, {public_pem});
        write_pair(os, folder, private_data, public_data);
    } catch (py::error_already_set&) {
        // Only empty folders go: rmdir refuses any other.
        for (const py::object& f : made) ignoring_errors([&] { call(attr(os, "rmdir"), {f}); });
        throw;
    }
}

}  // namespace sealwork
