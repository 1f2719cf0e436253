// Paths between the interpreter and std::filesystem: a text or path-like
// object as a native path in the file-system encoding, and a native path back
// as the text os.fsdecode() gives, so names that are not valid in the
// encoding survive the round trip (surrogate escapes on POSIX).
#pragma once

#include "vc/interp.hpp"

#include <filesystem>

namespace vc {

// os.fspath(obj) as a native path.  Raises like os.fspath() and the
// file-system encoder for objects that are no path.
std::filesystem::path fs_path(py::handle obj);

// os.fsdecode() of a native path.
py::str fs_text(const std::filesystem::path& path);

}  // namespace vc
