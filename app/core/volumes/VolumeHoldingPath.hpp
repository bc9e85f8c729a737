#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

// The volume whose mount holds `path` (the deepest mount wins), if any.
std::optional<volumes::APFSVolume> volumeHolding(const std::vector<volumes::APFSVolume>& list,
                                                 const std::string& path);

}  // namespace tr::app
