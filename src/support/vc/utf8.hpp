// UTF-8 scanning that agrees exactly with the interpreter's codec: what its
// strict decoder accepts, what errors="ignore" keeps, and which characters
// str.isspace() and str.splitlines() treat as white space and line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vc::utf8 {

// Length of the well-formed sequence starting at p[0] (1 to 4), or 0 when the
// bytes there do not start one (including a sequence cut off by `n`).
std::size_t sequence_length(const unsigned char* p, std::size_t n);

// The whole buffer decodes with the strict UTF-8 codec.
bool valid(const char* data, std::size_t n);

// Every byte is below 0x80.
bool is_ascii(const char* data, std::size_t n);

// Number of bytes at the end of the buffer that form the beginning of a
// well-formed sequence cut short by the end of the buffer (0 to 3).
std::size_t incomplete_tail(const char* data, std::size_t n);

// What `data.decode("utf-8", "ignore")` keeps, re-encoded: the buffer with
// every undecodable byte removed.  Returns a view of `data` itself when
// nothing is removed, else a view of `storage`.
std::string_view drop_invalid(std::string_view data, std::string& storage);

// Decodes the code point at the start of valid UTF-8 text; advances `pos`.
char32_t next(std::string_view text, std::size_t& pos);

bool is_space(char32_t c);      // str.isspace()
bool is_linebreak(char32_t c);  // a str.splitlines() boundary

// Number of code points in valid UTF-8 text.
std::size_t count(std::string_view text);

// Byte offset of the first character of valid UTF-8 text that is not white
// space (text.lstrip()).
std::size_t lstrip(std::string_view text);
// Byte range of valid UTF-8 text with white space removed at both ends.
std::string_view strip(std::string_view text);

}  // namespace vc::utf8
