// "info -plist <device or path>" and "apfs list -plist": the facts of one
// device or volume, and every btrfs file system as a container with its
// mounted volumes.
#pragma once

#include <string>

#include "platform/diskutil/Commands.hpp"

namespace tr::diskutil {

Outcome info(const std::string& target);
Outcome listContainers();

}  // namespace tr::diskutil
