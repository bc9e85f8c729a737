// The mounted volumes of a short-lived process that asks for them several
// times in one command (trune's volume listing, then diskutil's answers for
// each volume): taken once and reused while the mount table reads the same,
// for at most a second.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "shared/volumes/MountedVolumes.hpp"

namespace tr::volumes {

class MountedVolumesMemo {
public:
    explicit MountedVolumesMemo(std::string mountInfoPath) : mountInfoPath_(std::move(mountInfoPath)) {}
    std::vector<MountedVolume> current();

private:
    const std::string mountInfoPath_;
    std::mutex lock_;
    bool taken_ = false;
    std::string table_;
    std::chrono::steady_clock::time_point takenAt_;
    std::vector<MountedVolume> mounted_;
};

}  // namespace tr::volumes
