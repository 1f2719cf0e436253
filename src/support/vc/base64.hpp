// Standard Base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, "=" padding, no line
// breaks) over plain memory.  No interpreter calls: every function may run
// with the GIL released.
//
// The work is vectorised where the processor allows it (AVX2 or SSSE3 on
// x86, picked once at run time) with a table-driven scalar path for the rest
// and for other processors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vc::base64 {

// Characters in the encoding of n bytes: 4 * ceil(n / 3).  Callers check
// n <= max_encodable first.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
constexpr std::size_t max_encodable = (SIZE_MAX / 4 - 1) * 3;

// Writes exactly encoded_size(n) characters for in[0, n) to out.
void encode(const unsigned char* in, std::size_t n, char* out);

// Canonical text is what encode() writes: a length that is a multiple of 4,
// alphabet characters only, then at most two "=", with the bits that the
// padding leaves over all zero.  Exactly the texts t with
// encode(decode(t)) == t.
//
// The number of bytes that text of length n would decode to, judged from
// the length and the final two characters only; -1 when those already rule
// canonical text out.
std::ptrdiff_t canonical_decoded_size(const char* text, std::size_t n);

// Decodes text whose shape canonical_decoded_size() accepted into
// out[0, canonical_decoded_size(text, n)).  False when the text is not
// canonical after all (a character outside the alphabet, nonzero leftover
// bits); out is then unspecified.
bool decode_canonical(const char* text, std::size_t n, unsigned char* out);

// The code path chosen for this processor: "avx2", "ssse3" or "scalar".
const char* implementation();

// encode() and decode_canonical() with large inputs split over a few
// threads (vc::parallel_for): the same results.  Call without the GIL.
void encode_parallel(const unsigned char* in, std::size_t n, char* out);
bool decode_canonical_parallel(const char* text, std::size_t n, unsigned char* out);

enum class Fault { None, Character, Padding, Length, UnusedBits };

struct Diagnosis {
    Fault fault = Fault::None;
    std::size_t position = 0;  // of the offending character
    char32_t character = 0;
};

// Why a text is not canonical, for error messages: the first character
// outside the alphabet or misplaced '=', else a length that is not a
// multiple of four, else non-zero unused bits.  Characters are code points,
// in units of 1, 2 or 4 bytes (the storage kinds of the interpreter's str).
Diagnosis diagnose(const std::uint8_t* s, std::size_t n);
Diagnosis diagnose(const std::uint16_t* s, std::size_t n);
Diagnosis diagnose(const std::uint32_t* s, std::size_t n);

}  // namespace vc::base64
