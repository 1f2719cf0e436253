// Files written beside their final name and moved into place in one step,
// through a given `os` module (so a module's own `os` global, read when it
// is called, does the work): a reader sees the old file or the new one,
// never a part of either, and a failure leaves no temporary file behind.
#pragma once

#include "vc/interp.hpp"

namespace vc {

class StagedFile {
public:
    // Creates an empty temporary file ".<name>.<random>.tmp" in `folder`,
    // exclusively (never through an existing name or link), with `mode`
    // less the umask; the default is what the interpreter's open() gives a
    // new file.
    StagedFile(py::handle os, py::handle folder, const char* name, int mode = 0666);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Removes the temporary file if it was not moved into place.
    ~StagedFile();

    // Sets the permission bits (os.fchmod, or os.chmod where that is
    // missing).  Call before write().
    void set_mode(int mode);
    // Writes all of `data` (bytes-like), flushes it to the device and
    // closes the file.
    void write(py::handle data);
    // Moves the file onto `target` (os.replace): an existing file or link
    // of that name is replaced, never written through.
    void commit(py::handle target);
    // Removes the temporary file now; errors are ignored.
    void discard() noexcept;

    const py::object& path() const { return path_; }

private:
    py::object os_, path_, fd_;
    bool live_ = false;
};

// A name for a temporary file beside `name`: ".<name>.<random><suffix>".
std::string temporary_name(const char* name, const char* suffix);

}  // namespace vc
