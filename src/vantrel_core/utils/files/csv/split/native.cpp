#include "native.hpp"

#include "vc/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CSVSPLIT_SSE2 1
#endif

namespace csvsplit {

namespace {

using StopTable = std::array<unsigned char, 256>;
inline unsigned char at(const StopTable& t, char c) { return t[static_cast<unsigned char>(c)]; }

// Number of bytes at `p` that form a well-formed beginning of a UTF-8
// sequence, as the codec judges a sequence cut short: 0 when the first byte
// cannot start one.  Equal to `n` when every available byte fits.
std::size_t valid_prefix(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t k = 1;
    for (; k < need && k < n; ++k) {
        const unsigned char b = p[k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : ((b & 0xC0) == 0x80);
        if (!ok) return k;
    }
    return k;
}

#ifdef CSVSPLIT_SSE2
inline unsigned ctz(unsigned m) { return static_cast<unsigned>(std::countr_zero(m)); }
#endif

// First offset from `i` holding one of the bytes a, b, c, d; `n` if none.
inline std::size_t find_any(const char* p, std::size_t i, std::size_t n, char a, char b, char c, char d) {
#ifdef CSVSPLIT_SSE2
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc_ = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, vc_), _mm_cmpeq_epi8(v, vd)));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (m) return i + ctz(m);
        i += 16;
    }
#endif
    for (; i < n; ++i) {
        const char x = p[i];
        if (x == a || x == b || x == c || x == d) return i;
    }
    return n;
}

// Strict UTF-8 check, quick over ASCII stretches.
bool utf8_valid(const char* data, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < n) {
#ifdef CSVSPLIT_SSE2
        if (i + 16 <= n) {
            const unsigned m = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
            if (!m) {
                i += 16;
                continue;
            }
            i += ctz(m);
        } else
#endif
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        // a run of non-ASCII characters
        while (i < n && p[i] >= 0x80) {
            const unsigned char c = p[i];
            if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
                i += 3;
            } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
                i += 2;
            } else {
                const std::size_t len = vc::utf8::sequence_length(p + i, n - i);
                if (!len) return false;
                i += len;
            }
        }
    }
    return true;
}

bool has_stop(const StopTable& stop, const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (at(stop, p[i])) return true;
    return false;
}

}  // namespace

// Bytes that end an unquoted run: the delimiter, the line breaks and the
// quote.
void FieldList::grow() { v_.resize(v_.empty() ? 64 : v_.size() * 2); }

Reader::Reader(vc::File& f, InputCodec codec, char delimiter) : f_(f), codec_(codec), delim_(delimiter) {
    stop_[static_cast<unsigned char>('\r')] = 1;
    stop_[static_cast<unsigned char>('\n')] = 1;
    stop_[static_cast<unsigned char>('"')] = 2;
    stop_[static_cast<unsigned char>(delimiter)] = 1;
}

void Reader::decode_error(std::uint64_t detect, std::uint64_t seq_start) {
    // The text stream decodes the file in chunks; the chunk that holds the
    // byte that proves the sequence invalid raises.  Up to then it has
    // decoded every earlier chunk, keeping back an incomplete sequence at
    // the chunk's end and a final carriage return (it waits to see whether
    // a line feed follows).
    const std::uint64_t chunk = detect / kDecodeChunk * kDecodeChunk;
    std::uint64_t pending;
    if (codec_ == InputCodec::Ascii) {
        pending = chunk;
    } else if (seq_start < chunk) {
        pending = seq_start;
    } else {
        const std::size_t from = pos_;
        const std::size_t to = static_cast<std::size_t>(chunk - base_);
        pending = chunk - (to > from ? vc::utf8::incomplete_tail(buf_.data() + from, to - from) : 0);
    }
    err_chunk_ = chunk;
    pending_from_ = pending;
    std::uint64_t visible = pending;
    if (visible > base_ + pos_ && buf_[static_cast<std::size_t>(visible - 1 - base_)] == '\r') --visible;
    limit_ = static_cast<std::size_t>(std::max<std::uint64_t>(visible, base_ + pos_) - base_);
    failed_ = true;
}

void Reader::validate(std::size_t from, std::size_t to, bool eof) {
    // buf_[from, to) are new bytes; buf_[vstart, from) an incomplete
    // sequence kept back from the last read.
    const std::size_t vstart = held_;
    const char* p = buf_.data();
    if (codec_ == InputCodec::Ascii) {
        const void* hit = nullptr;
        if (!vc::utf8::is_ascii(p + from, to - from)) {
            for (std::size_t i = from; i < to; ++i)
                if (static_cast<unsigned char>(p[i]) >= 0x80) {
                    hit = p + i;
                    break;
                }
        }
        if (hit) {
            const std::uint64_t at = base_ + static_cast<std::size_t>(static_cast<const char*>(hit) - p);
            decode_error(at, at);
            return;
        }
        held_ = to;
    } else {
        std::size_t tail = eof ? 0 : vc::utf8::incomplete_tail(p + vstart, to - vstart);
        if (!utf8_valid(p + vstart, to - vstart - tail)) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            std::size_t i = vstart;
            while (i < to) {
                std::size_t len = u[i] < 0x80 ? 1 : vc::utf8::sequence_length(u + i, to - i);
                if (!len) break;
                i += len;
            }
            const std::size_t k = valid_prefix(u + i, to - i);
            // The codec keeps back the start of a surrogate (ED A0..BF) that
            // ends its input, and fails on it only with the next input.
            const bool held_surrogate = u[i] == 0xED && k == 1 && i + 1 < to && u[i + 1] >= 0xA0 &&
                                        u[i + 1] <= 0xBF &&
                                        ((base_ + i + 2) % kDecodeChunk == 0 || i + 2 == to);
            if (held_surrogate && !(i + 2 == to && eof)) {
                decode_error(base_ + i + 2, base_ + i);
                return;
            }
            if ((k == to - i && k > 0) || held_surrogate) {
                // A sequence cut short by the end of the file: the stream
                // raises when it finishes decoding at the end.
                err_at_end_ = true;
                err_chunk_ = base_ + to;
                pending_from_ = base_ + i;
                std::uint64_t visible = pending_from_;
                if (i > pos_ && p[i - 1] == '\r') --visible;
                limit_ = static_cast<std::size_t>(std::max<std::uint64_t>(visible, base_ + pos_) - base_);
                failed_ = true;
                return;
            }
            decode_error(base_ + i + k, base_ + i);
            return;
        }
        held_ = to - tail;
    }
    std::size_t visible = held_;
    if (!eof && visible > pos_ && p[visible - 1] == '\r') --visible;
    limit_ = std::max(visible, pos_);
}

bool Reader::fill() {
    if (failed_ || eof_) return false;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        base_ += pos_;
        end_ -= pos_;
        limit_ -= pos_;
        held_ -= pos_;
        pos_ = 0;
    }
    // Reads stay whole multiples of the decoding chunk, so every read ends
    // on a chunk boundary until the end of the file.
    // A row longer than a read makes the next read as long as what is held.
    std::size_t want = std::max<std::size_t>(kRead, end_);
    want = (want + kDecodeChunk - 1) / kDecodeChunk * kDecodeChunk;
    if (buf_.size() < end_ + want) buf_.resize(end_ + want);
    std::int64_t r = f_.read_some(buf_.data() + end_, want);
    if (r < 0) {
        errno_ = static_cast<int>(-r);
        return false;
    }
    const std::size_t got = static_cast<std::size_t>(r);
    if (got < want) eof_ = true;  // read_some returns fewer bytes only at the end of the file
    const std::size_t from = end_;
    end_ += got;
    validate(from, end_, eof_);
    if (!started_) {
        started_ = true;
        if (codec_ == InputCodec::Utf8Sig && end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) {
            pos_ = 3;
            limit_ = std::max(limit_, pos_);
        }
    }
    return true;
}

Reader::Status Reader::next(Row& row) {
    for (;;) {
        const bool at_end = eof_ && !failed_ && limit_ == end_;
        const std::size_t avail = limit_ - pos_;
        if (started_ && avail == 0 && at_end) return End;
        if (avail > 0) {
            std::size_t used = 0;
            if (parse(buf_.data() + pos_, avail, at_end, failed_, row, used) == Done) {
                pos_ += used;
                return Ok;
            }
        }
        if (!fill()) {
            if (errno_) return ReadError;
            if (failed_) return DecodeError;
            return End;  // not reached: the end is seen above
        }
    }
}

Reader::Parse Reader::parse(const char* p, std::size_t n, bool eof, bool text_ends, Row& row, std::size_t& used) {
    const StopTable& stop = stop_;

    row.fields.clear();
    row.scratch.clear();
    row.data = p;
    row.plain = true;

    // The row ends at the line break at `at`: "\n", "\r\n" or a lone "\r"
    // (whose next byte must be known).  The decoder holds back only the last
    // carriage return of what it decoded, so one that ends the text decoded
    // before an error was followed by another and is a line end of its own.
    // A record of one quoted empty field is written back as "" too.
    auto lone_empty = [&](std::size_t body) {
        if (body == 2 && row.fields.size() == 1 && p[0] == '"' && p[1] == '"') row.plain = true;
    };
    auto terminate = [&](std::size_t at) -> Parse {
        row.body = at;
        lone_empty(at);
        if (p[at] == '\n') {
            used = at + 1;
            return Done;
        }
        if (at + 1 < n) {
            used = at + 1 + (p[at + 1] == '\n' ? 1 : 0);
            return Done;
        }
        if (eof || text_ends) {
            used = at + 1;
            return Done;
        }
        return More;
    };
    auto at_end = [&]() -> Parse {
        row.body = n;
        lone_empty(n);
        used = n;
        return Done;
    };
    auto push_span = [&](std::size_t off, std::size_t len, bool special) {
        row.fields.push(Field{off, len, false, special});
    };
    (void)stop;

    if (p[0] == '\r' || p[0] == '\n') return terminate(0);  // an empty line: a row without fields

    if (!need_fields_) {
        // Find the row's end without splitting fields, as long as the row is
        // its own serialisation: every quoted field opens at the start of the
        // field, needed its quotes and closes right before a delimiter, a
        // line break or the end.  Anything else is parsed field by field.
        std::size_t k = 0;
        for (;;) {
            k = find_any(p, k, n, '"', '\r', '\n', '\n');
            if (k == n) {
                if (!eof) return More;
                return at_end();
            }
            if (p[k] != '"') return terminate(k);
            if (k > 0 && p[k - 1] != delim_) break;
            std::size_t j = k + 1;
            bool special = false;
            std::size_t close;
            for (;;) {
                const void* q = j < n ? std::memchr(p + j, '"', n - j) : nullptr;
                if (!q) {
                    if (!eof) return More;
                    close = n;  // unterminated
                    break;
                }
                const std::size_t qi = static_cast<std::size_t>(static_cast<const char*>(q) - p);
                if (!special && find_any(p, j, qi, delim_, '\r', '\n', '\n') < qi) special = true;
                if (qi + 1 == n && !eof) return More;
                if (qi + 1 < n && p[qi + 1] == '"') {
                    special = true;
                    j = qi + 2;
                    continue;
                }
                close = qi;
                break;
            }
            if (close == n || !special) break;
            if (close + 1 == n) return at_end();
            const char after = p[close + 1];
            if (after != delim_ && after != '\r' && after != '\n') break;
            k = close + 1;
        }
    }

    // Past the fields wanted: only the row's end matters.  A quote opens a
    // quoted stretch only at the start of a field.
    auto skip_rest = [&](std::size_t from) -> Parse {
        std::size_t k = from;
        for (;;) {
            k = find_any(p, k, n, '"', '\r', '\n', '\n');
            if (k == n) return eof ? at_end() : More;
            if (p[k] != '"') return terminate(k);
            if (k != from && p[k - 1] != delim_) {
                ++k;
                continue;
            }
            std::size_t j = k + 1;
            for (;;) {
                const void* q = j < n ? std::memchr(p + j, '"', n - j) : nullptr;
                if (!q) return eof ? at_end() : More;
                const std::size_t qi = static_cast<std::size_t>(static_cast<const char*>(q) - p);
                if (qi + 1 == n) return eof ? at_end() : More;
                if (p[qi + 1] == '"') {
                    j = qi + 2;
                    continue;
                }
                k = qi + 1;
                break;
            }
        }
    };

    std::size_t i = 0;
    for (;;) {
        // start of a field
        if (row.fields.size() >= max_fields_) return skip_rest(i);
        if (i == n) {
            if (!eof) return More;
            push_span(i, 0, false);
            return at_end();
        }
        char c = p[i];
        if (c == '\r' || c == '\n') {
            push_span(i, 0, false);
            return terminate(i);
        }
        if (c != '"') {
            // unquoted field: a quote inside it is an ordinary character
            const std::size_t start = i;
            bool quote = false;
            for (;;) {
                i = find_any(p, i, n, delim_, '"', '\r', '\n');
                if (i < n && p[i] == '"') {
                    quote = true;
                    ++i;
                    continue;
                }
                break;
            }
            if (quote) row.plain = false;
            if (i == n) {
                if (!eof) return More;
                push_span(start, i - start, quote);
                return at_end();
            }
            push_span(start, i - start, quote);
            if (p[i] == delim_) {
                ++i;
                continue;
            }
            return terminate(i);
        }

        // quoted field: written back as it stands when it needed its
        // quotes and nothing follows the closing quote
        std::size_t j = i + 1;
        bool in_scratch = false;
        std::size_t soff = 0;
        bool special = false;
        for (;;) {
            const void* q = j < n ? std::memchr(p + j, '"', n - j) : nullptr;
            if (!q) {
                if (!eof) return More;
                // unterminated quote: the field runs to the end of the input
                row.plain = false;
                if (in_scratch) row.scratch.append(p + j, n - j);
                special = special || has_stop(stop, p + j, n - j);
                if (in_scratch)
                    row.fields.push(Field{soff, row.scratch.size() - soff, true, special});
                else
                    push_span(i + 1, n - i - 1, special);
                return at_end();
            }
            const std::size_t qi = static_cast<std::size_t>(static_cast<const char*>(q) - p);
            special = special || has_stop(stop, p + j, qi - j);
            if (qi + 1 == n) {
                if (!eof) return More;
                if (!special) row.plain = false;
                if (in_scratch) {
                    row.scratch.append(p + j, qi - j);
                    row.fields.push(Field{soff, row.scratch.size() - soff, true, special});
                } else {
                    push_span(i + 1, qi - i - 1, special);
                }
                return at_end();
            }
            const char after = p[qi + 1];
            if (after == '"') {
                if (!in_scratch) {
                    in_scratch = true;
                    soff = row.scratch.size();
                }
                row.scratch.append(p + j, qi - j);
                row.scratch.push_back('"');
                special = true;
                j = qi + 2;
                continue;
            }
            if (after == delim_ || after == '\r' || after == '\n') {
                if (!special) row.plain = false;
                if (in_scratch) {
                    row.scratch.append(p + j, qi - j);
                    row.fields.push(Field{soff, row.scratch.size() - soff, true, special});
                } else {
                    push_span(i + 1, qi - i - 1, special);
                }
                if (after == delim_) {
                    i = qi + 2;
                    break;
                }
                return terminate(qi + 1);
            }
            // text after the closing quote: the field goes on unquoted
            row.plain = false;
            if (!in_scratch) {
                in_scratch = true;
                soff = row.scratch.size();
            }
            row.scratch.append(p + j, qi - j);
            std::size_t k = qi + 1;
            for (;;) {
                while (k < n && !at(stop, p[k])) ++k;
                if (k < n && p[k] == '"') {
                    special = true;
                    ++k;
                    continue;
                }
                break;
            }
            row.scratch.append(p + qi + 1, k - qi - 1);
            if (k == n) {
                if (!eof) return More;
                row.fields.push(Field{soff, row.scratch.size() - soff, true, special});
                return at_end();
            }
            row.fields.push(Field{soff, row.scratch.size() - soff, true, special});
            if (p[k] == delim_) {
                i = k + 1;
                goto next_field;
            }
            return terminate(k);
        }
    next_field:;
    }
}

void append_field(std::string_view v, bool special, char delimiter, std::string& out) {
    if (!special) {
        out.append(v);
        return;
    }
    out.push_back('"');
    std::size_t from = 0;
    for (;;) {
        std::size_t q = v.find('"', from);
        if (q == std::string_view::npos) {
            out.append(v.substr(from));
            break;
        }
        out.append(v.substr(from, q + 1 - from));
        out.push_back('"');
        from = q + 1;
    }
    out.push_back('"');
}

void serialise(const Row& row, const std::vector<std::size_t>* order, char delimiter, std::string& out) {
    const std::size_t start = out.size();
    const std::size_t count = order ? order->size() : row.fields.size();
    for (std::size_t k = 0; k < count; ++k) {
        if (k) out.push_back(delimiter);
        const std::size_t idx = order ? (*order)[k] : k;
        if (idx < row.fields.size()) {
            const Field& f = row.fields[idx];
            append_field(row.value(f), f.special, delimiter, out);
        }
    }
    // A record of one empty field is written as a quoted empty text, else it
    // would read back as an empty row.
    if (count > 0 && out.size() == start) out.append("\"\"", 2);
    out.append("\r\n", 2);
}

}  // namespace csvsplit
