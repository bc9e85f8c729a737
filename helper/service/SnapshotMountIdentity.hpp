// What a snapshot mount path names, and whether the mount there is one of
// Tessarune's. Another tool may mount its own read-only snapshots at a path
// of the same form: the unmount and the pins (which keep a mount busy) take
// only Tessarune's, by the one rule below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "shared/core/Error.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"

namespace tr::service {

// The volume-name part, the volume UUID (lower case, as the path holds
// it) and the XID of a user snapshot mount path, in any user's folder;
// ("", nothing, nothing) outside the places mount paths take. Never fails.
struct ParsedMountPath {
    std::string volumeName;
    std::optional<uint64_t> xid;
    std::optional<std::string> volumeUUID;
    bool operator==(const ParsedMountPath&) const = default;
};
ParsedMountPath parseUserSnapshotMountPath(const std::string& path);

// The snapshot name and volume UUID behind a parsed mount path: the volume
// named by the path's UUID, or, for a path without one, the only mounted
// volume with that name; and its snapshot with that XID. Names alone are
// ambiguous: every subvolume called "vol" shares the name.
struct MountIdentity {
    std::string snapshotName;
    std::string volumeUUID;
};
std::optional<MountIdentity> identifyUserSnapshotMount(const apfs::APFSManager& apfs, const ParsedMountPath& parsed);

// Whether `mount` is this snapshot of this volume: the same file system and
// the snapshot's subvolume (the low bits of its XID).
bool holdsSnapshot(const MountEntry& mount, const apfs::VolumeInfo& volume, uint64_t snapshotXID);

// Who made the mount at `path`. The helper: a snapshot directly in a
// volume's .tessarune-snapshots, or the very mount the helper's record
// names there (its mounts of other tools' snapshots, outside every store).
// Unknown: the mount the record keeps as such since a start that found no
// readable record. Another program: anything else, nothing mounted there
// included. A path of the helper's exact form proves nothing: another
// program may mount the very snapshot it names there.
enum class SnapshotMountMaker { helper, unknown, other };
SnapshotMountMaker snapshotMountMaker(const std::string& path);
inline bool isTessaruneSnapshotMount(const std::string& path) {
    return snapshotMountMaker(path) == SnapshotMountMaker::helper;
}

// The mounts now at user snapshot mount paths that a helper without a
// readable record may have made: those of the store's own snapshots (its
// own, by what they show), and those in its very form otherwise (read-only,
// nosuid, nodev, of the snapshot of the volume its path names), which
// another program's look-alike can also be.
SnapshotMountRecord::Found snapshotMountsNow();

// 1004, for an unmount or a pin of a snapshot mount that is not Tessarune's.
Error notATessaruneSnapshotMountError();
// For an unmount or a pin of a mount whose maker is unknown (1040 for a
// user's unmount, 1004 for a pin).
Error unknownMakerError(const std::string& path, TessaruneErrorCode code);

}  // namespace tr::service
