#include "vc/base64.hpp"

#include "vc/bulk.hpp"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#define VC_B64_X86 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
// MSVC compiles every intrinsic in any function; the run-time check alone
// decides what runs.
#define VC_B64_TARGET(isa)
#else
#define VC_B64_TARGET(isa) __attribute__((target(isa)))
#endif
#else
#define VC_B64_X86 0
#endif

namespace vc::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- scalar ------------------------------------------------------------------

// Two output characters for each 12-bit group, in memory order.
struct PairTable {
    std::array<std::array<char, 2>, 4096> pairs{};
    constexpr PairTable() {
        for (int i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    }
};
constexpr PairTable kPairs;

// The 6-bit value of each character, already moved to its place in the
// 24-bit group of a quad (first character highest); kBad for characters
// outside the alphabet, so OR-ing the four entries of a quad keeps the mark.
constexpr std::uint32_t kBad = 0x80000000u;
struct QuadTables {
    std::array<std::array<std::uint32_t, 256>, 4> at{};
    constexpr QuadTables() {
        for (auto& t : at)
            for (auto& v : t) v = kBad;
        for (std::uint32_t v = 0; v < 64; ++v) {
            const auto c = static_cast<unsigned char>(kAlphabet[v]);
            at[0][c] = v << 18;
            at[1][c] = v << 12;
            at[2][c] = v << 6;
            at[3][c] = v;
        }
    }
};
constexpr QuadTables kQuad;

inline std::uint32_t quad_value(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return kQuad.at[0][u[0]] | kQuad.at[1][u[1]] | kQuad.at[2][u[2]] | kQuad.at[3][u[3]];
}

// Everything from `in`, padding included.
void encode_scalar(const unsigned char* in, std::size_t n, char* out) {
    for (; n >= 3; n -= 3, in += 3, out += 4) {
        const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        std::memcpy(out, kPairs.pairs[group >> 12].data(), 2);
        std::memcpy(out + 2, kPairs.pairs[group & 0xFFF].data(), 2);
    }
    if (n == 1) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[(in[0] & 3) << 4];
        out[2] = '=';
        out[3] = '=';
    } else if (n == 2) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[(in[0] & 3) << 4 | in[1] >> 4];
        out[2] = kAlphabet[(in[1] & 15) << 2];
        out[3] = '=';
    }
}

// Whole quads without padding; n is a multiple of 4.  Returns the OR of
// every quad's value, so kBad tells that some character was not valid.
std::uint32_t decode_quads_scalar(const char* in, std::size_t n, unsigned char* out) {
    std::uint32_t seen = 0;
    for (; n >= 4; n -= 4, in += 4, out += 3) {
        const std::uint32_t v = quad_value(in);
        seen |= v;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    return seen;
}

// ---- x86 ---------------------------------------------------------------------
//
// Encoding: each 32-bit lane of the shuffled input holds the bytes
// (b1, b0, b2, b1) of one 3-byte group b0 b1 b2, so that its two 16-bit
// halves hold b0:b1 and b1:b2.  Two multiplies move the four 6-bit fields
// into the four bytes, and a 16-entry table of offsets maps each field to
// its character: the field's range (0-25, 26-51, 52-61, 62, 63) picks the
// offset that turns it into 'A', 'a', '0', '+' or '/'.
//
// Decoding: a character is valid when the bit classes of its high nibble
// and of its low nibble do not meet (one table each); a third table, picked
// by the high nibble (and '/' apart), gives the offset back to the 6-bit
// value.  Two multiply-adds pack four 6-bit values into 24 bits per lane.

#if VC_B64_X86

VC_B64_TARGET("ssse3") inline __m128i encode_fields_128(__m128i in) {
    in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    return _mm_or_si128(hi, lo);
}

VC_B64_TARGET("ssse3") inline __m128i encode_chars_128(__m128i fields) {
    __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), fields);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), fields);
}

// 12 bytes to 16 characters per step, while 16 bytes can be read.  Returns
// the number of bytes consumed (a multiple of 12).
VC_B64_TARGET("ssse3") std::size_t encode_blocks_ssse3(const unsigned char* in, std::size_t n, char* out) {
    std::size_t done = 0;
    for (; n - done >= 16; done += 12, out += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encode_chars_128(encode_fields_128(v)));
    }
    return done;
}

VC_B64_TARGET("avx2") inline __m256i encode_step_256(const unsigned char* in) {
    // Bytes 0-11 into the low lane, 12-23 into the high one (28 readable).
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i hi =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i lo =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i fields = _mm256_or_si256(hi, lo);
    __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '+' - 62, '/' - 63, 'A', 0, 0,  //
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), fields);
}

// 24 bytes to 32 characters per step, while 28 bytes can be read.
VC_B64_TARGET("avx2") std::size_t encode_blocks_avx2(const unsigned char* in, std::size_t n, char* out) {
    std::size_t done = 0;
    for (; n - done >= 52; done += 48, out += 64) {
        const __m256i a = encode_step_256(in + done);
        const __m256i b = encode_step_256(in + done + 24);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
    }
    for (; n - done >= 28; done += 24, out += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encode_step_256(in + done));
    return done;
}

// Decoding tables (see above), the same in both lanes.
#define VC_B64_LUT_LO 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
#define VC_B64_LUT_HI 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
#define VC_B64_LUT_ROLL 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
#define VC_B64_PACK 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

// Turns 16 characters into 12 bytes (in the low 12 of the result); ORs the
// validity mark into `bad`.
VC_B64_TARGET("ssse3") inline __m128i decode_step_128(__m128i in, __m128i& bad) {
    const __m128i nib = _mm_set1_epi8(0x0F);
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nib);
    const __m128i lo = _mm_and_si128(in, nib);
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_shuffle_epi8(_mm_setr_epi8(VC_B64_LUT_LO), lo),
                                          _mm_shuffle_epi8(_mm_setr_epi8(VC_B64_LUT_HI), hi)));
    const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
    const __m128i roll = _mm_shuffle_epi8(_mm_setr_epi8(VC_B64_LUT_ROLL), _mm_add_epi8(slash, hi));
    const __m128i values = _mm_add_epi8(in, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    return _mm_shuffle_epi8(groups, _mm_setr_epi8(VC_B64_PACK));
}

// 16 characters to 12 bytes per step; n is the length of the unpadded
// body.  Returns the characters consumed (a multiple of 16).
VC_B64_TARGET("ssse3") std::size_t decode_blocks_ssse3(const char* in, std::size_t n, unsigned char* out, bool& ok) {
    __m128i bad = _mm_setzero_si128();
    std::size_t done = 0;
    for (; n - done >= 16; done += 16, out += 12) {
        // Exactly 12 bytes are stored (8 + 4), so the output needs no slack.
        const __m128i bytes =
            decode_step_128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done)), bad);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
        const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
        std::memcpy(out + 8, &last, 4);
    }
    ok = _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xFFFF;
    return done;
}

VC_B64_TARGET("avx2") inline __m256i decode_step_256(__m256i in, __m256i& bad) {
    const __m256i nib = _mm256_set1_epi8(0x0F);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nib);
    const __m256i lo = _mm256_and_si256(in, nib);
    bad = _mm256_or_si256(bad,
                          _mm256_and_si256(_mm256_shuffle_epi8(_mm256_setr_epi8(VC_B64_LUT_LO, VC_B64_LUT_LO), lo),
                                           _mm256_shuffle_epi8(_mm256_setr_epi8(VC_B64_LUT_HI, VC_B64_LUT_HI), hi)));
    const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
    const __m256i roll =
        _mm256_shuffle_epi8(_mm256_setr_epi8(VC_B64_LUT_ROLL, VC_B64_LUT_ROLL), _mm256_add_epi8(slash, hi));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_shuffle_epi8(groups, _mm256_setr_epi8(VC_B64_PACK, VC_B64_PACK));
    // 12 bytes per lane into the low 24 bytes.
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// 32 characters to 24 bytes per step.
VC_B64_TARGET("avx2") std::size_t decode_blocks_avx2(const char* in, std::size_t n, unsigned char* out, bool& ok) {
    __m256i bad = _mm256_setzero_si256();
    std::size_t done = 0;
    // Two steps at a time while a third block follows, so that both full
    // 32-byte stores stay inside the output.
    for (; n - done >= 96; done += 64, out += 48) {
        const __m256i a = decode_step_256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done)), bad);
        const __m256i b = decode_step_256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 32)), bad);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), b);
    }
    for (; n - done >= 32; done += 32, out += 24) {
        const __m256i bytes = decode_step_256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done)), bad);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    ok = _mm256_testz_si256(bad, bad) != 0;
    return done;
}

#undef VC_B64_LUT_LO
#undef VC_B64_LUT_HI
#undef VC_B64_LUT_ROLL
#undef VC_B64_PACK

enum class Level { Scalar, Ssse3, Avx2 };

Level detect() {
#if defined(_MSC_VER) && !defined(__clang__)
    int info[4];
    __cpuid(info, 0);
    const int max_leaf = info[0];
    __cpuid(info, 1);
    const bool ssse3 = (info[2] >> 9) & 1;
    const bool osxsave = (info[2] >> 27) & 1;
    const bool avx = (info[2] >> 28) & 1;
    bool avx2 = false;
    if (max_leaf >= 7 && osxsave && avx && (_xgetbv(0) & 6) == 6) {
        __cpuidex(info, 7, 0);
        avx2 = (info[1] >> 5) & 1;
    }
    return avx2 ? Level::Avx2 : ssse3 ? Level::Ssse3 : Level::Scalar;
#else
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Level::Avx2;
    if (__builtin_cpu_supports("ssse3")) return Level::Ssse3;
    return Level::Scalar;
#endif
}

Level level() {
    static const Level chosen = detect();
    return chosen;
}

#endif  // VC_B64_X86

// The 6-bit value of a character, or -1 outside the alphabet.
inline int value_of(char32_t c) {
    if (c > 0xFF) return -1;
    const std::uint32_t v = kQuad.at[3][c];
    return v & kBad ? -1 : static_cast<int>(v);
}

template <class Char>
Diagnosis diagnose_impl(const Char* s, std::size_t n) {
    // A character outside the alphabet first (white space and line breaks
    // included), then a '=' before the padding, the length, the unused bits.
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = static_cast<char32_t>(s[i]);
        if (c != '=' && value_of(c) < 0) return {Fault::Character, i, c};
    }
    std::size_t pad = 0;
    while (pad < 2 && pad < n && s[n - 1 - pad] == '=') ++pad;
    const std::size_t body = n - pad;
    for (std::size_t i = 0; i < body; ++i)
        if (s[i] == '=') return {Fault::Padding, i, '='};
    if (n % 4) return {Fault::Length, n, 0};
    if (pad && body) {
        const int last = value_of(static_cast<char32_t>(s[body - 1]));
        const int unused_mask = pad == 1 ? 0x03 : 0x0f;
        if (last & unused_mask) return {Fault::UnusedBits, body - 1, static_cast<char32_t>(s[body - 1])};
    }
    return {};
}

// Pieces of parallel work are whole multiples of this many input bytes.
constexpr std::size_t kGrain = kBulkGrain;

}  // namespace

void encode(const unsigned char* in, std::size_t n, char* out) {
#if VC_B64_X86
    // Each wider path leaves a remainder that the narrower ones finish.
    const Level l = level();
    if (l == Level::Avx2) {
        const std::size_t done = encode_blocks_avx2(in, n, out);
        in += done, n -= done, out += done / 3 * 4;
    }
    if (l != Level::Scalar) {
        const std::size_t done = encode_blocks_ssse3(in, n, out);
        in += done, n -= done, out += done / 3 * 4;
    }
#endif
    encode_scalar(in, n, out);
}

std::ptrdiff_t canonical_decoded_size(const char* text, std::size_t n) {
    if (n % 4) return -1;
    if (n == 0) return 0;
    const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
    return static_cast<std::ptrdiff_t>(n / 4 * 3 - pad);
}

bool decode_canonical(const char* text, std::size_t n, unsigned char* out) {
    if (n % 4) return false;
    if (n == 0) return true;
    const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
    // The body: every quad but a padded last one.
    std::size_t body = pad ? n - 4 : n;
    bool ok = true;
#if VC_B64_X86
    const Level l = level();
    if (l == Level::Avx2) {
        bool part_ok;
        const std::size_t done = decode_blocks_avx2(text, body, out, part_ok);
        ok &= part_ok;
        text += done, body -= done, out += done / 4 * 3;
    }
    if (l != Level::Scalar) {
        bool part_ok;
        const std::size_t done = decode_blocks_ssse3(text, body, out, part_ok);
        ok &= part_ok;
        text += done, body -= done, out += done / 4 * 3;
    }
#endif
    std::uint32_t seen = decode_quads_scalar(text, body, out);
    text += body, out += body / 4 * 3;
    if (pad == 1) {
        // x y z = : two bytes; z's last two bits are padding.
        const std::uint32_t w = kQuad.at[0][static_cast<unsigned char>(text[0])] |
                                kQuad.at[1][static_cast<unsigned char>(text[1])] |
                                kQuad.at[2][static_cast<unsigned char>(text[2])];
        seen |= w | (w & 0xFF ? kBad : 0);
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
    } else if (pad == 2) {
        // x y = = : one byte; y's last four bits are padding.
        const std::uint32_t w = kQuad.at[0][static_cast<unsigned char>(text[0])] |
                                kQuad.at[1][static_cast<unsigned char>(text[1])];
        seen |= w | (w & 0xFFFF ? kBad : 0);
        out[0] = static_cast<unsigned char>(w >> 16);
    }
    return ok && !(seen & kBad);
}

const char* implementation() {
#if VC_B64_X86
    switch (level()) {
        case Level::Avx2: return "avx2";
        case Level::Ssse3: return "ssse3";
        case Level::Scalar: break;
    }
#endif
    return "scalar";
}

void encode_parallel(const unsigned char* in, std::size_t n, char* out) {
    const std::size_t whole = n / 3 * 3;
    parallel_for(whole, kGrain / 4 * 3, 3, [=](std::size_t b, std::size_t e) { encode(in + b, e - b, out + b / 3 * 4); });
    if (n > whole) encode(in + whole, n - whole, out + whole / 3 * 4);
}

bool decode_canonical_parallel(const char* text, std::size_t n, unsigned char* out) {
    if (n % 4) return false;
    if (n == 0) return true;
    // Every quad but the last in pieces; a piece has no padding, so a '='
    // at its end is a misplaced one.  The last quad may carry the padding.
    const std::size_t head = n - 4;
    std::atomic<bool> ok{true};
    parallel_for(head, kGrain, 4, [&](std::size_t b, std::size_t e) {
        if (text[e - 1] == '=' || !decode_canonical(text + b, e - b, out + b / 4 * 3))
            ok.store(false, std::memory_order_relaxed);
    });
    return ok.load() && decode_canonical(text + head, 4, out + head / 4 * 3);
}

Diagnosis diagnose(const std::uint8_t* s, std::size_t n) { return diagnose_impl(s, n); }
Diagnosis diagnose(const std::uint16_t* s, std::size_t n) { return diagnose_impl(s, n); }
Diagnosis diagnose(const std::uint32_t* s, std::size_t n) { return diagnose_impl(s, n); }

}  // namespace vc::base64
