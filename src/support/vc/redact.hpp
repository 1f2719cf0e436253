// Texts bound for a log that may quote URLs: the password of a URL's
// user-info never shows in them.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace vc {
namespace py = pybind11;

// `text` with its URL passwords replaced by "***", so that each such URL
// reads "user:***@":
// - the passwords of `known` (the URLs the caller works with: texts or
//   bytes, other objects taken by their str(); None and empty passwords are
//   skipped), read as urlsplit reads them (after the last "@" of the network
//   location, so they may hold "@" or blanks), wherever they follow the ":"
//   after a user name, and in every form a library prints them: as given,
//   percent-decoded, percent-encoded (any mix, hex digits of either case), or
//   escaped as in the repr of a bytes or a str;
// - the password of any other URL in the text: after "//" (with a scheme or
//   scheme-relative), user-info ending at the last "@" before "/", "?", "#"
//   or a blank, whose part after its first ":" is not empty.
// Everything else, URLs without a password included, stays as it is.
py::str mask_url_passwords(py::handle text, const std::vector<py::object>& known);

}  // namespace vc
