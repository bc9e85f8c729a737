/*
 * Switches the calling thread to the idle I/O class for an object's lifetime, remembering the
 * earlier value only once the switch has succeeded.
 */
#include "platform/dirlist/IoPriority.hpp"

#include <linux/ioprio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tr::dirlist {

namespace {

int getOwn() { return static_cast<int>(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, ::gettid())); }
int setOwn(int value) { return static_cast<int>(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, ::gettid(), value)); }

}  // namespace

ThreadIdleIO::ThreadIdleIO(bool idle) {
    if (!idle) return;
    const int before = getOwn();
    // Without a known earlier value nothing is changed, since the destructor could not restore it.
    if (before < 0) return;
    if (setOwn(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) == 0) previous_ = before;
}

ThreadIdleIO::~ThreadIdleIO() {
    if (previous_ >= 0) setOwn(previous_);
}

int currentThreadIOClass() {
    const int v = getOwn();
    return v < 0 ? -1 : static_cast<int>(IOPRIO_PRIO_CLASS(v));
}

}  // namespace tr::dirlist
