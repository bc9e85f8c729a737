// Snapshots by name and by mount path. Client names are only ever matched
// against the volume's listed inventory (an own name opened in the store as
// one component counts only when the listing would show it so). Snapshot
// mounts live at "<user mount root>[/<folder>]/<component>@snap-<xid>": one
// path per snapshot and user, so a user mounting it twice finds the first
// mount; root's directly in the root, everyone else's in a folder of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "helper/apfs/APFSManager.hpp"
#include "helper/service/SnapshotMountIdentity.hpp"
#include "shared/core/Result.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::history {
class SnapshotHistoryManager;
}

namespace tr::service {

// The XID of the listed snapshot with exactly this name, or nothing; listing
// errors are returned. Own snapshots are found in the store without a listing.
Result<std::optional<uint64_t>> snapshotXID(const apfs::APFSManager& apfs, const std::string& name,
                                            const apfs::VolumeInfo& volume);

// Composes the snapshot's mount path for the requesting uid (its own
// folder, made private to it, or the mount root for root) and mounts it
// there, or finds it already mounted there (mountedNow false). A snapshot
// mounted elsewhere already is shown there through a view of that mount.
// Code 1004 when the composed path fails validation, no folder of the uid
// can be made safe or another mount holds the path. With the history, a
// mount first waits for an index run that holds the snapshot to end.
struct UserMount {
    std::string path;
    bool mountedNow = false;
};
Result<UserMount> userSnapshotMountPath(const apfs::APFSManager& apfs, const apfs::VolumeInfo& volume,
                                        const std::string& name, uint64_t xid, uint32_t requester,
                                        history::SnapshotHistoryManager* history = nullptr);

}  // namespace tr::service
