// Re-index requests: a whole volume, one snapshot (only where the chain can
// still take it), and the per-volume step of a rebuild. The requests answer
// as soon as their work is queued.
#include <algorithm>

#include "helper/history/manager/PendingRows.hpp"
#include "helper/history/manager/ManagerHelpers.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::history {

namespace msg = HelperLog::history;

namespace {

// Snapshots of the volume, oldest first. With ownOnly just the helper's own names pass; without it
// everything but the system's snapshots does. Raises when the listing fails, so callers run it
// inside captureFailure.
std::vector<SnapshotRecord> listed(const apfs::APFSManager& apfs, const apfs::VolumeInfo& volume, bool ownOnly) {
    auto all = apfs.listSnapshots(volume);
    if (!all.ok()) raise(all.takeError());
    std::vector<SnapshotRecord> kept;
    for (auto& s : *all) {
        if (ownOnly ? !hasPrefix(s.name, SnapshotNameInfo::prefix) : hasPrefix(s.name, kSystemSnapshotPrefix))
            continue;
        kept.push_back(std::move(s));
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.xid < b.xid; });
    return kept;
}

// Builds the text shown for a failed repair, such as "Data [uuid] · name · XID 42: error"; the
// middle parts are left out when no snapshot is given.
std::string failureText(const apfs::VolumeInfo& volume, const std::optional<std::pair<std::string, uint64_t>>& snapshot,
                        const std::string& error) {
    std::string text = volume.name + " [" + volume.uuid + "]";
    if (snapshot) text += " \u00B7 " + snapshot->first + " \u00B7 XID " + std::to_string(snapshot->second);
    return text + ": " + error;
}

// Adds a row only where there is none, so an existing volume state is not overwritten.
// reindexSnapshot calls this with the store's lock already held, so that lock has to be recursive.
void ensureVolumeRow(SnapshotHistoryStore& store, const std::string& uuid) {
    std::lock_guard lock(store.lock());
    if (!store.volumeState(uuid, store.writeConnection()))
        store.setVolumeState(HistoryVolumeState::baselinePending, uuid);
}

}  // namespace

// Clears what was derived from the old index in three places: the store, the cached comparisons
// and the temporary diff files. Callers register pending rows afterwards, or the volume would be
// left with nothing to index.
void SnapshotHistoryManager::resetVolumeHistory(const apfs::VolumeInfo& volume) {
    store_->dropVolumeHistory(volume.uuid);
    forgetComparisons(volume.uuid);
    DiffResult::removeTemporaryArtifacts(volume.uuid);
}

// Replaces the volume's history with pending rows for the snapshots now on disk. Suppose 10 is an
// own snapshot, 20 and 30 come from other tools, and alsoKept holds 20: without force 10 and 20
// are registered, with force all three. Indexing is left to the caller.
void SnapshotHistoryManager::resetAndRegisterForRebuild(const apfs::VolumeInfo& volume, bool force,
                                                        const std::set<uint64_t>& alsoKept) {
    // The listing goes first: one that fails leaves the history as it was.
    // The volume's creation order is held from the listing to the last
    // row, so no creator's pending row falls between them and is dropped.
    const auto creations = apfs.holdCreationOrder(volume);
    std::vector<SnapshotRecord> kept;
    for (auto& s : listed(apfs, volume, false))
        if (force || hasPrefix(s.name, SnapshotNameInfo::prefix) || alsoKept.contains(s.xid))
            kept.push_back(std::move(s));
    resetVolumeHistory(volume);
    // The volume needs its row again before the snapshots are registered, in case the reset took
    // it.
    ensureVolumeRow(*store_, volume.uuid);
    for (const auto& s : kept) registerPendingRow(*store_, volume.uuid, s);
    HelperLog::info(msg::reindexRegistered(kept.size(), volume.name));
}

// Starts the chain over without taking in snapshots of other tools that were not recorded before.
// XIDs that are known but gone from disk drop out, because the new rows come from the listing.
void SnapshotHistoryManager::restartChainFromOldest(const apfs::VolumeInfo& volume) {
    // Other tools' snapshots the history held stay in it; only this queue
    // adds those, so reading them before the reset is safe.
    auto known = store_->readyXIDs(volume.uuid);
    // Pending ones count as held too; otherwise another tool's snapshot still waiting for its
    // index would be lost in the reset.
    for (const auto& p : store_->pendingSnapshots(volume.uuid)) known.insert(p.xid);
    resetAndRegisterForRebuild(volume, false, known);
}

// An OK result means the work is queued, not done. Later failures reach the user through the
// repair failure and the log.
Status SnapshotHistoryManager::reindexVolume(const apfs::VolumeInfo& volume) {
    std::vector<SnapshotRecord> all;
    // Listed up front so that an unreadable or empty volume is refused while its history is still
    // untouched. The queued block lists again, since snapshots may come and go before it runs.
    if (auto l = captureFailure([&] { all = listed(apfs, volume, false); }); !l.ok()) return l;
    if (all.empty()) return historyError("No snapshots were found on " + volume.name);
    const SnapshotRecord oldest = all.front();
    // Published before the block is queued, so this phase can't overwrite a later one from the
    // block.
    publishIndexProgress(volume.uuid, oldest.xid, kIndexPhaseQueued, 0);
    globalIndexQueue->async(weakBlock([volume, oldest](SnapshotHistoryManager& self) {
        auto done = captureFailure([&] {
            self.onVolumeQueue(volume.uuid, [&] {
                self.resetAndRegisterForRebuild(volume, true);
                self.enqueueIndexing(volume, true);
            });
        });
        if (!done.ok()) {
            self.setRepairFailure(volume.uuid,
                                  failureText(volume, std::pair(oldest.name, oldest.xid), done.error().description));
            HelperLog::error(msg::reindexFailed(volume.name, done.error().description));
        }
        // Sent after success and failure alike, so a failed re-index does not stay shown as
        // queued.
        self.publishIndexProgress(volume.uuid, 0, kIndexPhaseDone, 0);
    }));
    return {};
}

// Decides on the volume's queue, while the caller waits, whether the chain can take the snapshot.
// With ready 10, 20 and 30, XID 40 is registered and 30 is redone, but 20 and an unindexed 15 are
// refused. The checks that refuse come before any deletion.
Status SnapshotHistoryManager::reindexSnapshot(const apfs::VolumeInfo& volume, uint64_t xid) {
    auto prepared = captureFailure([&] {
        onVolumeQueue(volume.uuid, [&] {
            const auto ready = store_->readyXIDs(volume.uuid);
            auto all = apfs.listSnapshots(volume);
            if (!all.ok()) raise(all.takeError());
            auto found = std::find_if(all->begin(), all->end(), [xid](const auto& s) { return s.xid == xid; });
            if (found == all->end()) raise(historyError("Snapshot no longer exists on this volume"));
            const SnapshotRecord snapshot = *found;
            if (hasPrefix(snapshot.name, kSystemSnapshotPrefix))
                raise(historyError("System snapshots can't be mounted for indexing"));
            if (!ready.contains(xid)) {
                // The set is ordered, so its last element is the newest indexed XID. With no ready
                // snapshot at all, any age is accepted.
                if (!ready.empty() && xid < *ready.rbegin())
                    raise(historyError(
                        "This snapshot is older than the newest indexed snapshot, and the index chain only extends "
                        "forward. Use \"Re-index Snapshots\" on the volume to rebuild from the oldest snapshot."));
                // Held across both writes, so no other user of the store gets in between them.
                std::lock_guard lock(store_->lock());
                ensureVolumeRow(*store_, volume.uuid);
                registerPendingRow(*store_, volume.uuid, snapshot);
                return;
            }
            // The only indexed snapshot has no neighbor to keep, so the volume starts over with it
            // as the baseline.
            if (ready.size() == 1) {
                resetVolumeHistory(volume);
                store_->setVolumeState(HistoryVolumeState::baselinePending, volume.uuid);
                registerPendingRow(*store_, volume.uuid, snapshot);
                return;
            }
            if (xid != *ready.rbegin())
                raise(historyError(
                    "Only the newest indexed snapshot can be re-indexed in place, because each snapshot's delta links "
                    "to its neighbors. Use \"Re-index Snapshots\" on the volume instead."));
            {
                std::lock_guard lock(store_->lock());
                if (store_->hasSnapshot(SnapshotHistoryStore::volumeKey(volume.uuid), xid, "pending"))
                    raise(historyError("Newer snapshots are queued for indexing; try again once they finish, or "
                                       "re-index the whole volume."));
            }
            // The old row has to go first: the pending statement keeps a ready row ready, so
            // registering over it would leave nothing to index.
            store_->deleteSnapshot(volume.uuid, xid);
            DiffResult::removeTemporaryArtifacts(volume.uuid, std::vector<uint64_t>{xid});
            forgetComparisons(volume.uuid, xid);
            registerPendingRow(*store_, volume.uuid, snapshot);
        });
    });
    if (!prepared.ok()) return prepared;
    // Queued only after the row is written. An indexing error can no longer be returned here, so
    // the last argument turns it into a message.
    globalIndexQueue->async(weakBlock([volume](SnapshotHistoryManager& self) {
        self.runDeferredIndexing(volume, true, true, [](const std::string& e) { return msg::snapshotReindexFailed(e); });
    }));
    return {};
}

// One volume's share of rebuildVolumes, which waits for it. It reports through succeeded, which it
// only ever clears, so one failed volume marks the whole rebuild as failed while the others still
// get their turn.
void SnapshotHistoryManager::reindexStep(const apfs::VolumeInfo& volume, uint64_t generation, bool force,
                                         bool hadHistory, bool& succeeded) {
    (void)captureFailure([&] {
        onVolumeQueue(volume.uuid, [&] {
            // Checked again because the wait for the volume's queue may have been long. Leaving
            // here keeps the old history, and rebuildVolumes sees the new number and completes
            // with false.
            if (currentRebuildGeneration() != generation) return;
            auto done = captureFailure([&] {
                resetAndRegisterForRebuild(volume, force);
                auto pending = store_->pendingSnapshots(volume.uuid);
                if (!pending.empty()) publishIndexProgress(volume.uuid, pending.front().xid, kIndexPhaseQueued, 0);
                enqueueIndexing(volume, true);
            });
            if (done.ok()) return;
            // Read after the failure: rows are found here if it came after the registration, or if
            // a failed listing left the old ones in place.
            std::vector<SnapshotHistoryStore::StoredSnapshot> pending;
            (void)captureFailure([&] { pending = store_->pendingSnapshots(volume.uuid); });
            // A volume that had no history and got no rows has lost nothing, for example when its
            // listing fails. It is skipped with a warning and does not fail the rebuild.
            if (pending.empty() && !hadHistory) {
                HelperLog::warn(msg::rebuildSkipped(volume.name, done.error().description));
                publishIndexProgress(volume.uuid, 0, kIndexPhaseDone, 0);
                return;
            }
            succeeded = false;
            std::optional<std::pair<std::string, uint64_t>> first;
            // Names the first waiting snapshot in the failure text; without one the text names
            // just the volume.
            if (!pending.empty()) first = std::pair(pending.front().name, pending.front().xid);
            setRepairFailure(volume.uuid, failureText(volume, first, done.error().description));
            publishIndexProgress(volume.uuid, 0, kIndexPhaseDone, 0);
            HelperLog::error(msg::rebuildFailed(volume.name, done.error().description));
        });
    });
}

}  // namespace tr::history
