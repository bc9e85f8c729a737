// A write lease on a file, held by a child process (as the given account,
// when one is given) until destroyed. Meanwhile an O_NONBLOCK open of the
// file by anyone else is refused with EWOULDBLOCK, and a blocking one waits
// out the machine's lease break time; the holder ignores the break.
#pragma once

#include <sys/types.h>

#include <string>

namespace tr::testing {

class HeldLease {
public:
    // The file must not be open anywhere else: a write lease is refused then.
    explicit HeldLease(const std::string& path, uid_t uid = 0, gid_t gid = 0);
    ~HeldLease();
    HeldLease(const HeldLease&) = delete;
    HeldLease& operator=(const HeldLease&) = delete;

    // Whether the child took the lease.
    bool held() const { return held_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace tr::testing
