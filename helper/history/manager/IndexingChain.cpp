// The indexing chain of one volume: the oldest pending snapshot becomes the
// baseline, every later one a full-scan delta against the head. Runs on the
// volume's queue inside the epoch, so one volume is never indexed twice at
// once.
#include <algorithm>
#include <chrono>

#include "helper/history/manager/ManagerHelpers.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/store/BaselineStaging.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"
#include "shared/core/Cancellation.hpp"

namespace tr::history {

namespace msg = HelperLog::history;
using StoredSnapshot = SnapshotHistoryStore::StoredSnapshot;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kUpdateState = "UPDATE volumes SET state=? WHERE uuid=?";

std::optional<SnapshotHistoryStore::VolumeRecord> readVolumeRow(SnapshotHistoryStore& store, const std::string& uuid) {
    std::lock_guard lock(store.lock());
    return store.volumeState(uuid, store.writeConnection());
}

void updateState(SnapshotHistoryStore& store, const std::string& uuid, HistoryVolumeState state) {
    std::lock_guard lock(store.lock());
    store.run(kUpdateState, {stateText(state), std::string_view(SnapshotHistoryStore::volumeKey(uuid))});
}

bool deletesAnything(const ChangeMap& changes) {
    return std::any_of(changes.begin(), changes.end(),
                       [](const auto& change) { return change.second.before && !change.second.after; });
}

// Runs `finish` on every way out of the chain once it has begun.
class FinishGuard {
public:
    explicit FinishGuard(std::function<void()> finish) : finish_(std::move(finish)) {}
    ~FinishGuard() { finish_(); }
    FinishGuard(const FinishGuard&) = delete;
    FinishGuard& operator=(const FinishGuard&) = delete;

private:
    std::function<void()> finish_;
};

}  // namespace

Status SnapshotHistoryManager::indexOnVolumeQueue(const apfs::VolumeInfo& volume, bool force) {
    return captureFailure([&] { onVolumeQueue(volume.uuid, [&] { enqueueIndexing(volume, force); }); });
}

void SnapshotHistoryManager::enqueueIndexing(const apfs::VolumeInfo& volume, bool force) {
    if (!isOnVolumeQueue(volume.uuid))
        raise(TessaruneError::make(TessaruneErrorCode::internalError, "indexing must run on the volume's queue"));
    // A run's scans, row sets and the pages its reads cached or mapped are
    // freed at its end, on every path: give them back to the system rather
    // than keep them for the next run.
    struct ReleaseAtEnd {
        SnapshotHistoryStore& store;
        ~ReleaseAtEnd() { store.releaseMemoryAfterWork(); }
    } release{*store_};
    try {
        indexVolume(volume, force);
    } catch (...) {
        auto failure = std::current_exception();
        const Error error = errorOf(failure);
        if (error.code == int64_t(TessaruneErrorCode::snapshotInUse)) {
            HelperLog::info(msg::snapshotInUse(volume.name));
            std::rethrow_exception(failure);
        }
        std::string part;
        try {
            auto pending = store_->pendingSnapshots(volume.uuid);
            if (!pending.empty())
                part = " \u00B7 " + pending.front().name + " \u00B7 XID " + std::to_string(pending.front().xid);
        } catch (...) {
        }
        setRepairFailure(volume.uuid, volume.name + " [" + volume.uuid + "]" + part + ": " + error.description);
        std::rethrow_exception(failure);
    }
}

void SnapshotHistoryManager::indexVolume(const apfs::VolumeInfo& volume, bool force) {
    if (!isOnVolumeQueue(volume.uuid))
        raise(TessaruneError::make(TessaruneErrorCode::internalError, "indexing must run on the volume's queue"));
    if (indexingMode() == IndexingMode::disabled && !force) return;
    auto& store = *store_;
    std::vector<StoredSnapshot> pending = store.pendingSnapshots(volume.uuid);
    if (pending.empty()) return;

    // The run's commits leave the log to the maintenance of the compaction
    // below, which checkpoints it once.
    SnapshotHistoryStore::CheckpointDeferral deferral(store);
    // Progress "done" and the deferred compaction, whatever way the run ends.
    FinishGuard finishing([&] {
        publishIndexProgress(volume.uuid, 0, kIndexPhaseDone, 0);
        (void)captureFailure([&] { store.compactPendingDeletions(volume.uuid); });
    });

    const auto live = liveSnapshotXIDs(volume);
    if (live) {
        std::vector<std::pair<std::string, uint64_t>> vanished;
        for (const auto& s : pending)
            if (!live->contains(s.xid)) vanished.emplace_back(s.name, s.xid);
        if (!vanished.empty()) {
            forgetVanishedPendingSnapshots(volume.uuid, vanished);
            pending = store.pendingSnapshots(volume.uuid);
            if (pending.empty()) return;
        }
    }

    // A scan failed: the snapshot vanished (forgotten, not a failure) or the
    // failure stands.
    auto forgetIfVanished = [&](const StoredSnapshot& snapshot) {
        auto now = liveSnapshotXIDs(volume);
        if (!now || now->contains(snapshot.xid)) return false;
        forgetVanishedPendingSnapshots(volume.uuid, {{snapshot.name, snapshot.xid}});
        clearRepairFailure(volume.uuid);
        return true;
    };
    auto vanishedDuringScan = [&](const StoredSnapshot& snapshot, const Error& error) {
        if (!forgetIfVanished(snapshot)) raise(error);
    };
    // A scan cancelled because its snapshot is being deleted: the run stops
    // there and is queued again once the deletion is done (noteInterruptedRun).
    // When that withdrawal already went, the snapshot is scanned again unless
    // it was deleted.
    enum class Cancelled { no, stop, retry };
    auto cancelledScan = [&](const StoredSnapshot& snapshot, const Error& error) {
        if (error.domain != kCancellationErrorDomain) return Cancelled::no;
        if (!noteInterruptedRun(indexMountPath(volume, snapshot.xid))) return Cancelled::retry;
        HelperLog::info(msg::indexRunStoppedForDeletion(snapshot.xid, volume.name));
        return Cancelled::stop;
    };
    const bool batteryBlocks = [&] { return !force && !indexOnBattery() && !isOnACPower(); }();

    auto row = readVolumeRow(store, volume.uuid);
    if (!row) {
        store.setVolumeState(HistoryVolumeState::baselinePending, volume.uuid);
        row = readVolumeRow(store, volume.uuid);
    }
    size_t next = 0;
    if (!row || !row->baselineXID) {
        if (batteryBlocks) return updateState(store, volume.uuid, HistoryVolumeState::baselinePending);
        bool built = false;
        while (!built && next < pending.size()) {
            const StoredSnapshot snapshot = pending[next++];
            updateState(store, volume.uuid, HistoryVolumeState::rebuilding);
            publishIndexProgress(volume.uuid, snapshot.xid, kIndexPhaseIndexing, 0);
            const auto start = SteadyClock::now();
            std::optional<ExclusionRules> rules;
            // The scan goes to disk as it is read, never whole into memory.
            BaselineStaging staged(volume.uuid);
            auto scanned = scanSnapshotInto(volume, snapshot.name, snapshot.xid, "Initial baseline index", &rules,
                                            [&staged](std::vector<SnapshotIndex::Entry>& batch) {
                                                return captureFailure([&] { staged.add(batch); });
                                            });
            if (!scanned.ok()) {
                const auto cancelled = cancelledScan(snapshot, scanned.error());
                if (cancelled == Cancelled::stop) break;
                if (cancelled == Cancelled::retry) {
                    if (!forgetIfVanished(snapshot)) --next;
                    continue;
                }
                vanishedDuringScan(snapshot, scanned.error());
                continue;
            }
            const size_t count = *scanned;
            store.writeBaseline(volume.uuid, snapshot.xid, staged);
            clearRepairFailure(volume.uuid);
            noteIndexBasis(volume.uuid, snapshot.xid, std::move(rules));
            HelperLog::info(msg::baselineBuilt(snapshot.xid, count, millisecondsSince(start)));
            built = true;
            // The load's freed sort runs and cache would otherwise stay
            // resident under the next snapshot's work and add to its peak.
            store.releaseMemory();
        }
        if (!built) return updateState(store, volume.uuid, HistoryVolumeState::baselinePending);
        row = readVolumeRow(store, volume.uuid);
    }

    for (; next < pending.size(); ++next) {
        const StoredSnapshot& snapshot = pending[next];
        if (!row || !row->headXID) raise(historyError(msg::headDisappeared(snapshot.name)));
        const uint64_t head = *row->headXID;
        if (head >= snapshot.xid) {
            // Older than the head (registered late, or made while another was
            // being registered): never dropped. The chain is built again from
            // the oldest snapshot, this one among them; on battery the volume
            // waits for the repair pass with its rows pending.
            if (batteryBlocks) return updateState(store, volume.uuid, HistoryVolumeState::repairQueued);
            HelperLog::warn(msg::rebuildingForPendingBelowHead(snapshot.xid, volume.name, head));
            restartChainFromOldest(volume);
            return indexVolume(volume, force);
        }
        if (batteryBlocks) return updateState(store, volume.uuid, HistoryVolumeState::repairQueued);
        publishIndexProgress(volume.uuid, snapshot.xid, kIndexPhaseIndexing, 0);
        const auto start = SteadyClock::now();
        updateState(store, volume.uuid, HistoryVolumeState::rebuilding);
        // A failed read: stop the run, read the snapshot again, or go on
        // with the next one.
        enum class AfterFailure { stop, again, next };
        auto failedRead = [&](const Error& error) {
            const auto cancelled = cancelledScan(snapshot, error);
            if (cancelled == Cancelled::stop) return AfterFailure::stop;
            if (cancelled == Cancelled::retry) return forgetIfVanished(snapshot) ? AfterFailure::next : AfterFailure::again;
            vanishedDuringScan(snapshot, error);
            return AfterFailure::next;
        };
        std::optional<ExclusionRules> rules;
        auto fromChanges = scanSnapshotChanges(volume, snapshot.name, snapshot.xid, head, rules);
        ChangeMap changes;
        if (!fromChanges.ok()) {
            const auto after = failedRead(fromChanges.error());
            if (after == AfterFailure::stop) return updateState(store, volume.uuid, HistoryVolumeState::repairQueued);
            if (after == AfterFailure::again) --next;
            continue;
        }
        if (*fromChanges) {
            const ChangedScan& read = **fromChanges;
            changes = std::move((*fromChanges)->changes);
            store.commitSnapshotDelta(volume.uuid, snapshot, head, changes);
            HelperLog::info(msg::changesDelta(snapshot.xid, read.changedInodes, read.folders, read.listed,
                                              changes.size(), millisecondsSince(start)));
        } else {
            auto scanned = scanSnapshot(volume, snapshot.name, snapshot.xid, "Full-scan index", false, &rules);
            if (!scanned.ok()) {
                const auto after = failedRead(scanned.error());
                if (after == AfterFailure::stop)
                    return updateState(store, volume.uuid, HistoryVolumeState::repairQueued);
                if (after == AfterFailure::again) --next;
                continue;
            }
            const size_t count = scanned->count();
            changes = store.headChanges(volume.uuid, *scanned);
            // Only the root found while the head holds more deletes every file:
            // believed only when the snapshot itself is empty, since a mount
            // pulled from under the scan leaves an empty folder behind. The
            // snapshot stays pending for the repair pass.
            if (count <= 1 && deletesAnything(changes) && snapshotRootHoldsEntries(volume, snapshot.name) != false) {
                vanishedDuringScan(snapshot, historyError(msg::scanFoundOnlyTheRoot(snapshot.name)));
                continue;
            }
            store.commitSnapshotDelta(volume.uuid, snapshot, head, changes);
            HelperLog::info(msg::fullScanDelta(snapshot.xid, count, changes.size(), millisecondsSince(start)));
        }
        clearRepairFailure(volume.uuid);
        noteIndexBasis(volume.uuid, snapshot.xid, std::move(rules));
        changes = ChangeMap();
        store.releaseMemory();
        row = readVolumeRow(store, volume.uuid);
    }

    row = readVolumeRow(store, volume.uuid);
    if (row && row->state == HistoryVolumeState::rebuilding && row->baselineXID && row->headXID)
        updateState(store, volume.uuid, HistoryVolumeState::healthy);
}

void SnapshotHistoryManager::runDeferredIndexing(const apfs::VolumeInfo& volume, bool force, bool logAsError,
                                                 const std::function<std::string(const std::string&)>& message) {
    auto done = indexOnVolumeQueue(volume, force);
    if (done.ok()) return;
    if (logAsError) HelperLog::error(message(done.error().description));
    else HelperLog::warn(message(done.error().description));
}

void SnapshotHistoryManager::forgetVanishedPendingSnapshots(
    const std::string& volumeUUID, const std::vector<std::pair<std::string, uint64_t>>& snapshots) {
    std::vector<uint64_t> xids;
    for (const auto& [name, xid] : snapshots) {
        HelperLog::info(msg::forgettingVanishedSnapshot(name, xid, volumeUUID));
        xids.push_back(xid);
    }
    store_->deleteSnapshots(volumeUUID, xids);
}

std::optional<std::set<uint64_t>> SnapshotHistoryManager::liveSnapshotXIDs(const apfs::VolumeInfo& volume) const {
    auto listed = apfs.listSnapshots(volume);
    if (!listed.ok()) return std::nullopt;
    std::set<uint64_t> out;
    for (const auto& s : *listed) out.insert(s.xid);
    return out;
}

void SnapshotHistoryManager::publishIndexProgress(const std::string& volumeUUID, uint64_t xid,
                                                  const std::string& phase, int64_t files) {
    {
        std::lock_guard lock(indexProgressLock);
        const std::string key = SnapshotHistoryStore::volumeKey(volumeUUID);
        if (phase == kIndexPhaseDone) activeIndexProgressByVolume.erase(key);
        else activeIndexProgressByVolume[key] = {volumeUUID, xid, phase, files};
    }
    ProgressReporter reporter;
    {
        std::lock_guard lock(providersLock_);
        reporter = progressReporter_;
    }
    if (reporter)
        progressPushQueue->async([reporter, volumeUUID, xid, phase, files] { reporter(volumeUUID, xid, phase, files); });
}

std::optional<SnapshotHistoryManager::ActiveIndexProgress> SnapshotHistoryManager::activeIndexProgress(
    std::string_view volumeUUID) {
    std::lock_guard lock(indexProgressLock);
    auto it = activeIndexProgressByVolume.find(SnapshotHistoryStore::volumeKey(volumeUUID));
    if (it == activeIndexProgressByVolume.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> SnapshotHistoryManager::repairFailure(std::string_view volumeUUID) {
    std::lock_guard lock(repairFailureLock);
    auto it = repairFailures.find(SnapshotHistoryStore::volumeKey(volumeUUID));
    if (it == repairFailures.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> SnapshotHistoryManager::repairFailuresSnapshot() {
    std::lock_guard lock(repairFailureLock);
    return repairFailures;
}

void SnapshotHistoryManager::setRepairFailure(std::string_view volumeUUID, std::string text) {
    std::lock_guard lock(repairFailureLock);
    repairFailures[SnapshotHistoryStore::volumeKey(volumeUUID)] = std::move(text);
}

void SnapshotHistoryManager::clearRepairFailure(std::string_view volumeUUID) {
    std::lock_guard lock(repairFailureLock);
    repairFailures.erase(SnapshotHistoryStore::volumeKey(volumeUUID));
}

}  // namespace tr::history
