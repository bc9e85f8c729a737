#include "platform/xpc/PeerCredentials.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <charconv>
#include <string_view>

#include "shared/core/ReadFile.hpp"
#include "shared/core/ReadLink.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tr::xpc {
namespace {

// 0 when the process is gone (or was never there): a peer that vanished
// before it could be pinned is refused, never a reason to stop.
uint64_t readStartTime(pid_t pid) {
    const auto text = readKernelFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return 0;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return 0;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // Field 3 (state) is the first after ')'; start time is field 22.
    std::string_view field;
    for (int i = 3; i <= 22; ++i) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) return 0;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        field = rest.substr(0, end);
        rest.remove_prefix(field.size());
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() ? value : 0;
}

}  // namespace

bool PeerCredentials::stillAlive() const {
    if (pidfd.valid()) return syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
    // No pidfd: a matching start time is the next best proof.
    return startTime != 0 && readStartTime(pid) == startTime;
}

Result<PeerCredentials> readPeerCredentials(int socketFd) {
    PeerCredentials peer;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    std::string("Could not read the peer's credentials: ") + std::strerror(errno));
    }
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;

    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        peer.pidfd.reset(pidfd);
    } else if (peer.pid > 0) {
        // Older kernels: open it now. The start time below still ties it to
        // the process that connected.
        int fd = static_cast<int>(syscall(SYS_pidfd_open, peer.pid, 0));
        if (fd >= 0) peer.pidfd.reset(fd);
    }
    if (peer.pid <= 0) return peer;

    peer.startTime = readStartTime(peer.pid);
    const std::string exeLink = "/proc/" + std::to_string(peer.pid) + "/exe";
    struct stat st {};
    std::string exe;
    if (readLinkAt(AT_FDCWD, exeLink.c_str(), exe) == 0 && !exe.empty() && ::stat(exeLink.c_str(), &st) == 0) {
        peer.executablePath = exe;
        peer.executableDevice = st.st_dev;
        peer.executableInode = st.st_ino;
        // Read after the process was pinned: if it is gone now, the pid may
        // already name another program.
        peer.executableKnown = peer.stillAlive();
    }
    return peer;
}

}  // namespace tr::xpc
