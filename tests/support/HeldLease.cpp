#include "tests/support/HeldLease.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tr::testing {

HeldLease::HeldLease(const std::string& path, uid_t uid, gid_t gid) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Only what is safe after a fork of a process with threads: raw
        // calls for the ids, no allocation.
        ::close(ready[0]);
        ::close(release[1]);
        ::signal(SIGIO, SIG_IGN);  // the break notice; the test decides when the lease ends
        char took = 0;
        const bool as = uid == 0 || (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setgid, gid) == 0 &&
                                     ::syscall(SYS_setuid, uid) == 0);
        if (as) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            took = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
        }
        (void)!::write(ready[1], &took, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char took = 0;
    held_ = child_ > 0 && ::read(ready[0], &took, 1) == 1 && took;
    ::close(ready[0]);
    release_ = release[1];
}

HeldLease::~HeldLease() {
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
}

}  // namespace tr::testing
