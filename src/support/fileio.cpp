/*
 * Gives C++ code file access that can run while other Python threads work. An OsPath converts a
 * Python path to the platform's form once, with the GIL held; after that File works on plain C++
 * data and reports failures as error numbers instead of raising. read_file and read_all build on
 * it: they allocate Python bytes, drop the GIL around the system calls and turn error numbers into
 * exceptions. A File owns its descriptor and holds -1 when closed, so closing twice does no harm.
 */
#include "vc/fileio.hpp"

#include <cerrno>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#define VC_OPEN _wopen
#define VC_READ _read
#define VC_WRITE _write
#define VC_CLOSE _close
#define VC_FSTAT _fstat64
using vc_stat_t = struct _stat64;
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#else
#include <unistd.h>
#define VC_READ ::read
#define VC_WRITE ::write
#define VC_CLOSE ::close
#define VC_FSTAT ::fstat
using vc_stat_t = struct stat;
#endif

#ifndef O_BINARY
// Zero drops out of the open flags where there is no text mode; on Windows the real flag stops
// newline translation, which would change the bytes.
#define O_BINARY 0
#endif

namespace vc {

// Accepts str, bytes or an object with __fspath__. display_ keeps the Python form for error
// messages; the native copy lets File open the path without the GIL.
OsPath::OsPath(py::handle obj) {
    PyObject* fs = PyOS_FSPath(obj.ptr());
    if (!fs) throw py::error_already_set();
    display_ = py::reinterpret_steal<py::object>(fs);
#ifdef _WIN32
    PyObject* s = nullptr;
    if (!PyUnicode_FSDecoder(display_.ptr(), &s)) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(s);
    Py_ssize_t len = 0;
    wchar_t* w = PyUnicode_AsWideCharString(text.ptr(), &len);
    if (!w) throw py::error_already_set();
    // Copied by length, so an embedded null survives to be found below instead of silently cutting
    // the path short.
    wide_.assign(w, static_cast<size_t>(len));
    PyMem_Free(w);
    if (wide_.find(L'\0') != std::wstring::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in path");
        throw py::error_already_set();
    }
#else
    PyObject* b = nullptr;
    // The converter encodes str and rejects embedded nulls itself, so this branch needs no check
    // of its own.
    if (!PyUnicode_FSConverter(display_.ptr(), &b)) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(b);
    native_.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
#endif
}

// The other file is left at -1, so one owner closes the descriptor. Without the self check,
// close() would lose it before the move.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void File::close() noexcept {
    if (fd_ >= 0) {
        VC_CLOSE(fd_);
        fd_ = -1;
    }
}

int File::open(const OsPath& path, Mode mode) {
    py::gil_scoped_release nogil;
    return open_unlocked(path, mode);
}

// Returns 0 or an errno value, and touches no Python object. The old descriptor goes first, so a
// failed open leaves the File closed.
int File::open_unlocked(const OsPath& path, Mode mode, bool refuse_folder) {
    close();
    const int flags = (mode == Read ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC)) | O_BINARY | O_CLOEXEC;
    int fd;
    do {
#ifdef _WIN32
        fd = _wopen(path.wide().c_str(), flags, _S_IREAD | _S_IWRITE);
#else
        fd = ::open(path.native().c_str(), flags, 0666);
#endif
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // Like the interpreter's file objects, refuse a folder at open.
    vc_stat_t st;
    if (refuse_folder && VC_FSTAT(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) {
        VC_CLOSE(fd);
        return EISDIR;
    }
    fd_ = fd;
    return 0;
}

// Reports errors that surface at close, which close() ignores. The descriptor is forgotten even on
// failure, since its number may already be reused.
int File::close_checked() noexcept {
    if (fd_ < 0) return 0;
    int r = VC_CLOSE(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
}

namespace {
// Calls `read_once(buf, n, done)` until n bytes are in or it reports the end
// of the file; returns the count or -errno.
template <class ReadOnce>
std::int64_t read_until(char* buf, std::size_t n, ReadOnce read_once) {
    std::size_t got = 0;
    while (got < n) {
        std::size_t chunk = n - got;
        // The Windows calls take a 32-bit count and return an int, so one call asks for at most 1
        // GiB: 2.5 GiB is read as 1, 1 and 0.5.
        if (chunk > (1u << 30)) chunk = 1u << 30;
        auto r = read_once(buf + got, chunk, got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}
}  // namespace

std::int64_t File::read_some(char* buf, std::size_t n) {
    return read_until(buf, n, [this](char* at, std::size_t chunk, std::size_t) {
        return static_cast<std::int64_t>(VC_READ(fd_, at, static_cast<unsigned>(chunk)));
    });
}

// Adding `done` moves the offset along as read_until fills the buffer. With pread the file
// position stays put; the Windows branch moves it.
std::int64_t File::read_at(char* buf, std::size_t n, std::uint64_t offset) {
    return read_until(buf, n, [this, offset](char* at, std::size_t chunk, std::size_t done) -> std::int64_t {
#ifdef _WIN32
        if (_lseeki64(fd_, static_cast<__int64>(offset + done), SEEK_SET) < 0) return -1;
        return VC_READ(fd_, at, static_cast<unsigned>(chunk));
#else
        return ::pread(fd_, at, chunk, static_cast<off_t>(offset + done));
#endif
    });
}

int File::write_all(const char* buf, std::size_t n) {
    while (n) {
        std::size_t chunk = n > (1u << 30) ? (1u << 30) : n;
        auto w = VC_WRITE(fd_, buf, static_cast<unsigned>(chunk));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Reads from `offset` in the source and writes at this file's current position. A source that ends
// before len bytes ends the copy with 0, not an error.
int File::copy_from(const File& src, std::uint64_t offset, std::uint64_t len) {
#ifdef __linux__
    bool kernel = true;
#endif
    std::vector<char> buf;
    while (len) {
#ifdef __linux__
        if (kernel) {
            loff_t in = static_cast<loff_t>(offset);
            std::size_t want = len > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(len);
            ssize_t r = ::copy_file_range(src.fd_, &in, fd_, nullptr, want, 0);
            if (r > 0) {
                offset += static_cast<std::uint64_t>(r);
                len -= static_cast<std::uint64_t>(r);
                continue;
            }
            if (r == 0) return 0;  // end of the source
            if (errno == EINTR) continue;
            // These errors mean the kernel cannot copy between this pair of files; others are real
            // failures. offset and len already count what was copied, so the buffer loop carries
            // on from there.
            if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM &&
                errno != ETXTBSY)
                return errno;
            kernel = false;  // not supported between these files: copy through a buffer
        }
#endif
        if (buf.empty()) buf.resize(1u << 20);
        std::size_t want = len > buf.size() ? buf.size() : static_cast<std::size_t>(len);
#ifdef _WIN32
        if (_lseeki64(src.fd_, static_cast<__int64>(offset), SEEK_SET) < 0) return errno;
        auto r = VC_READ(src.fd_, buf.data(), static_cast<unsigned>(want));
#else
        ssize_t r = ::pread(src.fd_, buf.data(), want, static_cast<off_t>(offset));
#endif
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return 0;
        if (int err = write_all(buf.data(), static_cast<std::size_t>(r))) return err;
        offset += static_cast<std::uint64_t>(r);
        len -= static_cast<std::uint64_t>(r);
    }
    return 0;
}

std::int64_t File::size_hint() const {
    vc_stat_t st;
    if (VC_FSTAT(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

py::bytes read_file(const OsPath& path) {
    File f;
    if (int err = f.open(path, File::Read)) raise_os_error(err, path.display());
    return read_all(f);
}

// Reads from offset 0 whatever the file position is, and needs the GIL on entry.
py::bytes read_all(File& f) {
    std::int64_t hint = f.size_hint();
    // The spare byte lets one pass detect the end: a 100-byte file gets 101, the read returns 100,
    // and 100 < 101 ends the loop. An empty or unknown size starts at 8192.
    std::size_t capacity = hint > 0 ? static_cast<std::size_t>(hint) + 1 : 8192;
    PyObject* buf = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    if (!buf) throw py::error_already_set();
    std::size_t used = 0;
    for (;;) {
        std::int64_t r;
        {
            py::gil_scoped_release nogil;
            r = f.read_at(PyBytes_AS_STRING(buf) + used, capacity - used, used);
        }
        if (r < 0) {
            Py_DECREF(buf);
            raise_os_error(static_cast<int>(-r), py::handle());
        }
        used += static_cast<std::size_t>(r);
        if (used < capacity) break;
        // A full buffer means there may be more, so it grows by half plus 8192: 8192 becomes
        // 20480.
        capacity += capacity / 2 + 8192;
        // On failure the resize frees the object and nulls buf, so there is nothing to release
        // here.
        if (_PyBytes_Resize(&buf, static_cast<Py_ssize_t>(capacity)) < 0) throw py::error_already_set();
    }
    if (_PyBytes_Resize(&buf, static_cast<Py_ssize_t>(used)) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(buf);
}

}  // namespace vc
