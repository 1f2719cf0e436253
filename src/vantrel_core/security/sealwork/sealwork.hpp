// Shared by the files of the sealwork module.
#pragma once

#include "vc/function.hpp"
#include "vc/interp.hpp"

namespace sealwork {

namespace py = pybind11;

// Writes the two key files into `folder` (a true value): each through a
// temporary file moved into place, private.pem with mode 0600, the pair
// replaced together or not at all, and the folders this call made removed
// again when it fails.  `pretty_pem` gives the bytes of each file.
void write_key_files(const vc::Call& c, py::handle folder, py::handle private_pem, py::handle public_pem,
                     py::handle pretty_pem);

}  // namespace sealwork
