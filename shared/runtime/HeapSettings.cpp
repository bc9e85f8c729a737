#include "shared/runtime/HeapSettings.hpp"

#include <malloc.h>

namespace tr::runtime {

void configureProcessHeap() {
    ::mallopt(M_ARENA_MAX, kHeapArenas);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMapThresholdBytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThresholdBytes));
}

void returnFreedHeap() { ::malloc_trim(0); }

}  // namespace tr::runtime
