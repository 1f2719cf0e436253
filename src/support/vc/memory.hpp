// Hints to the operating system about memory that a caller is about to fill.
#pragma once

#include <cstddef>

namespace vc {

// A large, freshly allocated buffer is about to be written from start to
// end: asks for huge pages where the system grants them on request (Linux
// transparent huge pages in "madvise" mode), so filling it takes a few
// hundred page faults instead of one per 4 KiB.  Only the 2 MiB-aligned
// interior is advised; buffers below a few MiB are left alone.  A hint
// only: nothing changes where it is not supported or refused.
void advise_filling(void* data, std::size_t size);

}  // namespace vc
