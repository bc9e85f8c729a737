// A scanned snapshot's delta written against the head it was computed from.
#include <fmt/format.h>

#include "helper/history/store/NameIndex.hpp"
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history {

void SnapshotHistoryStore::commitDelta(std::string_view volumeUUID, const StoredSnapshot& snapshot,
                                       uint64_t expectedHead, const ChangeMap& changes) {
    const std::string key = volumeKey(volumeUUID);
    const uint64_t xid = snapshot.xid;
    // The delta was computed without the lock: a commit or a roll-back of the
    // head since then makes it meaningless.
    const auto record = volumeState(key, db_);
    if (!record || !record->headXID || *record->headXID != expectedHead)
        throw HistoryStoreError(
            makeError(fmt::format("commit snapshot {}: history head changed while it was scanned", xid)));
    {
        Statement s = prepare("SELECT 1 FROM snapshots WHERE volume_uuid=? AND xid=? AND state='pending'");
        bindText(s.get(), 1, key);
        bindUnsigned(s.get(), 2, xid);
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE)
            throw HistoryStoreError(makeError(fmt::format("commit snapshot {}: snapshot is no longer pending", xid)));
        if (rc != SQLITE_ROW) throw HistoryStoreError(makeError("validate pending snapshot"));
    }

    Statement change = prepare("INSERT INTO changes VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    Statement removeHead = prepare("DELETE FROM head_nodes WHERE volume_uuid=? AND path=?");
    // A changed path is updated in its row: REPLACE would delete it and
    // insert it anew, rewriting its entries in both indexes of the head
    // (three scattered pages where this writes one).
    Statement putHead = prepare(
        "INSERT INTO head_nodes VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(volume_uuid,path) DO UPDATE SET "
        "type=excluded.type,inode=excluded.inode,parent_inode=excluded.parent_inode,size=excluded.size,"
        "mtime_ns=excluded.mtime_ns,meta_bits=excluded.meta_bits,generation=excluded.generation,name=excluded.name");
    NameRecorder names(*this);
    // The map is in byte order already: the primary-key order of both tables.
    for (const auto& [path, transition] : changes) {
        // A path the head holds already has its name recorded: every row
        // that enters the head records its name, and only erasing all
        // history empties the names. Probing for it again cost about a
        // quarter of a large commit.
        if (!transition.before) names.record(IndexPaths::lastComponent(path));
        if (bindChangeRow(change.get(), key, xid, path, transition) != SQLITE_OK ||
            sqlite3_step(change.get()) != SQLITE_DONE)
            throw HistoryStoreError(makeError("execute statement"));
        sqlite3_reset(change.get());
        sqlite3_stmt* head = transition.after ? putHead.get() : removeHead.get();
        int rc;
        if (transition.after) {
            rc = bindNodeRow(head, *transition.after, key);
        } else {
            rc = bindText(head, 1, key);
            if (rc == SQLITE_OK) rc = bindText(head, 2, path);
        }
        if (rc != SQLITE_OK || sqlite3_step(head) != SQLITE_DONE)
            throw HistoryStoreError(makeError("execute statement"));
        sqlite3_reset(head);
    }

    {
        Statement s = prepare("UPDATE snapshots SET state='ready' WHERE volume_uuid=? AND xid=? AND state='pending'");
        bindText(s.get(), 1, key);
        bindUnsigned(s.get(), 2, xid);
        if (sqlite3_step(s.get()) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
        if (sqlite3_changes(db_) != 1)
            throw HistoryStoreError(makeError(fmt::format("commit snapshot {}: pending state changed", xid)));
    }
    {
        Statement s = prepare("UPDATE volumes SET head_xid=?,state=? WHERE uuid=? AND head_xid=?");
        bindUnsigned(s.get(), 1, xid);
        bindText(s.get(), 2, stateText(HistoryVolumeState::healthy));
        bindText(s.get(), 3, key);
        bindUnsigned(s.get(), 4, expectedHead);
        if (sqlite3_step(s.get()) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
        if (sqlite3_changes(db_) != 1)
            throw HistoryStoreError(makeError(fmt::format("commit snapshot {}: history head changed at commit", xid)));
    }
}

void SnapshotHistoryStore::commitSnapshotDelta(std::string_view volumeUUID, const StoredSnapshot& snapshot,
                                               uint64_t expectedHead, const ChangeMap& changes) {
    std::lock_guard g(lock_);
    exec("BEGIN IMMEDIATE");
    try {
        commitDelta(volumeUUID, snapshot, expectedHead, changes);
        exec("COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    noteReadyXID(volumeUUID, snapshot.xid);
}

void SnapshotHistoryStore::insertChanges(const std::string& volumeKey, uint64_t xid, const ChangeMap& changes) {
    Statement s = prepare("INSERT INTO changes VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const auto& [path, transition] : changes) {
        if (bindChangeRow(s.get(), volumeKey, xid, path, transition) != SQLITE_OK ||
            sqlite3_step(s.get()) != SQLITE_DONE)
            throw HistoryStoreError(makeError("execute statement"));
        sqlite3_reset(s.get());
        sqlite3_clear_bindings(s.get());
    }
}

}  // namespace tr::history
