// Flat JSON objects in compact form, written and read natively: an object
// whose members hold strings, integers, true, false or null.  Output is
// byte for byte what json.dumps(obj, ensure_ascii=False,
// separators=(",", ":")).encode("utf-8") gives, and parse() reads exactly
// what json.loads() would read from the UTF-8 text, for the documents it
// accepts; anything else is left to the json module, which then gives the
// exact result or error.
#pragma once

#include "vc/bulk.hpp"
#include "vc/interp.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vc::flatjson {

// ---- writing -------------------------------------------------------------

struct Value {
    enum Kind { Text, Literal, Base64 };
    Kind kind = Literal;
    // Text: UTF-8 to write as a JSON string; Literal: JSON text written as
    // it is (a number, true, false, null).
    std::string_view text;
    // Base64: bytes whose Base64 text (vc/base64.hpp) is written as a string.
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

struct Member {
    std::string_view key;  // UTF-8
    Value value;
};

// The compact object {"key":value,...} as a new bytes object.  Large
// documents are written with the GIL released: every view must stay valid
// and unchanged until the call returns.
// With `reserved` large enough, the text is written into it (see
// ReservedBytes) instead of a new object.
py::bytes dump(const std::vector<Member>& members, ReservedBytes* reserved = nullptr);

// A Value for an object whose JSON text json.dumps writes as dump() does:
// an exact str that encodes to UTF-8, an exact int within 64 bits, True,
// False or None.  False, with no error set, for any other object.  The
// views point into `obj` or into `storage`.
bool value_of(py::handle obj, Value& out, std::string& storage);

// The members of an exact dict, in order, when every key is an exact str
// and every value one that value_of() takes; false otherwise.  `keep`
// receives references to everything the views point into.
bool members_of(py::handle dict, std::vector<Member>& out, std::deque<std::string>& storage,
                std::vector<py::object>& keep);

// ---- reading -------------------------------------------------------------

struct Field {
    enum Kind { String, Integer, True, False, Null };
    std::string_view key;  // valid UTF-8 without escapes
    bool key_ascii = true;
    Kind kind = Null;
    std::string_view text;  // String: the characters between the quotes
    bool ascii = true;      // String: text is ASCII
    long long integer = 0;  // Integer
};

// Reads a document that is one flat JSON object: members whose values are
// strings without backslash escapes, integers of at most 18 digits, true,
// false or null, with JSON white space around the tokens.  False for any
// other document, malformed ones included.  Plain C++ (no Python object is
// touched): the caller may release the GIL when the document cannot change.
bool parse(std::string_view doc, std::vector<Field>& out);

// The objects json.loads() makes for what parse() read.  With
// `may_release`, long strings are copied with the GIL released: only for a
// document that cannot change meanwhile (a bytes object).
py::object key_object(const Field& f);
py::object value_object(const Field& f, bool may_release);
py::dict to_dict(const std::vector<Field>& fields, bool may_release);

}  // namespace vc::flatjson
