// Unix stream sockets of the helper: bind and listen, accept, connect.
// Every descriptor is close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::xpc {

// Binds a listening socket at `path` with `mode` (0666: every local user may
// connect; each method decides who may call it). A stale socket left by an
// earlier run is replaced; any other kind of file there is refused.
Result<UniqueFd> listenUnix(const std::string& path, mode_t mode, int backlog = 128);

// What removeOwnSocket found at the path.
enum class OwnSocketRemoval { removed, alreadyGone, notOurs, failed };

// Removes the socket at `path` only while it is still the file `bound`
// (its lstat when it was bound): another process may have bound the path
// since. `failed` leaves `errno` set.
OwnSocketRemoval removeOwnSocket(const std::string& path, const struct stat& bound);

// Accepts one connection; an invalid descriptor with `errno` set when none.
UniqueFd acceptConnection(int listenFd);

Result<UniqueFd> connectUnix(const std::string& path);

// The pid of the process listening at `path`, when one answers a connect.
std::optional<pid_t> listenerPid(const std::string& path);

}  // namespace tr::xpc
