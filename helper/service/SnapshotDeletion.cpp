/*
 * Deletes one snapshot as a single locked sequence of lookup, protection check, deletion and
 * forgetting, and supplies the steps that belong before and after it. The withdrawal from indexing
 * needs an XID, which the sequence hands to its callback once the deletion is allowed. The
 * clean-up of labels and tags takes lists, so one call can serve many deletions.
 */
#include "helper/service/SnapshotDeletion.hpp"

#include <mutex>

#include "helper/apfs/SnapshotTagStore.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "helper/service/SnapshotLookup.hpp"

namespace tr::service {

Error protectedSnapshotError() {
    return TessaruneError::make(TessaruneErrorCode::protectedSnapshot, TessaruneError::kProtectedSnapshot);
}

Result<uint64_t> deleteSnapshotUnderProtection(const apfs::APFSManager& apfs, stores::VolumeProtectionStore& protection,
                                               const apfs::VolumeInfo& volume, const std::string& volumeUUID,
                                               const std::string& name, bool force, bool protectForeign,
                                               const std::function<void(uint64_t xid)>& beforeDeleting) {
    std::lock_guard guard(protection.lock());
    if (auto loaded = protection.loadLocalIfNeeded(); !loaded.ok()) return loaded.error();
    auto found = snapshotXID(apfs, name, volume);
    if (!found.ok()) return found.error();
    if (!*found) return TessaruneError::snapshotGone();
    const uint64_t xid = **found;
    // Read even for a forced deletion, so an unreadable attribute stops that one too.
    auto attribute = protection.readXattrXIDs(volume.mountPoint);
    if (!attribute.ok()) return attribute.error();
    if (!force) {
        // Either record is enough to protect. A foreign snapshot found in neither is still refused
        // when `protectForeign` is set.
        const bool byXID = attribute->count(xid) > 0 || protection.localXIDs(volumeUUID).count(xid) > 0;
        if (byXID || (protectForeign && !isOwnSnapshotName(name))) return protectedSnapshotError();
    }
    if (beforeDeleting) beforeDeleting(xid);
    if (auto deleted = apfs.deleteSnapshot(volume, name); !deleted.ok()) return deleted.error();
    // Reached only after a successful deletion: a snapshot that could not be deleted keeps its
    // protection.
    protection.forgetSnapshotAfterDeletion(xid, volumeUUID, volume.mountPoint);
    return xid;
}

history::IndexWithdrawal withdrawFromIndexing(daemon::HelperEnvironment& environment, const apfs::VolumeInfo& volume,
                                              uint64_t xid) {
    if (!environment.history) return {};
    return environment.history->withdrawFromIndexing(volume, xid);
}

void forgetDeletedSnapshots(daemon::HelperEnvironment& environment, const apfs::VolumeInfo& volume,
                            const std::string& volumeUUID, const std::vector<std::string>& names,
                            const std::vector<uint64_t>& xids) {
    if (names.empty() && xids.empty()) return;
    environment.names.remove(names, volumeUUID);
    apfs::SnapshotTagStore::shared().removeTags(volumeUUID, volume.mountPoint, xids);
}

}  // namespace tr::service
