#include "core/base/freedmemory.h"

#include <malloc.h>

namespace tovra {

void returnFreedMemory()
{
    ::malloc_trim(0);
}

} // namespace tovra
