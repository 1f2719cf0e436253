// Archive class `Packfold`: compress files and folders into zip, tar,
// tar.gz, tar.bz2, tar.xz and gz archives, extract them without writing
// outside the destination, verify them and hash files.
//
// The standard library's zipfile, tarfile, gzip and hashlib do the format
// work; they are looked up in the module's globals at call time.

#include "packfold.hpp"

#include "vc/module.hpp"
#include "vc/types.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace packfold {

namespace {

using vc::Call;
using vc::interned;

// The class's operations, in the order the class defines them.
const char* const kOrder[] = {
    "guess_type",
    "compress",
    "compress_to_stream",
    "extract",
    "extract_from_stream",
    "verify",
    "hash_file",
    "_normalize_sources",
    "_compress_zip_to_path",
    "_compress_tar_to_path",
    "_compress_gz_to_path",
    "_compress_zip_to_stream",
    "_compress_tar_to_stream",
    "_compress_gz_to_stream",
    "_extract_zip_from_zipfile",
    "_extract_tar_from_tarfile",
    "_extract_gz_from_path",
    "_extract_gz_from_stream",
    "_verify_zip",
    "_verify_tar",
    "_verify_gz",
    "_copy_stream",
    "_ensure_within_root",
    "_make_arcname",
    "_add_sources_to_zipfile",
    "_add_sources_to_tarfile",
};

// One row of the lookup table. `ending` has to be written in lower case, because guess_type lowers
// the file name before comparing.
struct Suffix {
    const char* ending;
    const char* type;
};

// First match wins: ".tar.gz" must be tested before ".gz".
const Suffix kSuffixes[] = {
    {".zip", "zip"},         {".tar.gz", "tar.gz"}, {".tgz", "tar.gz"}, {".tar.bz2", "tar.bz2"},
    {".tbz2", "tar.bz2"},    {".tar.xz", "tar.xz"}, {".txz", "tar.xz"}, {".tar", "tar"},
    {".gz", "gz"},
};

// Works on the text alone and never touches the disk, so the path need not exist. "Photos.TGZ" is
// lowered to "photos.tgz", misses ".zip" and ".tar.gz", then hits ".tgz" and yields "tar.gz". A
// file called just ".zip" also counts as a zip.
py::object guess_type(const Call& c) {
    py::object p = vc::call(c.g()["Path"], {c[1]});
    py::object name = vc::call_method(py::object(p.attr(interned("name"))), interned("lower"), {});
    // PyUnicode_Tailmatch needs real str objects, and `Path` is looked up at call time, so a
    // replacement could hand back something else.
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("name.lower() did not return a str");
    for (const Suffix& s : kSuffixes) {
        // The last argument, 1, compares at the end of the name; 0 would compare at the start. The
        // result is -1 when a Python error is set, hence the check before `hit` is used as a yes
        // or no.
        Py_ssize_t hit = PyUnicode_Tailmatch(name.ptr(), interned(s.ending).ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (hit < 0) throw py::error_already_set();
        if (hit) return py::reinterpret_borrow<py::object>(interned(s.type));
    }
    // Reached when no ending fits, as with "notes.txt". The message shows the path as given to
    // Path, not the lowered name.
    vc::raise(PyExc_ValueError, vc::concat({interned("Unsupported archive type for path: "), vc::format(p)}));
}

}  // namespace

}  // namespace packfold

VC_MODULE(packfold, m) {
    using namespace packfold;
    using vc::arg;
    // This is the module's live namespace: what is stored here becomes a module attribute, and the
    // operations read it through c.g().
    py::dict g = m.attr("__dict__");
    m.doc() =
        "Compress files and folders into zip, tar, tar.gz, tar.bz2, tar.xz and gz archives, extract them "
        "without writing outside the destination, verify them and hash files.";

    vc::from_import(g, "__future__", {"annotations"});
    for (const char* name : {"os", "tarfile", "gzip", "zipfile", "hashlib"}) vc::import_into(g, name);
    vc::from_import(g, "pathlib", {"Path"});
    vc::from_import(g, "typing", {"Sequence", "Literal", "Union", "Optional", "BinaryIO"});

    // Needs `Union` and `Path` from the imports above. Indexing with a tuple is how Python spells
    // Union[str, Path].
    g["PathLike"] = py::object(g["Union"])[py::make_tuple(py::type::of(py::str()), g["Path"])];
    // These are the same six names that kSuffixes can yield; a new archive type belongs in both
    // places.
    g["ArchiveType"] = py::object(g["Literal"])[py::make_tuple("zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "gz")];

    Ops ops;
    ops.push_back({Op::ClassMethod,
                   {"guess_type",
                    {arg("cls"), arg("path")},
                    "Name the archive type that path's file name implies (the name alone is looked at).",
                    {},
                    annotations({{"path", "PathLike"}, {"return", "ArchiveType"}})},
                   guess_type});
    // The order of these calls does not matter, since the loop over kOrder decides the order in
    // the class.
    add_compression(ops);
    add_extraction(ops);
    add_verification(ops);

    py::dict ns;
    ns["__module__"] = g["__name__"];
    ns["__qualname__"] = py::str("Packfold");
    ns["__doc__"] = py::str(
        "Archive operations on the class itself: compress, extract, verify and hash.\n\n"
        "Every operation reaches the others and DEFAULT_CHUNK_SIZE through the class it was called on, "
        "so a subclass may replace any of them.");
    ns["__annotations__"] = annotations({{"DEFAULT_CHUNK_SIZE", "int"}});
    // hash_file falls back to this when chunk_size is None. At 1 MiB it lies between that method's
    // 256 KiB and 4 MiB bounds, so its native read uses it unchanged.
    ns["DEFAULT_CHUNK_SIZE"] = py::int_(1048576);
    // With equal counts and distinct names in kOrder, a duplicate or unlisted operation leaves
    // some listed name without a match, and the lookup below throws.
    if (ops.size() != std::size(kOrder)) throw std::logic_error("Packfold: operation list and class order differ");
    for (const char* name : kOrder) {
        auto op = std::find_if(ops.begin(), ops.end(), [name](const Op& o) { return std::string(o.decl.name) == name; });
        if (op == ops.end()) throw std::logic_error(std::string("Packfold: no operation ") + name);
        // Must be set before the next statement moves `decl` away.
        op->decl.qualname = std::string("Packfold.") + name;
        py::object fn = vc::make_function(g, std::move(op->decl), std::move(op->body));
        // A Python dict keeps insertion order, so filling `ns` here gives the class its kOrder
        // sequence.
        ns[name] = op->kind == Op::ClassMethod ? vc::classmethod(fn) : vc::staticmethod(fn);
    }
    g["Packfold"] = vc::make_class(g, "Packfold", ns);
}
