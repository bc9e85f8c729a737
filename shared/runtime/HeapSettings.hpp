// The heap settings of a long-lived process that does large pieces of work
// now and then (the helper): set once at start, before any thread starts.
#pragma once

#include <cstddef>

namespace tr::runtime {

// Two glibc arenas instead of one per busy thread: an index run left tens of
// MiB of scattered chunks in thread arenas.
inline constexpr int kHeapArenas = 2;
// Fixed instead of glibc's own, which rise after each large block freed (up
// to 32 MiB mapped apart and 64 MiB kept at a heap's top). malloc_trim gives
// back a thread arena's free chunks but never the top of its heap, so after
// an index run up to that much stayed resident in the second arena for good;
// with these, blocks of 1 MiB or more are mapped apart and unmapped when
// freed, and a heap's top beyond 1 MiB goes back when a free reaches it.
inline constexpr size_t kHeapMapThresholdBytes = 1u << 20;
inline constexpr size_t kHeapTrimThresholdBytes = 1u << 20;

void configureProcessHeap();

// Gives the heaps' free pages back to the system (malloc_trim): after a
// large piece of work freed in small pieces, which the heaps keep. Callers
// at the same moment share one trim (run once more for those who asked
// while it ran); none waits for another's.
void returnFreedHeap();

}  // namespace tr::runtime
