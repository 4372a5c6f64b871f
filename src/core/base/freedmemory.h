#pragma once

namespace tovra {

// Hands back to the system the memory the allocator holds free (glibc keeps what its arenas
// once held; after reading thousands of session files that is hundreds of megabytes). Takes a
// few milliseconds and each arena's lock in turn; any thread.
void returnFreedMemory();

} // namespace tovra
