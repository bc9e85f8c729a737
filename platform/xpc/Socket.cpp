#include "platform/xpc/Socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tr::xpc {
namespace {

Error socketError(const std::string& what, const std::string& path, int err) {
    return TessaruneError::make(TessaruneErrorCode::internalError,
                                what + " \"" + path + "\" failed: " + std::strerror(err));
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

Result<UniqueFd> listenUnix(const std::string& path, mode_t mode, int backlog) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return socketError("bind", path, ENAMETOOLONG);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return socketError("bind", path, EEXIST);
        ::unlink(path.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return socketError("socket for", path, errno);
    // Bind with a closed umask window so the socket never exists with a
    // wider mode than asked, then set the final mode.
    const mode_t old = ::umask(0777);
    int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (rc != 0) return socketError("bind", path, err);
    if (::chmod(path.c_str(), mode) != 0) return socketError("chmod", path, errno);
    if (::listen(fd.get(), backlog) != 0) return socketError("listen on", path, errno);
    return fd;
}

OwnSocketRemoval removeOwnSocket(const std::string& path, const struct stat& bound) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return OwnSocketRemoval::alreadyGone;
    if (!S_ISSOCK(now.st_mode) || now.st_dev != bound.st_dev || now.st_ino != bound.st_ino)
        return OwnSocketRemoval::notOurs;
    return ::unlink(path.c_str()) == 0 ? OwnSocketRemoval::removed : OwnSocketRemoval::failed;
}

UniqueFd acceptConnection(int listenFd) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == EINTR) continue;
        return UniqueFd();
    }
}

Result<UniqueFd> connectUnix(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return socketError("connect to", path, ENAMETOOLONG);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return socketError("socket for", path, errno);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno != EINTR) return socketError("connect to", path, errno);
    }
}

std::optional<pid_t> listenerPid(const std::string& path) {
    auto fd = connectUnix(path);
    if (!fd) return std::nullopt;
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.pid;
}

}  // namespace tr::xpc
