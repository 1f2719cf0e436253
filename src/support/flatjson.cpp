/*
 * Writes and reads JSON objects that are one level deep, leaving anything else to the caller by
 * returning false. On the way out, members_of and value_of turn a dict into views of its text, and
 * dump measures the escaped output, allocates once and fills it. On the way in, parse splits a
 * document into fields that point into it, and to_dict or value_object makes Python objects from
 * them. Both directions rest on find_stop, which skips plain text quickly. Views are used
 * throughout, so the source objects, the number storage and the document must outlive the members
 * and fields.
 */
#include "vc/flatjson.hpp"

#include "vc/base64.hpp"
#include "vc/bulk.hpp"
#include "vc/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VC_FLATJSON_SSE2 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#endif

namespace vc::flatjson {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

#ifdef VC_FLATJSON_SSE2
// The mask must not be zero: both intrinsics leave the result undefined then.
inline int lowest_bit(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long i;
    _BitScanForward(&i, mask);
    return static_cast<int>(i);
#else
    return __builtin_ctz(mask);
#endif
}
#endif

inline bool is_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Offset of the first byte that ends or complicates a JSON string ('"',
// '\\' or a control character), or n.  *high is set when a byte of 0x80 or
// above comes before it.
std::size_t find_stop(const char* p, std::size_t n, bool* high) {
    std::size_t i = 0;
#ifdef VC_FLATJSON_SSE2
    // There is no unsigned byte comparison in SSE2, so control characters are found with a
    // minimum: min(x, 0x1f) equals x exactly when x is 0x1f or less. Bytes of 0x80 and above are
    // not caught by it, as the minimum is unsigned.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1f);
    __m128i seen = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(x, ctl), x));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask) {
            const int k = lowest_bit(mask);
            // High bytes count only when they come before the stop. With the stop at k = 3 the
            // mask is 0b111, which keeps bytes 0 to 2 of this block; `seen` covers the earlier
            // blocks.
            if (_mm_movemask_epi8(seen) || (static_cast<unsigned>(_mm_movemask_epi8(x)) & ((1u << k) - 1)))
                *high = true;
            return i + static_cast<std::size_t>(k);
        }
        seen = _mm_or_si128(seen, x);
    }
    if (_mm_movemask_epi8(seen)) *high = true;
#endif
    // Handles the last bytes that do not fill a block of 16, or the whole text without SSE2. The
    // flag is set but never cleared here, so callers start it at false.
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (is_stop(c)) return i;
        if (c >= 0x80) *high = true;
    }
    return n;
}

// The same over a possibly long text: the first stretch on this thread,
// the rest split over threads.
std::size_t find_stop_long(const char* p, std::size_t n, bool* high) {
    constexpr std::size_t kHead = std::size_t(64) << 10;
    const std::size_t head = std::min(n, kHead);
    const std::size_t r = find_stop(p, head, high);
    // Short strings finish here without the cost of threads, as does a long one whose stop lies in
    // the first 64 KiB.
    if (r < head || head == n) return r;
    struct Piece {
        std::size_t begin, stop;
        bool high;
    };
    std::vector<Piece> pieces;
    std::mutex lock;
    parallel_for(n - head, kBulkGrain, 64, [&](std::size_t b, std::size_t e) {
        bool h = false;
        const std::size_t k = find_stop(p + head + b, e - b, &h);
        std::lock_guard<std::mutex> g(lock);
        // Positions are stored relative to p, not to the piece, so the results can be compared and
        // returned as they are. The lock guards the shared vector.
        pieces.push_back({head + b, k < e - b ? head + b + k : npos, h});
    });
    // Pieces finish in any order. Sorted by start, the first one with a stop holds the earliest
    // stop of the text, and the high flags of pieces after it are rightly left out.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
    for (const Piece& piece : pieces) {
        if (piece.high) *high = true;
        if (piece.stop != npos) return piece.stop;
    }
    return n;
}

// Bytes that escaping adds to a character.
inline std::size_t escape_extra(unsigned char c) {
    switch (c) {
        case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 1;
        default: return c < 0x20 ? 5 : 0;
    }
}

// Jumps from stop to stop, so plain stretches cost one fast scan. For the four bytes a, quote, b,
// 0x01 it adds 1 and 5 and returns 6.
std::size_t escape_extra_run(const char* p, std::size_t n) {
    std::size_t extra = 0;
    std::size_t i = 0;
    while (i < n) {
        bool high = false;
        const std::size_t k = find_stop(p + i, n - i, &high);
        if (k == n - i) break;
        i += k;
        extra += escape_extra(static_cast<unsigned char>(p[i]));
        ++i;
    }
    return extra;
}

std::size_t escape_extra_of(std::string_view t) {
    if (t.size() < kBulkGrain) return escape_extra_run(t.data(), t.size());
    std::atomic<std::size_t> extra{0};
    parallel_for(t.size(), kBulkGrain, 64, [&](std::size_t b, std::size_t e) {
        // Escaping depends on single bytes, so pieces can be counted apart wherever the text is
        // cut. The sum does not depend on their order, hence the relaxed add.
        extra.fetch_add(escape_extra_run(t.data() + b, e - b), std::memory_order_relaxed);
    });
    return extra.load();
}

// Writes t as the inside of a JSON string, with the escapes of the json
// module (ensure_ascii=False): \" \\ \b \f \n \r \t and \u00XX (lower-case
// hex digits) for the other control characters.
char* write_escaped(char* out, std::string_view t, std::size_t extra) {
    if (extra == 0) {
        bulk_copy(out, t.data(), t.size());
        return out + t.size();
    }
    static const char hex[] = "0123456789abcdef";
    const char* p = t.data();
    std::size_t n = t.size(), i = 0;
    while (i < n) {
        bool high = false;
        const std::size_t k = find_stop(p + i, n - i, &high);
        std::memcpy(out, p + i, k);
        out += k;
        i += k;
        if (i == n) break;
        const unsigned char c = static_cast<unsigned char>(p[i++]);
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = hex[c >> 4];
                *out++ = hex[c & 15];
        }
    }
    return out;
}

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the string whose opening quote is at doc[i]; on success i is past
// the closing quote.
bool parse_string(std::string_view doc, std::size_t& i, std::string_view& text, bool& ascii) {
    const std::size_t start = i + 1;
    bool high = false;
    const std::size_t k = find_stop_long(doc.data() + start, doc.size() - start, &high);
    const std::size_t end = start + k;
    // find_stop_long returns the full length when nothing stops it, so the size test has to come
    // before the byte is read.
    if (end >= doc.size() || doc[end] != '"') return false;  // escape, control character or no end
    text = doc.substr(start, k);
    if (high && !utf8::valid(text.data(), text.size())) return false;
    ascii = !high;
    i = end + 1;
    return true;
}

bool parse_literal(std::string_view doc, std::size_t& i, std::string_view word) {
    if (doc.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
}

bool parse_integer(std::string_view doc, std::size_t& i, long long& value) {
    const std::size_t start = i;
    if (i < doc.size() && doc[i] == '-') ++i;
    const std::size_t digits = i;
    if (i < doc.size() && doc[i] == '0') {
        ++i;
    } else {
        while (i < doc.size() && doc[i] >= '0' && doc[i] <= '9') ++i;
    }
    const std::size_t count = i - digits;
    // At most 18 digits are taken, so the value always fits: 999999999999999999 is below the long
    // long limit of about 9.22e18. A 19-digit number is refused even if it would fit.
    if (count == 0 || count > 18) return false;
    // A fraction, an exponent or a digit after a leading zero: not ours.
    if (i < doc.size() && (doc[i] == '.' || doc[i] == 'e' || doc[i] == 'E' || (doc[i] >= '0' && doc[i] <= '9')))
        return false;
    auto r = std::from_chars(doc.data() + start, doc.data() + i, value);
    return r.ec == std::errc() && r.ptr == doc.data() + i;
}

// may_release allows other threads to run during a large copy, so the bytes behind text must stay
// alive and unchanged meanwhile. The fast path needs `ascii` to be true, since it fills a
// one-byte-per-character string without looking at the data.
py::object decode_text(std::string_view text, bool ascii, bool may_release) {
    if (ascii && text.size() >= kBulkGrain) {
        char* data;
        py::str s = new_ascii_str(text.size(), &data);
        if (may_release) {
            py::gil_scoped_release nogil;
            bulk_copy(data, text.data(), text.size());
        } else {
            bulk_copy(data, text.data(), text.size());
        }
        return s;
    }
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace

// ---- writing -------------------------------------------------------------

py::bytes dump(const std::vector<Member>& members, ReservedBytes* reserved) {
    std::size_t work = 0;
    for (const Member& m : members) work += m.key.size() + m.value.text.size() + m.value.size;
    // Dropping and retaking the GIL pays off for large output alone, so small documents keep it
    // throughout.
    const bool large = work >= kBulkGrain;

    // Sizes first (escapes counted), then one allocation, then the text.
    std::vector<std::size_t> extra(members.size() * 2, 0);
    // Two braces and the commas between members. Each member then adds two key quotes and a colon,
    // so {"a":1} comes to 2 + 3 + 1 + 1 = 7.
    std::size_t total = 2 + (members.empty() ? 0 : members.size() - 1);
    {
        std::optional<py::gil_scoped_release> nogil;
        if (large) nogil.emplace();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            extra[2 * i] = escape_extra_of(m.key);
            total += 3 + m.key.size() + extra[2 * i];
            switch (m.value.kind) {
                case Value::Text:
                    extra[2 * i + 1] = escape_extra_of(m.value.text);
                    total += 2 + m.value.text.size() + extra[2 * i + 1];
                    break;
                case Value::Literal: total += m.value.text.size(); break;
                case Value::Base64: total += 2 + base64::encoded_size(m.value.size); break;
            }
        }
    }

    char* out;
    py::object fresh;
    // The reserved buffer is used when the result fits in it; a null or too small one leads to a
    // fresh allocation of the exact size.
    const bool into_reserved = reserved && total <= reserved->capacity();
    if (into_reserved)
        out = reserved->wait();
    else
        fresh = new_bytes(total, &out);
    {
        std::optional<py::gil_scoped_release> nogil;
        if (large) nogil.emplace();
        *out++ = '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            if (i) *out++ = ',';
            *out++ = '"';
            out = write_escaped(out, m.key, extra[2 * i]);
            *out++ = '"';
            *out++ = ':';
            switch (m.value.kind) {
                case Value::Text:
                    *out++ = '"';
                    out = write_escaped(out, m.value.text, extra[2 * i + 1]);
                    *out++ = '"';
                    break;
                case Value::Literal:
                    std::memcpy(out, m.value.text.data(), m.value.text.size());
                    out += m.value.text.size();
                    break;
                case Value::Base64:
                    *out++ = '"';
                    base64::encode_parallel(m.value.bytes, m.value.size, out);
                    out += base64::encoded_size(m.value.size);
                    *out++ = '"';
                    break;
            }
        }
        *out++ = '}';
    }
    if (into_reserved) return reserved->take(total);
    return py::reinterpret_steal<py::bytes>(fresh.release());
}

// False means the value is not handled here, with no Python error left set. Exact type checks keep
// out subclasses, which may have their own JSON form. The view in `out` points into obj or into
// storage, so both must outlive it.
bool value_of(py::handle obj, Value& out, std::string& storage) {
    PyObject* o = obj.ptr();
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) {  // lone surrogates: left to the json module, which reports them
            PyErr_Clear();
            return false;
        }
        out = Value{Value::Text, std::string_view(s, static_cast<std::size_t>(n))};
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is also a normal value, so an error is assumed only if one is set.
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        storage.assign(buf, r.ptr);
        out = Value{Value::Literal, storage};
        return true;
    }
    // bool is a subclass of int, so True and False fail the exact check above and are matched by
    // identity.
    if (o == Py_True) out = Value{Value::Literal, "true"};
    else if (o == Py_False) out = Value{Value::Literal, "false"};
    else if (o == Py_None) out = Value{Value::Literal, "null"};
    else return false;
    return true;
}

// On false, the output vectors may already hold the members before the refused one, so the caller
// must discard them.
bool members_of(py::handle dict, std::vector<Member>& out, std::deque<std::string>& storage,
                std::vector<py::object>& keep) {
    if (!PyDict_CheckExact(dict.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        Py_ssize_t n = 0;
        const char* k = PyUnicode_AsUTF8AndSize(key, &n);
        if (!k) {
            PyErr_Clear();
            return false;
        }
        Member m;
        m.key = std::string_view(k, static_cast<std::size_t>(n));
        // A deque keeps its strings in place as it grows. In a vector they would move, and short
        // numbers stored inside the string object would leave their views dangling.
        storage.emplace_back();
        if (!value_of(value, m.value, storage.back())) return false;
        // PyDict_Next lends its references. Keeping owned ones holds the text in memory even if
        // the dict changes before dump has read it.
        keep.push_back(borrow(key));
        keep.push_back(borrow(value));
        out.push_back(m);
    }
    return true;
}

// ---- reading -------------------------------------------------------------

bool parse(std::string_view doc, std::vector<Field>& out) {
    std::size_t i = 0;
    const std::size_t n = doc.size();
    auto skip = [&] {
        while (i < n && is_ws(doc[i])) ++i;
    };
    skip();
    if (i >= n || doc[i] != '{') return false;
    ++i;
    skip();
    if (i < n && doc[i] == '}') {
        ++i;
    } else {
        for (;;) {
            Field f;
            if (i >= n || doc[i] != '"' || !parse_string(doc, i, f.key, f.key_ascii)) return false;
            skip();
            if (i >= n || doc[i] != ':') return false;
            ++i;
            skip();
            if (i >= n) return false;
            switch (doc[i]) {
                case '"':
                    f.kind = Field::String;
                    if (!parse_string(doc, i, f.text, f.ascii)) return false;
                    break;
                case 't':
                    f.kind = Field::True;
                    if (!parse_literal(doc, i, "true")) return false;
                    break;
                case 'f':
                    f.kind = Field::False;
                    if (!parse_literal(doc, i, "false")) return false;
                    break;
                case 'n':
                    f.kind = Field::Null;
                    if (!parse_literal(doc, i, "null")) return false;
                    break;
                default:
                    // Anything that starts no other value lands here; '[' or '{' yields no digits
                    // and is refused.
                    f.kind = Field::Integer;
                    if (!parse_integer(doc, i, f.integer)) return false;
            }
            out.push_back(f);
            skip();
            if (i < n && doc[i] == ',') {
                ++i;
                // The loop then insists on a quote, so a trailing comma as in {"a":1,} is refused.
                skip();
                continue;
            }
            if (i < n && doc[i] == '}') {
                ++i;
                break;
            }
            return false;
        }
    }
    skip();
    // Only white space may follow the closing brace.
    return i == n;
}

py::object key_object(const Field& f) { return decode_text(f.key, f.key_ascii, false); }

py::object value_object(const Field& f, bool may_release) {
    switch (f.kind) {
        case Field::String: return decode_text(f.text, f.ascii, may_release);
        case Field::Integer: {
            PyObject* v = PyLong_FromLongLong(f.integer);
            if (!v) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(v);
        }
        case Field::True: return py::reinterpret_borrow<py::object>(Py_True);
        case Field::False: return py::reinterpret_borrow<py::object>(Py_False);
        case Field::Null: break;
    }
    return py::none();
}

// Repeated keys overwrite one another, so the last value wins, as in the json module.
py::dict to_dict(const std::vector<Field>& fields, bool may_release) {
    py::dict d;
    for (const Field& f : fields) {
        py::object k = key_object(f);
        py::object v = value_object(f, may_release);
        if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return d;
}

}  // namespace vc::flatjson
