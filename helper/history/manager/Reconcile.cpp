// The reconcile of the history with the snapshots on disk: vanished
// snapshots are forgotten, own snapshots made while the helper was away are
// registered and indexed, those stranded below the head too (reported once
// per run; the chain builds the index again from the oldest to take them).
#include <algorithm>

#include "helper/history/manager/ManagerHelpers.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::history {

namespace msg = HelperLog::history;

namespace {

// Caps the log lines for one volume: 13 vanished snapshots give ten names and one line for the
// other 3.
constexpr size_t kListedMissingNames = 10;

}  // namespace

// Queues one reconcile per tracked volume and returns without waiting for them. A volume that does
// not resolve is passed over, so its history stays as it is.
void SnapshotHistoryManager::reconcileTrackedVolumes() {
    for (const auto& listed : inventory()) {
        auto volume = resolve(listed.uuid);
        if (!volume.ok()) continue;
        // Either role is enough to skip the volume, the one in the inventory or the one just
        // resolved.
        if (volumes::isBackupRole(volume->role) || volumes::isBackupRole(listed.role)) continue;
        if (!isVolumeTracked(listed.uuid)) continue;
        asyncOnVolumeQueue(volume->uuid,
                           [volume = *volume](SnapshotHistoryManager& self) { self.reconcileVolume(volume); });
    }
}

// Brings the rows in line with the disk in a fixed order: vanished snapshots go first, then what
// is left is compared with the listing to find the unrecorded ones. A failure ends the pass and is
// logged, not handed to a caller.
void SnapshotHistoryManager::reconcileVolume(const apfs::VolumeInfo& volume) {
    auto done = captureFailure([&] {
        withHistoryEpoch([&] {
            auto listed = apfs.listSnapshots(volume);
            // Must stop here: a failed listing taken as an empty one would make every recorded
            // snapshot look vanished and delete its row.
            if (!listed.ok()) raise(listed.takeError());
            std::set<uint64_t> onDisk;
            for (const auto& s : *listed) onDisk.insert(s.xid);
            auto missing = missingSnapshotXIDs(volume.uuid, onDisk);
            if (!missing.empty()) {
                store_->deleteSnapshots(volume.uuid, missing);
                // Cached comparisons that involve a deleted snapshot must go with its row.
                forgetComparisons(volume.uuid, std::set<uint64_t>(missing.begin(), missing.end()));
            }
            std::vector<SnapshotRecord> own;
            for (const auto& s : *listed)
                if (hasPrefix(s.name, SnapshotNameInfo::prefix)) own.push_back(s);
            // Oldest first, so the reports and the pending rows below follow the order of the
            // chain.
            std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.xid < b.xid; });
            // Cleared once the listing and the removal have succeeded, even when the volume has no
            // own snapshots.
            clearRepairFailure(volume.uuid);
            if (own.empty()) return;

            // Read after the deletion, so vanished rows are not counted. Pending rows count as
            // known too; otherwise a snapshot already queued would be registered again.
            auto known = store_->readyXIDs(volume.uuid);
            for (const auto& p : store_->pendingSnapshots(volume.uuid)) known.insert(p.xid);
            std::vector<SnapshotRecord> unrecorded;
            for (const auto& s : own)
                if (!known.contains(s.xid)) unrecorded.push_back(s);

            std::optional<SnapshotHistoryStore::VolumeRecord> row;
            {
                std::lock_guard lock(store_->lock());
                row = store_->volumeState(volume.uuid, store_->writeConnection());
            }
            // Without a head there is no chain to be stranded below. With head 120 and unrecorded
            // 90 and 130, only 90 is reported, but both are registered.
            if (row && row->headXID) {
                const uint64_t head = *row->headXID;
                std::vector<SnapshotRecord> below;
                for (const auto& s : unrecorded)
                    if (s.xid <= head) below.push_back(s);
                // Registered all the same: the chain builds the index again
                // from the oldest snapshot to take them (IndexingChain.cpp).
                if (!below.empty()) reportSnapshotsBelowHead(below, volume, head);
            }
            // Nothing new means no indexing is queued from here, even if rows were deleted above.
            if (unrecorded.empty()) return;
            HelperLog::info(msg::reconcileRegistering(unrecorded.size(), volume.name));
            for (const auto& s : unrecorded) store_->registerPendingSnapshot(volume.uuid, s.xid, s.name, s.createdAt);
            enqueueIndexing(volume, false);
        });
    });
    if (!done.ok()) HelperLog::error(msg::reconcileFailed(volume.name, done.error().description));
}

// Finds recorded snapshots, ready or pending, that the listing lacks, and logs them. It deletes
// nothing: the callers, reconcileVolume and catchUpExternalSnapshots, remove the rows and the
// comparisons themselves.
std::vector<uint64_t> SnapshotHistoryManager::missingSnapshotXIDs(std::string_view volumeUUID,
                                                                  const std::set<uint64_t>& onDisk) {
    auto rows = store_->readySnapshots(volumeUUID);
    auto pending = store_->pendingSnapshots(volumeUUID);
    rows.insert(rows.end(), pending.begin(), pending.end());
    std::vector<SnapshotHistoryStore::StoredSnapshot> missing;
    for (auto& row : rows)
        if (!onDisk.contains(row.xid)) missing.push_back(std::move(row));
    if (missing.empty()) return {};
    HelperLog::info(msg::reconcileMissing(missing.size(), volumeUUID));
    for (size_t i = 0; i < missing.size() && i < kListedMissingNames; ++i)
        HelperLog::info(msg::reconcileMissingName(missing[i].name, missing[i].xid));
    if (missing.size() > kListedMissingNames)
        HelperLog::info(msg::reconcileMissingMore(missing.size() - kListedMissingNames));
    std::vector<uint64_t> xids;
    for (const auto& row : missing) xids.push_back(row.xid);
    return xids;
}

// Warns once per snapshot while the manager lives, since each reconcile may find the same ones
// again. The set's key joins the volume key and the XID, because an XID alone may occur on several
// volumes.
void SnapshotHistoryManager::reportSnapshotsBelowHead(const std::vector<SnapshotRecord>& snapshots,
                                                      const apfs::VolumeInfo& volume, uint64_t head) {
    for (const auto& s : snapshots) {
        bool fresh = false;
        {
            std::lock_guard lock(strandedReportLock);
            // The insert is both test and mark, so two volume queues can't lose each other's
            // entries; the lock is released before logging.
            fresh = strandedReported.insert(SnapshotHistoryStore::volumeKey(volume.uuid) + ":" + std::to_string(s.xid))
                        .second;
        }
        if (fresh) HelperLog::warn(msg::reconcileStranded(s.name, s.xid, volume.name, head));
    }
}

}  // namespace tr::history
