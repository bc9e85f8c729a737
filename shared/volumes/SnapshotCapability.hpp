// What every surface says of a volume that cannot hold snapshots, in one
// place: the application's cards and Create, the volume menu and trune.
#pragma once

#include <optional>
#include <string>

#include "shared/volumes/APFSVolume.hpp"

namespace tr::volumes {

// The helper's sentence for a volume known to be of a kind that cannot hold
// snapshots; nothing for one that can, or whose kind is not known yet.
inline std::optional<std::string> cannotHoldSnapshots(const APFSVolume& volume) {
    if (volume.fileSystemKind.empty() || volume.supportsSnapshots()) return std::nullopt;
    return cannotHoldSnapshotsText(volume.fileSystemKind, volume.mountPath.value_or(""));
}

}  // namespace tr::volumes
