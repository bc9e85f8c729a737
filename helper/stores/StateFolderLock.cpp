#include "helper/stores/StateFolderLock.hpp"

#include <sys/file.h>

#include <cerrno>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Paths.hpp"

namespace tr::stores {

Result<SafeFS::Directory> lockStateFolder() {
    if (auto made = ensurePrivateStateDirectory(); !made) return made.error();
    auto pinned = SafeFS::pinParent(paths::stateDirectory());
    if (!pinned) return pinned.takeError();
    auto folder = SafeFS::openChildDirectory(pinned->second, pinned->first);
    if (!folder) return folder.takeError();
    // flock belongs to the open file description: a child that inherits
    // it only until exec (the descriptor is close-on-exec) changes nothing.
    int rc;
    do rc = ::flock(folder->fd(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return posixError("lock", paths::stateDirectory(), errno);
    return folder;
}

}  // namespace tr::stores
