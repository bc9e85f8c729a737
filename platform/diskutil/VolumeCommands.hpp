// "info -plist <device or path>" and "apfs list -plist": the facts of one
// device or volume, and every btrfs file system as a container with its
// mounted volumes.
#pragma once

#include <string>
#include <vector>

#include "platform/diskutil/Commands.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::diskutil {

Outcome info(const std::string& target);
Outcome listContainers();
// The same, over an inventory the caller took (volumes::mountedVolumes()).
Outcome info(const std::string& target, const std::vector<volumes::MountedVolume>& mounted);
Outcome listContainers(const std::vector<volumes::MountedVolume>& mounted);

}  // namespace tr::diskutil
