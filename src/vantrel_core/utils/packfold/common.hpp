// What extraction (extract.cpp), the writer threads (writer.cpp) and
// verification (verify.cpp) share: the standard objects the native routes
// stand in for, a few interpreter helpers, the chunk-size rules, and the
// tar reader's checks at the end of the member list and of a compressed
// stream.
#pragma once

#include "packfold.hpp"

#include <initializer_list>
#include <string>

namespace packfold {

// The standard objects the native routes stand in for, taken when the module
// loads; a module global rebound to anything else sends a call through the
// interpreter.
struct Originals {
    PyObject* path = nullptr;        // pathlib.Path
    PyObject* posix_path = nullptr;  // the concrete class Path() makes
    PyObject* commonpath = nullptr;  // os.path.commonpath
    PyObject* open = nullptr;        // builtins.open
    PyObject* hashlib_new = nullptr;
    PyObject* tar_file = nullptr;         // tarfile.TarFile
    PyObject* tar_extractfile = nullptr;  // tarfile.TarFile.extractfile
    PyObject* tar_ex_file = nullptr;      // tarfile.ExFileObject
    PyObject* tar_info = nullptr;         // tarfile.TarInfo
    PyObject* buffered_reader = nullptr;  // io.BufferedReader
    PyObject* file_io = nullptr;          // io.FileIO
    PyObject* bytes_io = nullptr;         // io.BytesIO
    PyObject* gzip_file = nullptr;        // gzip.GzipFile
    PyObject* tar_read_error = nullptr;   // tarfile.ReadError
    PyTypeObject* function_type = nullptr;  // the type of this module's functions
};

// Filled by load_originals() and kept for the process lifetime.
extern Originals* orig;
// Takes the standard objects, once per process (at module execution).
void load_originals();

py::object attr_of(py::handle o, const char* name);
py::object method(py::handle o, const char* name, std::initializer_list<py::handle> args = {});
inline bool is_none(py::handle h) { return h.ptr() == Py_None; }
// `a == "text"`
bool equal(py::handle a, const char* text);
// True for "tar", "tar.gz", "tar.bz2" and "tar.xz".
bool is_tar_family(py::handle type);

// True when cls.<name> is still this module's own operation (not replaced
// by a subclass or on the class).
bool is_own(const vc::Call& c, py::handle cls, const char* name, bool is_static);

// The class's chunk size when it is an int below 1: every read would give
// nothing and every output be empty.  Null otherwise (other values fail, if
// at all, in the reads).
py::object chunk_below_one(py::handle cls);
// A chunk size the native copies may stand in for: a plain int of at least
// 1, with which reading in chunks gives every byte once.
bool plain_chunk(py::handle chunk);
// Reads `f` to its end in `chunk` blocks, discarding the data.
void read_all(py::handle f, py::handle chunk);

// A standard TarInfo of a regular, not sparse member: its data is the
// member's bytes as they lie in the archive.
bool plain_regular(py::handle member);
// True when `tf` is a standard TarFile whose extractfile() is the standard one.
bool standard_tarfile(py::handle tf);
// tarfile takes a header it cannot read, after the first, for the end of the
// archive, and lists only the members before it.  The walk must have ended
// at the end of the data or at zeros (the archive's end blocks); anything
// else there is damage, raised as tarfile.ReadError.  `offset` is where the
// member list ended (tf.offset once the list is read).
void check_end_of_members(const vc::Call& c, py::handle tf, py::handle offset);
// Reads the compressed stream below `tf` to its end, so that its trailer
// (checksum and length) is checked: tarfile itself stops at the archive's
// end blocks.
void drain_compression(const vc::Call& c, py::handle cls, py::handle tf);

#ifndef _WIN32
// The file-system form of a text, as os.fsencode makes it.  False (no
// error pending) when it has none or holds a NUL: the interpreter's route
// then reports what it reports.
bool fs_bytes(py::handle text, std::string& out);
// os.fsdecode() of file-system bytes.
py::str fs_text(const std::string& bytes);
#endif

}  // namespace packfold
