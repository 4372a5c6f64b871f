/*
 * Passes memory hints to glibc and the Linux kernel, ignoring their results.
 */
#include "core/base/freedmemory.h"

#include <cstdint>

#include <malloc.h>
#include <sys/mman.h>

namespace tovra {

void returnFreedMemory()
{
    ::malloc_trim(0);
}

void adviseHugePages(const void *data, std::size_t bytes)
{
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Start rounds up and end down: 1 MB to 5 MB becomes 2 MB to 4 MB, sparing neighbouring
    // memory.
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge - 1);
    if (data == nullptr || end <= first)
        return;
    ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

} // namespace tovra
