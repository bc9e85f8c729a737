// Snapshot deletions: recorded at once, compacted oldest first into the
// remaining history, then checked against the ready snapshots.
#include <sys/stat.h>

#include <fmt/format.h>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/log/HelperLog.hpp"

namespace tr::history {

namespace {

// The lowest deleted xid still waiting. compactDeletions takes its work from this, and
// checkMetadataInvariant uses it to ask whether anything waits at all.
constexpr const char* kFirstDeferred = "SELECT xid FROM history_deletions WHERE volume_uuid=? ORDER BY xid LIMIT 1";
// The nearest later snapshot that is fully indexed; pending ones are passed over, since they
// cannot yet take over another snapshot's rows.
constexpr const char* kNextReady =
    "SELECT xid FROM snapshots WHERE volume_uuid=? AND xid>? AND state='ready' ORDER BY xid LIMIT 1";

// The domain is compared as well because a code number means something only within its domain.
// Callers use this to tell damage that a rebuild cures from errors they must pass on.
bool isStoreCode(const HistoryStoreError& e, HistoryErrorCode code) {
    return e.error().domain == kHistoryErrorDomain && e.error().code == static_cast<int64_t>(code);
}

}  // namespace

void SnapshotHistoryStore::runMaintenance(Checkpoint checkpoint) {
    // The statistics PRAGMA optimize gathers read whole indexes: through the
    // map window every page it touched would stay resident until the window
    // is dropped, on top of the heap of the work before it; through the
    // bounded cache they cost no more than it.
    PagedReads paged(db_);
    // Ahead of the checkpoint, because in write-ahead mode the pages the vacuum changes go to the
    // log first and reach the database file with the checkpoint.
    exec("PRAGMA incremental_vacuum");
    // Busy (a reader holds the log) answers a row, not an error.
    if (checkpoint == Checkpoint::always || writeAheadLogBytes() >= kDeletionCheckpointBytes)
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
    exec("PRAGMA optimize");
}

// A database without a file name and a log that cannot be examined both count as 0 bytes, the same
// as an empty log.
uint64_t SnapshotHistoryStore::writeAheadLogBytes() const {
    const char* database = sqlite3_db_filename(db_, "main");
    struct stat st {};
    if (!database || !*database || ::stat((std::string(database) + "-wal").c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> SnapshotHistoryStore::scalarXID(std::string_view sql, std::initializer_list<BindValue> values) {
    Statement s = prepare(sql);
    int index = 1;
    for (const BindValue& v : values) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string_view>) bindText(s.get(), index, value);
                else if constexpr (std::is_same_v<T, uint64_t>) bindUnsigned(s.get(), index, value);
                else bindSigned(s.get(), index, value);
            },
            v);
        ++index;
    }
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        // MIN and MAX over no rows still answer one row, holding NULL. It is treated like no row
        // at all, so callers see a single form of "none".
        if (columnIsNull(s.get(), 0)) return std::nullopt;
        return columnUnsigned(s.get(), 0);
    }
    if (rc == SQLITE_DONE) return std::nullopt;
    throw HistoryStoreError(makeError("read history xid"));
}

// Counts snapshots in every state, pending included: compactDeletions relies on that to keep a
// volume whose only remaining snapshots are not ready yet.
uint64_t SnapshotHistoryStore::snapshotCount(const std::string& key) {
    Statement s = prepare("SELECT COUNT(*) FROM snapshots WHERE volume_uuid=?");
    bindText(s.get(), 1, key);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return columnUnsigned(s.get(), 0);
    if (rc == SQLITE_DONE) return 0;
    throw HistoryStoreError(makeError("count snapshots"));
}

void SnapshotHistoryStore::deleteSnapshot(std::string_view volumeUUID, uint64_t xid) {
    deleteSnapshots(volumeUUID, {xid});
}

// Works in two stages. The deletions are first committed as records, then folded into the history;
// if the second stage fails or is cut short, the records left behind let resumeDeferredDeletions
// take it up again. The lock is taken again by compactDeletions and verifyInvariants on the same
// thread, so lock_ has to be recursive.
void SnapshotHistoryStore::deleteSnapshots(std::string_view volumeUUID, const std::vector<uint64_t>& xids) {
    if (xids.empty()) return;
    std::lock_guard g(lock_);
    const std::string key = volumeKey(volumeUUID);
    if (!volumeState(key, db_)) return;
    exec("BEGIN IMMEDIATE");
    try {
        for (uint64_t xid : xids) {
            // OR IGNORE lets an xid that is already recorded, or listed twice in the call, pass
            // without failing the whole transaction.
            run("INSERT OR IGNORE INTO history_deletions(volume_uuid,xid) VALUES(?,?)", {std::string_view(key), xid});
            run("DELETE FROM snapshots WHERE volume_uuid=? AND xid=?", {std::string_view(key), xid});
        }
        exec("COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // Refreshed before compaction, which can throw: the snapshots are already gone from the table
    // by now. The second refresh below covers a compaction or check that dropped the volume's
    // rows.
    refreshReadyCache(key);
    compactDeletions(key);
    verifyInvariants(key);
    refreshReadyCache(key);
    runMaintenance(Checkpoint::whenLogIsLarge);
}

void SnapshotHistoryStore::compactPendingDeletions(std::string_view volumeUUID) {
    std::lock_guard g(lock_);
    const std::string key = volumeKey(volumeUUID);
    compactDeletions(key);
    verifyInvariants(key);
    runMaintenance();
}

void SnapshotHistoryStore::resumeDeferredDeletions() {
    std::lock_guard g(lock_);
    std::vector<std::string> volumes;
    {
        // The keys are collected before any work starts, because compactDeletions deletes from the
        // very table this statement walks.
        Statement s = prepare("SELECT DISTINCT volume_uuid FROM history_deletions");
        stepRows(s.get(), "read deferred history deletions",
                 [&](sqlite3_stmt* row) { volumes.push_back(columnText(row, 0)); });
    }
    for (const std::string& key : volumes) {
        compactDeletions(key);
        verifyInvariants(key);
    }
    if (!volumes.empty()) runMaintenance();
}

// Each pass takes the oldest waiting deletion d and reads the volume's state afresh, since the
// pass before may have moved the baseline or the head. A deleted baseline advances to the next
// ready snapshot, a d with a successor is merged into it, and a deleted head with none is rolled
// back. An early return can leave records waiting for a later call.
void SnapshotHistoryStore::compactDeletions(std::string_view volumeUUID) {
    std::lock_guard g(lock_);
    const std::string key = volumeKey(volumeUUID);
    const std::string_view k = key;
    for (;;) {
        const auto d = scalarXID(kFirstDeferred, {k});
        if (!d) return;
        const auto record = volumeState(key, db_);
        // With no baseline or no head there is no history to fold the deletions into, so their
        // records are simply dropped.
        if (!record || !record->baselineXID || !record->headXID) {
            run("DELETE FROM history_deletions WHERE volume_uuid=?", {k});
            return;
        }
        const uint64_t b = *record->baselineXID;
        const uint64_t h = *record->headXID;

        if (*d == b) {
            // With baseline 10 deleted and 12 and 15 ready, the baseline advances to 12.
            const auto n = scalarXID(kNextReady, {k, *d});
            if (!n) {
                // Pending snapshots may still become the next baseline.
                if (snapshotCount(key) > 0) return;
                deleteVolumeRowsInTransaction(key);
                return;
            }
            exec("BEGIN IMMEDIATE");
            try {
                advanceBaseline(key, b, *n);
                exec("COMMIT");
            } catch (...) {
                (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            continue;
        }

        // The successor is the nearer of the next xid with change rows and the next ready
        // snapshot. A ready snapshot may have no rows of its own: with d at 7, ready 8 and rows
        // first at 9, d's rows go to 8, because merging them into 9 would lose them from 8's view.
        const auto c = scalarXID("SELECT MIN(xid) FROM changes WHERE volume_uuid=? AND xid>?", {k, *d});
        const auto r = scalarXID(kNextReady, {k, *d});
        std::optional<uint64_t> next = c && r ? std::min(*c, *r) : (c ? c : r);
        // Below a head that is itself deleted and wrote no rows (an empty
        // delta), d's rows belong to that head: its roll-back must undo them
        // too, or the head rows keep d's state.
        if (!next && *d < h) next = h;
        if (next) {
            try {
                mergeTransitions(key, *d, *next);
            } catch (const HistoryStoreError& e) {
                // A mismatch means the stored rows do not fit together, so the volume's history is
                // dropped; any other error leaves it alone and goes to the caller.
                if (!isStoreCode(e, HistoryErrorCode::transitionMismatch)) throw;
                HelperLog::error(fmt::format(
                    "history: transition mismatch while compacting {}; dropping volume history for rebuild ({})", key,
                    e.error().description));
                deleteVolumeRowsInTransaction(key);
                return;
            }
            // Reached only once the merge has returned, so a merge that throws leaves the deletion
            // recorded.
            run("DELETE FROM history_deletions WHERE volume_uuid=? AND xid=?", {k, *d});
            continue;
        }
        // No successor is left here, so d is the head or lies above it.
        if (*d == h) {
            // The same xid is waiting to be indexed again; its deletion record stays for a later
            // call.
            if (hasSnapshot(key, *d, "pending")) return;
            // With baseline 5, head 9 deleted and 5 and 7 ready, the head goes back to 7. Without
            // a ready snapshot at or above the baseline there is no state to return to, and the
            // volume's rows are dropped.
            const auto prev = scalarXID(
                "SELECT xid FROM snapshots WHERE volume_uuid=? AND xid<? AND state='ready' ORDER BY xid DESC LIMIT 1",
                {k, *d});
            if (!prev || *prev < b) {
                deleteVolumeRowsInTransaction(key);
                return;
            }
            const ChangeMap head = transitions(key, *d);
            exec("BEGIN IMMEDIATE");
            try {
                rollBackHead(key, head, *prev, *d);
                exec("COMMIT");
            } catch (...) {
                (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            continue;
        }
        // Above the head: deleted before it was indexed.
        run("DELETE FROM history_deletions WHERE volume_uuid=? AND xid=?", {k, *d});
    }
}

std::optional<uint64_t> SnapshotHistoryStore::readyXIDBound(XIDBound bound, const std::string& key) {
    // The function name comes from this enum only.
    const char* sql = bound == XIDBound::min ? "SELECT MIN(xid) FROM snapshots WHERE volume_uuid=? AND state='ready'"
                                             : "SELECT MAX(xid) FROM snapshots WHERE volume_uuid=? AND state='ready'";
    return scalarXID(sql, {std::string_view(key)});
}

// The rule: the baseline is the oldest ready snapshot and the head the newest, so 5, 7 and 9 ready
// require baseline 5 and head 9. No ready snapshot at all breaks it too.
void SnapshotHistoryStore::checkMetadataInvariant(const std::string& key) {
    // While a deletion waits, the baseline or head may still name a deleted snapshot, so the rule
    // is not applied yet.
    if (scalarXID(kFirstDeferred, {std::string_view(key)})) return;
    const auto record = volumeState(key, db_);
    if (!record || !record->baselineXID || !record->headXID) return;
    const uint64_t b = *record->baselineXID;
    const uint64_t h = *record->headXID;
    if (h >= b) {
        const auto min = readyXIDBound(XIDBound::min, key);
        if (min && *min == b) {
            const auto max = readyXIDBound(XIDBound::max, key);
            if (max && *max == h) return;
        }
    }
    throw HistoryStoreError(metadataInvariantError(key));
}

// Meant to follow compaction. A broken rule costs the volume its history rows rather than failing
// the call, while other errors, such as a failed read, are rethrown and delete nothing.
void SnapshotHistoryStore::verifyInvariants(std::string_view volumeUUID) {
    std::lock_guard g(lock_);
    const std::string key = volumeKey(volumeUUID);
    try {
        checkMetadataInvariant(key);
    } catch (const HistoryStoreError& e) {
        if (!isStoreCode(e, HistoryErrorCode::metadataInvariant)) throw;
        HelperLog::error(fmt::format(
            "history: metadata invariant failed for {}; dropping volume history for rebuild ({})", key,
            e.error().description));
        deleteVolumeRowsInTransaction(key);
    }
}

}  // namespace tr::history
