// Registration of a snapshot the helper created: its pending row is written
// at once on the caller's thread, under the store's lock only; the catch-up
// of other tools' snapshots and the indexing follow on the volume's queue.
#include <algorithm>

#include "helper/history/manager/PendingRows.hpp"
#include "helper/history/manager/ManagerHelpers.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::history {

namespace msg = HelperLog::history;

void registerPendingRow(SnapshotHistoryStore& store, std::string_view volumeUUID, const SnapshotRecord& snapshot) {
    const std::string key = SnapshotHistoryStore::volumeKey(volumeUUID);
    std::lock_guard lock(store.lock());
    Statement s = store.prepare(kRegisterPendingStatement);
    if (sqlite3_bind_text(s.get(), 1, key.data(), int(key.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 2, sqlite3_int64(snapshot.xid)) != SQLITE_OK ||
        sqlite3_bind_text(s.get(), 3, snapshot.name.data(), int(snapshot.name.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_double(s.get(), 4, snapshot.createdAt.unixTime()) != SQLITE_OK ||
        sqlite3_bind_text(s.get(), 5, "pending", -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(s.get()) != SQLITE_DONE)
        raise(store.makeError("execute statement"));
}

Status SnapshotHistoryManager::registerCreatedSnapshot(const apfs::VolumeInfo& volume, const SnapshotRecord& snapshot) {
    // Not inside the epoch: a creator waits for this row (and its client for
    // the reply), and a re-index's barrier may wait minutes for running index
    // runs. One statement is safe beside a re-index: creators register in
    // the volume's creation order, which the rebuild holds from its listing
    // to its last row, so no row falls between the listing and the reset.
    auto written = captureFailure([&] {
        store_->registerPendingSnapshot(volume.uuid, snapshot.xid, snapshot.name, snapshot.createdAt);
    });
    if (!written.ok()) return written;
    asyncOnVolumeQueue(volume.uuid, [volume](SnapshotHistoryManager& self) {
        self.catchUpExternalSnapshots(volume);
        auto indexed = captureFailure([&] { self.enqueueIndexing(volume, false); });
        if (!indexed.ok()) HelperLog::error(msg::processingFailed(indexed.error().description));
    });
    return {};
}

void SnapshotHistoryManager::catchUpExternalSnapshots(const apfs::VolumeInfo& volume) {
    auto readRow = [&] {
        std::lock_guard lock(store_->lock());
        return store_->volumeState(volume.uuid, store_->writeConnection());
    };
    auto done = captureFailure([&] {
        withHistoryEpoch([&] {
            auto row = readRow();
            if (!row || !row->headXID) return;
            auto listed = apfs.listSnapshots(volume);
            if (!listed.ok()) raise(listed.takeError());
            std::set<uint64_t> onDisk;
            for (const auto& s : *listed) onDisk.insert(s.xid);
            auto missing = missingSnapshotXIDs(volume.uuid, onDisk);
            if (!missing.empty()) {
                store_->deleteSnapshots(volume.uuid, missing);
                forgetComparisons(volume.uuid, std::set<uint64_t>(missing.begin(), missing.end()));
            }
            row = readRow();
            if (!row || !row->headXID) return;
            auto known = store_->readyXIDs(volume.uuid);
            for (const auto& p : store_->pendingSnapshots(volume.uuid)) known.insert(p.xid);
            std::vector<SnapshotRecord> external;
            for (const auto& s : *listed)
                if (!hasPrefix(s.name, SnapshotNameInfo::prefix) && !hasPrefix(s.name, kSystemSnapshotPrefix) &&
                    s.xid > *row->headXID && !known.contains(s.xid))
                    external.push_back(s);
            if (external.empty()) return;
            std::sort(external.begin(), external.end(), [](const auto& a, const auto& b) { return a.xid < b.xid; });
            HelperLog::info(msg::catchUpQueueing(external.size(), volume.name));
            for (const auto& s : external) registerPendingRow(*store_, volume.uuid, s);
        });
    });
    if (!done.ok()) HelperLog::warn(msg::catchUpSkipped(volume.name, done.error().description));
}

void SnapshotHistoryManager::snapshotDeleted(std::string_view volumeUUID, uint64_t xid) {
    asyncOnVolumeQueue(volumeUUID, [uuid = std::string(volumeUUID), xid](SnapshotHistoryManager& self) {
        auto done = captureFailure([&] { self.store().deleteSnapshot(uuid, xid); });
        if (!done.ok()) return HelperLog::warn(msg::compactionAfterDeleteFailed(xid, done.error().description));
        self.forgetComparisons(uuid, xid);
    });
}

void SnapshotHistoryManager::snapshotsDeleted(std::string_view volumeUUID, const std::vector<uint64_t>& xids) {
    if (xids.empty()) return;
    asyncOnVolumeQueue(volumeUUID, [uuid = std::string(volumeUUID), xids](SnapshotHistoryManager& self) {
        auto done = captureFailure([&] { self.store().deleteSnapshots(uuid, xids); });
        if (!done.ok())
            return HelperLog::warn(msg::compactionAfterBulkDeleteFailed(xids.size(), done.error().description));
        self.forgetComparisons(uuid, std::set<uint64_t>(xids.begin(), xids.end()));
    });
}

}  // namespace tr::history
