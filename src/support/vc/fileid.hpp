// The identity of a file, as the interpreter's os.stat() gives it: the pair
// (st_dev, st_ino).  On Windows st_ino is the file index and st_dev the
// volume serial number; the C runtime's own stat() has no inode number there
// (it answers 0) and reads a narrow path in the ANSI code page, so identities
// are always taken through the os module that the caller's code imported.
#pragma once

#include "vc/interp.hpp"

#include <cstdint>

namespace vc {

class FileId {
public:
    // Unknown: the same as no file.
    FileId() = default;

    // From the st_dev and st_ino of a stat result.  Unknown when st_ino is 0
    // (the file system gives no identity), when either is not an integer, or
    // when st_ino is negative or wider than 128 bits (st_ino of Windows is
    // up to 128 bits wide).
    static FileId of_stat(py::handle stat_result);

    bool known() const { return known_; }
    // True when both are known and name the same file.
    bool same(const FileId& other) const {
        return known_ && other.known_ && dev_ == other.dev_ && ino_low_ == other.ino_low_ && ino_high_ == other.ino_high_;
    }

private:
    bool known_ = false;
    std::uint64_t dev_ = 0;  // st_dev modulo 2**64, as dev_t holds it
    std::uint64_t ino_low_ = 0, ino_high_ = 0;
};

// os.stat(path), or os.lstat(path) when `follow` is false, with `os` the
// module (or stand-in) the caller's code reads as its global `os`.  Unknown
// when `path` is no path (os.fspath() refuses it: an integer is never taken
// for a descriptor) or when the call raises an Exception (a missing file
// included); other errors, such as KeyboardInterrupt, propagate.
FileId file_id(py::handle os, py::handle path, bool follow = true);

// os.fstat(fd) for an open descriptor, unknown on an Exception.
FileId file_id_of_fd(py::handle os, py::handle fd);

}  // namespace vc
