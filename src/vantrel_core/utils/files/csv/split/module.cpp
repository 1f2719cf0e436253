// CSV splitter: cut a large CSV file into numbered part files by rows, by
// selected columns or by size.
//
// Every operation is written against the interpreter's csv module and file
// objects.  When those are the stock ones, the input is UTF-8 (with or
// without signature) or ASCII, the parts are UTF-8 and the delimiter is one
// ASCII byte, the row loop runs on bytes instead (native.hpp) and writes the
// very same part files.

#include "native.hpp"

#include "vc/fileio.hpp"
#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"
#include "vc/types.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using vc::Call;
using vc::Globals;
using vc::interned;
using csvsplit::InputCodec;
using csvsplit::Reader;
using csvsplit::Row;

// For C API calls that return a new reference: the result takes over that reference, and a null
// pointer is turned into a throw of the Python error already set. A borrowed pointer passed here
// would be released once too often.
py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
py::object py_int(long long v) { return steal(PyLong_FromLongLong(v)); }

// The interpreter does the comparison, so int, float, Decimal or any other type that defines the
// operator works. op is one of Py_LT, Py_LE, Py_GT, Py_GE and so on. Operands that cannot be
// compared, such as None with 0, throw the TypeError Python raises.
bool compare(py::handle a, py::handle b, int op) { return vc::truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }

// The stock objects the byte route stands in for.
struct State : vc::ModuleState {
    // These pointers are set once while the module is initialised, each from an object handed to
    // keep(). Most are compared by identity with what the module globals hold at call time, so a
    // replaced function or class is noticed; a few are called directly.
    PyObject* csv_reader = nullptr;
    PyObject* csv_writer = nullptr;
    PyObject* field_size_limit = nullptr;
    PyObject* path_cls = nullptr;       // pathlib.Path
    // Path() creates an instance of a platform subclass (PosixPath or WindowsPath), so the type of
    // a real path object has to be compared with that subclass and not with Path itself.
    PyObject* concrete_path = nullptr;  // type(pathlib.Path())
    PyObject* path_open = nullptr;
    PyObject* codecs_lookup = nullptr;
    // Holds codecs.getincrementaldecoder, which returns a decoder class for an encoding name. Its
    // users therefore make two calls in a row: one for the class and one for the instance.
    PyObject* incremental_decoder = nullptr;
    PyObject* ensure_output_dir = nullptr;
    PyObject* build_part_filename = nullptr;
    PyObject* open_output_csv = nullptr;
    PyObject* open_input_csv = nullptr;
    PyObject* encoder_cls = nullptr;
    PyObject* encode_row = nullptr;
};

// 1 MiB. It serves both as the buffer size of the text streams and as the fill level at which the
// byte route writes out a part's buffer.
constexpr std::size_t kStreamBuffer = 1048576;

// ---- frame ------------------------------------------------------------------

py::object increase_csv_field_limit(const Globals& g) {
    // The largest signed 64-bit value is tried first. csv keeps its limit in a C long, so where
    // long has 32 bits the value is refused with OverflowError and cut to a tenth until it fits:
    // ten divisions bring it to about 922 million, below 2147483647.
    py::object max_int = steal(PyLong_FromString("9223372036854775807", nullptr, 10));
    py::object ten = py_int(10);
    for (;;) {
        try {
            g["csv"].attr("field_size_limit")(max_int);
            return py::none();
        } catch (py::error_already_set& e) {
            // An OverflowError means the value is too large for this host and the next one is
            // tried. Anything else is a real failure and would come back on each round, so it
            // leaves the loop.
            if (!e.matches(PyExc_OverflowError)) throw;
        }
        // True division goes through a float and the result is truncated, so digits are lost (the
        // first step gives 922337203685477632). That does not matter, because any large value that
        // fits will do.
        max_int = steal(PyNumber_Long(steal(PyNumber_TrueDivide(max_int.ptr(), ten.ptr())).ptr()));
    }
}

py::object ensure_output_dir(const Globals& g, py::handle output_dir) {
    // Path is looked up in the module globals at call time, so a replacement put there is used.
    // With exist_ok an existing folder is accepted, while a plain file of that name still raises
    // FileExistsError.
    py::object path = g["Path"](output_dir);
    path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    return path;
}

py::object build_part_filename(py::handle input_path, py::handle output_dir, py::handle part_index, py::handle suffix) {
    // Four digits is a minimum width: 7 becomes 0007 and 12345 stays 12345. Names therefore sort
    // in part order up to part 9999.
    py::object number = steal(PyObject_Format(part_index.ptr(), py::str("04d").ptr()));
    // For data/sales.csv, suffix part and number 7 this gives sales_part_0007.csv. The stem loses
    // just the last extension, so a.b.csv yields names that start with a.b_.
    py::object name = vc::concat({vc::format(input_path.attr("stem")), interned("_"), vc::format(suffix),
                                  interned("_"), number, interned(".csv")});
    return steal(PyNumber_TrueDivide(output_dir.ptr(), name.ptr()));
}

py::object open_output_csv(py::handle file_path, py::handle encoding) {
    // An empty newline switches off newline translation. Without it, the \r\n that csv.writer puts
    // after each row would become \r\r\n on Windows.
    return file_path.attr("open")(py::arg("mode") = "w", py::arg("encoding") = encoding, py::arg("newline") = "",
                                  py::arg("buffering") = kStreamBuffer);
}

// Tried in this order, and the first codec that decodes the sample wins. UTF-8 comes first because
// its strict rules reject most text in other encodings, while the later codecs accept many byte
// sequences that were not written with them. utf-8-sig also decodes input without a signature, so
// plain ASCII or UTF-8 samples are reported as utf-8-sig.
const char* const kCandidates[] = {"utf-8-sig", "utf-8", "gb18030", "gbk", "gb2312", "big5", "cp1252"};

py::object detect_csv_encoding(const Globals& g, const State& st, py::handle file_path) {
    py::object sample, more;
    vc::with(file_path.attr("open")("rb"), [&](py::handle f) {
        sample = f.attr("read")(g["_ENCODING_SAMPLE_SIZE"]);
        // Whether the file goes on past the sample: a sample cut from a longer
        // file may end inside a character.
        more = f.attr("read")(1);
        return py::none();
    });
    if (!sample) return py::none();  // a context manager swallowed an error
    py::object startswith = sample.attr("startswith");
    // A byte-order mark settles the question before any trial decoding.
    if (vc::truthy(startswith(py::bytes("\xEF\xBB\xBF", 3)))) return py::str("utf-8-sig");
    // Both byte orders map to the one name utf-16, because that codec reads the mark itself to
    // choose the order and drops it from the text.
    if (vc::truthy(startswith(py::bytes("\xFF\xFE", 2))) || vc::truthy(startswith(py::bytes("\xFE\xFF", 2))))
        return py::str("utf-16");

    // For a cut sample the incremental decoder is called with final=false, so a character broken
    // off at the end is held back and is no error: two bytes of a three-byte UTF-8 character at
    // the end still pass. A file that fits in the sample is decoded whole, and there the same two
    // bytes rule the codec out.
    const bool cut = vc::truthy(more);
    for (const char* name : kCandidates) {
        try {
            if (cut)
                vc::borrow(st.incremental_decoder)(name)().attr("decode")(sample, false);
            else
                sample.attr("decode")(name);
            return py::str(name);
        } catch (py::error_already_set& e) {
            // A decoding error moves on to the next candidate; any other error is passed to the
            // caller.
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        }
    }

    // charset_normalizer is optional. A failed import or an error inside it is swallowed here and
    // leads to the latin-1 fallback, except for errors that vc::is_exception turns down, which go
    // on to the caller.
    try {
        py::object from_bytes = vc::import_module("charset_normalizer").attr("from_bytes");
        py::object best = from_bytes(sample).attr("best")();
        // best() gives None when the library finds no plausible encoding; that case also ends in
        // the fallback below.
        if (!best.is_none()) {
            py::object encoding = best.attr("encoding");
            if (vc::truthy(encoding)) return encoding;
        }
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
    }
    // latin-1 maps each of the 256 byte values to a character, so reading the input with it cannot
    // fail on a decoding error, though the text may be wrong.
    return py::str("latin-1");
}

py::object open_text_input(py::handle file_path, py::handle encoding) {
    // With an empty newline the csv reader sees the line ends as they stand in the file, including
    // those inside quoted fields, which would otherwise be rewritten to \n.
    return file_path.attr("open")(py::arg("mode") = "r", py::arg("encoding") = encoding, py::arg("newline") = "",
                                  py::arg("buffering") = kStreamBuffer);
}

py::object open_input_csv(const Globals& g, py::handle file_path, py::handle encoding) {
    // Detection runs for None and for nothing else; an empty string is passed on as given. The
    // detector is taken from the module globals, so a replaced one is called.
    py::object detected = encoding.is_none() ? g["_detect_csv_encoding"](file_path) : vc::borrow(encoding);
    return open_text_input(file_path, detected);
}

py::object resolve_selected_column_indexes(py::handle header, py::handle selected_columns) {
    // None and an empty sequence both end here, before the header is looked at.
    if (!vc::truthy(selected_columns)) vc::raise(PyExc_ValueError, interned("selected_columns 不能为空"));
    py::dict name_to_index;
    {
        Py_ssize_t i = 0;
        // When a name occurs twice the later position overwrites the earlier one: with the header
        // id,name,id the selector "id" means position 2. The first column can then be reached just
        // by its number.
        for (py::handle name : header) name_to_index[name] = py_int(i++);
    }
    const Py_ssize_t count = PyObject_Size(header.ptr());
    if (count < 0) throw py::error_already_set();
    py::object n = py_int(count);
    // Positions are collected in the order of the selectors and repeats are kept: for the header
    // a,b the selectors "b", 0, "b" give 1, 0, 1, and the output has three columns.
    py::list indexes;
    for (py::handle col : selected_columns) {
        // This is an isinstance test, so a bool counts as an integer and True selects position 1.
        // Digits in a string are not a position: "3" is looked up as a column name.
        int is_int = PyObject_IsInstance(col.ptr(), reinterpret_cast<PyObject*>(&PyLong_Type));
        if (is_int < 0) throw py::error_already_set();
        if (is_int) {
            // With three columns 0, 1 and 2 are accepted. Negative positions are refused and do
            // not count from the end as they would in Python indexing.
            if (compare(col, py_int(0), Py_LT) || compare(col, n, Py_GE))
                vc::raise(PyExc_IndexError, vc::concat({interned("列索引越界: "), vc::format(col),
                                                        interned(", 当前 CSV 总列数为 "), vc::format(n)}));
            // The caller's own object is stored without conversion, so the result can hold a bool
            // or an int subclass. split_by_columns checks for that before it hands positions to
            // the byte loop.
            indexes.append(col);
            continue;
        }
        int is_str = PyObject_IsInstance(col.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
        if (is_str < 0) throw py::error_already_set();
        if (is_str) {
            // PyDict_Contains tells a missing name (0) from a failed lookup (-1), so an error
            // raised while hashing the selector is not reported as an unknown column.
            int has = PyDict_Contains(name_to_index.ptr(), col.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) {
                py::object shown = steal(PySequence_List(header.ptr()));
                vc::raise(PyExc_KeyError, vc::concat({interned("列名不存在: "), vc::format(col),
                                                      interned(". 当前表头为: "), vc::format(shown)}));
            }
            indexes.append(name_to_index[col]);
            continue;
        }
        vc::raise(PyExc_TypeError, vc::concat({interned("不支持的列选择器类型: "), vc::format(py::type::handle_of(col)),
                                               interned("，只能是 str 或 int")}));
    }
    return indexes;
}

// ---- rows from either reader ----------------------------------------------------

struct RowSource {
    virtual ~RowSource() = default;
    // The next row as a list of texts; a null object at the end.
    virtual py::object next() = 0;
};

// Rows from a csv.reader. Such a reader is its own iterator, so iteration goes on after the header
// that the caller has already taken from it with next().
struct InterpreterRows : RowSource {
    py::object it;
    explicit InterpreterRows(py::object reader) : it(steal(PyObject_GetIter(reader.ptr()))) {}
    py::object next() override {
        PyObject* r = PyIter_Next(it.ptr());
        if (!r) {
            // PyIter_Next returns null both at the end and on an error; the pending exception is
            // what tells the two apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        return py::reinterpret_steal<py::object>(r);
    }
};

// The input read on bytes.
struct NativeInput {
    // Declared before reader, which is built on it: members are destroyed in reverse order, so the
    // reader is gone before the file it reads from.
    vc::File file;
    std::unique_ptr<Reader> reader;
    // raise_read_failure uses this to create the same decoder the text stream would have had.
    py::object encoding;  // as the text stream would have been opened with it
    // One Row is filled again on each read. Whatever is needed from a row, such as the serialised
    // header, has to be taken out before the next read.
    Row row;
};

// Builds the list csv.reader would yield for this row. ASCII input needs no case of its own here,
// as it is a subset of UTF-8.
py::list row_as_list(const Row& row) {
    py::list out(row.fields.size());
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
        std::string_view v = row.value(row.fields[i]);
        PyObject* s = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict");
        if (!s) throw py::error_already_set();
        // The list was created with its final length and empty slots, and this macro hands the new
        // string's reference to the slot. Neither an append nor a release of s may follow.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), s);
    }
    return out;
}

// Raises the error the text stream raises where the byte reader stopped.
[[noreturn]] void raise_read_failure(const State& st, NativeInput& in, Reader::Status status) {
    // A failed read carries an errno and becomes an OSError at once. The statuses left after this
    // are decoding failures: the bytes around the stop are read again and fed to Python's own
    // decoder, so the exception has the type, message and positions the text stream would give.
    if (status == Reader::ReadError) vc::raise_os_error(in.reader->error(), py::handle());
    const Reader& r = *in.reader;
    py::object decoder = vc::borrow(st.incremental_decoder)(in.encoding)("strict");
    const std::uint64_t chunk = r.error_chunk();
    std::string pending;
    // Bytes from pending_from up to the chunk belong to a character begun in the previous chunk.
    // With pending_from 98 and chunk 100, two bytes are read again and given to the decoder as its
    // leftover input.
    if (chunk > r.pending_from()) {
        pending.resize(static_cast<std::size_t>(chunk - r.pending_from()));
        std::int64_t got;
        {
            py::gil_scoped_release nogil;
            got = in.file.read_at(pending.data(), pending.size(), r.pending_from());
        }
        // read_at reports a failure as a negated errno, hence the sign change. A short read is no
        // failure and just shrinks the buffer.
        if (got < 0) vc::raise_os_error(static_cast<int>(-got), py::handle());
        pending.resize(static_cast<std::size_t>(got));
    }
    // Puts the decoder in the state it has after the earlier chunks: the leftover bytes are
    // buffered and, for utf-8-sig, the flag 0 says that the signature has been dealt with. In the
    // first chunk of the file the decoder stays fresh, so that it still skips a signature.
    if (chunk > 0 || r.error_at_end())
        decoder.attr("setstate")(py::make_tuple(py::bytes(pending), 0));
    // The input ended inside a character. An empty final decode makes the decoder complain about
    // the bytes it still holds.
    if (r.error_at_end()) {
        decoder.attr("decode")(py::bytes(), true);
    } else {
        std::string data(csvsplit::kDecodeChunk, '\0');
        std::int64_t got;
        {
            py::gil_scoped_release nogil;
            got = in.file.read_at(data.data(), data.size(), chunk);
        }
        if (got < 0) vc::raise_os_error(static_cast<int>(-got), py::handle());
        data.resize(static_cast<std::size_t>(got));
        // This call is expected to throw at the bad byte. The final call after it covers a chunk
        // that now ends in an incomplete character. If neither throws, the file no longer holds
        // the bytes the reader stopped at.
        decoder.attr("decode")(py::bytes(data), false);
        decoder.attr("decode")(py::bytes(), true);
    }
    // The file changed under the reader.
    vc::raise(PyExc_OSError, interned("input changed while it was read"));
}

// Reads one row without the GIL, for callers that hold it. byte_loop calls the reader directly
// instead, because it releases the GIL once for a whole run of rows.
Reader::Status next_native(NativeInput& in) {
    py::gil_scoped_release nogil;
    return in.reader->next(in.row);
}

// Feeds the byte reader's rows to columns_loop as lists of texts. split_by_columns uses it when
// the input can be read on bytes but the resolved positions are not plain integers. Both
// references must outlive the object.
struct NativeRows : RowSource {
    const State& st;
    NativeInput& in;
    NativeRows(const State& s, NativeInput& i) : st(s), in(i) {}
    py::object next() override {
        Reader::Status s = next_native(in);
        // End of input becomes a null object, as RowSource asks; any other status but Ok throws.
        if (s == Reader::End) return py::object();
        if (s != Reader::Ok) raise_read_failure(st, in, s);
        return row_as_list(in.row);
    }
};

// ---- what the byte route needs ------------------------------------------------

std::optional<std::string> codec_name(const State& st, py::handle encoding) {
    // Returns the codec's canonical name, so the spellings UTF8 and utf_8 both compare equal to
    // "utf-8". A value that is no string, or a name that codecs does not know, gives no result;
    // the caller then takes the text stream, and the error is raised where the file is opened.
    if (!PyUnicode_Check(encoding.ptr())) return std::nullopt;
    try {
        py::object name = vc::borrow(st.codecs_lookup)(encoding).attr("name");
        if (!PyUnicode_Check(name.ptr())) return std::nullopt;
        return name.cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!vc::is_exception(e)) throw;
        return std::nullopt;
    }
}

std::optional<char> plain_delimiter(py::handle delimiter) {
    // Accepts one ASCII character, which is one byte in UTF-8 and cannot occur inside a multi-byte
    // character. The quote, \r and \n are left out because they already have a meaning in CSV. For
    // anything refused here, such as a two-character string, the csv module decides what happens.
    if (!PyUnicode_CheckExact(delimiter.ptr()) || PyUnicode_GET_LENGTH(delimiter.ptr()) != 1) return std::nullopt;
    Py_UCS4 c = PyUnicode_READ_CHAR(delimiter.ptr(), 0);
    if (c >= 0x80 || c == '"' || c == '\r' || c == '\n') return std::nullopt;
    return static_cast<char>(c);
}

bool is_stock_path(const State& st, py::handle p) {
    // The exact type is compared, so a subclass with its own behaviour does not qualify. The
    // second test notices an open method that was replaced on the class, which the byte route
    // would otherwise bypass.
    return reinterpret_cast<PyObject*>(Py_TYPE(p.ptr())) == st.concrete_path &&
           py::type::handle_of(p).attr("open").ptr() == st.path_open;
}

// Everything but the input's codec: the stock frame and csv module.
bool byte_route_possible(const Globals& g, const State& st, py::handle input_path, py::handle output_path,
                         py::handle output_encoding, py::handle delimiter) {
    // The byte route does the work of these globals itself or relies on what they return. If one
    // was replaced, the replacement has to be called, so the interpreter route is taken.
    if (!g.is("_open_input_csv", st.open_input_csv) || !g.is("_open_output_csv", st.open_output_csv) ||
        !g.is("_build_part_filename", st.build_part_filename) || !g.is("Path", st.path_cls))
        return false;
    // A replaced csv module (or one without these names) takes the
    // interpreter route, which fails where the Python code would.
    py::object csv = g["csv"];
    if (!py::hasattr(csv, "reader") || !py::hasattr(csv, "writer")) return false;
    if (csv.attr("reader").ptr() != st.csv_reader || csv.attr("writer").ptr() != st.csv_writer) return false;
    if (!plain_delimiter(delimiter)) return false;
    if (!is_stock_path(st, input_path) || !is_stock_path(st, output_path)) return false;
    // The canonical name is compared, so "UTF8" qualifies. utf-8-sig does not, because byte_loop
    // starts a part directly with the header or a row and writes no signature.
    std::optional<std::string> out = codec_name(st, output_encoding);
    return out && *out == "utf-8";
}

// `with _open_input_csv(input_path, input_encoding) as in_f:` for both
// routes: `body` gets the text stream, or null and the byte reader.
py::object with_input(const Globals& g, const State& st, py::handle input_path, py::handle input_encoding,
                      bool byte_route, char delimiter,
                      const std::function<py::object(py::handle, NativeInput*)>& body) {
    if (!byte_route) return vc::with(g["_open_input_csv"](input_path, input_encoding), [&](py::handle f) { return body(f, nullptr); });

    // The stock _open_input_csv, step by step.
    py::object encoding = input_encoding.is_none() ? g["_detect_csv_encoding"](input_path) : vc::borrow(input_encoding);
    // An unknown encoding leaves name empty and so codec too; the text stream at the end of the
    // function then raises the LookupError. Known codecs other than the three below, gb18030 for
    // example, are also read through that stream.
    std::optional<std::string> name = codec_name(st, encoding);
    std::optional<InputCodec> codec;
    if (name && *name == "utf-8") codec = InputCodec::Utf8;
    if (name && *name == "utf-8-sig") codec = InputCodec::Utf8Sig;
    if (name && *name == "ascii") codec = InputCodec::Ascii;
    if (codec) {
        // Lives until body returns, so body must not keep the pointer. If the size test below
        // fails, the object is destroyed at the end of this block, before the text stream is
        // opened.
        auto in = std::make_unique<NativeInput>();
        vc::OsPath os_path(input_path);
        if (int err = in->file.open(os_path, vc::File::Read)) vc::raise_os_error(err, os_path.display());
        // Fields can never reach a field-size limit above the file's size.
        const std::int64_t size = in->file.size_hint();
        py::object limit = vc::borrow(st.field_size_limit)();
        const long long lim = PyLong_AsLongLong(limit.ptr());
        // A limit too large for long long comes back as -1 with an error set. The error is
        // cleared, and -1 then fails the size test, so the text stream is used.
        if (lim == -1 && PyErr_Occurred()) PyErr_Clear();
        // With a limit of 131072 and a file of 200000 bytes a field could be over the limit.
        // csv.reader has to read such a file, since it is the one that raises the error.
        if (size >= 3 && lim >= size) {
            in->encoding = encoding;
            in->reader = std::make_unique<Reader>(in->file, *codec, delimiter);
            return body(py::handle(), in.get());
        }
        // Tiny or odd files (and a lowered field limit) go through the text stream.
    }
    // The encoding worked out above is passed on directly; calling _open_input_csv here would run
    // the detection a second time.
    return vc::with(open_text_input(input_path, encoding), [&](py::handle f) { return body(f, nullptr); });
}

// ---- part files on bytes ----------------------------------------------------------

class PartFile {
public:
    bool is_open() const { return f_.is_open(); }
    // Truncates an existing file. The previous part must have been closed before, which new_part
    // in byte_loop does.
    void open(py::handle path) {
        vc::OsPath os_path(path);
        if (int err = f_.open(os_path, vc::File::WriteTruncate)) vc::raise_os_error(err, os_path.display());
    }
    // byte_loop appends to this directly and may cut off the last row again. That works because a
    // flush happens just between rows, after it is settled which part a row belongs to.
    std::string buf;
    // Call without the GIL.  0 or an errno.
    int flush() {
        int err = f_.write_all(buf.data(), buf.size());
        // Cleared even when the write failed, so that a later close does not write the same bytes
        // a second time.
        buf.clear();
        return err;
    }
    // Called after a whole row was appended, so the buffer can grow past 1 MiB by up to one row.
    int maybe_flush() { return buf.size() >= kStreamBuffer ? flush() : 0; }
    // Writes what is buffered and closes; raises a failure.
    void close() {
        // Does nothing when no part is open, which lets new_part call it before the first part as
        // well.
        if (!f_.is_open()) return;
        int err;
        {
            py::gil_scoped_release nogil;
            err = flush();
            int close_err = f_.close_checked();
            // The first error wins. The close result counts too, since some file systems report a
            // failed write not before the file is closed.
            if (!err) err = close_err;
        }
        if (err) vc::raise_os_error(err, py::handle());
    }
    // On the way out of a failure: what was written reaches the file.
    void close_after_failure() noexcept {
        // Runs while a Python exception is on its way out. Errors of the flush and the close are
        // dropped here so that the first failure is the one reported.
        if (!f_.is_open()) return;
        py::gil_scoped_release nogil;
        flush();
        f_.close();
    }

private:
    vc::File f_;
};

// ---- the three loops, on bytes ------------------------------------------------------

// A limit on a count: an integer, a float, or none.
struct CountLimit {
    // A default-constructed limit is no limit: both tests below answer false for any count.
    bool none = true, is_float = false;
    std::uint64_t n = 0;
    double d = 0;
    // Asked before a row is written, with the number of rows the part already holds. A float limit
    // is compared as it stands: with 2.5, two rows are below it and three are not, so each full
    // part gets three rows.
    bool reached(std::uint64_t count) const {  // count >= limit
        if (none) return false;
        return is_float ? static_cast<double>(count) >= d : count >= n;
    }
    // The test is strict, so a part may be filled to exactly the target number of bytes.
    bool exceeded(std::uint64_t total) const {  // total > limit
        if (none) return false;
        return is_float ? static_cast<double>(total) > d : total > n;
    }
};

// The limit as the byte loop can compare with it, when it is an int or a
// float; otherwise comparisons go through the interpreter.
std::optional<CountLimit> count_limit(py::handle v) {
    // Two results must be kept apart: a CountLimit with none set means unlimited and allows the
    // byte route, while an empty optional means the value cannot be compared here and the
    // interpreter route is needed.
    CountLimit l;
    if (v.is_none()) return l;
    l.none = false;
    // Just the exact type is taken, because a float subclass could define its own comparisons.
    if (PyFloat_CheckExact(v.ptr())) {
        l.is_float = true;
        l.d = PyFloat_AS_DOUBLE(v.ptr());
        return l;
    }
    // bool cannot be subclassed and compares as 0 or 1, so it is accepted besides the exact int.
    if (PyLong_CheckExact(v.ptr()) || PyBool_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow < 0 || (!overflow && x < 0)) return std::nullopt;
        // An integer beyond long long is replaced by the largest 64-bit count, which no real file
        // reaches, so it acts as no limit, just as the true value would.
        l.n = overflow > 0 ? UINT64_MAX : static_cast<std::uint64_t>(x);
        return l;
    }
    return std::nullopt;
}

enum class Mode { Rows, Columns, Size };

struct ByteJob {
    Mode mode;
    char delimiter;
    CountLimit rows;                  // rows per part (rows and columns)
    CountLimit target;                // bytes per part (size)
    // Positions in output order; a position may occur more than once.
    std::vector<std::size_t> order;   // selected columns
    // Appended unchanged at the top of each part that has a header, so it has to include its own
    // line end. In size mode its length is also the starting size of such a part.
    std::string header_line;          // the header as written
    const char* suffix;
};

py::object byte_loop(const Call& c, const State& st, NativeInput& in, ByteJob& job, py::handle input_path,
                     py::handle output_path, py::handle output_files, py::handle include_header) {
    const Globals& g = c.g();
    PartFile part;
    std::uint64_t part_index = 0, rows_in_part = 0, current_size = 0;
    bool part_has_header = false;
    std::string pending;  // size mode: the row that starts the next part
    // True while a row has been read but not yet written. In rows and columns mode that row is
    // still in in.row; in size mode its bytes have been moved to pending.
    bool have_row = false;

    // Calls Python code and appends to a Python list, so it needs the GIL and runs outside the
    // released region. The old part is closed first, which also reports any write error of that
    // part.
    auto new_part = [&]() {
        part.close();
        // Counting starts from 0 and is raised before use, so the first part has number 1.
        ++part_index;
        rows_in_part = 0;
        current_size = 0;
        py::object part_file = g["_build_part_filename"](input_path, output_path, py_int(static_cast<long long>(part_index)),
                                                         py::arg("suffix") = job.suffix);
        if (PyList_Append(output_files.ptr(), part_file.ptr()) < 0) throw py::error_already_set();
        part.open(part_file);
        // Evaluated again for each part, as the interpreter loops do. The result is stored because
        // the size test needs it where the GIL is not held.
        part_has_header = vc::truthy(include_header);
        if (part_has_header) {
            part.buf.append(job.header_line);
            current_size = job.header_line.size();
        }
    };

    // The reasons for leaving the inner loop. That loop runs without the GIL, so it cannot create
    // a file name or raise a Python error; it records the reason and the code after the released
    // region acts on it.
    enum Event { NeedPart, Finished, ReadFailed, WriteFailed };
    // Rows and size write a plain row as its own bytes; columns pick fields.
    in.reader->need_fields(job.mode == Mode::Columns);
    // Selected positions 4 and 1 give a maximum of 5, as fields behind the last selected one are
    // not needed. The header was read before this is set, so it has been seen at full width.
    if (job.mode == Mode::Columns)
        in.reader->max_fields(job.order.empty() ? 0 : *std::max_element(job.order.begin(), job.order.end()) + 1);
    try {
        // Size mode opens its first part before any row is read, so an input with just a header
        // still yields one file. The other two modes open a part when a row arrives, and the same
        // input gives an empty list.
        if (job.mode == Mode::Size) new_part();
        Reader::Status status = Reader::Ok;
        int write_err = 0;
        for (;;) {
            Event ev;
            {
                py::gil_scoped_release nogil;
                Row& row = in.row;
                for (;;) {
                    // Reached again right after new_part. The row was serialised and measured
                    // before the change of parts, so its bytes are written without another size
                    // test, which lets a row larger than the target go through.
                    if (job.mode == Mode::Size && have_row) {
                        // the row that did not fit opens the new part
                        part.buf.append(pending);
                        current_size += pending.size();
                        ++rows_in_part;
                        have_row = false;
                        if ((write_err = part.maybe_flush())) {
                            ev = WriteFailed;
                            break;
                        }
                        continue;
                    }
                    // After a change of parts in rows or columns mode the row that triggered it is
                    // still waiting. Reading here regardless would lose one row per part.
                    if (!have_row) {
                        status = in.reader->next(row);
                        if (status != Reader::Ok) {
                            ev = status == Reader::End ? Finished : ReadFailed;
                            break;
                        }
                        have_row = true;
                    }
                    if (job.mode == Mode::Size) {
                        // The row is appended first and measured afterwards, which spares a
                        // separate buffer. The old length is remembered so the row can be taken
                        // out again.
                        const std::size_t start = part.buf.size();
                        // A plain row is copied as its own bytes without its line end and gets
                        // \r\n, whatever the input used. Other rows are serialised again from
                        // their fields.
                        if (row.plain) {
                            part.buf.append(row.data, row.body);
                            part.buf.append("\r\n", 2);
                        } else {
                            csvsplit::serialise(row, nullptr, job.delimiter, part.buf);
                        }
                        const std::uint64_t row_size = part.buf.size() - start;
                        // With a 10-byte header, a target of 100 and 90 bytes so far, a 10-byte
                        // row stays (100 is not over) and a 15-byte row starts a new part. A part
                        // that holds just its header takes any row, even one of 200 bytes; without
                        // that rule an oversized row would open new parts for ever.
                        const bool rotate = part_has_header
                                                ? current_size > job.header_line.size() &&
                                                      job.target.exceeded(current_size + row_size)
                                                : rows_in_part > 0 && job.target.exceeded(current_size + row_size);
                        if (rotate) {
                            // The bytes must be copied before the buffer is cut back, as the
                            // resize drops them.
                            pending.assign(part.buf, start, std::string::npos);
                            part.buf.resize(start);
                            ev = NeedPart;  // have_row stays: `pending` is written into the new part
                            break;
                        }
                        have_row = false;
                        current_size += row_size;
                        ++rows_in_part;
                    } else {
                        // The first row finds no open part. With a limit of 2, five data rows end
                        // up in parts of 2, 2 and 1.
                        if (!part.is_open() || job.rows.reached(rows_in_part)) {
                            ev = NeedPart;
                            break;
                        }
                        if (job.mode == Mode::Rows) {
                            if (row.plain) {
                                part.buf.append(row.data, row.body);
                                part.buf.append("\r\n", 2);
                            } else {
                                csvsplit::serialise(row, nullptr, job.delimiter, part.buf);
                            }
                        } else {
                            csvsplit::serialise(row, &job.order, job.delimiter, part.buf);
                        }
                        have_row = false;
                        ++rows_in_part;
                    }
                    // The row now belongs to this part for good, so its bytes may leave the
                    // buffer.
                    if ((write_err = part.maybe_flush())) {
                        ev = WriteFailed;
                        break;
                    }
                }
            }
            if (ev == NeedPart) {
                // The GIL is held again here. The waiting row is picked up when the inner loop
                // starts over.
                new_part();
                continue;
            }
            // Thrown inside the try block, so a Python error from here passes the handler below,
            // which closes the part.
            if (ev == WriteFailed) vc::raise_os_error(write_err, py::handle());
            if (ev == ReadFailed) raise_read_failure(st, in, status);
            break;
        }
    } catch (py::error_already_set&) {
        part.close_after_failure();
        throw;
    }
    // Outside the try block: close reports its own failure, so an error in the last flush reaches
    // the caller and no list is returned.
    part.close();
    return vc::borrow(output_files);
}

// ---- the three loops, through the interpreter ---------------------------------------

// `try: <loop> finally: if out_f is not None: out_f.close()`
struct OpenPart {
    py::object out_f, writerow;
    void close() {
        // out_f stays set after closing, because the loops read an empty out_f as "no part yet".
        // Closing a Python file object twice is harmless, so a part closed just before a failed
        // open may be closed again on the way out.
        if (out_f) out_f.attr("close")();
    }
};

// The part is closed on both ways out. If closing fails while an error of the loop is being
// handled, the closing error is the one that goes on, as in a Python finally block.
template <class Loop>
void with_part_closed(OpenPart& part, Loop&& loop) {
    try {
        loop();
    } catch (py::error_already_set&) {
        part.close();
        throw;
    }
    part.close();
}

void open_part(const Globals& g, OpenPart& part, py::handle input_path, py::handle output_path, long long index,
               const char* suffix, py::handle output_files, py::handle output_encoding, py::handle delimiter) {
    py::object part_file =
        g["_build_part_filename"](input_path, output_path, py_int(index), py::arg("suffix") = suffix);
    if (PyList_Append(output_files.ptr(), part_file.ptr()) < 0) throw py::error_already_set();
    part.out_f = g["_open_output_csv"](part_file, output_encoding);
    // A csv writer is bound to one file, so each part needs a new one. The bound writerow method
    // keeps the writer alive after this function returns, and looking it up once saves an
    // attribute lookup per row.
    py::object writer = g["csv"].attr("writer")(part.out_f, py::arg("delimiter") = delimiter);
    part.writerow = writer.attr("writerow");
}

// ---- split_by_rows ----------------------------------------------------------------

py::object split_by_rows(const Call& c, const State& st) {
    const Globals& g = c.g();
    // The indexes follow the parameter order given where the function is registered: its own
    // parameters first, then the four keyword parameters added by common().
    py::handle input_csv = c[0], output_dir = c[1], rows_per_file = c[2], input_encoding = c[3],
               output_encoding = c[4], delimiter = c[5], include_header = c[6];
    // Checked before the field limit, the output folder or the input is touched, so a wrong
    // argument leaves nothing behind.
    if (compare(rows_per_file, py_int(0), Py_LE))
        vc::raise(PyExc_ValueError, interned("rows_per_file must more than 0"));
    // Has to come before the input is opened: with_input compares the csv limit with the file
    // size, and a low limit would send large files through the text stream.
    g["_increase_csv_field_limit"]();
    py::object input_path = g["Path"](input_csv);
    py::object output_path = g["_ensure_output_dir"](output_dir);
    py::list output_files;

    std::optional<CountLimit> limit = count_limit(rows_per_file);
    const bool bytes = limit && byte_route_possible(g, st, input_path, output_path, output_encoding, delimiter);
    // The comma is a filler for the interpreter route, which passes the caller's delimiter object
    // on instead.
    const char delim = bytes ? *plain_delimiter(delimiter) : ',';

    return with_input(g, st, input_path, input_encoding, bytes, delim, [&](py::handle in_f, NativeInput* in) -> py::object {
        if (in) {
            Reader::Status s = next_native(*in);
            // An input without even a header gives an empty list; the output folder has been
            // created by then.
            if (s == Reader::End) return output_files;
            if (s != Reader::Ok) raise_read_failure(st, *in, s);
            ByteJob job{Mode::Rows, delim, *limit, {}, {}, {}, "part"};
            // The header is serialised now because byte_loop reads the next row into the same Row.
            csvsplit::serialise(in->row, nullptr, delim, job.header_line);
            return byte_loop(c, st, *in, job, input_path, output_path, output_files, include_header);
        }
        py::object reader = g["csv"].attr("reader")(in_f, py::arg("delimiter") = delimiter);
        // The None default turns an empty input into a value that can be tested, where a plain
        // next() would raise StopIteration.
        py::object header = g["next"](reader, py::none());
        if (header.is_none()) return output_files;
        InterpreterRows rows(reader);
        OpenPart part;
        long long part_index = 0, row_count = 0;
        with_part_closed(part, [&] {
            for (;;) {
                py::object row = rows.next();
                if (!row) break;
                // The count is compared by the interpreter because this route also serves limits
                // that count_limit cannot represent.
                if (!part.out_f || compare(py_int(row_count), rows_per_file, Py_GE)) {
                    part.close();
                    ++part_index;
                    row_count = 0;
                    open_part(g, part, input_path, output_path, part_index, "part", output_files, output_encoding,
                              delimiter);
                    if (vc::truthy(include_header)) part.writerow(header);
                }
                part.writerow(row);
                ++row_count;
            }
        });
        return output_files;
    });
}

// ---- split_by_columns -------------------------------------------------------------

py::object columns_loop(const Globals& g, RowSource& rows, py::handle header, py::handle selected_indexes,
                        py::handle selected_header, py::handle input_path, py::handle output_path,
                        py::handle output_files, py::handle rows_per_file, py::handle output_encoding,
                        py::handle delimiter, py::handle include_header) {
    const Py_ssize_t width = PyObject_Size(header.ptr());
    if (width < 0) throw py::error_already_set();
    OpenPart part;
    long long part_index = 0, row_count = 0;
    with_part_closed(part, [&] {
        for (;;) {
            py::object row = rows.next();
            if (!row) break;
            const Py_ssize_t have = PyObject_Size(row.ptr());
            if (have < 0) throw py::error_already_set();
            // Rows shorter than the header are filled up with empty texts: with four header
            // columns, a row of two gets two more, so each valid position can be read. Longer rows
            // keep their extra cells, which no position within the header selects.
            if (have < width) {
                py::list fill;
                for (Py_ssize_t i = have; i < width; ++i) fill.append(interned(""));
                row.attr("extend")(fill);
            }
            // With rows_per_file None the count is not compared at all, so the rows go to a single
            // part, opened when the first one arrives.
            if (!part.out_f || (!rows_per_file.is_none() && compare(py_int(row_count), rows_per_file, Py_GE))) {
                part.close();
                ++part_index;
                row_count = 0;
                open_part(g, part, input_path, output_path, part_index, "columns", output_files, output_encoding,
                          delimiter);
                if (vc::truthy(include_header)) part.writerow(selected_header);
            }
            py::list picked;
            // Indexing goes through the interpreter with the position objects as they were
            // resolved, which is why this loop also handles bools and whatever a replaced resolver
            // returns.
            for (py::handle i : selected_indexes) picked.append(row[i]);
            part.writerow(picked);
            ++row_count;
        }
    });
    return vc::borrow(output_files);
}

py::list pick(py::handle header, py::handle selected_indexes) {
    py::list out;
    for (py::handle i : selected_indexes) out.append(header[i]);
    return out;
}

py::object split_by_columns(const Call& c, const State& st) {
    const Globals& g = c.g();
    py::handle input_csv = c[0], output_dir = c[1], selected_columns = c[2], rows_per_file = c[3],
               input_encoding = c[4], output_encoding = c[5], delimiter = c[6], include_header = c[7];
    if (!rows_per_file.is_none() && compare(rows_per_file, py_int(0), Py_LE))
        vc::raise(PyExc_ValueError, interned("rows_per_file must be None or a positive integer."));
    g["_increase_csv_field_limit"]();
    py::object input_path = g["Path"](input_csv);
    py::object output_path = g["_ensure_output_dir"](output_dir);
    py::list output_files;

    // None gives a limit that is never reached, not an empty optional, so an unlimited split can
    // still take the byte route.
    std::optional<CountLimit> limit = count_limit(rows_per_file);
    const bool bytes = limit && byte_route_possible(g, st, input_path, output_path, output_encoding, delimiter);
    const char delim = bytes ? *plain_delimiter(delimiter) : ',';

    return with_input(g, st, input_path, input_encoding, bytes, delim, [&](py::handle in_f, NativeInput* in) -> py::object {
        if (in) {
            Reader::Status s = next_native(*in);
            if (s == Reader::End) return output_files;
            if (s != Reader::Ok) raise_read_failure(st, *in, s);
            py::list header = row_as_list(in->row);
            // Taken from the module globals, so the result can come from a replaced function; that
            // is why its type and values are checked below. An unknown column raises here, before
            // a part file exists.
            py::object indexes = g["_resolve_selected_column_indexes"](header, selected_columns);
            py::list selected_header = pick(header, indexes);
            // Positions the byte loop can take: plain ints within the header.
            ByteJob job{Mode::Columns, delim, *limit, {}, {}, {}, "columns"};
            bool plain = PyList_CheckExact(indexes.ptr());
            const std::size_t width = in->row.fields.size();
            if (plain) {
                for (py::handle i : indexes) {
                    if (!PyLong_CheckExact(i.ptr())) {
                        plain = false;
                        break;
                    }
                    long long v = PyLong_AsLongLong(i.ptr());
                    // A position too large for long long is reported as -1 with an error set.
                    // Clearing the error leaves -1, which the range test turns down.
                    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
                    if (v < 0 || static_cast<unsigned long long>(v) >= width) {
                        plain = false;
                        break;
                    }
                    job.order.push_back(static_cast<std::size_t>(v));
                }
            }
            if (!plain) {
                // The input is still read on bytes here; just the picking and writing go through
                // Python objects.
                NativeRows rows(st, *in);
                return columns_loop(g, rows, header, indexes, selected_header, input_path, output_path, output_files,
                                    rows_per_file, output_encoding, delimiter, include_header);
            }
            // No row has been read since the header, so in->row still holds it. The selected
            // fields are written in the same order as for the data rows.
            csvsplit::serialise(in->row, &job.order, delim, job.header_line);
            return byte_loop(c, st, *in, job, input_path, output_path, output_files, include_header);
        }
        py::object reader = g["csv"].attr("reader")(in_f, py::arg("delimiter") = delimiter);
        py::object header = g["next"](reader, py::none());
        if (header.is_none()) return output_files;
        py::object indexes = g["_resolve_selected_column_indexes"](header, selected_columns);
        py::list selected_header = pick(header, indexes);
        InterpreterRows rows(reader);
        return columns_loop(g, rows, header, indexes, selected_header, input_path, output_path, output_files,
                            rows_per_file, output_encoding, delimiter, include_header);
    });
}

// ---- the line encoder ---------------------------------------------------------------

py::object encoder_init(const Call& c) {
    py::handle self = c[0], delimiter = c[1];
    // StringIO without arguments does not translate line ends on writing, so the writer's \r\n
    // stays as it is and counts as two characters.
    py::object buffer = vc::import_module("io").attr("StringIO")();
    self.attr("_buffer") = buffer;
    self.attr("_writer") = c.g()["csv"].attr("writer")(buffer, py::arg("delimiter") = delimiter);
    return py::none();
}

py::object encoder_encode_row(const Call& c) {
    py::handle self = c[0], row = c[1];
    py::object buffer = self.attr("_buffer");
    // truncate does not move the position, so the seek has to come too: without it the next row
    // would be written at the old offset, behind a filled gap.
    buffer.attr("seek")(0);
    buffer.attr("truncate")(0);
    self.attr("_writer").attr("writerow")(row);
    return buffer.attr("getvalue")();
}

// ---- split_by_size ------------------------------------------------------------------

Py_ssize_t encoded_size(py::handle text, py::handle encoding) {
    // The size is counted in encoded bytes, not characters: é is one character but two bytes in
    // UTF-8.
    py::object b = text.attr("encode")(encoding);
    Py_ssize_t n = PyObject_Size(b.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object split_by_size(const Call& c, const State& st) {
    const Globals& g = c.g();
    py::handle input_csv = c[0], output_dir = c[1], max_size_mb = c[2], input_encoding = c[3],
               output_encoding = c[4], delimiter = c[5], include_header = c[6];
    if (compare(max_size_mb, py_int(0), Py_LE)) vc::raise(PyExc_ValueError, interned("max_size_mb 必须大于 0"));
    g["_increase_csv_field_limit"]();
    py::object input_path = g["Path"](input_csv);
    py::object output_path = g["_ensure_output_dir"](output_dir);
    py::object k = py_int(1024);
    // The multiplication is done by the interpreter, so fractions work: 2 gives 2097152 and 0.5
    // gives 524288.0, which count_limit accepts as a float.
    py::object max_size_bytes =
        steal(PyNumber_Multiply(steal(PyNumber_Multiply(max_size_mb.ptr(), k.ptr())).ptr(), k.ptr()));
    py::list output_files;
    // Created for both routes, because its type is what shows whether the stock encoder is in use.
    py::object line_encoder = g["_CsvLineEncoder"](py::arg("delimiter") = delimiter);

    std::optional<CountLimit> target = count_limit(max_size_bytes);
    // The byte loop does not call the encoder. If the class or its encode_row was replaced, the
    // replacement decides how rows look, so the interpreter route has to run.
    const bool stock_encoder = reinterpret_cast<PyObject*>(Py_TYPE(line_encoder.ptr())) == st.encoder_cls &&
                               py::type::handle_of(line_encoder).attr("encode_row").ptr() == st.encode_row;
    const bool bytes = target && stock_encoder &&
                       byte_route_possible(g, st, input_path, output_path, output_encoding, delimiter);
    const char delim = bytes ? *plain_delimiter(delimiter) : ',';

    return with_input(g, st, input_path, input_encoding, bytes, delim, [&](py::handle in_f, NativeInput* in) -> py::object {
        if (in) {
            Reader::Status s = next_native(*in);
            if (s == Reader::End) return output_files;
            if (s != Reader::Ok) raise_read_failure(st, *in, s);
            ByteJob job{Mode::Size, delim, {}, *target, {}, {}, "size"};
            csvsplit::serialise(in->row, nullptr, delim, job.header_line);
            return byte_loop(c, st, *in, job, input_path, output_path, output_files, include_header);
        }
        py::object reader = g["csv"].attr("reader")(in_f, py::arg("delimiter") = delimiter);
        py::object header = g["next"](reader, py::none());
        if (header.is_none()) return output_files;
        py::object encode_row = line_encoder.attr("encode_row");
        py::object header_line = encode_row(header);
        // Measured once with the output encoding; each part that has a header starts from this
        // size.
        const Py_ssize_t header_size = encoded_size(header_line, output_encoding);
        py::object header_size_obj = py_int(header_size);

        OpenPart part;  // only out_f is used: rows are written as measured
        long long part_index = 0, rows_in_part = 0;
        // Kept as a Python number so that it can be compared with a target of any numeric type.
        py::object current_size = py_int(0);
        bool part_has_header = false;
        auto create_new_part = [&] {
            part.close();
            ++part_index;
            py::object part_file = g["_build_part_filename"](input_path, output_path, py_int(part_index),
                                                             py::arg("suffix") = "size");
            if (PyList_Append(output_files.ptr(), part_file.ptr()) < 0) throw py::error_already_set();
            part.out_f = g["_open_output_csv"](part_file, output_encoding);
            current_size = py_int(0);
            rows_in_part = 0;
            part_has_header = vc::truthy(include_header);
            if (part_has_header) {
                part.out_f.attr("write")(header_line);
                current_size = steal(PyNumber_Add(current_size.ptr(), header_size_obj.ptr()));
            }
        };
        InterpreterRows rows(reader);
        with_part_closed(part, [&] {
            // Opens the first part before a row is read, so this route too gives one file for an
            // input with just a header.
            create_new_part();
            for (;;) {
                py::object row = rows.next();
                if (!row) break;
                py::object row_line = encode_row(row);
                py::object row_size = py_int(encoded_size(row_line, output_encoding));
                // The total includes the row about to be written, so the decision falls before
                // anything is written and no text has to be taken back from the file.
                py::object total = steal(PyNumber_Add(current_size.ptr(), row_size.ptr()));
                // Without a header a part starts empty; it still takes at
                // least one row, and no more than fit once it holds one.
                const bool rotate = part_has_header
                                        ? compare(current_size, header_size_obj, Py_GT) &&
                                              compare(total, max_size_bytes, Py_GT)
                                        : rows_in_part > 0 && compare(total, max_size_bytes, Py_GT);
                if (rotate) create_new_part();
                // The measured text itself is written, not the row through a second writer, so the
                // size counted is that of the text that goes out.
                part.out_f.attr("write")(row_line);
                current_size = steal(PyNumber_Add(current_size.ptr(), row_size.ptr()));
                ++rows_in_part;
            }
        });
        return output_files;
    });
}

using vc::annotations;

}  // namespace

VC_MODULE(split, m) {
    using vc::arg;
    using vc::kwonly;
    // The functions defined below look up their helpers in this dict at call time. Replacing an
    // entry from Python therefore changes what they call and can switch off the byte route.
    py::dict g = m.attr("__dict__");
    m.doc() =
        "Split a large CSV file into numbered part files by rows, by selected columns or by size.\n\n"
        "Every part is written with the csv module's default dialect and \"\\r\\n\" line ends; the input is "
        "read as a stream, one row at a time.";

    py::object csv = vc::import_into(g, "csv");
    vc::from_import(g, "pathlib", {"Path"});
    vc::from_import(g, "typing", {"List", "Optional", "Sequence", "TextIO", "Union"});

    py::object Path = g["Path"], List = g["List"], Optional = g["Optional"], Sequence = g["Sequence"],
               TextIO = g["TextIO"], Union = g["Union"];
    py::object str_t = vc::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object int_t = vc::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object bool_t = vc::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object none_t = py::none();
    py::object opt_str = Optional[str_t];
    py::object path_like = Union[py::make_tuple(str_t, Path)];

    py::object ColumnSelector = Union[py::make_tuple(str_t, int_t)];
    g["ColumnSelector"] = ColumnSelector;
    g["_DEFAULT_INPUT_ENCODING"] = py::none();
    // Read on each detection, so assigning another value to the global changes the sample size.
    g["_ENCODING_SAMPLE_SIZE"] = py_int(1048576);
    g["__annotations__"] = annotations({{"_DEFAULT_INPUT_ENCODING", opt_str}});

    State* st = vc::module_state<State>();
    // Taken right after the import, so these are the objects csv, pathlib and codecs hold when
    // this module loads; a later replacement is seen as a difference.
    st->csv_reader = st->keep(csv.attr("reader")).ptr();
    st->csv_writer = st->keep(csv.attr("writer")).ptr();
    st->field_size_limit = st->keep(csv.attr("field_size_limit")).ptr();
    st->path_cls = st->keep(Path).ptr();
    st->concrete_path = st->keep(vc::borrow(py::type::handle_of(Path()))).ptr();
    st->path_open = st->keep(Path.attr("open")).ptr();
    py::object codecs = vc::import_module("codecs");
    st->codecs_lookup = st->keep(codecs.attr("lookup")).ptr();
    st->incremental_decoder = st->keep(codecs.attr("getincrementaldecoder")).ptr();

    vc::def(g, {"_increase_csv_field_limit", {}, "Raise the csv module's field-size limit as far as the host allows.",
                {}, annotations({{"return", none_t}})},
            [](const Call& c) -> py::object { return increase_csv_field_limit(c.g()); });
    // The function object that goes into the module dict is also kept in the state.
    st->ensure_output_dir =
        st->keep(vc::def(g, {"_ensure_output_dir", {arg("output_dir")},
                             "Create the output folder (and its parents) and return it.",
                             {}, annotations({{"output_dir", path_like}, {"return", Path}})},
                         [](const Call& c) -> py::object { return ensure_output_dir(c.g(), c[0]); })).ptr();
    st->build_part_filename =
        st->keep(vc::def(g, {"_build_part_filename",
                             {arg("input_path"), arg("output_dir"), arg("part_index"), arg("suffix", py::str("part"))},
                             "Path of part number part_index: <stem>_<suffix>_<number:04d>.csv in output_dir.",
                             {},
                             annotations({{"input_path", Path},
                                          {"output_dir", Path},
                                          {"part_index", int_t},
                                          {"suffix", str_t},
                                          {"return", Path}})},
                         [](const Call& c) -> py::object { return build_part_filename(c[0], c[1], c[2], c[3]); }))
            .ptr();
    // byte_route_possible compares this object with the global of the same name, so a wrapper
    // around the function also counts as a replacement.
    st->open_output_csv =
        st->keep(vc::def(g, {"_open_output_csv", {arg("file_path"), arg("encoding")},
                             "Open a part file for writing: truncated, no newline translation, 1 MiB buffer.", {},
                             annotations({{"file_path", Path}, {"encoding", str_t}, {"return", TextIO}})},
                         [](const Call& c) -> py::object { return open_output_csv(c[0], c[1]); })).ptr();
    vc::def(g, {"_detect_csv_encoding", {arg("file_path")},
                "Guess the input's encoding from its first _ENCODING_SAMPLE_SIZE bytes.\n\n"
                "A byte-order mark decides; otherwise the first of a fixed list of codecs that decodes the sample, "
                "then charset_normalizer when it is installed, else \"latin-1\".",
                {}, annotations({{"file_path", Path}, {"return", str_t}})},
            [st](const Call& c) -> py::object { return detect_csv_encoding(c.g(), *st, c[0]); });
    st->open_input_csv =
        st->keep(vc::def(g, {"_open_input_csv", {arg("file_path"), arg("encoding")},
                             "Open the input for reading in encoding (detected when None), without newline translation.",
                             {},
                             annotations({{"file_path", Path}, {"encoding", opt_str}, {"return", TextIO}})},
                         [](const Call& c) -> py::object { return open_input_csv(c.g(), c[0], c[1]); })).ptr();
    vc::def(g, {"_resolve_selected_column_indexes", {arg("header"), arg("selected_columns")},
                "Turn column selectors (header names or 0-based positions) into positions, in order.", {},
                annotations({{"header", Sequence[str_t]},
                             {"selected_columns", Sequence[ColumnSelector]},
                             {"return", List[int_t]}})},
            [](const Call& c) -> py::object { return resolve_selected_column_indexes(c[0], c[1]); });

    // The default is read once, here. Assigning to the global later does not change what the split
    // functions use when input_encoding is left out.
    py::object defaults_enc = g["_DEFAULT_INPUT_ENCODING"];
    // Appends the four shared keyword parameters. Their order is fixed by the c[n] indexes in the
    // split functions: after three parameters input_encoding is c[3], and after the four of
    // split_by_columns it is c[4].
    auto common = [&](std::vector<vc::Param> params) {
        params.push_back(kwonly("input_encoding", defaults_enc));
        params.push_back(kwonly("output_encoding", py::str("utf-8")));
        params.push_back(kwonly("delimiter", py::str(",")));
        params.push_back(kwonly("include_header", py::bool_(true)));
        return params;
    };
    auto common_ann = [&](std::initializer_list<std::pair<const char*, py::object>> first) {
        py::dict d;
        d["input_csv"] = path_like;
        d["output_dir"] = path_like;
        // The function's own annotations go between the paths and the shared options, so the dict
        // has the order of the signature.
        for (const auto& [k, v] : first) d[k] = v;
        d["input_encoding"] = opt_str;
        d["output_encoding"] = str_t;
        d["delimiter"] = str_t;
        d["include_header"] = bool_t;
        d["return"] = List[Path];
        return d;
    };

    vc::def(g, {"split_by_rows", common({arg("input_csv"), arg("output_dir"), arg("rows_per_file")}),
                "Split input_csv into parts of at most rows_per_file data rows and return their paths.\n\n"
                "Parts are named <stem>_part_0001.csv, ... in output_dir; with include_header every part starts "
                "with the input's header row.",
                {}, common_ann({{"rows_per_file", int_t}})},
            [st](const Call& c) -> py::object { return split_by_rows(c, *st); });
    {
        // rows_per_file comes before the shared keywords and is keyword-only; its None default
        // means a single part.
        std::vector<vc::Param> params = {arg("input_csv"), arg("output_dir"), arg("selected_columns"),
                                         kwonly("rows_per_file", py::none())};
        vc::def(g, {"split_by_columns", common(params),
                    "Write the selected columns of input_csv to parts and return their paths.\n\n"
                    "Columns are chosen by header name or 0-based position, in the order given; all rows go to "
                    "one part unless rows_per_file limits them.  Parts are named <stem>_columns_0001.csv, ...",
                    {}, common_ann({{"selected_columns", Sequence[ColumnSelector]}, {"rows_per_file", Optional[int_t]}})},
                [st](const Call& c) -> py::object { return split_by_columns(c, *st); });
    }

    {
        py::dict ns;
        ns["__doc__"] = py::str("The text csv.writer writes for one row, made in one reused buffer.");
        ns["__init__"] = vc::make_function(g, {"__init__", {arg("self"), arg("delimiter", py::str(","))}, nullptr,
                                               "_CsvLineEncoder.__init__", annotations({{"delimiter", str_t}})},
                                           [](const Call& c) -> py::object { return encoder_init(c); });
        // Made as a separate object so that the state can hold the very function the class
        // exposes; split_by_size compares the two.
        py::object encode_row = vc::make_function(
            g, {"encode_row", {arg("self"), arg("row")}, "The row as csv.writer writes it, line terminator included.",
                "_CsvLineEncoder.encode_row", annotations({{"row", Sequence[str_t]}, {"return", str_t}})},
            [](const Call& c) -> py::object { return encoder_encode_row(c); });
        ns["encode_row"] = encode_row;
        py::object cls = vc::make_class(g, "_CsvLineEncoder", ns);
        g["_CsvLineEncoder"] = cls;
        // The exact class is remembered. An encoder of any other type, subclasses included, sends
        // split_by_size to the interpreter route.
        st->encoder_cls = st->keep(cls).ptr();
        st->encode_row = st->keep(encode_row).ptr();
    }

    vc::def(g, {"split_by_size", common({arg("input_csv"), arg("output_dir"), arg("max_size_mb")}),
                "Split input_csv into parts of about max_size_mb mebibytes each and return their paths.\n\n"
                "Sizes are counted in bytes of output_encoding; a row is never cut, so a part whose first row is "
                "larger than the target is larger too.  Parts are named <stem>_size_0001.csv, ...",
                {}, common_ann({{"max_size_mb", int_t}})},
            [st](const Call& c) -> py::object { return split_by_size(c, *st); });
}
