// The calling thread's own disk I/O priority. glibc has no wrapper for
// ioprio_get/ioprio_set; the raw calls with the thread id change only this
// thread, never the rest of the daemon.
#pragma once

namespace tr::dirlist {

// While alive, the constructing thread runs its I/O in the idle class
// (when `idle` is set); the destructor restores what it had before. Must be
// destroyed on the thread that made it.
class ThreadIdleIO {
public:
    explicit ThreadIdleIO(bool idle);
    ~ThreadIdleIO();
    ThreadIdleIO(const ThreadIdleIO&) = delete;
    ThreadIdleIO& operator=(const ThreadIdleIO&) = delete;

private:
    int previous_ = -1;  // -1: nothing changed
};

// The I/O scheduling class of the calling thread (IOPRIO_CLASS_*), or -1.
int currentThreadIOClass();

}  // namespace tr::dirlist
