#pragma once

#include <ctime>

namespace tovra::bench {

// CPU time of the whole process so far, all threads, in seconds.
inline double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace tovra::bench
