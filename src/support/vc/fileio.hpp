// Plain file access below the interpreter: open, read and write with the GIL
// released, closed on every path, and failures reported as the interpreter's
// own OSError subclasses with the same texts its file objects give.
#pragma once

#include "vc/interp.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vc {

// A path converted once for the operating system: the file-system encoding
// of os.fspath(obj) (wide text on Windows), plus the text the interpreter
// shows in error messages.
class OsPath {
public:
    // Raises like os.fspath() / the file-system encoder for unusable objects.
    explicit OsPath(py::handle obj);
    const std::string& native() const { return native_; }
#ifdef _WIN32
    const std::wstring& wide() const { return wide_; }
#endif
    // The filename an OSError carries (os.fspath of the argument).
    py::handle display() const { return display_; }

private:
    std::string native_;
#ifdef _WIN32
    std::wstring wide_;
#endif
    py::object display_;
};

class File {
public:
    enum Mode { Read, WriteTruncate };
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    ~File() { close(); }

    // Opens with the GIL released.  Returns the errno of a failure, 0 on success.
    int open(const OsPath& path, Mode mode);
    // The same, for a caller that has already released the GIL.  A caller
    // that already knows the path is a regular file may skip the check that
    // refuses a folder.
    int open_unlocked(const OsPath& path, Mode mode, bool refuse_folder = true);
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() noexcept;
    // Closes and reports what close() reported: 0 or an errno.
    int close_checked() noexcept;

    // Reads up to n bytes (fewer only at end of file).  Returns the number of
    // bytes read, or -errno.  Call without the GIL.
    std::int64_t read_some(char* buf, std::size_t n);
    // Writes everything.  Returns 0 or an errno.  Call without the GIL.
    int write_all(const char* buf, std::size_t n);
    // Reads up to n bytes at `offset` without moving the file position
    // (fewer only at end of file).  Returns the count or -errno.  Call
    // without the GIL.
    std::int64_t read_at(char* buf, std::size_t n, std::uint64_t offset);
    // Size reported by fstat, or -1.
    std::int64_t size_hint() const;

    // Copies `len` bytes starting at `offset` of `src` to the current
    // position of this file, in the kernel where it can.  Stops early at
    // the end of `src`.  Returns 0 or an errno.  Call without the GIL.
    int copy_from(const File& src, std::uint64_t offset, std::uint64_t len);

private:
    int fd_ = -1;
};

// The file's whole content as a bytes object, read with the GIL released.
// Raises the interpreter's OSError subclass on failure.
py::bytes read_file(const OsPath& path);

// The whole content of an open file, from its first byte, as a bytes object.
py::bytes read_all(File& f);

}  // namespace vc
