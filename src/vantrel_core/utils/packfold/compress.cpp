// Compression: source lists, member names, the zip/tar/gz writers to a path
// and to a stream, and the chunked stream copy.

#include "packfold.hpp"

namespace packfold {

void add_compression(Ops& ops) {}

}  // namespace packfold
