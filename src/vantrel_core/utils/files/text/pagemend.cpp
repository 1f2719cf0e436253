// Text-file tools: merge plain-text files into one, split one at a marker.
//
// Both accept only unstructured text (the detector's business kinds for
// plain text, chemistry structure files and code).  Where the source and
// target codecs are UTF-8, ASCII or Latin-1 and the bytes are valid in them,
// decoding and re-encoding leave the bytes unchanged, so the work is done on
// the bytes: the marker is searched in them and slices are written.  Every
// other case goes through the interpreter's codecs and file objects.  Both
// routes write identical files.

#include "vc/fileid.hpp"
#include "vc/fileio.hpp"
#include "vc/function.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"
#include "vc/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::Globals;
using vc::interned;

// Objects the fast paths compare module globals against.
struct State : vc::ModuleState {
    PyObject* builtin_open = nullptr;
    PyObject* detect_encoding = nullptr;
    PyObject* io_text_wrapper = nullptr;
    PyObject* io_bytes_io = nullptr;
    PyObject* codecs_lookup = nullptr;
};

const char* const kCandidates[] = {"utf-8", "utf-8-sig", "ascii", "gbk", "gb2312", "big5", "shift_jis", "cp1252",
                                   "latin-1"};


// ---- codecs -----------------------------------------------------------------

// The codecs whose decoding of valid bytes re-encodes to the same bytes.
enum class ByteCodec { None, Utf8, Ascii, Latin1 };

ByteCodec byte_codec(std::string_view canonical) {
    if (canonical == "utf-8") return ByteCodec::Utf8;
    if (canonical == "ascii") return ByteCodec::Ascii;
    if (canonical == "iso8859-1") return ByteCodec::Latin1;
    return ByteCodec::None;
}

bool valid_in(ByteCodec codec, std::string_view bytes) {
    switch (codec) {
        case ByteCodec::Utf8: return vc::utf8::valid(bytes.data(), bytes.size());
        case ByteCodec::Ascii: return vc::utf8::is_ascii(bytes.data(), bytes.size());
        case ByteCodec::Latin1: return true;
        case ByteCodec::None: break;
    }
    return false;
}

// A text codec as a text file opened with it would use it.  Raises exactly
// what opening a text file with `encoding` would raise (unknown codec, a
// codec that is not a text encoding, a non-text name), without touching any
// file.
struct TextCodec {
    py::object name;  // the codec the text file would use (the locale's for None)
    ByteCodec bytes = ByteCodec::None;
};

TextCodec text_codec(const State& st, py::handle encoding) {
    // open() judges its arguments before it touches the file; its message
    // names open(), not the text wrapper used here.
    if (!encoding.is_none() && !PyUnicode_Check(encoding.ptr())) {
        py::object type_name = py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(encoding.ptr())));
        if (!type_name) throw py::error_already_set();
        vc::raise(PyExc_TypeError, vc::concat({interned("open() argument 'encoding' must be str or None, not "), type_name}));
    }
    py::object buffer = vc::borrow(st.io_bytes_io)();
    py::object wrapper = vc::borrow(st.io_text_wrapper)(buffer, py::arg("encoding") = encoding,
                                                  py::arg("errors") = "replace", py::arg("newline") = "");
    py::object effective = wrapper.attr("encoding");
    py::object canonical = vc::borrow(st.codecs_lookup)(effective).attr("name");
    TextCodec out{effective, ByteCodec::None};
    if (PyUnicode_Check(canonical.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(canonical.ptr(), &n);
        if (!s) throw py::error_already_set();
        out.bytes = byte_codec(std::string_view(s, static_cast<std::size_t>(n)));
    }
    return out;
}

// What reading `raw` from a text file opened with `encoding`, errors
// "replace" and no newline translation gives: the same incremental decoder
// (which, unlike bytes.decode, refuses a UTF-16 stream without a byte-order
// mark).
py::object read_as_text(const State& st, py::handle raw, py::handle encoding) {
    py::object buffer = vc::borrow(st.io_bytes_io)(raw);
    py::object wrapper = vc::borrow(st.io_text_wrapper)(buffer, py::arg("encoding") = encoding,
                                                  py::arg("errors") = "replace", py::arg("newline") = "");
    return wrapper.attr("read")();
}

py::bytes encode(py::handle text, py::handle encoding, const char* errors) {
    py::object enc = vc::to_str(encoding);
    const char* name = PyUnicode_AsUTF8(enc.ptr());
    if (!name) throw py::error_already_set();
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), name, errors);
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

std::string_view view(py::handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// ---- file access --------------------------------------------------------------

bool open_is_builtin(const Globals& g, const State& st) { return g["open"].ptr() == st.builtin_open; }

// `with open(path, "rb") as f: return f.read()`
py::object read_bytes(const Globals& g, const State& st, py::handle path) {
    if (open_is_builtin(g, st)) return vc::read_file(vc::OsPath(path));
    return vc::with(g["open"](path, "rb"), [](py::handle f) { return f.attr("read")(); });
}

// `with open(path, "r", encoding=..., errors="replace", newline="") as f: return f.read()`
py::object read_text(const Globals& g, py::handle path, py::handle encoding) {
    py::object f = g["open"](path, "r", py::arg("encoding") = encoding, py::arg("errors") = "replace",
                             py::arg("newline") = "");
    return vc::with(f, [](py::handle h) { return h.attr("read")(); });
}

// `with open(path, "w", encoding=..., errors="replace", newline="") as f: f.write(text)`
void write_text(const Globals& g, py::handle path, py::handle encoding, py::handle text) {
    py::object f = g["open"](path, "w", py::arg("encoding") = encoding, py::arg("errors") = "replace",
                             py::arg("newline") = "");
    vc::with(f, [&](py::handle h) { return h.attr("write")(text); });
}

// Writes the pieces, in order, to a new or truncated file.
void write_pieces(py::handle path, const std::vector<std::string_view>& pieces) {
    vc::OsPath os_path(path);
    vc::File f;
    if (int err = f.open(os_path, vc::File::WriteTruncate)) vc::raise_os_error(err, os_path.display());
    int err = 0;
    {
        py::gil_scoped_release nogil;
        for (std::string_view piece : pieces)
            if ((err = f.write_all(piece.data(), piece.size()))) break;
        int close_err = f.close_checked();
        if (!err) err = close_err;
    }
    if (err) vc::raise_os_error(err, py::handle());
}

// ---- encoding detection ---------------------------------------------------------

struct Detected {
    py::object encoding;
    py::object raw;  // the file's bytes
};

Detected detect_encoding(const Globals& g, const State& st, py::handle file_path) {
    py::object path = g["Path"](file_path);
    if (!vc::truthy(path.attr("is_file")()))
        vc::raise(PyExc_FileNotFoundError, vc::concat({interned("File not found: "), vc::format(path)}));
    py::object raw = read_bytes(g, st, path);

    if (vc::truthy(g["_HAS_CHARSET_NORMALIZER"])) {
        try {
            py::object best = g["from_bytes"](raw).attr("best")();
            if (!best.is_none()) {
                py::object encoding = best.attr("encoding");
                if (vc::truthy(encoding)) return {encoding, raw};
            }
        } catch (py::error_already_set& e) {
            if (!vc::is_exception(e)) throw;
        }
    }

    if (!PyBytes_Check(raw.ptr())) {
        // A replaced open() may hand back any bytes-like object.
        for (const char* enc : kCandidates) {
            try {
                raw.attr("decode")(enc);
                return {py::str(enc), raw};
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_LookupError)) throw;
            }
        }
        return {py::str("latin-1"), raw};
    }

    bool utf8;
    {
        std::string_view bytes = view(raw);
        py::gil_scoped_release nogil;
        utf8 = vc::utf8::valid(bytes.data(), bytes.size());
    }
    // "utf-8-sig" and "ascii" accept nothing that "utf-8" refuses, so after a
    // failed UTF-8 check the next candidate that can answer is "gbk".
    if (utf8) return {py::str("utf-8"), raw};
    for (const char* enc : {"gbk", "gb2312", "big5", "shift_jis", "cp1252"}) {
        PyObject* s = PyUnicode_Decode(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), enc, "strict");
        if (s) {
            Py_DECREF(s);
            return {py::str(enc), raw};
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) && !PyErr_ExceptionMatches(PyExc_LookupError))
            throw py::error_already_set();
        PyErr_Clear();
    }
    return {py::str("latin-1"), raw};  // maps every byte
}

// ---- the text-file gate ---------------------------------------------------------

py::tuple gate_result(bool ok, py::handle message) { return py::make_tuple(py::bool_(ok), message); }

py::object is_unstructured_text_file(const Globals& g, py::handle file_path) {
    py::object info = g["detect_file_type"](file_path);
    if (!vc::truthy(info.attr("exists")))
        return gate_result(false, vc::concat({interned("文件不存在: "), vc::format(file_path)}));
    if (!vc::truthy(info.attr("is_file")))
        return gate_result(false, vc::concat({interned("路径不是普通文件: "), vc::format(file_path)}));
    if (!vc::truthy(info.attr("is_text")))
        return gate_result(false, vc::concat({interned("文件不是文本类型: "), vc::format(file_path),
                                              interned(" (检测为 "), vc::format(info.attr("kind")),
                                              interned(")")}));
    py::object Biz = g["BizFileKind"];
    py::set allowed;
    allowed.add(Biz.attr("GENERIC_TEXT"));
    allowed.add(Biz.attr("CHEM_STRUCTURE"));
    allowed.add(Biz.attr("CONFIG_OR_CODE"));
    py::object biz = info.attr("biz_kind");
    int in = PySet_Contains(allowed.ptr(), biz.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in)
        return gate_result(false, vc::concat({interned("文件类型不支持: "), vc::format(file_path),
                                              interned(" (检测为 "), vc::format(biz),
                                              interned(", 仅支持非结构化文本文件)")}));
    return gate_result(true, interned("文件类型检查通过"));
}

// `ok, message = _is_unstructured_text_file(path)`; raises the validation
// error when the gate refuses.
void require_text_file(const Globals& g, py::handle path) {
    py::object answer = g["_is_unstructured_text_file"](path);
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(answer.ptr(), "cannot unpack non-iterable object"));
    if (!seq) throw py::error_already_set();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 2) {
        if (n < 2)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    py::handle ok = PySequence_Fast_GET_ITEM(seq.ptr(), 0);
    py::handle message = PySequence_Fast_GET_ITEM(seq.ptr(), 1);
    if (!vc::truthy(ok)) vc::raise(PyExc_ValueError, vc::concat({interned("文件验证失败: "), vc::format(message)}));
}

// ---- one pass over a file's bytes -------------------------------------------------

// What a pass over a file's bytes found.  A pass asked to stop at the first
// byte that is not UTF-8 leaves `size` and `hits` incomplete then.
struct Scan {
    bool utf8 = true;   // strict UTF-8
    bool ascii = true;  // every byte below 0x80
    bool complete = true;
    std::uint64_t size = 0;
    std::vector<std::uint64_t> hits;  // non-overlapping marker offsets, left to right
};

bool valid_for(ByteCodec codec, const Scan& s) {
    switch (codec) {
        case ByteCodec::Utf8: return s.utf8;
        case ByteCodec::Ascii: return s.ascii;
        case ByteCodec::Latin1: return s.complete;
        case ByteCodec::None: break;
    }
    return false;
}

constexpr std::size_t kChunk = 1u << 20;

class Scanner {
public:
    Scanner(std::string_view marker, bool stop_when_not_utf8) : marker_(marker), stop_(stop_when_not_utf8) {}

    // Judges buf[0, have), whose first byte is at file offset `base_`;
    // returns how many leading bytes are done with (false: stop reading).
    bool feed(const char* p, std::size_t have, bool eof, std::size_t& done) {
        const std::size_t from = static_cast<std::size_t>(checked_ - base_);
        std::string_view span(p + from, have - from);
        std::size_t tail = 0;
        if (!(out.ascii && vc::utf8::is_ascii(span.data(), span.size()))) {
            out.ascii = false;
            if (out.utf8) {
                tail = eof ? 0 : vc::utf8::incomplete_tail(span.data(), span.size());
                if (!vc::utf8::valid(span.data(), span.size() - tail)) {
                    out.utf8 = false;
                    tail = 0;
                    if (stop_) {
                        out.complete = false;
                        return false;
                    }
                }
            }
        }
        checked_ = base_ + have - tail;

        const std::size_t m = marker_.size();
        if (m) {
            std::string_view hay(p, have);
            std::size_t pos = static_cast<std::size_t>(search_from_ - base_);
            while ((pos = hay.find(marker_, pos)) != std::string_view::npos) {
                out.hits.push_back(base_ + pos);
                pos += m;
                search_from_ = base_ + pos;
            }
            // A start after have - m can still match once more bytes come.
            const std::uint64_t pending = have >= m ? base_ + have - m + 1 : base_;
            if (search_from_ < pending) search_from_ = pending;
        } else {
            search_from_ = base_ + have;
        }
        const std::uint64_t keep = std::min(checked_, search_from_);
        done = static_cast<std::size_t>(keep - base_);
        base_ = keep;
        return !eof;
    }

    std::size_t marker_size() const { return marker_.size(); }
    Scan out;

private:
    std::string_view marker_;
    bool stop_;
    std::uint64_t base_ = 0, checked_ = 0, search_from_ = 0;
};

// Reads the open file from its current position to its end through a small
// buffer.  Returns 0 or an errno.  Call without the GIL.
int scan_file(vc::File& f, Scanner& scanner) {
    std::vector<char> buf(kChunk + std::max<std::size_t>(scanner.marker_size(), 4));
    std::size_t have = 0;
    for (;;) {
        std::int64_t r = f.read_some(buf.data() + have, kChunk);
        if (r < 0) return static_cast<int>(-r);
        have += static_cast<std::size_t>(r);
        scanner.out.size += static_cast<std::uint64_t>(r);
        std::size_t done = 0;
        if (!scanner.feed(buf.data(), have, static_cast<std::size_t>(r) < kChunk, done)) return 0;
        std::memmove(buf.data(), buf.data() + done, have - done);
        have -= done;
    }
}

Scan scan_memory(std::string_view data, std::string_view marker) {
    Scanner scanner(marker, false);
    scanner.out.size = data.size();
    std::size_t done = 0;
    scanner.feed(data.data(), data.size(), true, done);
    return std::move(scanner.out);
}

// Opens a file for reading, raising like open() does.
void open_source(vc::File& f, py::handle path) {
    vc::OsPath os_path(path);
    if (int err = f.open(os_path, vc::File::Read)) vc::raise_os_error(err, os_path.display());
}

Scan scan_open_file(vc::File& f, std::string_view marker, bool stop_when_not_utf8) {
    Scanner scanner(marker, stop_when_not_utf8);
    int err;
    {
        py::gil_scoped_release nogil;
        err = scan_file(f, scanner);
    }
    if (err) vc::raise_os_error(err, py::handle());
    return std::move(scanner.out);
}

// `_detect_encoding`'s own answer when the file is UTF-8: the codec list
// starts with it, so one pass both detects and scans.  Raises what the
// detection raises for a path that is not a regular file.
bool scan_as_utf8(const Globals& g, py::handle file_path, vc::File& f, std::string_view marker, Scan& out) {
    py::object path = g["Path"](file_path);
    if (!vc::truthy(path.attr("is_file")()))
        vc::raise(PyExc_FileNotFoundError, vc::concat({interned("File not found: "), vc::format(path)}));
    open_source(f, path);
    out = scan_open_file(f, marker, true);
    return out.utf8;
}

// Identity of an existing file, to recognise one file under several names;
// taken through the os module, as everywhere in the package (on Windows
// only os.stat() gives a file index).
vc::FileId file_id(py::handle path) { return vc::file_id(vc::import_module("os"), path); }

vc::FileId file_id(const vc::File& f) { return vc::file_id_of_fd(vc::import_module("os"), py::int_(f.fd())); }

// Writes `len` bytes of `src` from `offset` to a new or truncated file.
void write_range(py::handle path, const vc::File& src, std::uint64_t offset, std::uint64_t len) {
    vc::OsPath os_path(path);
    vc::File f;
    if (int err = f.open(os_path, vc::File::WriteTruncate)) vc::raise_os_error(err, os_path.display());
    int err;
    {
        py::gil_scoped_release nogil;
        err = f.copy_from(src, offset, len);
        int close_err = f.close_checked();
        if (!err) err = close_err;
    }
    if (err) vc::raise_os_error(err, py::handle());
}

// ---- merging --------------------------------------------------------------------

// One source after the reading stage.  Read by this module: its codec and
// either the open file with what a pass over it found, or its bytes.  Read
// through a replaced open(): its text.
struct Source {
    py::object encoding;
    ByteCodec codec = ByteCodec::None;
    vc::File file;
    Scan scan;
    py::object raw, text;

    py::object bytes() {
        if (!raw) raw = vc::read_all(file);
        return raw;
    }
    py::object as_text(const State& st) { return text ? text : read_as_text(st, bytes(), encoding); }
    // The bytes the text re-encodes to in `target` are the source's own.
    bool same_bytes(ByteCodec target) {
        if (codec == ByteCodec::None) return false;
        if (file.is_open()) return codec == target ? valid_for(codec, scan) : scan.ascii;
        std::string_view data = view(raw);
        py::gil_scoped_release nogil;
        return codec == target ? valid_in(codec, data) : vc::utf8::is_ascii(data.data(), data.size());
    }
};

// Open files kept for copying at write time; beyond this, sources are held
// in memory instead.
constexpr std::size_t kMaxOpenSources = 256;

py::object merge_text_files(const Call& c, const State& st) {
    const Globals& g = c.g();
    py::handle source_files = c[0], output_file = c[1], separator = c[2], encoding = c[3], overwrite = c[4];

    if (!vc::truthy(source_files)) vc::raise(PyExc_ValueError, interned("源文件列表不能为空"));
    if (py::len(source_files) < 2) vc::raise(PyExc_ValueError, interned("至少需要两个源文件才能进行合并"));
    py::object output_path = g["Path"](output_file);
    if (vc::truthy(output_path.attr("exists")()) && !vc::truthy(overwrite))
        vc::raise(PyExc_FileExistsError, vc::concat({interned("输出文件已存在: "), vc::format(output_path),
                                                     interned("，请设置 overwrite=True 以覆盖")}));
    output_path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    std::vector<py::object> validated;
    for (py::handle entry : source_files) {
        py::object path = g["Path"](entry);
        require_text_file(g, path);
        validated.push_back(path);
    }

    const bool fast_io = open_is_builtin(g, st);
    // A source that is the output file itself must be read before the
    // output is truncated.
    const vc::FileId output_id = fast_io ? file_id(output_path) : vc::FileId();
    std::vector<Source> sources;
    sources.reserve(validated.size());
    std::size_t open_files = 0;
    for (const py::object& path : validated) {
        try {
            Source s;
            if (!fast_io) {
                s.encoding = g["_detect_encoding"](path);
                s.text = read_text(g, path, s.encoding);
                sources.push_back(std::move(s));
                continue;
            }
            const bool own_detect = g.is("_detect_encoding", st.detect_encoding);
            if (own_detect && !vc::truthy(g["_HAS_CHARSET_NORMALIZER"]) &&
                scan_as_utf8(g, path, s.file, std::string_view(), s.scan)) {
                s.encoding = py::str("utf-8");
                s.codec = ByteCodec::Utf8;
            } else {
                s.file.close();
                if (own_detect) {
                    Detected d = detect_encoding(g, st, path);
                    s.encoding = d.encoding;
                    s.raw = d.raw;
                } else {
                    s.encoding = g["_detect_encoding"](path);
                    open_source(s.file, path);
                }
                s.codec = text_codec(st, s.encoding).bytes;
                if (s.codec == ByteCodec::None) {
                    // Decoded now, so a decoding error is a reading error.
                    s.text = read_as_text(st, s.bytes(), s.encoding);
                    s.raw = py::object();
                    s.file.close();
                } else if (s.file.is_open()) {
                    s.scan = scan_open_file(s.file, std::string_view(), s.codec != ByteCodec::Latin1);
                }
            }
            if (s.file.is_open() && (open_files >= kMaxOpenSources || file_id(s.file).same(output_id))) {
                s.bytes();
                s.file.close();
            }
            if (s.file.is_open()) ++open_files;
            sources.push_back(std::move(s));
        } catch (py::error_already_set& e) {
            if (!vc::is_exception(e)) throw;
            vc::raise_from(PyExc_OSError, vc::concat({interned("读取文件失败 "), vc::format(path), interned(": ")}), e);
        }
    }

    auto write_error = [&](const py::error_already_set& e) {
        vc::raise_from(PyExc_OSError, vc::concat({interned("写入输出文件失败 "), vc::format(output_path), interned(": ")}),
                       e);
    };
    auto write_joined_text = [&] {
        py::list texts;
        for (Source& s : sources) texts.append(s.as_text(st));
        py::object merged = separator.attr("join")(texts);
        try {
            text_codec(st, encoding);  // refuse an unusable codec before the output is truncated
            write_text(g, output_path, encoding, merged);
        } catch (py::error_already_set& e) {
            if (!vc::is_exception(e)) throw;
            write_error(e);
        }
    };

    if (!fast_io || !PyUnicode_CheckExact(separator.ptr())) {
        write_joined_text();
        return output_path;
    }
    TextCodec target;
    try {
        target = text_codec(st, encoding);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        write_error(e);
    }
    if (target.bytes == ByteCodec::None) {
        write_joined_text();
        return output_path;
    }

    // What to write, in order: byte ranges of memory, or whole source files.
    struct Piece {
        std::string_view mem;
        const vc::File* file = nullptr;
        std::uint64_t size = 0;
    };
    std::vector<py::object> keep;  // owners of the memory written
    std::vector<Piece> pieces;
    keep.push_back(encode(separator, target.name, "replace"));
    const std::string_view sep = view(keep.back());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        Source& s = sources[i];
        if (i) pieces.push_back({sep});
        if (!s.same_bytes(target.bytes)) {
            keep.push_back(encode(s.as_text(st), target.name, "replace"));
            pieces.push_back({view(keep.back())});
        } else if (s.file.is_open()) {
            pieces.push_back({std::string_view(), &s.file, s.scan.size});
        } else {
            pieces.push_back({view(s.raw)});
        }
    }

    try {
        vc::OsPath os_path(output_path);
        vc::File out;
        if (int err = out.open(os_path, vc::File::WriteTruncate)) vc::raise_os_error(err, os_path.display());
        int err = 0;
        {
            py::gil_scoped_release nogil;
            for (const Piece& p : pieces) {
                err = p.file ? out.copy_from(*p.file, 0, p.size) : out.write_all(p.mem.data(), p.mem.size());
                if (err) break;
            }
            int close_err = out.close_checked();
            if (!err) err = close_err;
        }
        if (err) vc::raise_os_error(err, py::handle());
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        write_error(e);
    }
    return output_path;
}

// ---- splitting --------------------------------------------------------------------

py::object split_text_file(const Call& c, const State& st) {
    const Globals& g = c.g();
    py::handle source_file = c[0], marker = c[1], output_dir_arg = c[2], output_prefix = c[3], keep_marker_arg = c[4],
               strict_arg = c[5];
    py::object encoding = vc::borrow(c[6]);

    if (!vc::truthy(marker)) vc::raise(PyExc_ValueError, interned("分割标记（marker）不能为空"));
    py::object source_path = g["Path"](source_file);
    require_text_file(g, source_path);

    py::object output_dir = output_dir_arg.is_none() ? py::object(source_path.attr("parent")) : g["Path"](output_dir_arg);
    output_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    const bool fast_io = open_is_builtin(g, st);
    const bool marker_text = PyUnicode_CheckExact(marker.ptr());
    // The marker as bytes of `codec`, when it can be written in it.
    auto marker_in = [&](py::handle codec) -> std::optional<py::bytes> {
        if (!marker_text) return std::nullopt;
        try {
            return encode(marker, codec, "strict");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            return std::nullopt;
        }
    };

    // The source as bytes: open (with a pass over it in `scan`) or in memory.
    vc::File src;
    std::optional<Scan> scan;
    std::optional<py::bytes> marker_bytes;  // the marker as scanned
    py::object raw, content;

    if (encoding.is_none()) {
        const bool own_detect = g.is("_detect_encoding", st.detect_encoding);
        std::optional<py::bytes> m8;
        if (fast_io && own_detect && !vc::truthy(g["_HAS_CHARSET_NORMALIZER"]) && (m8 = marker_in(py::str("utf-8")))) {
            Scan s;
            if (scan_as_utf8(g, source_path, src, view(*m8), s)) {
                encoding = py::str("utf-8");
                scan = std::move(s);
                marker_bytes = std::move(m8);
            } else {
                src.close();
            }
        }
        if (encoding.is_none()) {
            if (fast_io && own_detect) {
                Detected d = detect_encoding(g, st, source_path);
                encoding = d.encoding;
                raw = d.raw;
            } else {
                encoding = g["_detect_encoding"](source_path);
            }
        }
    }

    try {
        if (!fast_io) {
            content = read_text(g, source_path, encoding);
        } else if (!scan) {
            if (!raw) open_source(src, source_path);
            const TextCodec tc = text_codec(st, encoding);
            std::optional<py::bytes> m = tc.bytes != ByteCodec::None ? marker_in(tc.name) : std::nullopt;
            if (m) {
                Scan s = raw ? scan_memory(view(raw), view(*m))
                             : scan_open_file(src, view(*m), tc.bytes != ByteCodec::Latin1);
                if (valid_for(tc.bytes, s)) {
                    scan = std::move(s);
                    marker_bytes = std::move(m);
                }
            }
            if (!scan) {
                if (!raw) raw = vc::read_all(src);
                content = read_as_text(st, raw, encoding);
            }
        }
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        vc::raise_from(PyExc_OSError, vc::concat({interned("读取源文件失败 "), vc::format(source_path), interned(": ")}),
                       e);
    }

    const bool byte_route = scan.has_value();
    int contains = byte_route ? !scan->hits.empty() : PySequence_Contains(content.ptr(), marker.ptr());
    if (contains < 0) throw py::error_already_set();
    const bool found = contains != 0;
    if (!found) {
        if (vc::truthy(strict_arg))
            vc::raise(PyExc_ValueError, vc::concat({interned("严格模式下，分割标记 '"), vc::format(marker),
                                                    interned("' 在文件中不存在: "), vc::format(source_path)}));
        return py::list();
    }

    const bool keep_marker = vc::truthy(keep_marker_arg);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // byte route: (offset, length) of each piece
    std::vector<py::object> texts;                                 // text route: each piece
    if (byte_route) {
        // Part k runs from the end of marker k to the start of marker k+1;
        // with keep_marker every part after the first starts at its marker.
        const auto& hits = scan->hits;
        const std::uint64_t m = static_cast<std::uint64_t>(view(*marker_bytes).size());
        std::uint64_t start = 0;
        for (std::size_t k = 0; k <= hits.size(); ++k) {
            const std::uint64_t end = k < hits.size() ? hits[k] : scan->size;
            const std::uint64_t from = (k > 0 && keep_marker) ? hits[k - 1] : start;
            if (end > from) ranges.emplace_back(from, end - from);
            if (k < hits.size()) start = hits[k] + m;
        }
    } else {
        py::list parts = content.attr("split")(marker);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            py::object part = parts[i];
            if (keep_marker && i > 0) {
                part = py::reinterpret_steal<py::object>(PyNumber_Add(marker.ptr(), part.ptr()));
                if (!part) throw py::error_already_set();
            }
            if (vc::truthy(part)) texts.push_back(part);
        }
    }

    const std::size_t count = byte_route ? ranges.size() : texts.size();
    if (count == 0) return py::list();

    const std::size_t digits = std::to_string(count).size();
    py::object suffix = vc::format(source_path.attr("suffix"));
    py::object prefix = vc::format(output_prefix);
    std::vector<py::object> paths;
    for (std::size_t i = 1; i <= count; ++i) {
        std::string number = std::to_string(i);
        number.insert(0, digits - number.size(), '0');
        py::object name = vc::concat({prefix, interned("_"), py::str(number), suffix});
        PyObject* p = PyNumber_TrueDivide(output_dir.ptr(), name.ptr());
        if (!p) throw py::error_already_set();
        paths.push_back(py::reinterpret_steal<py::object>(p));
    }

    // Never write over the source, under any of its names.
    const vc::FileId source_id = src.is_open() ? file_id(src) : file_id(source_path);
    for (const py::object& p : paths)
        if (file_id(p).same(source_id))
            vc::raise(PyExc_ValueError, vc::concat({interned("拆分文件不能覆盖源文件: "), vc::format(p)}));

    py::list output_files;
    for (std::size_t i = 0; i < count; ++i) {
        const py::object& p = paths[i];
        try {
            if (!byte_route)
                write_text(g, p, encoding, texts[i]);
            else if (raw)
                write_pieces(p, {view(raw).substr(ranges[i].first, ranges[i].second)});
            else
                write_range(p, src, ranges[i].first, ranges[i].second);
        } catch (py::error_already_set& e) {
            if (!vc::is_exception(e)) throw;
            vc::raise_from(PyExc_OSError, vc::concat({interned("写入拆分文件失败 "), vc::format(p), interned(": ")}), e);
        }
        output_files.append(p);
    }
    return output_files;
}

}  // namespace

VC_MODULE(pagemend, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() =
        "Merge plain-text files into one and split one at a marker text.\n\n"
        "Only unstructured text is accepted (plain text, logs, chemistry structure files, configuration and "
        "source code); structured data, documents, images, archives and executables are refused.";

    vc::from_import(g, "pathlib", {"Path"});
    vc::from_import(g, "typing", {"List", "Union", "Optional"});
    try {
        vc::from_import(g, "charset_normalizer", {"from_bytes"});
        g["_HAS_CHARSET_NORMALIZER"] = py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        g["_HAS_CHARSET_NORMALIZER"] = py::bool_(false);
    }
    vc::from_import(g, "sniffkin", {"detect_file_type", "BizFileKind"}, 1);

    // Annotations, evaluated when the module loads.
    py::object str_type = py::type::of(py::str()), bool_type = py::type::of(py::bool_(false));
    py::object path_type = g["Path"];
    py::object path_like = py::object(g["Union"])[py::make_tuple(str_type, path_type)];
    py::object optional = g["Optional"];
    auto ann = [](std::initializer_list<std::pair<const char*, py::object>> items) {
        py::dict d;
        for (const auto& [name, value] : items) d[py::str(name)] = value;
        return d;
    };
    py::object tuple_of_bool_str =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyTuple_Type))[py::make_tuple(bool_type, str_type)];

    State* st = vc::module_state<State>();
    st->builtin_open = st->keep(vc::import_module("builtins").attr("open")).ptr();
    py::object io = vc::import_module("io");
    st->io_text_wrapper = st->keep(io.attr("TextIOWrapper")).ptr();
    st->io_bytes_io = st->keep(io.attr("BytesIO")).ptr();
    st->codecs_lookup = st->keep(vc::import_module("codecs").attr("lookup")).ptr();

    st->detect_encoding =
        st->keep(vc::def(g, {"_detect_encoding", {arg("file_path")},
                             "Name the codec to read the file at file_path with.\n\n"
                             "Uses charset-normalizer when it is installed, else the first of a fixed list of codecs "
                             "that decodes the whole file.",
                             {},
                             ann({{"file_path", path_like}, {"return", str_type}})},
                         [st](const Call& c) -> py::object { return detect_encoding(c.g(), *st, c[0]).encoding; }))
            .ptr();
    vc::def(g, {"_is_unstructured_text_file", {arg("file_path")},
                "Return (accepted, message): whether the file is unstructured text the tools accept.",
                {},
                ann({{"file_path", path_like}, {"return", tuple_of_bool_str}})},
            [](const Call& c) -> py::object { return is_unstructured_text_file(c.g(), c[0]); });
    vc::def(g, {"merge_text_files",
                {arg("source_files"), arg("output_file"), arg("separator", py::str("\n")),
                 arg("encoding", py::str("utf-8")), arg("overwrite", py::bool_(false))},
                "Merge two or more unstructured text files into output_file and return its path.\n\n"
                "Each source is read in its own detected encoding; the contents are joined with separator "
                "and written in encoding.  Nothing is written until every source was validated and read.",
                {},
                ann({{"source_files", py::object(g["List"])[path_like]},
                     {"output_file", path_like},
                     {"separator", str_type},
                     {"encoding", str_type},
                     {"overwrite", bool_type},
                     {"return", path_type}})},
            [st](const Call& c) -> py::object { return merge_text_files(c, *st); });
    vc::def(g, {"split_text_file",
                {arg("source_file"), arg("marker"), arg("output_dir", py::none()), arg("output_prefix", py::str("part")),
                 arg("keep_marker", py::bool_(true)), arg("strict", py::bool_(false)), arg("encoding", py::none())},
                "Split an unstructured text file at every occurrence of marker and return the pieces' paths.\n\n"
                "Pieces are named <output_prefix>_<number><source suffix>; empty pieces are not written.  With "
                "keep_marker the marker starts every piece after the first.",
                {},
                ann({{"source_file", path_like},
                     {"marker", str_type},
                     {"output_dir", optional[path_like]},
                     {"output_prefix", str_type},
                     {"keep_marker", bool_type},
                     {"strict", bool_type},
                     {"encoding", optional[str_type]},
                     {"return", py::object(g["List"])[path_type]}})},
            [st](const Call& c) -> py::object { return split_text_file(c, *st); });
}
