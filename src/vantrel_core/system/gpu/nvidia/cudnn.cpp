// cuDNN probe: the cuDNN version from its version header and the path of the
// cuDNN library file, read from the file system alone.  Nothing is loaded and
// no tool runs.
//
// Header folders, in this order: `include` of every toolkit folder that the
// variables of `_CUDNN_VARIABLES` name (set and not empty), then the folders
// of `_SYSTEM_INCLUDE_DIRS` (not on Windows).  In each folder
// cudnn_version.h comes first, then cudnn.h (which held the version macros
// before the version header existed); the first header that defines
// CUDNN_MAJOR gives the version.
//
// Library folders, in this order: the absolute folders of the loader's
// search path (LD_LIBRARY_PATH; DYLD_LIBRARY_PATH on macOS; PATH on
// Windows), `lib64`, `lib` and `bin` of every toolkit folder, then
// `_SYSTEM_LIBRARY_DIRS` (not on Windows).  The first folder that holds a
// regular file named like the platform's cuDNN library gives its path (the
// least name in that folder: libcudnn.so before libcudnn.so.9).
//
// `os`, `platform` and the three constants are read from the module globals
// at call time; the folders are searched with the GIL released.  Every
// file-system failure (a missing or unreadable folder, a header that is no
// regular file) only means "not found here": the probe never raises for what
// the host holds.

#include "vc/fspath.hpp"
#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/module.hpp"
#include "vc/probe.hpp"
#include "vc/pytext.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using vc::Call;
using vc::Globals;
using vc::interned;

const char kDoc[] =
    "Probe cuDNN through its files: the version from cudnn_version.h (or\n"
    "cudnn.h) and the library file, without loading the library.\n"
    "\n"
    "Keys, each only when read: ``available`` (a version header or the library\n"
    "file was found), ``version`` (\"major.minor.patch\" from the header's\n"
    "CUDNN_MAJOR, CUDNN_MINOR and CUDNN_PATCHLEVEL), ``header_path`` and\n"
    "``library_path``.  Never raises: a host without cuDNN gives\n"
    "{\"available\": False}.";

enum class Host { Linux, Darwin, Windows };

const char* const kHeaderNames[] = {"cudnn_version.h", "cudnn.h"};
const char* const kToolkitLibraryDirs[] = {"lib64", "lib", "bin"};
// cudnn_version.h is a few KiB and the old cudnn.h about 100 KiB; a header
// this large is none of them.
constexpr std::uintmax_t kHeaderLimit = 4u << 20;

// ---- version header ------------------------------------------------------------------

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_name_char(char ch) {
    return is_digit(ch) || ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

// `#define NAME <digits>` on one line: sets name and value.
bool read_define(std::string_view line, std::string_view& name, std::string_view& value) {
    std::size_t i = skip_blanks(line, 0);
    if (i >= line.size() || line[i] != '#') return false;
    i = skip_blanks(line, i + 1);
    if (line.substr(i, 6) != "define") return false;
    std::size_t j = skip_blanks(line, i + 6);
    if (j == i + 6) return false;
    std::size_t k = j;
    while (k < line.size() && is_name_char(line[k])) ++k;
    std::size_t v = skip_blanks(line, k);
    if (k == j || v == k) return false;
    std::size_t e = v;
    while (e < line.size() && is_digit(line[e])) ++e;
    if (e == v) return false;
    // The number must be the whole value, up to white space or a comment.
    if (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r' && line[e] != '/') return false;
    name = line.substr(j, k - j);
    value = line.substr(v, e - v);
    return true;
}

// "major[.minor[.patch]]" of a cuDNN header, or empty when the file is no
// regular file, cannot be read or does not define CUDNN_MAJOR.
std::string header_version(const fs::path& header) {
    std::error_code ec;
    if (!fs::is_regular_file(header, ec)) return {};
    std::uintmax_t size = fs::file_size(header, ec);
    if (ec) return {};
    std::ifstream in(header, std::ios::binary);
    if (!in) return {};
    std::string text(static_cast<std::size_t>(std::min(size, kHeaderLimit)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));

    std::string_view parts[3];  // major, minor, patch level: the first definition of each
    const std::string_view names[3] = {"CUDNN_MAJOR", "CUDNN_MINOR", "CUDNN_PATCHLEVEL"};
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::string_view name, value;
        if (!read_define(line, name, value)) continue;
        for (int i = 0; i < 3; ++i)
            if (name == names[i] && parts[i].empty()) parts[i] = value;
    }
    if (parts[0].empty()) return {};
    std::string version(parts[0]);
    for (int i = 1; i < 3 && !parts[i].empty(); ++i) version.append(".").append(parts[i]);
    return version;
}

// ---- library file ----------------------------------------------------------------------

using Name = fs::path::string_type;

bool starts_with(const Name& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), s.begin(),
                      [](char a, Name::value_type b) { return static_cast<Name::value_type>(a) == b; });
}

bool ends_with(const Name& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, Name::value_type b) { return static_cast<Name::value_type>(a) == b; });
}

// libcudnn.so[.N...] on Linux and other POSIX hosts, libcudnn[.N...].dylib on
// macOS, cudnn64_N.dll on Windows (letter case ignored there).  Companion
// libraries (libcudnn_ops.so, cudnn_ops64_9.dll, ...) do not match.
bool is_library_name(Name name, Host host) {
    switch (host) {
        case Host::Windows:
            for (auto& ch : name)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<Name::value_type>(ch - 'A' + 'a');
            return starts_with(name, "cudnn64_") && ends_with(name, ".dll");
        case Host::Darwin:
            return (starts_with(name, "libcudnn.") && ends_with(name, ".dylib"));
        case Host::Linux:
        default:
            return starts_with(name, "libcudnn.so") && (name.size() == 11 || name[11] == '.');
    }
}

// The least-named library file of `dir`, or an empty path.
fs::path library_in(const fs::path& dir, Host host) {
    std::error_code ec;
    fs::path best;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        Name name = p.filename().native();
        if (!is_library_name(name, host)) continue;
        if (!best.empty() && !(name < best.filename().native())) continue;
        std::error_code file_ec;
        if (fs::is_regular_file(p, file_ec)) best = p;  // follows symbolic links
    }
    return best;
}

// ---- the probe -------------------------------------------------------------------------

struct Search {
    Host host = Host::Linux;
    std::vector<fs::path> header_dirs, library_dirs;
};

struct Found {
    std::string version;
    fs::path header, library;
};

Found search(const Search& s) {
    Found f;
    for (const fs::path& dir : s.header_dirs) {
        for (const char* name : kHeaderNames) {
            fs::path header = dir / name;
            f.version = header_version(header);
            if (!f.version.empty()) {
                f.header = std::move(header);
                break;
            }
        }
        if (!f.version.empty()) break;
    }
    for (const fs::path& dir : s.library_dirs) {
        f.library = library_in(dir, s.host);
        if (!f.library.empty()) break;
    }
    return f;
}

void add_dirs(std::vector<fs::path>& dirs, py::handle folders) {
    for (py::handle folder : folders) dirs.push_back(vc::fs_path(folder));
}

Search gather(const Globals& g) {
    Search s;
    py::object system = vc::call(vc::attr(g["platform"], "system"), {});
    if (vc::equal(system, interned("Windows")))
        s.host = Host::Windows;
    else if (vc::equal(system, interned("Darwin")))
        s.host = Host::Darwin;

    py::object os = g["os"];
    py::object os_environ = vc::attr(os, "environ");
    std::vector<fs::path> roots;
    for (py::handle name : g["_CUDNN_VARIABLES"]) {
        py::object value = vc::get(os_environ, name);
        if (vc::truthy(value)) roots.push_back(vc::fs_path(value));
    }

    for (const fs::path& root : roots) s.header_dirs.push_back(root / "include");
    if (s.host != Host::Windows) add_dirs(s.header_dirs, g["_SYSTEM_INCLUDE_DIRS"]);

    const char* loader_path = s.host == Host::Windows ? "PATH"
                              : s.host == Host::Darwin ? "DYLD_LIBRARY_PATH"
                                                       : "LD_LIBRARY_PATH";
    py::object value = vc::get(os_environ, interned(loader_path));
    if (vc::truthy(value)) {
        // Empty and relative entries would name the current folder: skipped.
        for (py::handle entry : vc::method(value, "split", {vc::attr(os, "pathsep")})) {
            if (!vc::truthy(entry)) continue;
            fs::path dir = vc::fs_path(entry);
            if (dir.is_absolute()) s.library_dirs.push_back(std::move(dir));
        }
    }
    for (const fs::path& root : roots)
        for (const char* sub : kToolkitLibraryDirs) s.library_dirs.push_back(root / sub);
    if (s.host != Host::Windows) add_dirs(s.library_dirs, g["_SYSTEM_LIBRARY_DIRS"]);
    return s;
}

py::object probe_cudnn(const Call& c) {
    Search s = gather(c.g());
    Found f;
    {
        py::gil_scoped_release nogil;
        f = search(s);
    }
    py::dict info = vc::probe_record();
    if (f.version.empty() && f.library.empty()) return info;
    info[interned("available")] = py::bool_(true);
    if (!f.version.empty()) {
        info[interned("version")] = py::str(f.version);
        info[interned("header_path")] = vc::fs_text(f.header);
    }
    if (!f.library.empty()) info[interned("library_path")] = vc::fs_text(f.library);
    return info;
}

py::tuple texts(std::initializer_list<const char*> items) {
    py::tuple t(items.size());
    std::size_t i = 0;
    for (const char* item : items) t[i++] = py::str(item);
    return t;
}

}  // namespace

VC_MODULE(cudnn, m) {
    py::dict g = m.attr("__dict__");
    m.doc() = "cuDNN probe: the version header and the library file of cuDNN, read from the file system.";
    vc::import_into(g, "os");
    vc::import_into(g, "platform");
    vc::from_import(g, "typing", {"Dict", "Any"});

    // Toolkit folders that may hold cuDNN, the most specific first.
    g["_CUDNN_VARIABLES"] = texts({"CUDNN_PATH", "CUDNN_ROOT", "CUDA_PATH", "CUDA_HOME", "CUDA_ROOT"});
    g["_SYSTEM_INCLUDE_DIRS"] = texts({"/usr/include", "/usr/local/include", "/usr/local/cuda/include",
                                       "/opt/cuda/include"});
    g["_SYSTEM_LIBRARY_DIRS"] = texts({"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64",
                                       "/usr/lib", "/usr/local/lib", "/usr/local/cuda/lib64", "/opt/cuda/lib64"});

    py::object record_t = py::object(g["Dict"])[py::make_tuple(vc::type_object(&PyUnicode_Type), g["Any"])];
    vc::def(g, {"_probe_cudnn", {}, kDoc, {}, vc::annotations({{"return", record_t}})}, probe_cudnn);
}
