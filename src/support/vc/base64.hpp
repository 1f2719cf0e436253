// Base64 with the standard alphabet (RFC 4648, section 4) and '=' padding:
// one-line encoding and strict decoding, split over threads for large
// inputs.  Plain C++: nothing here touches a Python object, so callers may
// release the GIL around every call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vc::base64 {

constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes encoded_size(n) characters, without line breaks.
void encode(const unsigned char* in, std::size_t n, char* out);

// The length of the bytes that `in` stands for when it has the outer shape
// of strict Base64 (a multiple of four characters, at most two '=' at the
// end), else -1.
std::ptrdiff_t decoded_size(const char* in, std::size_t n);

// Decodes text whose shape decoded_size() accepted into decoded_size()
// bytes.  False when a character is outside the alphabet, a '=' stands
// before the padding, or the bits that the padding leaves unused are not
// zero.
bool decode(const char* in, std::size_t n, unsigned char* out);

enum class Fault { None, Character, Padding, Length, UnusedBits };

struct Diagnosis {
    Fault fault = Fault::None;
    std::size_t position = 0;  // of the offending character
    char32_t character = 0;
};

// Why a text is not strict Base64, for error messages: the first character
// outside the alphabet or misplaced '=', else a length that is not a
// multiple of four, else non-zero unused bits.  Characters are code points,
// in units of 1, 2 or 4 bytes (the storage kinds of the interpreter's str).
Diagnosis diagnose(const std::uint8_t* s, std::size_t n);
Diagnosis diagnose(const std::uint16_t* s, std::size_t n);
Diagnosis diagnose(const std::uint32_t* s, std::size_t n);

}  // namespace vc::base64
