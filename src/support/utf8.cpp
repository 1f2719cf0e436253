/*
 * Scans and decodes UTF-8 on raw bytes. sequence_length holds the rules for a well-formed
 * sequence; valid, drop_invalid and incomplete_tail ask it about non-ASCII bytes. The functions
 * built on next do no bounds or form checks, so their text must be valid UTF-8 already, for
 * instance checked by valid or filtered by drop_invalid.
 */
#include "vc/utf8.hpp"

#include <cstring>

namespace vc::utf8 {

namespace {
inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Needs 32 readable bytes at p. memcpy accepts any alignment, and one set high bit anywhere
// survives the OR of the four words.
inline bool ascii_block(const unsigned char* p) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    return ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0;
}
}  // namespace

std::size_t sequence_length(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    // 0x80 to 0xBF only continue a sequence, and 0xC0 or 0xC1 could only start an overlong form of
    // an ASCII character.
    if (c < 0xC2) return 0;
    if (c < 0xE0) return (n >= 2 && cont(p[1])) ? 2 : 0;
    if (c < 0xF0) {
        if (n < 3) return 0;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate.
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (n < 4) return 0;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
    }
    return 0;
}

bool valid(const char* data, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 32 && ascii_block(p + i)) {
            i += 32;
            continue;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = sequence_length(p + i, n - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

bool is_ascii(const char* data, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; n - i >= 32; i += 32)
        if (!ascii_block(p + i)) return false;
    for (; i < n; ++i)
        if (p[i] >= 0x80) return false;
    return true;
}

std::size_t incomplete_tail(const char* data, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // The lead byte of a cut sequence stands at most three bytes from the end.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = p[n - back];
        if (cont(c)) continue;
        // The length the lead byte announces. For a buffer ending in E4 BD, back is 2 and need is
        // 3, so the bytes are padded to E4 BD 80, found well formed, and 2 is returned.
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
        if (c >= 0xF5 || need <= back) return 0;
        // Every byte present must be allowed by a well-formed sequence.
        unsigned char padded[4] = {c, 0x80, 0x80, 0x80};
        for (std::size_t k = 1; k < back; ++k) padded[k] = p[n - back + k];
        if (back >= 2) {
            const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            if (padded[1] < lo || padded[1] > hi) return 0;
        } else if (c == 0xE0) {
            // With only the lead byte present, the filler 0x80 would itself be rejected here, so
            // the lowest allowed second byte stands in.
            padded[1] = 0xA0;
        } else if (c == 0xF0) {
            padded[1] = 0x90;
        }
        return sequence_length(padded, need) == need ? back : 0;
    }
    return 0;
}

std::string_view drop_invalid(std::string_view data, std::string& storage) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    bool copying = false;
    while (i < n) {
        if (!copying && n - i >= 32 && ascii_block(p + i)) {
            i += 32;
            continue;
        }
        std::size_t len = p[i] < 0x80 ? 1 : sequence_length(p + i, n - i);
        if (len) {
            if (copying) storage.append(data.data() + i, len);
            i += len;
        } else {
            if (!copying) {
                // The first bad byte starts the copy: the good prefix replaces whatever storage
                // held, and later sequences are appended.
                storage.assign(data.data(), i);
                copying = true;
            }
            ++i;  // a continuation byte never starts a sequence, so skipping
                  // one byte at a time drops exactly what the codec drops
        }
    }
    return copying ? std::string_view(storage) : data;
}

char32_t next(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const unsigned char c = p[0];
    if (c < 0x80) {
        pos += 1;
        return c;
    }
    if (c < 0xE0) {
        pos += 2;
        return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (c < 0xF0) {
        pos += 3;
        return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    pos += 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

bool is_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_linebreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    // Each code point has exactly one byte that is not a continuation byte.
    for (unsigned char c : text) n += !cont(c);
    return n;
}

std::size_t lstrip(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        // next has already moved pos past the character, so its start is kept in `at`.
        if (!is_space(next(text, pos))) return at;
    }
    return pos;
}

std::string_view strip(std::string_view text) {
    std::size_t begin = lstrip(text);
    std::size_t end = begin, pos = begin;
    while (pos < text.size()) {
        // end follows the last character that is not white space, so inner spaces stay; text of
        // white space alone leaves end at begin and gives an empty view.
        if (!is_space(next(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vc::utf8
