/*
 * Serves one inventory under a lock and rebuilds it when the mount table's text changes, reads
 * empty or is over a second old; reading the text first exposes later mounts.
 */
#include "shared/volumes/MountedVolumesMemo.hpp"

#include "shared/mounts/MountTable.hpp"

namespace tr::volumes {

std::vector<MountedVolume> MountedVolumesMemo::current() {
    std::lock_guard guard(lock_);
    std::string table = MountTable::readText(mountInfoPath_);
    auto now = std::chrono::steady_clock::now();
    if (!taken_ || table.empty() || table != table_ || now - takenAt_ > std::chrono::seconds(1)) {
        mounted_ = mountedVolumes(mountInfoPath_);
        table_ = std::move(table);
        takenAt_ = now;
        taken_ = true;
    }
    return mounted_;
}

}  // namespace tr::volumes
