// The three rewrites that take one XID out of a volume's history: its change
// rows merged into the next XID, the baseline moved up, the head rolled back.
#include <fmt/format.h>

#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"

namespace tr::history {

namespace {

// Kept beside the other metadata: no volume row to lose with the history
// it counts, so a drop and a rebuild keep counting up.
std::string rewritesKey(std::string_view volumeKey) { return fmt::format("rewrites {}", volumeKey); }

}  // namespace

// The first rewrite of a volume inserts 1 and each later one adds 1. It runs on the write
// connection inside whatever transaction is open there, so a roll-back of the rewrite takes its
// count back too.
void SnapshotHistoryStore::noteRewrite(const std::string& key) {
    run("INSERT INTO history_meta(key,value) VALUES(?,1) ON CONFLICT(key) DO UPDATE SET value=value+1",
        {std::string_view(rewritesKey(key))});
}

// A volume with no rewrite noted has no row, the callback does not run, and the answer is 0. The
// read goes through the caller's connection, so it sees the count as that connection sees the rest
// of the database.
uint64_t SnapshotHistoryStore::rewriteGeneration(const std::string& key, sqlite3* c) const {
    Statement s = prepare("SELECT value FROM history_meta WHERE key=?", c);
    const std::string k = rewritesKey(key);
    bindText(s.get(), 1, k);
    uint64_t generation = 0;
    stepRows(s.get(), "read history metadata", [&](sqlite3_stmt* row) { generation = columnUnsigned(row, 0); });
    return generation;
}

// Column 0 is the path, columns 1 to 7 the entry before and 8 to 14 the entry after. Both halves
// list their fields in the same order, the one entryFromColumns reads from a start column, so a
// change to the SELECT must keep both starts right.
ChangeMap SnapshotHistoryStore::transitions(const std::string& key, uint64_t xid) {
    Statement s = prepare(
        "SELECT path,before_type,before_inode,before_parent_inode,before_size,before_mtime_ns,before_meta_bits,"
        "before_generation,\n"
        "       after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,after_generation\n"
        "FROM changes WHERE volume_uuid=? AND xid=?");
    bindText(s.get(), 1, key);
    bindUnsigned(s.get(), 2, xid);
    ChangeMap out;
    stepRows(s.get(), "read history transition", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        PathTransition t{entryFromColumns(row, 1, path), entryFromColumns(row, 8, path)};
        out.insert_or_assign(std::move(path), std::move(t));
    });
    return out;
}

// Folds the rows of d into next, so that next leads straight from the state before d. A file that
// grows from 10 to 20 in d and from 20 to 30 in next ends as one row 10 to 30 under next. It
// begins its own transaction, so the caller must not hold one: SQLite refuses a BEGIN inside
// another.
void SnapshotHistoryStore::mergeTransitions(const std::string& key, uint64_t d, uint64_t next) {
    const ChangeMap a = transitions(key, d);
    // With nothing to move, no row changes and no rewrite is counted.
    if (a.empty()) return;
    const ChangeMap b = transitions(key, next);
    ChangeMap merged = b;
    for (const auto& [path, ta] : a) {
        auto it = b.find(path);
        if (it == b.end()) {
            // Changed in d alone: the row moves to next as it is. Paths changed in next alone are
            // in merged already, from the copy.
            merged[path] = ta;
            continue;
        }
        const PathTransition& tb = it->second;
        // The two rows must meet: what d left is what next started from, and absent on both sides
        // counts as equal. The check comes before BEGIN, so a mismatch leaves the database
        // untouched.
        if (ta.after != tb.before) throw HistoryStoreError(transitionMismatchError(path, d, next));
        // The two changes cancel out, as for a file created in d and deleted in next: absent
        // before, absent after, so no row remains.
        if (ta.before == tb.after) merged.erase(path);
        else merged[path] = PathTransition{ta.before, tb.after};
    }
    exec("BEGIN IMMEDIATE");
    try {
        // The old rows of next go as well, because merged holds them all again and a cancelled
        // path must leave none behind.
        run("DELETE FROM changes WHERE volume_uuid=? AND (xid=? OR xid=?)", {std::string_view(key), d, next});
        insertChanges(key, next, merged);
        noteRewrite(key);
        exec("COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Moves the baseline from fromXID up to n by applying the changes above fromXID up to and
// including n: from 3 to 7, those of 4 to 7. Unlike mergeTransitions it opens no transaction, so
// its writes stand or fall together only inside one the caller holds.
void SnapshotHistoryStore::advanceBaseline(const std::string& key, uint64_t fromXID, uint64_t n) {
    // Per path, the newest row that reconstruction would apply: a deletion or
    // an entry of a known type (rows of another type change nothing).
    std::map<std::string, std::optional<SnapshotIndex::Entry>, std::less<>> newest;
    {
        // Ascending xid matters: each later row overwrites the path's earlier one in the map,
        // which leaves the newest.
        Statement s = prepare(
            "SELECT path,after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
            "after_generation\nFROM changes WHERE volume_uuid=? AND xid>? AND xid<=? ORDER BY xid,path");
        bindText(s.get(), 1, key);
        bindUnsigned(s.get(), 2, fromXID);
        bindUnsigned(s.get(), 3, n);
        stepRows(s.get(), "reconstruct history entries", [&](sqlite3_stmt* row) {
            std::string path = columnText(row, 0);
            if (columnIsNull(row, 1)) {
                // An empty optional records a deletion, which differs from a path missing in the
                // map: the baseline row of the former is removed, that of the latter stays.
                newest.insert_or_assign(std::move(path), std::nullopt);
                return;
            }
            // A row that yields no entry leaves the path's earlier result in place: an entry from
            // xid 5 survives an unreadable type in xid 6.
            if (auto e = entryFromColumns(row, 1, path)) newest.insert_or_assign(std::move(path), std::move(*e));
        });
    }
    // A rebuilt state holds no row of an unknown type.
    run("DELETE FROM baseline_nodes WHERE volume_uuid=? AND type NOT BETWEEN 1 AND 4", {std::string_view(key)});
    Statement remove = prepare("DELETE FROM baseline_nodes WHERE volume_uuid=? AND path=?");
    Statement put = prepare("INSERT OR REPLACE INTO baseline_nodes VALUES(?,?,?,?,?,?,?,?,?,?)");
    // Each path is written once, however many of the merged xids changed it.
    for (const auto& [path, entry] : newest) {
        sqlite3_stmt* s = entry ? put.get() : remove.get();
        int rc;
        if (entry) {
            rc = bindNodeRow(s, *entry, key);
        } else {
            rc = bindText(s, 1, key);
            if (rc == SQLITE_OK) rc = bindText(s, 2, path);
        }
        if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    // Comes after the read above, which needs these rows. The baseline now contains their effect,
    // so history starts at n.
    run("DELETE FROM changes WHERE volume_uuid=? AND xid<=?", {std::string_view(key), n});
    run("UPDATE volumes SET baseline_xid=? WHERE uuid=?", {n, std::string_view(key)});
    run("DELETE FROM history_deletions WHERE volume_uuid=? AND xid<=?", {std::string_view(key), n});
    noteRewrite(key);
}

// Undoes deletedHead on the head's rows and makes prev the head. A path created in d has no entry
// before and is removed; one changed or deleted gets its earlier entry back. The map must hold the
// full step from prev to d, since paths outside it keep their rows. No transaction is opened here
// either.
void SnapshotHistoryStore::rollBackHead(const std::string& key, const ChangeMap& deletedHead, uint64_t prev,
                                        uint64_t d) {
    Statement remove = prepare("DELETE FROM head_nodes WHERE volume_uuid=? AND path=?");
    Statement put = prepare("INSERT OR REPLACE INTO head_nodes VALUES(?,?,?,?,?,?,?,?,?,?)");
    for (const auto& [path, t] : deletedHead) {
        sqlite3_stmt* s = t.before ? put.get() : remove.get();
        int rc;
        if (t.before) {
            rc = bindNodeRow(s, *t.before, key);
        } else {
            rc = bindText(s, 1, key);
            if (rc == SQLITE_OK) rc = bindText(s, 2, path);
        }
        if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    // Removes every change row above prev, while the head's rows were restored from the map alone.
    run("DELETE FROM changes WHERE volume_uuid=? AND xid>?", {std::string_view(key), prev});
    run("UPDATE volumes SET head_xid=? WHERE uuid=?", {prev, std::string_view(key)});
    run("DELETE FROM history_deletions WHERE volume_uuid=? AND xid=?", {std::string_view(key), d});
    noteRewrite(key);
}

}  // namespace tr::history
