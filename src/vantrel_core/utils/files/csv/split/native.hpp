// The byte-level row loop of the CSV splitter: a reader that parses rows as
// the interpreter's csv.reader does (default dialect, any one-byte
// delimiter) over a text stream opened with newline="", and a writer that
// serialises them as csv.writer does.  It serves UTF-8, UTF-8 with signature
// and ASCII input; the input bytes are validated as the text stream would
// decode them, chunk by chunk, so a decoding error surfaces after exactly the
// rows the stream would have delivered.
#pragma once

#include "vc/fileio.hpp"

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace csvsplit {

enum class InputCodec { Utf8, Utf8Sig, Ascii };

// Size of the chunks a text stream decodes at a time.
constexpr std::uint64_t kDecodeChunk = 8192;

struct Field {
    std::size_t off;  // into the row's data or, when `in_scratch`, its scratch text
    std::size_t len;
    bool in_scratch;
    bool special;  // holds the delimiter, a quote or a line break: written quoted
};

// The fields of a row; grows once to the widest row and is then reused.
class FieldList {
public:
    void clear() { n_ = 0; }
    void push(const Field& f) {
        if (n_ == v_.size()) grow();
        v_[n_++] = f;
    }
    std::size_t size() const { return n_; }
    const Field& operator[](std::size_t i) const { return v_[i]; }

private:
    void grow();
    std::vector<Field> v_;
    std::size_t n_ = 0;
};

struct Row {
    FieldList fields;
    std::string scratch;        // values of quoted fields that are not one plain span
    const char* data = nullptr;  // the row's first byte in the reader's buffer
    std::size_t body = 0;       // bytes before the line terminator
    bool plain = true;          // the body is its own csv.writer serialisation

    std::string_view value(const Field& f) const {
        return f.in_scratch ? std::string_view(scratch).substr(f.off, f.len) : std::string_view(data + f.off, f.len);
    }
};

class Reader {
public:
    enum Status { Ok, End, DecodeError, ReadError };

    Reader(vc::File& f, InputCodec codec, char delimiter);

    // Parses the next row.  Call without the GIL.  The row stays valid until
    // the next call.
    Status next(Row& row);
    // Whether plain rows (no quote anywhere) need their fields; when not,
    // such a row only carries its body.
    void need_fields(bool on) { need_fields_ = on; }
    // Rows keep only their first `n` fields (the rest is skipped).
    void max_fields(std::size_t n) { max_fields_ = n; }
    int error() const { return errno_; }

    // Where the text stream would raise its decoding error: the file offset
    // of the chunk it decodes then (the file size when the error is the
    // incomplete sequence at the end), and the undecoded bytes it holds from
    // the chunk before.
    std::uint64_t error_chunk() const { return err_chunk_; }
    std::uint64_t pending_from() const { return pending_from_; }
    bool error_at_end() const { return err_at_end_; }

private:
    enum Parse { Done, More };
    // `eof`: nothing follows the data.  `text_ends`: the data is all the
    // text stream will deliver before it raises, so a carriage return at its
    // end ends a line as the stream's readline takes it.
    Parse parse(const char* p, std::size_t n, bool eof, bool text_ends, Row& row, std::size_t& used);
    bool fill();  // false: nothing more can come
    void validate(std::size_t from, std::size_t to, bool eof);
    void decode_error(std::uint64_t detect, std::uint64_t seq_start);

    vc::File& f_;
    InputCodec codec_;
    char delim_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;  // unread bytes buf_[pos_, end_)
    std::size_t limit_ = 0;          // bytes up to here are decoded and may be parsed
    std::size_t max_fields_ = static_cast<std::size_t>(-1);
    std::size_t held_ = 0;           // start of an incomplete sequence kept back at the end
    std::array<unsigned char, 256> stop_{};
    std::uint64_t base_ = 0;         // file offset of buf_[0]
    static constexpr std::size_t kRead = 1 << 20;
    bool started_ = false, eof_ = false, failed_ = false, need_fields_ = true;
    int errno_ = 0;
    std::uint64_t err_chunk_ = 0, pending_from_ = 0;
    bool err_at_end_ = false;
};

// Appends the csv.writer text of a row made of `fields` (in the order given
// by `order`, or all of them when `order` is null) to `out`.
void serialise(const Row& row, const std::vector<std::size_t>* order, char delimiter, std::string& out);

// A field value as csv.writer writes it.
void append_field(std::string_view v, bool special, char delimiter, std::string& out);

}  // namespace csvsplit
