// Threads for short work that would otherwise start and end a thread each:
// a worker of a dispatch queue, the reader of one helper connection. A thread
// whose work has ended waits a while, parked, for the next piece, so a burst
// of calls pays for a thread start and a thread exit (its stack handed back
// with a flush of every CPU's page tables) once instead of once per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tr::runtime {

class ParkedThreads {
public:
    // How long a thread waits for more work before it ends, and how many
    // wait at once: both small, so an idle process holds few threads and
    // none for long. The last one to end gives the freed heap back
    // (malloc_trim), as an ended thread's cached chunks stay in the heap.
    static constexpr std::chrono::seconds kLinger{3};
    static constexpr size_t kMostParked = 16;

    // Runs `work` on a parked thread, or on a new one when none is parked.
    // Throws std::system_error, as std::thread does, when no thread can be
    // started. Whatever `work` changes about its thread (name, thread-local
    // values, I/O priority) it must put back: the thread runs other work later.
    static void run(std::function<void()> work);

    // Threads parked now (for tests).
    static size_t parked();
};

}  // namespace tr::runtime
