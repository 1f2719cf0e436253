// File-type detection: a path's existence, its leading bytes, its name and its
// content decide a technical kind, a MIME text and a business kind.
//
// The byte work (reading the head, the signature table, the text and
// chemistry tests, content sniffing) runs here over the bytes; everything the
// module binds (Path, mimetypes, the sniffer, its own helpers and tables) is
// looked up in the module's globals at call time, like Python code does.

#include "vc/fileio.hpp"
#include "vc/function.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"
#include "vc/types.hpp"
#include "vc/utf8.hpp"

#include <array>
#include <optional>
#include <cerrno>
#include <cstring>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <string>
#include <string_view>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::Globals;
using vc::interned;

// ---- the two enumerations ---------------------------------------------------

enum FK : int {
    // Each enumerator's number is an index into kFileKinds and State::kinds, so a new kind needs a
    // row at the same place in kFileKinds. FK_COUNT must stay last, because it sizes both arrays.
    UNKNOWN, TEXT, BINARY, PDF, MS_WORD, MS_WORDX, MS_EXCEL, MS_EXCELX, CSV, JSON, XML, HTML, MARKDOWN,
    IMAGE_PNG, IMAGE_JPEG, IMAGE_GIF, IMAGE_BMP, IMAGE_TIFF, IMAGE_WEBP, IMAGE_SVG, ZIP, GZIP, TAR, BZIP2,
    XZ, SEVEN_Z, RAR, EXECUTABLE, ELF, SHELL_SCRIPT, PYTHON, JS, CHEM_SDF, CHEM_MOL, CHEM_MOL2, FK_COUNT
};

// Row i belongs to the enumerator with number i: CSV is 8, and row 8 is {"CSV", "text/csv"}. The
// first text is the member's name in FileKind, the second its value. A surplus row does not
// compile, but a missing one leaves null pointers at the end, and swapped rows go unnoticed.
constexpr std::array<std::pair<const char*, const char*>, FK_COUNT> kFileKinds = {{
    {"UNKNOWN", "unknown"},
    {"TEXT", "text/plain"},
    {"BINARY", "application/octet-stream"},
    {"PDF", "application/pdf"},
    {"MS_WORD", "application/msword"},
    {"MS_WORDX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"MS_EXCEL", "application/vnd.ms-excel"},
    {"MS_EXCELX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"CSV", "text/csv"},
    {"JSON", "application/json"},
    {"XML", "application/xml"},
    {"HTML", "text/html"},
    {"MARKDOWN", "text/markdown"},
    {"IMAGE_PNG", "image/png"},
    {"IMAGE_JPEG", "image/jpeg"},
    {"IMAGE_GIF", "image/gif"},
    {"IMAGE_BMP", "image/bmp"},
    {"IMAGE_TIFF", "image/tiff"},
    {"IMAGE_WEBP", "image/webp"},
    {"IMAGE_SVG", "image/svg+xml"},
    {"ZIP", "application/zip"},
    {"GZIP", "application/gzip"},
    {"TAR", "application/x-tar"},
    {"BZIP2", "application/x-bzip2"},
    {"XZ", "application/x-xz"},
    {"SEVEN_Z", "application/x-7z-compressed"},
    {"RAR", "application/x-rar-compressed"},
    {"EXECUTABLE", "application/x-executable"},
    {"ELF", "application/x-elf"},
    {"SHELL_SCRIPT", "text/x-shellscript"},
    {"PYTHON", "text/x-python"},
    {"JS", "application/javascript"},
    {"CHEM_SDF", "chemical/x-mdl-sdfile"},
    {"CHEM_MOL", "chemical/x-mdl-molfile"},
    {"CHEM_MOL2", "chemical/x-mol2"},
}};

// Both enumerations are unscoped and share one namespace, so the two names that FK already uses,
// EXECUTABLE and UNKNOWN, carry a BK_ prefix here.
enum BK : int {
    GENERIC_TEXT, GENERIC_BINARY, DOCUMENT, IMAGE, ARCHIVE, BK_EXECUTABLE, CHEM_STRUCTURE, DATA_TABLE,
    CONFIG_OR_CODE, BK_UNKNOWN, BK_COUNT
};

// Indexed by BK, so the order must match the enumeration. These are the names Python sees, which
// is why EXECUTABLE and UNKNOWN stand here without the prefix.
constexpr std::array<const char*, BK_COUNT> kBizKinds = {
    "GENERIC_TEXT", "GENERIC_BINARY", "DOCUMENT", "IMAGE", "ARCHIVE",
    "EXECUTABLE", "CHEM_STRUCTURE", "DATA_TABLE", "CONFIG_OR_CODE", "UNKNOWN",
};

// Leading-byte signatures in the order they are tried.  Only the tar magic
// stands elsewhere than at offset 0.
struct Signature {
    // The view carries its own length, which matters for signatures with zero bytes: "II*\x00"sv
    // is four bytes long, while a plain C string would end after three.
    std::string_view bytes;
    FK kind;
};
using namespace std::string_view_literals;
// The order survives into _MAGIC_TABLE, which is filled from this array at load, and the first
// match wins. Two literals are split because a hex escape takes in every hex digit that follows:
// without the gap, the 7 of "7zXZ" and the E of "ELF" would become part of the escape.
const std::array<Signature, 16> kSignatures = {{
    {"\x89PNG\r\n\x1a\n"sv, IMAGE_PNG},
    {"\xff\xd8\xff"sv, IMAGE_JPEG},
    {"GIF87a"sv, IMAGE_GIF},
    {"GIF89a"sv, IMAGE_GIF},
    {"BM"sv, IMAGE_BMP},
    {"II*\x00"sv, IMAGE_TIFF},
    {"MM\x00*"sv, IMAGE_TIFF},
    {"%PDF-"sv, PDF},
    {"PK\x03\x04"sv, ZIP},
    {"\x1f\x8b\x08"sv, GZIP},
    {"ustar"sv, TAR},
    {"BZh"sv, BZIP2},
    {"\xfd" "7zXZ"sv, XZ},
    {"7z\xbc\xaf\x27\x1c"sv, SEVEN_Z},
    {"Rar!\x1a\x07\x00"sv, RAR},
    {"\x7f" "ELF"sv, ELF},
}};
// A tar header keeps its magic in the middle of its first block. The matcher recognises this
// signature by its content, so a key equal to "ustar" in _MAGIC_TABLE is looked for at 257 and
// every other key at 0.
constexpr std::string_view kTarMagic = "ustar";
constexpr std::size_t kTarOffset = 257;
// The number of bytes detection asks for, and the size of the buffer in PathFacts. It must stay
// above 262, the end of the tar magic, or tar files could no longer match.
constexpr std::size_t kHeadSize = 4096;

// What the module made at load, for the fast paths: each is used only while
// the module global that holds it is still the same object.
struct State : vc::ModuleState {
    // These are plain pointers that own nothing themselves. The module's load code passes each
    // object through keep() before storing its address, and a new field should do the same, since
    // later code compares and borrows these addresses.
    PyObject* file_kind = nullptr;
    PyTypeObject* file_kind_type = nullptr;
    PyObject* biz_kind = nullptr;
    // Indexed by FK, as biz is by BK. Filled from the enumeration classes at load, before the
    // signature table is built from them.
    std::array<PyObject*, FK_COUNT> kinds{};
    std::array<PyObject*, BK_COUNT> biz{};
    PyObject* read_head = nullptr;
    PyObject* looks_like_text = nullptr;
    PyObject* detect_chem = nullptr;
    PyObject* map_biz = nullptr;
    // The field names of FileTypeInfo in the order of Record::Field. The tuple serves both as
    // keyword names for a vectorcall and as attribute names picked by index.
    PyObject* record_kwnames = nullptr;
    PyObject* record_class = nullptr;  // FileTypeInfo as made at load
    PyObject* record_init = nullptr;   // its generated __init__
    // The path queries, for answering exists/is_file/stat with one stat().
    bool stat_fast_path = false;
    // The type of Path("."), which is the concrete class for the platform and not Path itself.
    // Exact type comparison with it keeps subclasses with their own methods off the fast path.
    PyTypeObject* path_type = nullptr;
    PyObject* path_exists = nullptr;
    PyObject* path_is_file = nullptr;
    PyObject* path_stat = nullptr;
    PyObject* path_fspath = nullptr;
    // The live globals of pathlib. They are consulted on each query, because a replaced `os` in
    // there would change what Path.stat() does.
    PyObject* pathlib_dict = nullptr;
    PyObject* os_module = nullptr;
    PyObject* os_stat = nullptr;
};

// Members reached through the module globals `FileKind` and `BizFileKind`.
class Kinds {
public:
    // Holds references, so a Kinds object must not outlive the globals and the state it was made
    // from.
    Kinds(const Globals& g, const State& st) : g_(g), st_(st) {}

    // With the original class still in place this is an array access. If the global was replaced,
    // the member is fetched by name from the replacement, and a missing name raises there.
    py::object kind(FK k) const {
        if (g_.is("FileKind", st_.file_kind)) return py::reinterpret_borrow<py::object>(st_.kinds[k]);
        return g_["FileKind"].attr(kFileKinds[k].first);
    }
    py::object biz(BK k) const {
        if (g_.is("BizFileKind", st_.biz_kind)) return py::reinterpret_borrow<py::object>(st_.biz[k]);
        return g_["BizFileKind"].attr(kBizKinds[k]);
    }
    // `a == kind(k)`, without the interpreter when both are our own members.
    bool is(py::handle a, FK k) const {
        // Identity settles the usual case. Two different members of our own FileKind have
        // different values and so cannot be equal. Anything else is compared with Python's ==, and
        // because members are also strings, a plain "text/csv" passed as kind equals the CSV
        // member.
        py::object member = kind(k);
        if (a.ptr() == member.ptr()) return true;
        if (Py_TYPE(a.ptr()) == st_.file_kind_type && Py_TYPE(member.ptr()) == st_.file_kind_type) return false;
        int r = PyObject_RichCompareBool(a.ptr(), member.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    // Tests in the given order and stops at the first match, so a failing comparison raises only
    // if it is reached.
    bool in(py::handle a, std::initializer_list<FK> ks) const {
        for (FK k : ks)
            if (is(a, k)) return true;
        return false;
    }

private:
    const Globals& g_;
    const State& st_;
};

// ---- bytes arguments --------------------------------------------------------

// A view of a bytes or bytearray object; other objects take the generic path.
bool bytes_view(py::handle obj, std::string_view& out) {
    // The view borrows the object's buffer: the caller must keep the object alive while using it,
    // and a bytearray must not be resized meanwhile. Subclasses of both types are accepted too.
    if (PyBytes_Check(obj.ptr())) {
        out = {PyBytes_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr()))};
        return true;
    }
    if (PyByteArray_Check(obj.ptr())) {
        out = {PyByteArray_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj.ptr()))};
        return true;
    }
    return false;
}

// ---- _read_head -------------------------------------------------------------

py::bytes read_head_impl(py::handle path, py::handle n_obj) {
    // Failure is reported as empty bytes, not as an error: a file that cannot be opened, a failed
    // read and an ordinary Python exception all end that way. Exceptions that vc::is_exception
    // rejects pass through to the caller.
    try {
        std::int64_t limit = -1;  // read to the end, as f.read(None) / f.read(-1) do
        if (!n_obj.is_none()) {
            // PyNumber_Index accepts any object with __index__ and refuses floats, as a Python
            // read() does.
            PyObject* idx = PyNumber_Index(n_obj.ptr());
            if (!idx) throw py::error_already_set();
            limit = PyLong_AsLongLong(idx);
            Py_DECREF(idx);
            // -1 is both a legal limit and the error mark of PyLong_AsLongLong, so the pending
            // error has to be checked to tell them apart.
            if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
        }
        vc::OsPath os_path(path);
        vc::File f;
        if (f.open(os_path, vc::File::Read) != 0) return py::bytes("");
        if (limit < 0) return vc::read_all(f);
        // Start from the file's size (a file may still grow) and never ask
        // for more than the limit.
        const auto cap = static_cast<std::size_t>(limit);
        const std::int64_t hint = f.size_hint();
        // The extra byte lets a file of known size finish in one read. With 100 bytes and a limit
        // of 4096, want is 101, 100 bytes arrive, and the short read ends the loop. Without it,
        // got would equal want and a second round would be needed. An unknown size starts at
        // 65536.
        std::size_t want = std::min<std::size_t>(cap, hint >= 0 ? static_cast<std::size_t>(hint) + 1 : 65536);
        std::string buf;
        std::size_t got = 0;
        for (;;) {
            buf.resize(want);
            std::int64_t r;
            {
                // Reading may block, so other Python threads may run meanwhile. The block touches
                // the local buffer and file and no Python object, which must stay so.
                py::gil_scoped_release nogil;
                r = f.read_some(buf.data() + got, want - got);
            }
            // An error in a later round also discards what earlier rounds read, so the caller gets
            // either a proper head or nothing.
            if (r < 0) return py::bytes("");
            got += static_cast<std::size_t>(r);
            // A short read is taken as the end of the file. Reaching the limit stops the loop as
            // well, and a limit of 0 ends here in the first round with an empty result.
            if (got < want || want == cap) break;
            want = std::min<std::size_t>(cap, want * 2);
        }
        return py::bytes(buf.data(), got);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return py::bytes("");
    }
}

// ---- _looks_like_text -------------------------------------------------------

// Control characters other than line feed, carriage return and tab, and
// continuation bytes (the bytes of valid UTF-8 that do not start a character).
void count_control_and_continuation(std::string_view data, std::size_t& control, std::size_t& continuation) {
    // Unsigned bytes are needed: with a signed char, bytes from 0x80 up would be negative and
    // count as control characters.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    control = continuation = 0;
#if defined(__GNUC__)
    typedef unsigned char v16 __attribute__((vector_size(16)));
    while (n - i >= 16) {
        // Lane counters stay below 256: at most 255 blocks per round.
        v16 ctrl_acc = {}, cont_acc = {};
        // Each round handles up to 255 blocks and then empties the lane counters. A buffer of
        // 10000 bytes has 625 blocks and takes rounds of 255, 255 and 115.
        const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            v16 v;
            // memcpy loads from any address, so the data need not be aligned to 16 bytes.
            std::memcpy(&v, p + i, 16);
            // A vector comparison sets a lane to all ones, that is -1, where it holds. Subtracting
            // the result therefore adds one to the counter of each matching lane.
            ctrl_acc -= (v < 32) & (v != '\n') & (v != '\r') & (v != '\t');
            cont_acc -= (v & 0xC0) == 0x80;
        }
        // Moves the byte-wide lane counters into the full-width totals before the next round
        // starts them at zero again.
        for (int k = 0; k < 16; ++k) {
            control += ctrl_acc[k];
            continuation += cont_acc[k];
        }
    }
#endif
    // Counts what the blocks left over, at most 15 bytes, or the whole input where the vector part
    // is not compiled. The conditions must stay the same as above.
    for (; i < n; ++i) {
        const unsigned char c = p[i];
        control += (c < 32) & (c != '\n') & (c != '\r') & (c != '\t');
        continuation += (c & 0xC0) == 0x80;
    }
}

// Zero bytes are tested separately because they are valid UTF-8. Validation must come before
// counting: only in valid UTF-8 does size minus continuation bytes give the number of characters,
// as for "é", two bytes with one continuation byte. The limit is strict: one control character
// among 10 characters is 0.1 and still text, one among 9 is not.
bool looks_like_text_bytes(std::string_view data) {
    if (data.empty()) return true;
    if (std::memchr(data.data(), 0, data.size())) return false;
    if (!vc::utf8::valid(data.data(), data.size())) return false;
    std::size_t control, continuation;
    count_control_and_continuation(data, control, continuation);
    const std::size_t chars = data.size() - continuation;
    return !(static_cast<double>(control) / static_cast<double>(chars ? chars : 1) > 0.1);
}

// Follows the same rules through Python's own operations, for objects whose bytes cannot be viewed
// directly. A change to the rule in looks_like_text_bytes has to be made here too.
bool looks_like_text_generic(py::handle data) {
    if (!vc::truthy(data)) return true;
    int has_zero = PySequence_Contains(data.ptr(), py::bytes("\0", 1).ptr());
    if (has_zero < 0) throw py::error_already_set();
    if (has_zero) return false;
    py::object text;
    try {
        text = data.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        // Only a decoding error means "not text". Anything else, such as a missing decode method,
        // is the caller's error and is passed on.
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return false;
    }
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("decode() did not return a str");
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* raw = PyUnicode_DATA(text.ptr());
    Py_ssize_t control = 0;
    // Here the string already consists of characters, so its length is the divisor and no
    // continuation bytes have to be subtracted.
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, raw, i);
        control += (ch < 32 && ch != '\n' && ch != '\r' && ch != '\t');
    }
    return !(static_cast<double>(control) / static_cast<double>(len ? len : 1) > 0.1);
}

// Both branches must agree, so that the answer does not depend on the type that carries the bytes.
bool looks_like_text(py::handle data) {
    std::string_view view;
    return bytes_view(data, view) ? looks_like_text_bytes(view) : looks_like_text_generic(data);
}

// ---- _detect_chem_format ----------------------------------------------------

// Index of the first byte at or after `i` that is not printable ASCII
// (0x20 to 0x7F): only such bytes can end a line or be dropped.
std::size_t skip_plain_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    // Tests eight bytes at once. A byte below 0x20 borrows in the subtraction and sets its high
    // bit, which `~w` keeps only where the byte itself had none. The word test just says that some
    // byte stops the run; the byte loop then finds which. For "ABCDEFG\n" the word test breaks at
    // once and the byte loop stops at index 7.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // any byte below 0x20, or any byte of 0x80 and above
        if (((w - 0x20 * ones) & ~w & highs) | (w & highs)) break;
    }
    while (i < n && p[i] >= 0x20 && p[i] < 0x80) ++i;
    return i;
}

// Lies above the last Unicode code point, 0x10FFFF, so no decoded character can equal it.
constexpr char32_t kNoChar = 0xFFFFFFFF;

// The kept character at or after `i` (dropped bytes skipped): sets `c` and
// returns the index after it, or `n` when none is left (c is then kNoChar).
std::size_t kept_char(const unsigned char* p, std::size_t i, std::size_t n, char32_t& c) {
    // Acts like decode("utf-8", "ignore") one character at a time. Starting at the second byte of
    // "V\xff2", the 0xFF begins no valid sequence and is passed over, so c becomes '2' and the
    // result is 3. Callers must look at c, since a result of n is also normal for the last
    // character.
    while (i < n) {
        if (p[i] < 0x80) {
            c = p[i];
            return i + 1;
        }
        const std::size_t len = vc::utf8::sequence_length(p + i, n - i);
        if (len) {
            std::size_t pos = 0;
            c = vc::utf8::next(std::string_view(reinterpret_cast<const char*>(p + i), len), pos);
            return i + len;
        }
        ++i;
    }
    c = kNoChar;
    return n;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool contains(const std::u32string& hay, std::u32string_view needle) {
    return std::u32string_view(hay).find(needle) != std::u32string_view::npos;
}

// "$$$$" in head.decode("utf-8", "ignore").  Dropped bytes can join runs of
// "$", so a run is followed through them; an ASCII byte always starts a
// character, so decoding can restart at any "$".
bool has_sdf_delimiter(std::string_view head) {
    // Four adjacent bytes in the raw head stay adjacent after decoding, so this cheap search can
    // already confirm a match. Only its failure needs the slower walk.
    if (contains(head, "$$$$")) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    // Tries every "$" as a possible start. For "$$\xff$$" the plain search fails, but from index 0
    // the walk skips the 0xFF and counts four. Any other kept character, or the end, stops the
    // run.
    for (std::size_t at = head.find('$'); at != std::string_view::npos; at = head.find('$', at + 1)) {
        int run = 0;
        char32_t c;
        for (std::size_t i = at; i < head.size() && (i = kept_char(p, i, head.size(), c), c == '$');)
            if (++run == 4) return true;
    }
    return false;
}

// Returns the chemistry kind or -1.  Only the first and fourth lines (as
// str.splitlines() splits the decoded head) and the SDF delimiter matter.
int chem_kind_bytes(std::string_view head) {
    if (head.empty()) return -1;
    static constexpr std::u32string_view mol2 = U"@<TRIPOS>MOLECULE";
    // Marks a first line that has already differed from the marker. It cannot collide with a
    // count, since the marker has 17 characters.
    constexpr std::size_t mismatch = std::size_t(-1);
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    const std::size_t n = head.size();
    // Line 1: after its leading white space, does it upper-case to the MOL2
    // record marker?  Of the characters outside ASCII only U+0131 and U+017F
    // upper-case to a single letter of the marker; multi-letter expansions
    // (U+00DF, U+FB05, ...) never fit it.  Trailing white space cannot reach
    // into the marker, so stripping the line's end changes nothing.
    bool leading = true;
    std::size_t matched = 0;
    std::u32string line4;  // "V2000" in the stripped line is "V2000" in the line
    int line = 1;
    std::size_t i = 0;
    while (line <= 4 && i < n) {
        const bool want_chars = line == 4 || (line == 1 && (leading || matched != mismatch));
        if (!want_chars && (i = skip_plain_ascii(p, i, n)) >= n) break;
        char32_t c;
        i = kept_char(p, i, n, c);
        if (c == kNoChar) break;
        if (vc::utf8::is_linebreak(c)) {
            char32_t following;
            // Looks one kept character ahead so that "\r\n" counts as a single line end, even with
            // dropped bytes between the two. Counting it twice would put the wrong line in fourth
            // place.
            std::size_t after = kept_char(p, i, n, following);
            if (c == '\r' && following == '\n') i = after;
            ++line;
            continue;
        }
        if (line == 1) {
            if (leading && vc::utf8::is_space(c)) continue;
            leading = false;
            if (matched != mismatch) {
                const char32_t u = c >= 'a' && c <= 'z' ? c - 32 : c == 0x131 ? U'I' : c == 0x17F ? U'S' : c;
                // Compares from the start of the line and does not begin again after a difference,
                // because the marker must open the line. Letter case is ignored:
                // "@<tripos>molecule" fits.
                matched = u == mol2[matched] ? matched + 1 : mismatch;
                if (matched == mol2.size()) return CHEM_MOL2;
            }
        } else if (line == 4) {
            line4.push_back(c);
        }
    }
    const bool sdf = has_sdf_delimiter(head);
    if (contains(line4, U"V2000") || contains(line4, U"V3000")) return sdf ? CHEM_SDF : CHEM_MOL;
    return sdf ? CHEM_SDF : -1;
}

int chem_kind_generic(py::handle head) {
    // The same decision made with Python string methods, for heads that are neither bytes nor
    // bytearray. It must give the same answers as chem_kind_bytes.
    if (!vc::truthy(head)) return -1;
    py::object text;
    try {
        text = head.attr("decode")("utf-8", py::arg("errors") = "ignore");
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return -1;
    }
    py::list lines = text.attr("splitlines")();
    // Lines that do not exist count as empty, so a head of fewer than four lines can still be
    // MOL2, or SDF through the delimiter.
    py::object first = lines.size() ? lines[0].attr("strip")() : py::str("");
    py::object fourth = lines.size() >= 4 ? lines[3].attr("strip")() : py::str("");
    if (vc::truthy(first.attr("upper")().attr("startswith")("@<TRIPOS>MOLECULE"))) return CHEM_MOL2;
    auto in = [](py::handle needle, py::handle hay) {
        int r = PySequence_Contains(hay.ptr(), needle.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    const bool sdf = in(py::str("$$$$"), text);
    if (in(py::str("V2000"), fourth) || in(py::str("V3000"), fourth)) return sdf ? CHEM_SDF : CHEM_MOL;
    return sdf ? CHEM_SDF : -1;
}

// Turns the -1 of the two detectors into None, which is what a Python caller of
// _detect_chem_format gets.
py::object chem_result(const Kinds& k, int kind) { return kind < 0 ? py::object(py::none()) : k.kind(FK(kind)); }

// ---- _map_mime_to_biz_kind --------------------------------------------------

bool starts_with(py::handle text, const char* prefix) {
    // The direct call is limited to exact str, because a subclass may define its own startswith.
    // The last argument, -1, asks for a match at the beginning; a negative result is an error.
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), interned(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return vc::truthy(text.attr("startswith")(prefix));
}

py::object map_biz(const Kinds& k, py::handle kind, py::handle mime, py::handle is_text) {
    // The order decides here. Chemistry kinds come first, and images are known by their MIME text,
    // not by kind: an UNKNOWN kind with "image/x-icon" gives IMAGE.
    if (k.in(kind, {CHEM_SDF, CHEM_MOL, CHEM_MOL2})) return k.biz(CHEM_STRUCTURE);
    if (starts_with(mime, "image/")) return k.biz(IMAGE);
    if (k.in(kind, {PDF, MS_WORD, MS_WORDX, MS_EXCEL, MS_EXCELX, MARKDOWN, HTML, JSON, XML})) return k.biz(DOCUMENT);
    if (k.is(kind, CSV)) return k.biz(DATA_TABLE);
    if (k.in(kind, {ZIP, GZIP, TAR, BZIP2, XZ, SEVEN_Z, RAR})) return k.biz(ARCHIVE);
    if (k.in(kind, {ELF, EXECUTABLE})) return k.biz(BK_EXECUTABLE);
    if (k.in(kind, {PYTHON, JS, SHELL_SCRIPT})) return k.biz(CONFIG_OR_CODE);
    // Stands after the specific kinds so that it catches only text with no better class. A Python
    // script is text too, but has already become CONFIG_OR_CODE.
    if (vc::truthy(is_text)) return k.biz(GENERIC_TEXT);
    // Reached for non-text only. A kind of TEXT whose bytes failed the text test fits neither this
    // nor an earlier line and ends as UNKNOWN.
    if (k.in(kind, {UNKNOWN, BINARY})) return k.biz(GENERIC_BINARY);
    return k.biz(BK_UNKNOWN);
}

// ---- detect_file_type -------------------------------------------------------

struct MimeRule {
    // An initializer_list does not own its elements. The rules live in one namespace-scope array,
    // so the lists behind them last as long as the program; a rule built from a temporary list
    // inside a function would dangle.
    std::initializer_list<const char*> texts;
    FK kind;
};
// Texts are compared whole and with case. "text/csv; charset=utf-8" therefore matches no rule and
// falls to the "text/" prefix, which gives TEXT.
const MimeRule kMimeChain[] = {
    {{"application/pdf"}, PDF},
    {{"image/png"}, IMAGE_PNG},
    {{"image/jpeg", "image/jpg"}, IMAGE_JPEG},
    {{"image/gif"}, IMAGE_GIF},
    {{"image/bmp"}, IMAGE_BMP},
    {{"image/tiff", "image/x-tiff"}, IMAGE_TIFF},
    {{"image/webp"}, IMAGE_WEBP},
    {{"text/html"}, HTML},
    {{"text/markdown", "text/x-markdown"}, MARKDOWN},
    {{"text/xml", "application/xml"}, XML},
    {{"application/json"}, JSON},
    {{"text/csv", "application/csv"}, CSV},
    {{"application/zip"}, ZIP},
    {{"application/gzip", "application/x-gzip"}, GZIP},
    {{"application/x-tar"}, TAR},
    {{"application/x-bzip2"}, BZIP2},
    {{"application/x-xz"}, XZ},
    {{"application/x-7z-compressed"}, SEVEN_Z},
    {{"application/x-rar-compressed"}, RAR},
    {{"application/msword"}, MS_WORD},
    {{"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}, MS_WORDX},
    {{"application/vnd.ms-excel"}, MS_EXCEL},
    {{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, MS_EXCELX},
    {{"text/x-python", "application/x-python-code"}, PYTHON},
    {{"application/javascript", "text/javascript"}, JS},
    {{"text/x-shellscript", "application/x-sh"}, SHELL_SCRIPT},
};

FK kind_from_mime(py::handle mime, bool is_text) {
    Py_ssize_t len = 0;
    // The UTF-8 form is used for an exact str. It can fail, for instance on a lone surrogate, and
    // then the error is cleared and the texts are compared as Python objects instead.
    const char* utf8 = PyUnicode_CheckExact(mime.ptr()) ? PyUnicode_AsUTF8AndSize(mime.ptr(), &len) : nullptr;
    if (!utf8) PyErr_Clear();
    auto equals = [&](const char* text) {
        if (utf8) return std::string_view(utf8, static_cast<std::size_t>(len)) == text;
        int r = PyObject_RichCompareBool(mime.ptr(), interned(text).ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    for (const MimeRule& rule : kMimeChain)
        for (const char* text : rule.texts)
            if (equals(text)) return rule.kind;
    // No rule matched. A "text/" prefix gives TEXT whatever the bytes look like; otherwise the
    // text test decides. "image/svg+xml" has no rule, so a readable SVG becomes TEXT here and may
    // be refined by content sniffing later.
    if (starts_with(mime, "text/")) return TEXT;
    return is_text ? TEXT : BINARY;
}

// Content sniffing of a text head; returns JSON, XML, CSV or TEXT.
// `valid_prefix`, when known: the leading bytes of the head that are valid
// UTF-8, the rest being only a cut-off character (which decoding drops).
FK sniff_text(std::string_view head, std::optional<std::size_t> valid_prefix) {
    std::string storage;
    // With a known valid prefix the sample is cut without copying. Otherwise drop_invalid may
    // place the cleaned text in storage, which for that reason is declared outside and must live
    // as long as sample does.
    std::string_view sample = valid_prefix ? head.substr(0, *valid_prefix) : vc::utf8::drop_invalid(head, storage);
    std::string_view trimmed = sample.substr(vc::utf8::lstrip(sample));
    // The first character that is not white space is enough; nothing is parsed. "  [1, 2]" gives
    // JSON, and this test comes before CSV because such text often has commas and line feeds too.
    if (!trimmed.empty() && (trimmed[0] == '{' || trimmed[0] == '[')) return JSON;
    if (!trimmed.empty() && trimmed[0] == '<') {
        std::size_t pos = 0;
        // Advances by characters, so the window of 100 characters ends on a character boundary,
        // however many bytes each one takes. A declaration further in is not seen, and markup
        // without one goes on to the comma test.
        for (int i = 0; i < 100 && pos < trimmed.size(); ++i) vc::utf8::next(trimmed, pos);
        if (contains(trimmed.substr(0, pos), "<?xml") || trimmed.substr(0, 4) == "<xml") return XML;
    }
    // One comma and one line feed anywhere are sufficient: "a,b\n1,2" gives CSV, while "a,b" on
    // its own stays TEXT.
    if (sample.find(',') != std::string_view::npos && sample.find('\n') != std::string_view::npos) return CSV;
    return TEXT;
}

// The detection record.  When FileTypeInfo is still the class made at load,
// with its generated __init__ (which only assigns the fields in order), the
// fields are collected here and the record is made once, at the end, by the
// same assignments; otherwise it is made up front through the class and its
// fields are set one by one.
class Record {
public:
    // The order must match record_kwnames and the field list of the dataclass made at load,
    // because a Field is used as an index into the name tuple. NFIELDS stays last and sizes the
    // arrays.
    enum Field { PATH, EXISTS, IS_FILE, SIZE, KIND, MIME, BIZ_KIND, ENCODING, IS_TEXT, USED_MAGIC, REASON, NFIELDS };

    Record(const Globals& g, const State& st, const Kinds& k, py::handle p, bool exists, bool is_file,
           py::handle size)
        : st_(st) {
        // The starting values describe an unidentified file. The early returns of detect_file_type
        // change only what differs, so each field needs a value here.
        values_[PATH] = vc::borrow(p);
        values_[EXISTS] = vc::borrow(exists ? Py_True : Py_False);
        values_[IS_FILE] = vc::borrow(is_file ? Py_True : Py_False);
        values_[SIZE] = vc::borrow(size);
        values_[KIND] = k.kind(UNKNOWN);
        values_[MIME] = vc::borrow(interned("unknown"));
        values_[BIZ_KIND] = k.biz(BK_UNKNOWN);
        values_[ENCODING] = vc::borrow(Py_None);
        values_[IS_TEXT] = vc::borrow(Py_False);
        values_[USED_MAGIC] = vc::borrow(Py_False);
        values_[REASON] = vc::borrow(interned(""));
        cls_ = g["FileTypeInfo"];
        if (cls_.ptr() == st.record_class) {
            // The class may be the same object and still have been given another __init__, so that
            // is compared too. Only the address is needed, hence the reference is dropped before
            // the comparison.
            PyObject* init = PyObject_GetAttr(cls_.ptr(), interned("__init__").ptr());
            if (!init) throw py::error_already_set();
            Py_DECREF(init);
            // Returning with live_ empty is what marks the deferred mode for set(), get() and
            // release().
            if (init == st.record_init) return;  // deferred
        }
        // The first slot stays free because PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to
        // write there for the duration of the call. The arguments begin at args + 1 and are all
        // passed by keyword, so the positional count is zero.
        PyObject* args[NFIELDS + 1] = {nullptr};
        for (int i = 0; i < NFIELDS; ++i) args[i + 1] = values_[i].ptr();
        PyObject* r = PyObject_Vectorcall(cls_.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, st.record_kwnames);
        if (!r) throw py::error_already_set();
        live_ = py::reinterpret_steal<py::object>(r);
    }

    void set(Field f, py::handle value) {
        // A live record gets the value through normal attribute assignment, so a replacement class
        // with properties or __setattr__ sees each change. In deferred mode no Python code runs.
        if (live_) {
            if (PyObject_SetAttr(live_.ptr(), PyTuple_GET_ITEM(st_.record_kwnames, f), value.ptr()) < 0)
                throw py::error_already_set();
        } else {
            values_[f] = vc::borrow(value);
        }
    }
    // Reads from the live object when there is one, since a replacement class may have stored
    // something other than what was set.
    py::object get(Field f) const {
        return live_ ? py::object(live_.attr(PyTuple_GET_ITEM(st_.record_kwnames, f))) : values_[f];
    }
    // Ends the use of this Record, as the live object is moved out. In deferred mode
    // object.__new__ makes a bare instance and the fields are assigned in order, which stands in
    // for the generated __init__. If an assignment fails, the half-filled instance is freed by its
    // owner.
    py::object release() {
        if (live_) return std::move(live_);
        PyObject* r = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls_.ptr()), empty_tuple(), nullptr);
        if (!r) throw py::error_already_set();
        py::object record = py::reinterpret_steal<py::object>(r);
        for (int i = 0; i < NFIELDS; ++i)
            if (PyObject_SetAttr(r, PyTuple_GET_ITEM(st_.record_kwnames, i), values_[i].ptr()) < 0)
                throw py::error_already_set();
        return record;
    }

private:
    static PyObject* empty_tuple() {
        // Made once for the process and kept on purpose, so calls share one tuple.
        static PyObject* t = PyTuple_New(0);
        return t;
    }
    const State& st_;
    py::object cls_, live_;
    py::object values_[NFIELDS];
};

py::object call_global(const Globals& g, const char* name, std::initializer_list<py::handle> args) {
    py::object fn = g[name];
    // Room for three arguments after the free slot that the offset flag requires. A call with four
    // would write past the array, so the size must grow with it.
    PyObject* argv[4] = {nullptr};
    std::size_t i = 1;
    for (py::handle a : args) argv[i++] = a.ptr();
    PyObject* r = PyObject_Vectorcall(fn.ptr(), argv + 1, (i - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The signature table: the kind of the first entry whose bytes stand in the
// head at their offset, or a null handle.
py::object match_signatures(const Globals& g, std::string_view head) {
    // Fetched on each call, so entries added to or removed from _MAGIC_TABLE take effect at once.
    // Keys that are not bytes or bytearray are passed over.
    py::object table = g["_MAGIC_TABLE"];
    auto matches = [&](py::handle sig) {
        std::string_view s;
        if (!bytes_view(sig, s)) return false;
        std::size_t offset = s == kTarMagic ? kTarOffset : 0;
        // The length test must come first, because substr throws when the offset lies beyond the
        // end. For the tar entry the bytes 257 to 261 are compared; a head of 100 bytes fails
        // without looking.
        return head.size() >= offset && head.substr(offset, s.size()) == s;
    };
    if (PyDict_Check(table.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next hands out borrowed references and needs a dict that does not change
        // meanwhile. The comparison runs no Python code, and the matching value is given its own
        // reference before it is returned.
        while (PyDict_Next(table.ptr(), &pos, &key, &value))
            if (matches(key)) return py::reinterpret_borrow<py::object>(value);
        return py::object();
    }
    // A table replaced by another kind of mapping is walked through items(), in whatever order
    // that yields.
    for (py::handle item : table.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (matches(kv[0])) return kv[1];
    }
    return py::object();
}

// The answers of Path.exists(), Path.is_file() and Path.stat().st_size, and
// the head when it could be read along the way.
struct PathFacts {
    // query_path fills this in. size starts as a null handle and is set on each normal return, so
    // callers can use it without a check.
    bool exists = false, is_file = false;
    py::object size;
    py::object text;  // str(p), when it was taken
    bool head_read = false;  // `head` holds the file's first bytes (or -1: unreadable)
    std::int64_t head_len = -1;
    // Not initialised; only the first head_len bytes mean anything, and only when head_read is set
    // and head_len is not negative.
    char head[kHeadSize];
};

#ifndef _WIN32
// True when the three queries of `p` are the interpreter's own, so one stat()
// answers them exactly as they would.  Only the POSIX fast path asks.
bool stat_answers_queries(const State& st, py::handle p) {
    // Cheap tests come first. An exact type match is required, since a subclass may answer the
    // queries differently.
    if (!st.stat_fast_path || Py_TYPE(p.ptr()) != st.path_type) return false;
    auto same = [&](const char* name, PyObject* original) {
        PyObject* attr = PyObject_GetAttr(reinterpret_cast<PyObject*>(st.path_type), interned(name).ptr());
        if (!attr) throw py::error_already_set();
        // The reference can go before the comparison because only the address is compared.
        Py_DECREF(attr);
        return attr == original;
    };
    if (!same("exists", st.path_exists) || !same("is_file", st.path_is_file) || !same("stat", st.path_stat) ||
        !same("__fspath__", st.path_fspath))
        return false;
    // Gives a borrowed reference, and null both for a missing name and for an error, so the error
    // state has to be asked. A missing `os` just turns the fast path off for this call.
    PyObject* os_mod = PyDict_GetItemWithError(st.pathlib_dict, interned("os").ptr());
    if (!os_mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (os_mod != st.os_module) return false;
    PyObject* os_stat = PyObject_GetAttr(os_mod, interned("stat").ptr());
    if (!os_stat) throw py::error_already_set();
    Py_DECREF(os_stat);
    // The last link: the methods may be original while os.stat has been replaced, and a direct
    // ::stat would then bypass the replacement.
    return os_stat == st.os_stat;
}
#endif

void query_path(const Globals& g, const State& st, py::handle p, bool read_head, PathFacts& out) {
#ifndef _WIN32
    if (stat_answers_queries(st, p)) {
        // pathlib's own __fspath__ is str(self); detection needs that text anyway.
        py::object text = vc::to_str(p);
        // Kept so that the caller need not convert the path again when it asks for the MIME text.
        out.text = text;
        std::optional<vc::OsPath> os_path;
        try {
            os_path.emplace(text);
        } catch (py::error_already_set& e) {
            // Path.exists() and Path.is_file() answer False for a path the
            // file system cannot take.
            if (!e.matches(PyExc_ValueError)) throw;
            out.size = py::int_(0);
            return;
        }
        struct stat sb;
        int err = 0;
        {
            // Both stat and the first read happen in one stretch without the interpreter lock, so
            // only C data may be used inside. That is why the results go into plain fields and
            // become Python objects later.
            py::gil_scoped_release nogil;
            if (::stat(os_path->native().c_str(), &sb) != 0) {
                // Saved at once, because taking the lock back may run system calls that change
                // errno.
                err = errno;
            } else if (read_head && S_ISREG(sb.st_mode) && sb.st_size > 0) {
                vc::File f;
                // Reached for regular files with content only: opening a pipe could block, and an
                // empty file is answered without a head. A failed open or read leaves a negative
                // length, which the caller reports as an unreadable head.
                out.head_len = f.open_unlocked(*os_path, vc::File::Read, false) == 0 ? f.read_some(out.head, kHeadSize) : -1;
                out.head_read = true;
            }
        }
        if (err) {
            // These four errors mean "does not exist", as in pathlib, and the list must agree with
            // the _IGNORED_ERRNOS check made at load. Others, such as EACCES, are raised.
            if (err != ENOENT && err != ENOTDIR && err != EBADF && err != ELOOP) vc::raise_os_error(err, text);
            out.size = py::int_(0);
            return;
        }
        out.exists = true;
        out.is_file = S_ISREG(sb.st_mode);
        // A directory or device exists but gets size 0, the same as on the generic path below.
        out.size = out.is_file ? py::int_(static_cast<long long>(sb.st_size)) : py::int_(0);
        return;
    }
#endif
    // Asks the path object itself, so replaced or overridden methods are honoured. No head is read
    // here; head_read stays false and the caller fetches it.
    out.exists = vc::truthy(p.attr("exists")());
    out.is_file = vc::truthy(p.attr("is_file")());
    out.size = (out.exists && out.is_file) ? py::object(p.attr("stat")().attr("st_size")) : py::object(py::int_(0));
}

// Collects evidence in a fixed order: existence, head, signatures, MIME text, chemistry, text
// test, content. Each early return hands out a complete record. Helpers still bound to their
// original global are run directly in C++; a replaced one is called through Python.
py::object detect_file_type(const Call& c, const State& st) {
    const Globals& g = c.g();
    const Kinds k(g, st);

    py::object p = vc::call(g["Path"], {c[0]});
    // The head may be read along with the stat only if _read_head is still our own. Otherwise the
    // replacement has to be called and must supply the bytes.
    const bool own_read_head = g.is("_read_head", st.read_head);
    PathFacts facts;
    query_path(g, st, p, own_read_head, facts);
    const bool exists = facts.exists, is_file = facts.is_file;
    py::object size = facts.size;
    Record info(g, st, k, p, exists, is_file, size);

    if (!exists) {
        info.set(Record::REASON, interned("file does not exist"));
        return info.release();
    }
    if (!is_file) {
        info.set(Record::REASON, interned("path is not a regular file"));
        return info.release();
    }
    // Compared as Python objects, because on the generic path st_size can be any object.
    int size_is_zero = PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_EQ);
    if (size_is_zero < 0) throw py::error_already_set();
    if (size_is_zero) {
        info.set(Record::KIND, k.kind(TEXT));
        info.set(Record::MIME, interned("text/plain"));
        info.set(Record::BIZ_KIND, k.biz(GENERIC_TEXT));
        info.set(Record::IS_TEXT, Py_True);
        info.set(Record::ENCODING, interned("utf-8"));
        info.set(Record::REASON, interned("empty file treated as text/plain"));
        return info.release();
    }

    // The head comes from the stat step if it was read there, else from our own reader, else from
    // the replaced global. A negative length becomes empty bytes, so each kind of failure reaches
    // the same test below.
    py::object head_obj;
    if (facts.head_read)
        head_obj = facts.head_len < 0 ? py::bytes("") : py::bytes(facts.head, static_cast<std::size_t>(facts.head_len));
    else if (own_read_head)
        head_obj = read_head_impl(p, py::int_(kHeadSize));
    else
        head_obj = call_global(g, "_read_head", {p, py::int_(kHeadSize)});
    if (!vc::truthy(head_obj)) {
        info.set(Record::KIND, k.kind(UNKNOWN));
        info.set(Record::MIME, interned("unknown"));
        info.set(Record::BIZ_KIND, k.biz(BK_UNKNOWN));
        info.set(Record::REASON, interned("failed to read file head"));
        return info.release();
    }
    // The view points into head_obj, which therefore has to stay alive and unchanged until the
    // function returns.
    std::string_view head;
    if (!bytes_view(head_obj, head)) throw py::type_error("_read_head() must return bytes");

    // Signatures, then the WebP rule.
    py::object magic_kind = match_signatures(g, head);
    // Needs two marks at once, which the table cannot express: RIFF is a container shared by other
    // formats, such as WAV, so WEBP must appear near the start too. A hit replaces whatever the
    // table found.
    if (head.substr(0, 4) == "RIFF" && contains(head.substr(0, 32), "WEBP")) magic_kind = k.kind(IMAGE_WEBP);

    // Content sniffer, then the name.
    py::object path_text = facts.text ? facts.text : py::object(vc::to_str(p));
    py::object mime = py::none();
    bool used_magic = false;
    if (vc::truthy(g["_HAS_MAGIC"])) {
        try {
            py::object sniffer = g["_magic_lib"].attr("Magic")(py::arg("mime") = true);
            mime = sniffer.attr("from_file")(path_text);
            // Set only after from_file has returned, so a failure in creating the sniffer or in
            // the call leaves it false and the name decides.
            used_magic = true;
        } catch (py::error_already_set& e) {
            if (!vc::is_exception(e)) throw;
            mime = py::none();
            used_magic = false;
        }
    }
    if (!vc::truthy(mime)) {
        py::object answer = vc::call_method(g["mimetypes"], interned("guess_type"), {path_text});
        // guess_type returns a pair of type and encoding, and only the type is used. For
        // "a.tar.gz" that is "application/x-tar"; the gzip part shows up through the signature
        // instead.
        PyObject* first = PySequence_GetItem(answer.ptr(), 0);
        if (!first) throw py::error_already_set();
        py::object guessed = py::reinterpret_steal<py::object>(first);
        mime = vc::truthy(guessed) ? guessed : py::reinterpret_borrow<py::object>(interned("application/octet-stream"));
    }
    py::handle used = used_magic ? Py_True : Py_False;

    // Chemistry structure files win over everything found so far.
    py::object chem = g.is("_detect_chem_format", st.detect_chem)
                          ? chem_result(k, chem_kind_bytes(head))
                          : call_global(g, "_detect_chem_format", {p, head_obj});
    if (!chem.is_none()) {
        info.set(Record::KIND, chem);
        // A replaced detector must therefore return an object with a `value` attribute, or None.
        // The text test is not run on this branch; the record is marked as text directly.
        info.set(Record::MIME, chem.attr("value"));
        info.set(Record::USED_MAGIC, used);
        info.set(Record::IS_TEXT, Py_True);
        info.set(Record::ENCODING, interned("utf-8"));
        info.set(Record::BIZ_KIND, k.biz(CHEM_STRUCTURE));
        info.set(Record::REASON, interned("detected as chemical structure file by heuristic"));
        return info.release();
    }

    // The text test.  A head cut off inside a multi-byte character of a
    // longer file is judged without that last, incomplete character.
    std::size_t cut = 0;
    {
        // -1 stands for a size that is not an int or does not fit. Such a size is treated as
        // unknown and nothing is cut off.
        long long file_size = PyLong_Check(size.ptr()) ? PyLong_AsLongLong(size.ptr()) : -1;
        if (file_size == -1 && PyErr_Occurred()) PyErr_Clear();
        // When the head is the whole file, an incomplete last character is the file's own and must
        // count against it. Example: a head of 4096 bytes from a longer file ends in two of the
        // three bytes of "€", so cut is 2 and 4094 bytes are judged.
        if (file_size > 0 && static_cast<unsigned long long>(file_size) > head.size())
            cut = vc::utf8::incomplete_tail(head.data(), head.size());
    }
    bool is_text;
    std::optional<std::size_t> valid_prefix;  // leading bytes known to be valid UTF-8
    if (g.is("_looks_like_text", st.looks_like_text)) {
        is_text = looks_like_text_bytes(head.substr(0, head.size() - cut));
        // A positive answer from our own test proves that these bytes are valid UTF-8, which saves
        // sniff_text a second pass. A replaced test proves nothing of the kind, so valid_prefix
        // then stays empty.
        if (is_text) valid_prefix = head.size() - cut;
    } else {
        py::object arg = cut ? py::object(py::bytes(head.data(), head.size() - cut)) : head_obj;
        is_text = vc::truthy(call_global(g, "_looks_like_text", {arg}));
    }
    info.set(Record::IS_TEXT, is_text ? Py_True : Py_False);
    if (is_text) info.set(Record::ENCODING, interned("utf-8"));

    // A signature outranks the MIME text, because the bytes say more than a name.
    py::object kind = magic_kind ? magic_kind : k.kind(kind_from_mime(mime, is_text));
    // Refines only the plain TEXT result. Example without the sniffer: a file named "notes"
    // holding {"a": 1} gets application/octet-stream from its name, TEXT from the text test, then
    // JSON here, and its MIME text becomes application/json.
    if (is_text && k.is(kind, TEXT)) {
        FK sniffed = sniff_text(head, valid_prefix);
        if (sniffed != TEXT) {
            kind = k.kind(sniffed);
            mime = py::reinterpret_borrow<py::object>(interned(kFileKinds[sniffed].second));
        }
    }

    info.set(Record::KIND, kind);
    info.set(Record::MIME, mime);
    info.set(Record::USED_MAGIC, used);
    // Read back and not taken from the local, so that a replacement record class which alters the
    // value on assignment has its say in the business kind.
    py::object record_mime = info.get(Record::MIME);
    py::object biz = g.is("_map_mime_to_biz_kind", st.map_biz)
                         ? map_biz(k, kind, record_mime, is_text ? Py_True : Py_False)
                         : call_global(g, "_map_mime_to_biz_kind", {kind, record_mime, is_text ? Py_True : Py_False});
    info.set(Record::BIZ_KIND, biz);

    py::list parts;
    if (magic_kind) parts.append(interned("matched magic bytes"));
    // Shows the final MIME text, after content sniffing. A full reason reads "matched magic bytes;
    // mimetypes.guess_type mime=image/png; looks_like_text=False".
    parts.append(vc::concat({interned(used_magic ? "python-magic mime=" : "mimetypes.guess_type mime="), mime}));
    parts.append(interned(is_text ? "looks_like_text=True" : "looks_like_text=False"));
    PyObject* reason = PyUnicode_Join(interned("; ").ptr(), parts.ptr());
    if (!reason) throw py::error_already_set();
    info.set(Record::REASON, py::reinterpret_steal<py::object>(reason));
    return info.release();
}

// ---- self-test --------------------------------------------------------------

py::object self_test(const Call& c) {
    const Globals& g = c.g();
    py::object print = g["print"];
    // Copied into a list so that any iterable works and emptiness can be tested. Without paths,
    // the usage goes to stderr and 2 is returned.
    py::list paths = py::list(py::reinterpret_borrow<py::object>(c[0]));
    if (paths.empty()) {
        print("usage: python -m vantrel_core sniffkin PATH [PATH ...]",
              py::arg("file") = vc::import_module("sys").attr("stderr"));
        return py::int_(2);
    }
    // The fields are listed by dataclasses.fields, so the output follows the declared order, and a
    // replacement for FileTypeInfo must be a dataclass too.
    py::object fields = vc::import_module("dataclasses").attr("fields");
    for (py::handle path : paths) {
        py::object info = g["detect_file_type"](path);
        print(py::str(std::string(60, '=')));
        for (py::handle f : fields(info)) {
            py::object name = f.attr("name");
            print(vc::concat({name, interned(": "), vc::to_str(py::getattr(info, name))}));
        }
    }
    return py::int_(0);
}

}  // namespace

VC_MODULE(sniffkin, m) {
    using vc::arg;
    // This is the module's live dict: each store into g creates a module global, and the helpers
    // above look their names up there when called.
    py::dict g = m.attr("__dict__");
    m.doc() =
        "Detect what kind of file lies at a path, from its existence, leading bytes, name and content.\n\n"
        "The one public operation is detect_file_type(); it never raises for a missing, irregular, empty or "
        "unreadable path.";

    vc::import_into(g, "mimetypes");
    vc::from_import(g, "dataclasses", {"dataclass"});
    vc::from_import(g, "enum", {"Enum"});
    vc::from_import(g, "pathlib", {"Path"});
    vc::from_import(g, "typing", {"Optional"});

    State* st = vc::module_state<State>();

    vc::Members file_kinds;
    for (const auto& [name, value] : kFileKinds) file_kinds.emplace_back(name, py::str(value));
    // The str base makes each member equal to its MIME text, which the comparisons in Kinds::is
    // allow for.
    py::object FileKind = vc::make_enum(g, "FileKind", file_kinds, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    FileKind.attr("__doc__") = "Technical kind of a file; each member is also its MIME text.";
    g["FileKind"] = FileKind;

    vc::Members biz_kinds;
    // Values run from 1, so GENERIC_TEXT is 1 and UNKNOWN is 10. Inserting a kind in the middle
    // shifts the values after it.
    for (int i = 0; i < BK_COUNT; ++i) biz_kinds.emplace_back(kBizKinds[i], py::int_(i + 1));
    py::object BizFileKind = vc::make_enum(g, "BizFileKind", biz_kinds);
    BizFileKind.attr("__doc__") = "Business-level kind of a file.";
    g["BizFileKind"] = BizFileKind;

    py::object Path = g["Path"];
    py::object Optional = g["Optional"];
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object int_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    // The field order here, the tuple in record_kwnames and Record::Field have to change together.
    // The two enumerations must already exist, as they serve as field types.
    g["FileTypeInfo"] = vc::make_dataclass(
        g, "FileTypeInfo",
        {{"path", Path}, {"exists", bool_t}, {"is_file", bool_t}, {"size", int_t}, {"kind", FileKind},
         {"mime", str_t}, {"biz_kind", BizFileKind}, {"encoding", Optional[str_t]}, {"is_text", bool_t},
         {"used_magic", bool_t}, {"reason", str_t}},
        "The result of one detection; it belongs to the caller.");

    // The state is filled once the classes are in place. These are the originals that later
    // identity tests compare the globals with, so nothing may replace the globals before this
    // point.
    st->file_kind = st->keep(FileKind).ptr();
    st->file_kind_type = reinterpret_cast<PyTypeObject*>(st->file_kind);
    st->biz_kind = st->keep(BizFileKind).ptr();
    for (int i = 0; i < FK_COUNT; ++i) st->kinds[i] = st->keep(FileKind.attr(kFileKinds[i].first)).ptr();
    for (int i = 0; i < BK_COUNT; ++i) st->biz[i] = st->keep(BizFileKind.attr(kBizKinds[i])).ptr();
    st->record_class = st->keep(g["FileTypeInfo"]).ptr();
    st->record_init = st->keep(g["FileTypeInfo"].attr("__init__")).ptr();
    st->record_kwnames = st->keep(py::make_tuple("path", "exists", "is_file", "size", "kind", "mime", "biz_kind",
                                                 "encoding", "is_text", "used_magic", "reason"))
                             .ptr();

    {
        py::object sys = vc::import_module("sys");
        py::tuple version = sys.attr("version_info");
        const int major = version[0].cast<int>(), minor = version[1].cast<int>();
        // Interpreters whose Path.exists()/is_file()/stat() are known to be
        // plain os.stat() calls with the same ignored errors.
        st->stat_fast_path = major == 3 && minor >= 11 && minor <= 12;
        py::object sample = Path(".");
        // Path(".") yields an instance of the platform's concrete class, and that class is what
        // the exact type test needs.
        st->path_type = reinterpret_cast<PyTypeObject*>(st->keep(py::type::of(sample)).ptr());
        py::object pt = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(st->path_type));
        st->path_exists = st->keep(pt.attr("exists")).ptr();
        st->path_is_file = st->keep(pt.attr("is_file")).ptr();
        st->path_stat = st->keep(pt.attr("stat")).ptr();
        st->path_fspath = st->keep(pt.attr("__fspath__")).ptr();
        py::object pathlib = vc::import_module("pathlib");
        st->pathlib_dict = st->keep(pathlib.attr("__dict__")).ptr();
        st->os_module = st->keep(vc::import_module("os")).ptr();
        st->os_stat = st->keep(py::reinterpret_borrow<py::object>(st->os_module).attr("stat")).ptr();
        // The private tuple must hold exactly the errors that query_path treats as "does not
        // exist". If it differs or is absent, the fast path is switched off; this step cannot
        // switch it on.
        py::object ignored = py::getattr(pathlib, "_IGNORED_ERRNOS", py::none());
        if (!(ignored.equal(py::make_tuple(ENOENT, ENOTDIR, EBADF, ELOOP)))) st->stat_fast_path = false;
    }

    // The optional content sniffer: any failure to load it (not only a
    // missing package) leaves detection working without it.
    try {
        // Stored before _HAS_MAGIC is set, so a true flag implies a loaded library.
        // detect_file_type reads both at call time.
        g["_magic_lib"] = vc::import_module("magic");
        g["_HAS_MAGIC"] = py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        g["_magic_lib"] = py::none();
        g["_HAS_MAGIC"] = py::bool_(false);
    }

    py::dict table;
    // Passing the size keeps zero bytes inside the signatures. A dict preserves insertion order,
    // so entries are tried in the order of kSignatures, and st->kinds must have been filled before
    // this loop.
    for (const Signature& s : kSignatures) table[py::bytes(s.bytes.data(), s.bytes.size())] = st->kinds[s.kind];
    g["_MAGIC_TABLE"] = table;

    // vc::def puts the function into the globals, and the same object is kept in the state.
    // detect_file_type runs the C++ code directly only while the two are identical.
    st->read_head = st->keep(vc::def(g, {"_read_head", {arg("path"), arg("n", py::int_(kHeadSize))},
                                         "Return at most the first n bytes of the file at path; empty bytes when it "
                                         "cannot be read."},
                                     [](const Call& c) -> py::object { return read_head_impl(c[0], c[1]); })).ptr();
    st->looks_like_text =
        st->keep(vc::def(g, {"_looks_like_text", {arg("data")},
                             "True when data is strict UTF-8 without zero bytes and at most 10% control characters."},
                         [](const Call& c) -> py::object { return py::bool_(looks_like_text(c[0])); })).ptr();
    st->detect_chem =
        st->keep(vc::def(g, {"_detect_chem_format", {arg("path"), arg("head")},
                             "Recognise MOL2, MDL molfile and SDF text layouts in head; None when none fits."},
                         [st](const Call& c) -> py::object {
                             // The path argument is accepted but not used by this implementation;
                             // a replacement for the function receives it as well.
                             std::string_view view;
                             int kind = bytes_view(c[1], view) ? chem_kind_bytes(view) : chem_kind_generic(c[1]);
                             return chem_result(Kinds(c.g(), *st), kind);
                         })).ptr();
    st->map_biz = st->keep(vc::def(g, {"_map_mime_to_biz_kind", {arg("kind"), arg("mime"), arg("is_text")},
                                       "Map a technical kind, a MIME text and the text flag to a business kind."},
                                   [st](const Call& c) -> py::object {
                                       // The Kinds object is a temporary that lasts until map_biz
                                       // returns, which is long enough for the references it
                                       // holds.
                                       return map_biz(Kinds(c.g(), *st), c[0], c[1], c[2]);
                                   }))
                      .ptr();
    // Not kept in the state, because no code compares it with an original: _main reaches it
    // through the globals by name.
    vc::def(g, {"detect_file_type", {arg("path")},
                "Detect the type of the file at path and return a new FileTypeInfo.\n\n"
                "Never raises for a missing, irregular, empty or unreadable path; such paths come back as "
                "records whose flags and reason say what was found."},
            [st](const Call& c) -> py::object { return detect_file_type(c, *st); });
    vc::def(g, {"_main", {arg("argv")}, "Self-test: detect each path of argv and print its record."}, self_test);
}
