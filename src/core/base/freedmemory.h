#pragma once

#include <cstddef>

namespace tovra {

// Hands back to the system the memory the allocator holds free (glibc keeps what its arenas
// once held; after reading thousands of session files that is hundreds of megabytes). Takes a
// few milliseconds and each arena's lock in turn; any thread.
void returnFreedMemory();

// Asks for the whole 2 MB pages inside [data, data + bytes) to be backed by huge pages where the
// system lends them (transparent huge pages in "madvise" mode): a block of many megabytes that is
// written once is then taken in 2 MB at a time rather than 4 KB, each of which costs a fault (a
// long history's rows). Nothing for a smaller block or where the system refuses; any thread.
void adviseHugePages(const void *data, std::size_t bytes);

} // namespace tovra
