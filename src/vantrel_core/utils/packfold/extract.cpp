// Extraction with containment, verification and file hashing.

#include "packfold.hpp"

namespace packfold {

void add_extraction(Ops& ops) {}

}  // namespace packfold
