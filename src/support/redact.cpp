/*
 * Replaces URL passwords in a text with "***", in two passes. The first takes the password out of
 * each known URL, as bytes and in percent-decoded form, and searches the text for it after a
 * colon, whether written plainly, percent-escaped or repr-escaped. The second looks at what
 * follows each remaining "//" and masks the part between the first colon and the last "@", whether
 * or not that URL was known. Texts are scanned as code points while passwords are matched as
 * bytes, so str and bytes URLs share one matcher.
 */
#include "vc/redact.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace vc {

namespace {

using Text = std::u32string;  // code points
using Bytes = std::string;

constexpr size_t npos = Text::npos;

Text code_points(PyObject* s) {
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(s);
    if (!buf) throw py::error_already_set();
    // The length comes from the str and not from a terminator, so embedded nulls are kept.
    Text t(buf, buf + PyUnicode_GET_LENGTH(s));
    PyMem_Free(buf);
    return t;
}

// Bytes as code points 0 to 255, so that one scan serves texts and bytes.
Text byte_points(const char* p, Py_ssize_t n) {
    Text t;
    t.reserve(static_cast<size_t>(n));
    // The cast matters where char is signed: byte 0xE9 must become 233, not a huge code point.
    for (Py_ssize_t i = 0; i < n; ++i) t.push_back(static_cast<unsigned char>(p[i]));
    return t;
}

// UTF-8, with lone surrogates in their three-byte form, so that a password
// and a text compare alike whatever they hold.
void put_utf8(Bytes& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // For example 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

int hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The number that `digits` hex digits of `t` from `at` spell, or -1.
long hex_number(const Text& t, size_t at, size_t digits) {
    // An escape cut off by the end of the text, such as a final "%4", counts as no escape.
    if (at + digits > t.size()) return -1;
    long v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = hex_digit(t[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The password in the network location of `url`, as urlsplit finds it
// (after dropping leading controls and blanks and every tab and line break,
// when `clean`), or an empty text.
Text password_of(Text url, bool clean) {
    if (clean) {
        size_t lead = 0;
        while (lead < url.size() && url[lead] <= ' ') ++lead;
        url.erase(0, lead);
        std::erase_if(url, [](char32_t c) { return c == '\t' || c == '\r' || c == '\n'; });
    }
    size_t start = 0;
    size_t colon = url.find(U':');
    // A colon ends a scheme only if a letter comes first and scheme characters fill the rest;
    // otherwise start stays 0, so that "//u:p@h" is read as a URL without a scheme.
    if (colon != npos && colon > 0 && ascii_alpha(url[0])) {
        bool scheme = true;
        for (size_t i = 0; i < colon && scheme; ++i) {
            char32_t c = url[i];
            scheme = ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }
        if (scheme) start = colon + 1;
    }
    if (url.compare(start, 2, U"//") != 0) return {};
    size_t from = start + 2;
    size_t end = url.find_first_of(U"/?#", from);
    Text netloc = url.substr(from, end == npos ? npos : end - from);
    // The last "@" ends the user information and the first ":" ends the user name, so "u:a@b@h"
    // has the password "a@b".
    size_t at = netloc.rfind(U'@');
    if (at == npos) return {};
    size_t sep = netloc.find(U':');
    // A colon beyond the "@" belongs to the host, as in "u@h:80", which has no password.
    if (sep == npos || sep > at) return {};
    return netloc.substr(sep + 1, at - sep - 1);
}

// The password in bytes (UTF-8 for a text), and its percent-decoded form
// when that differs.
void add_spellings(std::vector<Bytes>& out, const Text& password, bool from_bytes) {
    // Spellings must never be empty: may_begin reads their first byte, and mask_spellings would
    // not advance past an empty match.
    if (password.empty()) return;
    Bytes given;
    for (char32_t c : password) {
        // Points from a bytes URL are already single bytes; encoding them would turn 0xE9 into
        // two.
        if (from_bytes)
            given.push_back(static_cast<char>(c));
        else
            put_utf8(given, c);
    }
    Bytes decoded;
    for (size_t i = 0; i < given.size(); ++i) {
        // A "%" without two hex digits after it stays as it is. "p%40ss" decodes to "p@ss", and
        // both forms are kept.
        int h = i + 2 < given.size() && given[i] == '%' ? hex_digit(static_cast<unsigned char>(given[i + 1])) : -1;
        int l = h >= 0 ? hex_digit(static_cast<unsigned char>(given[i + 2])) : -1;
        if (l >= 0) {
            decoded.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else {
            decoded.push_back(given[i]);
        }
    }
    // Without escapes the two forms are equal and the search drops the second, as it does
    // passwords repeated across URLs.
    for (Bytes* b : {&given, &decoded})
        if (!b->empty() && std::find(out.begin(), out.end(), *b) == out.end()) out.push_back(*b);
}

// Whether the code point `c` can begin a spelling of `b`.
bool may_begin(char32_t c, const Bytes& b) {
    // Either character may open an escape for any byte, so only spelled_at can decide. This cheap
    // test spares most positions that search.
    if (c == '%' || c == '\\') return true;
    Bytes enc;
    put_utf8(enc, c);
    return enc[0] == b[0];
}

// The end of the longest stretch of `t` from `start` that spells the bytes
// `b`, each byte (or each character's UTF-8 bytes) given as itself, as a
// %XX escape, or as a bytes or str repr escapes it; npos when none does.
size_t spelled_at(const Text& t, size_t start, const Bytes& b) {
    // A search over all readings is needed because one stretch can be read in several ways: a
    // backslash may stand for itself or open an escape. For the bytes "p@" and the text "p%40",
    // the states run (0,0), (1,1), (4,2), and the end is 4.
    std::vector<std::pair<size_t, size_t>> todo{{start, 0}};  // (text position, bytes matched)
    // Different readings can meet in the same state; visiting each once bounds the work by text
    // positions times password bytes.
    std::set<std::pair<size_t, size_t>> seen;
    size_t best = npos;
    auto reach = [&](size_t tp, size_t bp) {
        if (seen.insert({tp, bp}).second) todo.emplace_back(tp, bp);
    };
    Bytes enc;
    auto character = [&](char32_t c, size_t bp, size_t next) {
        // Eight hex digits after "\U" can exceed the Unicode range, which put_utf8 cannot encode.
        if (c > 0x10FFFF) return;
        enc.clear();
        put_utf8(enc, c);
        if (b.compare(bp, enc.size(), enc) == 0) reach(next, bp + enc.size());
    };
    auto byte = [&](long v, size_t bp, size_t next) {
        if (v >= 0 && bp < b.size() && static_cast<unsigned char>(b[bp]) == v) reach(next, bp + 1);
    };
    while (!todo.empty()) {
        auto [tp, bp] = todo.back();
        todo.pop_back();
        // Tested before the end of the text, so that a password that closes the text still counts.
        if (bp == b.size()) {
            // Of several ends the furthest wins: a password ending in one backslash, shown doubled
            // by a repr, would otherwise leave the second one behind.
            if (best == npos || tp > best) best = tp;
            continue;
        }
        if (tp >= t.size()) continue;
        char32_t c = t[tp];
        character(c, bp, tp + 1);
        if (c == '%') byte(hex_number(t, tp + 1, 2), bp, tp + 3);
        if (c != '\\' || tp + 1 >= t.size()) continue;
        switch (t[tp + 1]) {
            case '\\': byte('\\', bp, tp + 2); break;
            case '\'': byte('\'', bp, tp + 2); break;
            case '"': byte('"', bp, tp + 2); break;
            case 't': byte('\t', bp, tp + 2); break;
            case 'n': byte('\n', bp, tp + 2); break;
            case 'r': byte('\r', bp, tp + 2); break;
            case 'x': {
                long v = hex_number(t, tp + 2, 2);
                // Both readings are tried, since the text does not tell which repr wrote it:
                // "\xe9" is the byte E9 in a bytes repr, but the bytes C3 A9 in a str repr.
                byte(v, bp, tp + 4);  // bytes repr: one byte
                if (v >= 0) character(static_cast<char32_t>(v), bp, tp + 4);  // str repr: a code point
                break;
            }
            case 'u': {
                long v = hex_number(t, tp + 2, 4);
                if (v >= 0) character(static_cast<char32_t>(v), bp, tp + 6);
                break;
            }
            case 'U': {
                long v = hex_number(t, tp + 2, 8);
                if (v >= 0) character(static_cast<char32_t>(v), bp, tp + 10);
                break;
            }
            default: break;
        }
    }
    return best;
}

// Whether t[i] follows the ":" that ends a user name (also percent-encoded).
bool after_user(const Text& t, size_t i) {
    if (i >= 1 && t[i - 1] == ':') return true;
    return i >= 3 && t[i - 3] == '%' && t[i - 2] == '3' && (t[i - 1] == 'A' || t[i - 1] == 'a');
}

Text mask_spellings(const Text& t, const std::vector<Bytes>& spellings) {
    if (spellings.empty()) return t;
    Text out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        size_t end = npos;
        for (const Bytes& b : spellings) {
            // Requiring the colon keeps a short password from masking ordinary words: with "a"
            // known, "cat" stays whole but ":a" is masked. The colon is looked up in the input,
            // not in the output.
            if (!after_user(t, i) || !may_begin(t[i], b)) continue;
            size_t e = spelled_at(t, i, b);
            // The longest match over all spellings wins, so that no tail of a longer password is
            // left.
            if (e != npos && (end == npos || e > end)) end = e;
        }
        if (end == npos) {
            out.push_back(t[i++]);
        } else {
            out += U"***";
            i = end;
        }
    }
    return out;
}

// White space ends the authority too, since the URL may stand in the middle of a sentence.
bool ends_authority(char32_t c) { return c == '/' || c == '?' || c == '#' || Py_UNICODE_ISSPACE(c); }

Text mask_other_urls(const Text& t) {
    Text out;
    out.reserve(t.size());
    size_t copied = 0;  // t[0, copied) is in `out`
    size_t from = 0;
    for (;;) {
        size_t slashes = t.find(U"//", from);
        if (slashes == npos) break;
        size_t begin = slashes + 2;
        size_t end = begin;
        while (end < t.size() && !ends_authority(t[end])) ++end;
        // Set before the early continues below, so that each round moves on at least past the two
        // slashes.
        from = end;
        size_t at = npos;
        for (size_t k = end; k > begin; --k) {
            if (t[k - 1] == '@') {
                at = k - 1;
                break;
            }
        }
        if (at == npos) continue;
        size_t sep = npos;
        for (size_t k = begin; k < at && sep == npos; ++k)
            if (t[k] == ':') sep = k;
        // Without a colon before the "@", or with nothing between them, there is no password to
        // mask.
        if (sep == npos || sep + 1 == at) continue;
        // In "//u:pw@h" sep is 3 and at is 6: "//u:" is copied, "***" added, and copying resumes
        // at the "@", giving "//u:***@h".
        out.append(t, copied, sep + 1 - copied);
        out += U"***";
        copied = at;
    }
    out.append(t, copied, npos);
    return out;
}

}  // namespace

py::str mask_url_passwords(py::handle text, const std::vector<py::object>& known) {
    std::vector<Bytes> spellings;
    for (const py::object& url : known) {
        PyObject* o = url.ptr();
        if (!o || o == Py_None) continue;
        Text points;
        bool from_bytes = false;
        if (PyUnicode_Check(o)) {
            points = code_points(o);
        } else if (PyBytes_Check(o)) {
            points = byte_points(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
            from_bytes = true;
        } else if (PyByteArray_Check(o)) {
            points = byte_points(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
            from_bytes = true;
        } else {
            PyObject* s = PyObject_Str(o);
            if (!s) {
                // A URL whose str() fails with an ordinary Exception is skipped and the rest go
                // on; KeyboardInterrupt and the like still reach the caller.
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            points = code_points(s);
            Py_DECREF(s);
        }
        // The password is taken from the URL both as given and as cleaned, since dropping tabs or
        // line breaks can change it.
        for (bool clean : {false, true}) add_spellings(spellings, password_of(points, clean), from_bytes);
    }
    // Known passwords go first; their decoded forms may hold "/" or "?", at which the second pass
    // would end the authority. A "***" already written is simply masked again to the same text.
    Text masked = mask_other_urls(mask_spellings(code_points(text.ptr()), spellings));
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, masked.data(), static_cast<Py_ssize_t>(masked.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace vc
