/*
 * Words the snapshot layer's events as helper-log lines, failures as warnings and a completed
 * removal as information.
 */
#include "helper/apfs/SnapshotLayerLog.hpp"

#include <cerrno>
#include <cstring>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog {

void xidCacheWriteFailed(const std::string& volume, const Error& error) {
    warn("snapshot XID cache for " + volume + " could not be written: " + error.localizedDescription());
}

void removedStaleIndexingMount(const std::string& path) { info("Removed stale indexing mount at " + path); }

void staleIndexingMountRemovalFailed(const std::string& path, const Error& error) {
    warn("Could not remove stale indexing mount at " + path + ": " + error.localizedDescription());
}

void staleIndexingDirectoryRemovalFailed(const std::string& path) {
    // Taken before the message is built, because the allocations for its text may change errno
    // before strerror gets to read it.
    int err = errno;
    warn("Could not remove stale indexing directory at " + path + ": " + std::strerror(err));
}

}  // namespace tr::HelperLog
