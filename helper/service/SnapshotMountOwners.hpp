// Who may unmount (and pin) a snapshot mount besides an administrator: the
// user whose own mount folder holds it. The helper mounts into such a folder
// (`/media/<user>/`, made by `SafeFS::ensureReaderOnlyDirectory`) for that
// user alone, and the folder's one access-list entry names the uid; so the
// folder itself says whose a mount is, also after a restart of the helper.
// A folder in any other form makes no owner, nor does a pin; root's mounts
// directly in `/media` are left to administrators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tr::service::SnapshotMountOwners {

// The uid whose folder holds the mount path; nothing for any other path.
std::optional<uint32_t> ownerOf(const std::string& path);
bool isOwner(const std::string& path, uint32_t uid);

}  // namespace tr::service::SnapshotMountOwners
