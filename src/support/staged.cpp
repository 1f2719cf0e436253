/*
 * Writes a file under a random temporary name and then moves it over its target, so that the
 * target is not seen half written. The order is construct, set_mode if wanted, write once, commit.
 * Until commit succeeds, the object owns the temporary file, and its destructor closes and unlinks
 * it.
 */
#include "vc/staged.hpp"

#include "vc/glue.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace vc {

namespace {

std::uint64_t random_token() {
    static std::mt19937_64 engine = [] {
        std::seed_seq entropy{static_cast<std::uint64_t>(std::random_device{}()),
                           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
        return std::mt19937_64(entropy);
    }();
    return engine();
}

// A default of 0 leaves the combined flags unchanged on platforms without the constant.
py::object flag(py::handle os, const char* name) { return attr_or(os, name, py::int_(0)); }

// Runs `f`, dropping any Python error it raises; a pending error around
// the call is kept.
template <class F>
void quietly(F&& f) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        f();
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

std::string temporary_name(const char* name, const char* suffix) {
    char token[17];
    static const char hex[] = "0123456789abcdef";
    std::uint64_t v = random_token();
    // Fills from the last digit backwards, with leading zeros: 0x1a becomes fourteen zeros and
    // "1a".
    for (int i = 15; i >= 0; --i, v >>= 4) token[i] = hex[v & 15];
    token[16] = '\0';
    return std::string(".") + name + "." + token + suffix;
}

StagedFile::StagedFile(py::handle os, py::handle folder, const char* name, int mode) : os_(borrow(os)) {
    py::object join = attr(attr(os, "path"), "join");
    py::object flags = attr(os, "O_WRONLY");
    // O_EXCL makes open fail on an existing name, so no other file is ever reused or overwritten.
    for (const char* f : {"O_CREAT", "O_EXCL"}) flags = flags | attr(os, f);
    flags = flags | flag(os, "O_BINARY");
    py::object exists = import_module("builtins").attr("FileExistsError");
    for (int attempt = 0;; ++attempt) {
        py::object candidate = call(join, {folder, py::str(temporary_name(name, ".tmp"))});
        try {
            fd_ = call(attr(os, "open"), {candidate, flags, py::int_(mode)});
            path_ = candidate;
            live_ = true;
            return;
        } catch (py::error_already_set& e) {
            // Only a name collision is retried, and the 101st one is passed on to the caller.
            if (attempt >= 100 || !e.matches(exists)) throw;
        }
    }
}

StagedFile::~StagedFile() {
    if (live_) discard();
}

// Call before write() where fchmod exists, since write() gives up the descriptor.
void StagedFile::set_mode(int mode) {
    if (has_attr(os_, "fchmod"))
        call(attr(os_, "fchmod"), {fd_, py::int_(mode)});
    else
        call(attr(os_, "chmod"), {path_, py::int_(mode)});
}

void StagedFile::write(py::handle data) {
    try {
        py::object view = call(import_module("builtins").attr("memoryview"), {data});
        py::object write = attr(os_, "write");
        Py_ssize_t left = PyObject_Length(view.ptr());
        if (left < 0) throw py::error_already_set();
        while (left > 0) {
            // os.write may take only part of the data: if 4 of 10 bytes go out, the view moves on
            // by 4 and 6 remain.
            const Py_ssize_t n = call(write, {fd_, view}).cast<Py_ssize_t>();
            left -= n;
            view = view[py::slice(n, PY_SSIZE_T_MAX, 1)];
        }
        call(attr(os_, "fsync"), {fd_});
    } catch (...) {
        quietly([&] { call(attr(os_, "close"), {fd_}); });
        // Cleared so that discard() does not close it again; live_ stays true, so the file is
        // still unlinked.
        fd_ = py::none();
        throw;
    }
    // Given up before closing: should close raise, a second close could hit a reused descriptor
    // number.
    py::object fd = std::move(fd_);
    fd_ = py::none();
    call(attr(os_, "close"), {fd});
}

void StagedFile::commit(py::handle target) {
    call(attr(os_, "replace"), {path_, target});
    // Reached only if replace succeeded; after a failure the destructor still removes the
    // temporary file.
    live_ = false;
}

void StagedFile::discard() noexcept {
    if (!live_) return;
    live_ = false;
    // Close and unlink are guarded separately, so a failed close does not prevent the unlink.
    quietly([&] {
        if (fd_ && !fd_.is_none()) call(attr(os_, "close"), {fd_});
    });
    quietly([&] { call(attr(os_, "unlink"), {path_}); });
}

}  // namespace vc
