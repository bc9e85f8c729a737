// Who is on the other end of a Unix socket: read once at accept (or connect)
// and kept with the connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::xpc {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // Refers to the peer process itself, so a later check cannot be fooled
    // by a reused pid. Invalid when the kernel offers no pidfd at all.
    UniqueFd pidfd;
    // The file the process runs (from /proc/<pid>/exe): its path as the
    // kernel shows it and its identity, which survives a rename.
    std::string executablePath;
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
    bool executableKnown = false;
    // Process start time in clock ticks (field 22 of /proc/<pid>/stat).
    uint64_t startTime = 0;

    // True while the process that connected is still alive (never true for a
    // different process that got the same pid).
    bool stillAlive() const;
};

// SO_PEERCRED, SO_PEERPIDFD where the kernel offers it (else pidfd_open of
// the pid), then the executable. Fails only when SO_PEERCRED fails; an
// unreadable executable leaves `executableKnown` false.
Result<PeerCredentials> readPeerCredentials(int socketFd);

}  // namespace tr::xpc
