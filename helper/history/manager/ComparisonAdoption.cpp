// States that a comparison had to scan are saved into the index as the
// baseline or the next delta, but only where that keeps the chain
// contiguous; otherwise the snapshots in between are queued for in-order
// indexing instead. Runs after the comparison answered, on the volume's queue
// inside the epoch.
#include <algorithm>
#include <chrono>

#include "helper/history/manager/PendingRows.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/ComparisonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/logs/ActivityLog.hpp"

namespace tr::history {

namespace {

namespace cmsg = HelperLog::comparison;
using SteadyClock = std::chrono::steady_clock;

// Matches at the start only: "com.apple.os.update-1" counts, "my.com.apple.os" does not. Such
// snapshots neither make a gap in the chain nor get queued by the code below.
bool isSystemSnapshot(const std::string& name) { return name.rfind("com.apple.os", 0) == 0; }

// Takes the store's lock for the read alone. The record shows that moment, so the code below reads
// it again after any step that may have moved the head.
std::optional<SnapshotHistoryStore::VolumeRecord> volumeRow(SnapshotHistoryStore& store, const std::string& uuid) {
    std::lock_guard lock(store.lock());
    return store.volumeState(uuid, store.writeConnection());
}

// Called once the state has been saved, hence the fixed success. The duration is that of the
// saving, not of the scan, and a failed append is ignored.
void recordAdoption(const apfs::VolumeInfo& volume, const std::string& name, uint64_t xid, const std::string& detail,
                    SteadyClock::time_point start) {
    HelperEvent event;
    event.id = makeUUIDString();
    event.timestamp = Date::now();
    event.kind = HelperEvent::Kind::indexSnapshot;
    event.client = HelperEvent::Client::helper;
    event.volumeName = volume.name;
    event.volumeUUID = volume.uuid;
    event.snapshotName = name;
    // Gives for example "Comparison scan saved as baseline index · 12 files · XID 340".
    event.detail = detail + " \u00B7 XID " + std::to_string(xid);
    event.succeeded = true;
    event.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    (void)ActivityLog::append(event);
}

}  // namespace

void SnapshotHistoryManager::adoptComparisonScansLater(const apfs::VolumeInfo& volume, uint64_t xidA,
                                                       const std::string& nameA, ScannedState stateA, uint64_t xidB,
                                                       const std::string& nameB, ScannedState stateB) {
    // The closure takes over both scanned states and keeps them until the queue gets to it.
    asyncOnVolumeQueue(volume.uuid, [volume, xidA, nameA, stateA = std::move(stateA), xidB, nameB,
                                     stateB = std::move(stateB)](SnapshotHistoryManager& self) {
        self.publishIndexProgress(volume.uuid, std::max(xidA, xidB), kIndexPhaseIndexing, 0);
        self.adoptComparisonScan(volume, xidA, nameA, *stateA, xidB, nameB, *stateB);
        self.publishIndexProgress(volume.uuid, 0, kIndexPhaseDone, 0);
    });
}

// A failure in here is only logged, and ends the adoption of both states. What the first one had
// already saved stays.
void SnapshotHistoryManager::adoptComparisonScan(const apfs::VolumeInfo& volume, uint64_t xidA,
                                                 const std::string& nameA, SnapshotIndex::ShardedEntries& stateA,
                                                 uint64_t xidB, const std::string& nameB,
                                                 SnapshotIndex::ShardedEntries& stateB) {
    auto adopted = captureFailure([&] {
        // Without this an empty state could be saved as a baseline of no files.
        if (xidA == xidB || stateA.isEmpty() || stateB.isEmpty()) return;
        auto& history = store();
        const uint64_t maxXID = std::max(xidA, xidB);
        const bool enabled = indexingMode() != IndexingMode::disabled;
        // With 10 and 20 compared, a pending 15 ends the adoption here, while a pending 20 or 25
        // does not. When indexing is disabled, pending rows do not hold it up.
        for (const auto& pending : history.pendingSnapshots(volume.uuid)) {
            // The chain indexes that one, and the compared ones, in order.
            if (pending.xid <= maxXID && pending.xid != xidA && pending.xid != xidB && enabled) return;
        }
        auto listed = apfs.listSnapshots(volume);
        if (!listed.ok()) raise(listed.takeError());
        // Keyed by XID, so the loop below meets the snapshots in ascending order and queues them
        // so.
        std::map<uint64_t, SnapshotRecord> records;
        for (const auto& s : *listed) records.emplace(s.xid, s);
        {
            // The volume needs a row before anything is saved for it. The block ends before
            // volumeRow is called, which takes the same lock.
            std::lock_guard lock(history.lock());
            if (!history.volumeState(volume.uuid, history.writeConnection()))
                history.setVolumeState(HistoryVolumeState::baselinePending, volume.uuid);
        }

        if (enabled) {
            const auto row = volumeRow(history, volume.uuid);
            if (row && row->headXID) {
                // Looks for snapshots that the pending rows did not show. With head 5, compared 10
                // and 20, and 15 also listed, between is 1 and 10, 15 and 20 are queued. Without a
                // head there is no chain to break, and the older state can become the baseline.
                const uint64_t head = *row->headXID;
                size_t between = 0;
                // Points into records, which is not changed while these are in use.
                std::vector<const SnapshotRecord*> queued;
                for (const auto& [xid, record] : records) {
                    if (isSystemSnapshot(record.name) || xid <= head || xid > maxXID) continue;
                    if (xid < maxXID && xid != xidA && xid != xidB) ++between;
                    queued.push_back(&record);
                }
                if (between > 0) {
                    for (const auto* record : queued) registerPendingRow(history, volume.uuid, *record);
                    HelperLog::info(cmsg::notAdopting(maxXID, volume.name, between, head, queued.size()));
                    // Holds the manager weakly, so waiting work does not keep it alive; if it is
                    // gone by then, nothing is run.
                    globalIndexQueue->async([weak = weak_from_this(), volume] {
                        if (auto self = weak.lock())
                            self->runDeferredIndexing(volume, false, false, [](const std::string& error) {
                                return cmsg::inOrderIndexingFailed(error);
                            });
                    });
                    return;
                }
            }
        }

        std::set<uint64_t> adoptedXIDs;
        // The older state goes first, so that the newer can be saved as a delta on it. The other
        // way round the newer would become the head, and the older would be turned away as lying
        // behind it.
        const bool aFirst = xidA < xidB;
        adoptComparisonState(aFirst ? xidA : xidB, aFirst ? nameA : nameB, aFirst ? stateA : stateB, volume,
                             adoptedXIDs, records);
        adoptComparisonState(aFirst ? xidB : xidA, aFirst ? nameB : nameA, aFirst ? stateB : stateA, volume,
                             adoptedXIDs, records);
        if (adoptedXIDs.empty()) return;
        // Read again because the two calls above may have moved the head.
        const auto row = volumeRow(history, volume.uuid);
        if (row && row->headXID) history.dropPendingSnapshots(volume.uuid, *row->headXID, adoptedXIDs);
    });
    if (!adopted.ok()) HelperLog::warn(cmsg::adoptionFailed(adopted.error().description));
}

void SnapshotHistoryManager::adoptComparisonState(uint64_t xid, const std::string& /*name*/,
                                                  SnapshotIndex::ShardedEntries& entries,
                                                  const apfs::VolumeInfo& volume, std::set<uint64_t>& adopted,
                                                  const std::map<uint64_t, SnapshotRecord>& records) {
    auto& history = store();
    // Already in the index: it counts as adopted, so its pending row can be dropped, but nothing
    // is written.
    if (history.isReady(volume.uuid, xid)) {
        adopted.insert(xid);
        return;
    }
    // The chain grows only at its end. With the head at 20, a state for 10 is left out and not
    // counted as adopted.
    if (auto row = volumeRow(history, volume.uuid); row && row->headXID && *row->headXID >= xid) return;
    const auto listed = records.find(xid);
    // The snapshot has gone from the volume since it was scanned, so its state is not saved.
    if (listed == records.end()) return;
    const SnapshotRecord& snapshot = listed->second;
    const auto start = SteadyClock::now();
    registerPendingRow(history, volume.uuid, snapshot);

    std::string detail;
    const auto row = volumeRow(history, volume.uuid);
    if (row && row->baselineXID) {
        const auto current = volumeRow(history, volume.uuid);
        // A baseline without a head gives no base for a delta, so this stops the whole adoption
        // rather than writing one.
        if (!current || !current->headXID)
            raise(historyError("History head disappeared while saving comparison scan"));
        // The changes are taken against the present head, and the commit below names that same
        // head as its base.
        const ChangeMap changes = history.headChanges(volume.uuid, entries);
        const SnapshotHistoryStore::StoredSnapshot pending{xid, snapshot.name, snapshot.createdAt, "pending"};
        history.commitSnapshotDelta(volume.uuid, pending, *current->headXID, changes);
        detail = "Comparison scan saved as index \u00B7 " + std::to_string(changes.size()) + " changed paths";
    } else {
        // No baseline yet, so the full state is written and later ones can be saved as changes to
        // it.
        const auto all = entries.allEntries();
        history.writeBaseline(volume.uuid, xid, all);
        detail = "Comparison scan saved as baseline index \u00B7 " + std::to_string(all.size()) + " files";
    }
    // Reached only when the store call has not failed, so a state that was not saved is neither
    // counted nor logged as adopted.
    adopted.insert(xid);
    clearRepairFailure(volume.uuid);
    HelperLog::info(cmsg::adopted(xid, detail));
    recordAdoption(volume, snapshot.name, xid, detail, start);
}

}  // namespace tr::history
