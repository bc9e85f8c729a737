#include "shared/runtime/HeapSettings.hpp"

#include <malloc.h>

#include <atomic>

namespace tr::runtime {

void configureProcessHeap() {
    ::mallopt(M_ARENA_MAX, kHeapArenas);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMapThresholdBytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThresholdBytes));
}

void returnFreedHeap() {
    // A trim holds each heap's lock while it walks it: callers that end
    // large work together share one trim, run again if asked meanwhile,
    // instead of trimming in turn while every free waits.
    static std::atomic<bool> trimming{false}, asked{false};
    asked.store(true);
    for (;;) {
        if (trimming.exchange(true)) return;   // the thread trimming sees the request
        if (!asked.exchange(false)) {
            trimming.store(false);
            // One asked after the look and before the store: its trim is ours.
            if (asked.load()) continue;
            return;
        }
        ::malloc_trim(0);
        trimming.store(false);
    }
}

}  // namespace tr::runtime
