#include "vc/base64.hpp"

#include "vc/bulk.hpp"

#include <array>
#include <atomic>
#include <cstring>

namespace vc::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0x01000000;  // set in a decoded group by any character outside the alphabet

// Two output characters for each 12-bit value.
struct EncodeTable {
    std::array<std::uint16_t, 4096> pairs{};
    constexpr EncodeTable() {
        for (unsigned v = 0; v < 4096; ++v) {
            const unsigned char hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
            const unsigned char lo = static_cast<unsigned char>(kAlphabet[v & 63]);
            // Stored in memory order: first character at the lower address.
            pairs[v] = static_cast<std::uint16_t>(hi | (lo << 8));
        }
    }
};

// For each character, its 6-bit value shifted into place for each of the
// four positions of a group, or kBad.
struct DecodeTable {
    std::array<std::array<std::uint32_t, 256>, 4> at{};
    std::array<std::int8_t, 256> value{};
    constexpr DecodeTable() {
        for (int c = 0; c < 256; ++c) {
            value[c] = -1;
            for (int k = 0; k < 4; ++k) at[k][c] = kBad;
        }
        for (int v = 0; v < 64; ++v) {
            const unsigned char c = static_cast<unsigned char>(kAlphabet[v]);
            value[c] = static_cast<std::int8_t>(v);
            at[0][c] = static_cast<std::uint32_t>(v) << 18;
            at[1][c] = static_cast<std::uint32_t>(v) << 12;
            at[2][c] = static_cast<std::uint32_t>(v) << 6;
            at[3][c] = static_cast<std::uint32_t>(v);
        }
    }
};

constexpr EncodeTable kEncode;
constexpr DecodeTable kDecode;

inline void put_pair(char* out, unsigned v) {
    const std::uint16_t p = kEncode.pairs[v];
    out[0] = static_cast<char>(p & 0xff);
    out[1] = static_cast<char>(p >> 8);
}

// Whole groups only: n is a multiple of 3.
void encode_groups(const unsigned char* in, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; i + 6 <= n; i += 6, out += 8) {
        const unsigned a = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        const unsigned b = (unsigned(in[i + 3]) << 16) | (unsigned(in[i + 4]) << 8) | in[i + 5];
        put_pair(out, a >> 12);
        put_pair(out + 2, a & 0xfff);
        put_pair(out + 4, b >> 12);
        put_pair(out + 6, b & 0xfff);
    }
    for (; i < n; i += 3, out += 4) {
        const unsigned a = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        put_pair(out, a >> 12);
        put_pair(out + 2, a & 0xfff);
    }
}

// Whole groups only: n is a multiple of 4.  False on any character outside
// the alphabet ('=' included).
bool decode_groups(const char* in, std::size_t n, unsigned char* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < n; i += 4, out += 3) {
        const std::uint32_t v = kDecode.at[0][s[i]] | kDecode.at[1][s[i + 1]] | kDecode.at[2][s[i + 2]] |
                                kDecode.at[3][s[i + 3]];
        bad |= v;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        // Checked once per block so that the loop stays branch-free.
        if ((i & 4095) == 4092 && (bad & kBad)) return false;
    }
    return !(bad & kBad);
}

// ---- SSSE3 kernels (x86-64 with GCC or Clang, chosen at run time) -----------
//
// Encoding: 12 input bytes are spread over four 32-bit lanes, the 6-bit
// fields moved into bytes with two multiplications, and the fields turned
// into characters by adding a per-range offset.  Decoding: 16 characters
// are checked and turned into 6-bit values by range tests, then packed into
// 12 bytes.  Both leave the last few bytes to the scalar loops.

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define VC_BASE64_SSSE3 1
#include <immintrin.h>

__attribute__((target("ssse3"))) std::size_t encode_ssse3(const unsigned char* in, std::size_t n, char* out) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 12, out += 16) {
        const __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
        const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(x, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i lo = _mm_mullo_epi16(_mm_and_si128(x, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i v = _mm_or_si128(hi, lo);  // one 6-bit value per byte
        // 0..25 -> 13 ('A'), 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12
        __m128i range = _mm_subs_epu8(v, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), v), _mm_set1_epi8(13)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(v, _mm_shuffle_epi8(offsets, range)));
    }
    return i;
}

// Decodes whole blocks of 16 characters; returns the count of characters
// decoded, or npos on a character outside the alphabet.
__attribute__((target("ssse3"))) std::size_t decode_ssse3(const char* in, std::size_t n, unsigned char* out,
                                                        bool& bad) {
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t i = 0;
    // 16 characters make 12 bytes, but 16 are stored: stop one block early.
    for (; i + 32 <= n; i += 16, out += 12) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('Z' + 1)));
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('z' + 1)));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
        const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
        const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, plus)), slash);
        if (_mm_movemask_epi8(valid) != 0xffff) {
            bad = true;
            return i;
        }
        __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-65));
        shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(-71)));
        shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(4)));
        shift = _mm_or_si128(shift, _mm_and_si128(plus, _mm_set1_epi8(19)));
        shift = _mm_or_si128(shift, _mm_and_si128(slash, _mm_set1_epi8(16)));
        const __m128i v = _mm_add_epi8(c, shift);
        const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
        const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, pack));
    }
    return i;
}

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

void encode_run(const unsigned char* in, std::size_t n, char* out) {
    std::size_t done = 0;
#ifdef VC_BASE64_SSSE3
    if (has_ssse3()) done = encode_ssse3(in, n, out);
#endif
    encode_groups(in + done, n - done, out + done / 3 * 4);
}

bool decode_run(const char* in, std::size_t n, unsigned char* out) {
    std::size_t done = 0;
#ifdef VC_BASE64_SSSE3
    if (has_ssse3()) {
        bool bad = false;
        done = decode_ssse3(in, n, out, bad);
        if (bad) return false;
    }
#endif
    return decode_groups(in + done, n - done, out + done / 4 * 3);
}

std::size_t padding_of(const char* in, std::size_t n) {
    std::size_t pad = 0;
    while (pad < 2 && pad < n && in[n - 1 - pad] == '=') ++pad;
    return pad;
}

template <class Char>
Diagnosis diagnose_impl(const Char* s, std::size_t n) {
    // A character outside the alphabet first (white space and line breaks
    // included), then a '=' before the padding, the length, the unused bits.
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = static_cast<char32_t>(s[i]);
        if (c != '=' && (c > 0xff || kDecode.value[c] < 0)) return {Fault::Character, i, c};
    }
    std::size_t pad = 0;
    while (pad < 2 && pad < n && s[n - 1 - pad] == '=') ++pad;
    const std::size_t body = n - pad;
    for (std::size_t i = 0; i < body; ++i)
        if (s[i] == '=') return {Fault::Padding, i, '='};
    if (n % 4) return {Fault::Length, n, 0};
    if (pad && body) {
        const int last = kDecode.value[static_cast<unsigned char>(s[body - 1])];
        const int unused_mask = pad == 1 ? 0x03 : 0x0f;
        if (last & unused_mask) return {Fault::UnusedBits, body - 1, static_cast<char32_t>(s[body - 1])};
    }
    return {};
}

}  // namespace

void encode(const unsigned char* in, std::size_t n, char* out) {
    const std::size_t whole = n / 3 * 3;
    parallel_for(whole, kBulkGrain / 4 * 3, 3, [=](std::size_t b, std::size_t e) {
        encode_run(in + b, e - b, out + b / 3 * 4);
    });
    const std::size_t rest = n - whole;
    if (rest) {
        char* o = out + whole / 3 * 4;
        const unsigned a = (unsigned(in[whole]) << 16) | (rest == 2 ? unsigned(in[whole + 1]) << 8 : 0u);
        o[0] = kAlphabet[(a >> 18) & 63];
        o[1] = kAlphabet[(a >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(a >> 6) & 63] : '=';
        o[3] = '=';
    }
}

std::ptrdiff_t decoded_size(const char* in, std::size_t n) {
    if (n % 4) return -1;
    return static_cast<std::ptrdiff_t>(n / 4 * 3 - padding_of(in, n));
}

bool decode(const char* in, std::size_t n, unsigned char* out) {
    if (n == 0) return true;
    const std::size_t pad = padding_of(in, n);
    // Every group but the last in bulk; the last one may carry the padding.
    const std::size_t head = n - 4;
    std::atomic<bool> ok{true};
    parallel_for(head, kBulkGrain, 4, [&](std::size_t b, std::size_t e) {
        if (!decode_run(in + b, e - b, out + b / 4 * 3)) ok.store(false, std::memory_order_relaxed);
    });
    if (!ok.load()) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(in + head);
    unsigned char* o = out + head / 4 * 3;
    if (pad == 0) {
        unsigned char tmp[3];
        if (!decode_groups(in + head, 4, tmp)) return false;
        std::memcpy(o, tmp, 3);
        return true;
    }
    const int a = kDecode.value[s[0]], b = kDecode.value[s[1]];
    if (a < 0 || b < 0) return false;
    if (pad == 2) {
        if (b & 0x0f) return false;
        o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
        return true;
    }
    const int c = kDecode.value[s[2]];
    if (c < 0 || (c & 0x03)) return false;
    o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
    o[1] = static_cast<unsigned char>(((b & 0x0f) << 4) | (c >> 2));
    return true;
}

Diagnosis diagnose(const std::uint8_t* s, std::size_t n) { return diagnose_impl(s, n); }
Diagnosis diagnose(const std::uint16_t* s, std::size_t n) { return diagnose_impl(s, n); }
Diagnosis diagnose(const std::uint32_t* s, std::size_t n) { return diagnose_impl(s, n); }

}  // namespace vc::base64
