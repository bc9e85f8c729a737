// One helper per state folder. The helper holds an exclusive lock on its
// state folder for as long as it runs, so a second helper started on the
// same root (by hand, by the application, by the service manager) stops
// before it reads or writes any state.
#pragma once

#include "shared/core/Result.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::stores {

// Creates the state folder when missing (0700 root) and takes the lock
// without waiting. The lock lasts as long as the returned folder (and every
// copy of it) stays open. A helper that holds it already: code EWOULDBLOCK.
Result<SafeFS::Directory> lockStateFolder();

}  // namespace tr::stores
