// A volume's whole state at one indexed snapshot, and one path's states over
// all of them, followed across renames.
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"

namespace tr::history {

using RenameLineage::LineageState;
using RenameLineage::PathRecord;
using SnapshotIndex::Entry;

// Starts from the baseline rows and replays the change rows up to `xid` over them, so the cost
// grows with the whole baseline plus the changes in between. Run it inside one consistent read:
// the volume record, the baseline and the changes must come from the same database state, or a
// baseline advanced in between would be combined with the wrong range.
SnapshotIndex::ShardedEntries SnapshotHistoryStore::reconstructEntries(sqlite3* c, std::string_view volumeUUID,
                                                                       uint64_t xid) {
    SnapshotIndex::ShardedEntries entries;
    const std::string key = volumeKey(volumeUUID);
    const auto record = volumeState(key, c);
    // An unknown volume, one without a baseline and an XID older than the baseline all give an
    // empty map, which a caller cannot tell from an empty volume. With the baseline at 10, XID 9
    // gives nothing, while XID 10 gives the baseline rows alone, since the range (10, 10] holds no
    // change.
    if (!record || !record->baselineXID || xid < *record->baselineXID) return entries;

    {
        // Every row is wanted: a table scan, not an index walk with a fetch
        // per row.
        Statement s = prepare(
            "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM baseline_nodes NOT INDEXED "
            "WHERE volume_uuid=?",
            c);
        bindText(s.get(), 1, key);
        stepRows(s.get(), "read history baseline", [&](sqlite3_stmt* row) {
            if (auto e = entryFromColumns(row, 1, columnText(row, 0))) entries.insert(std::move(*e));
        });
    }
    // The order by XID matters: a path may have several rows in the range and the last must win.
    // For a path changed at 12 and 15, asking for 13 applies only the row of 12; asking for 20
    // applies 12, then 15.
    Statement s = prepare(
        "SELECT path,after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
        "after_generation\nFROM changes WHERE volume_uuid=? AND xid>? AND xid<=? ORDER BY xid,path",
        c);
    bindText(s.get(), 1, key);
    bindUnsigned(s.get(), 2, *record->baselineXID);
    bindUnsigned(s.get(), 3, xid);
    stepRows(s.get(), "read history changes", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        // A NULL after-type records that the path was gone after this change, so what the baseline
        // or an earlier row put there is taken out.
        if (columnIsNull(row, 1)) {
            entries.removeValue(path);
            return;
        }
        if (auto e = entryFromColumns(row, 1, std::move(path))) entries.insert(std::move(*e));
    });
    return entries;
}

// One path's records, oldest first: the baseline row, if there is one, under the baseline's XID
// and without a before-inode, then each change row. An empty answer means either no rows or a
// failed read; only `errors` tells them apart.
std::vector<PathRecord> SnapshotHistoryStore::pathRecords(sqlite3* c, const std::string& key, uint64_t baselineXID,
                                                          ErrorSlot& errors, const std::string& path) const {
    std::vector<PathRecord> records;
    try {
        {
            Statement s = prepare(
                "SELECT type,inode,parent_inode,size,mtime_ns,meta_bits,generation\n"
                "FROM baseline_nodes WHERE volume_uuid=? AND path=?",
                c);
            bindText(s.get(), 1, key);
            bindText(s.get(), 2, path);
            stepRows(s.get(), "read path record baseline", [&](sqlite3_stmt* row) {
                if (auto e = entryFromColumns(row, 0, path)) records.push_back({baselineXID, std::nullopt, *e});
            });
        }
        Statement s = prepare(
            "SELECT xid,before_type,before_inode,\n"
            "       after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
            "after_generation\n"
            "FROM changes WHERE volume_uuid=? AND path=? ORDER BY xid",
            c);
        bindText(s.get(), 1, key);
        bindText(s.get(), 2, path);
        stepRows(s.get(), "read path records", [&](sqlite3_stmt* row) {
            PathRecord r;
            r.xid = columnUnsigned(row, 0);
            // The before-type decides whether the path existed before the change. Reading the
            // inode unconditionally would turn a NULL into inode 0 instead of no inode.
            if (!columnIsNull(row, 1)) r.beforeInode = columnUnsigned(row, 2);
            r.after = entryFromColumns(row, 3, path);
            records.push_back(std::move(r));
        });
    } catch (const HistoryStoreError& e) {
        // Keeps the earliest failure of the walk and drops the records read so far, so no
        // half-read list is passed on.
        if (!errors) errors = e.error();
        return {};
    }
    return records;
}

namespace {

// Where an inode left from. If /a with inode 7 becomes /b at XID 20, asking for /b finds /a: it
// held 7 before and holds nothing after. A path that keeps inode 7 on both sides was only modified
// and is left out. The IS NULL test is needed because comparing NULL with <> is never true in SQL,
// which would lose the deleted paths.
constexpr const char* kDepartures =
    "SELECT DISTINCT path FROM changes\n"
    "WHERE volume_uuid=? AND xid=? AND before_inode=? AND path<>?\n"
    "  AND (after_inode IS NULL OR after_inode<>?)";
// The mirror: asking for /a in that rename finds /b, whose before-inode is NULL or another inode.
constexpr const char* kArrivals =
    "SELECT DISTINCT path FROM changes\n"
    "WHERE volume_uuid=? AND xid=? AND after_inode=? AND path<>?\n"
    "  AND (before_inode IS NULL OR before_inode<>?)";

}  // namespace

// Serves both statements, so they must keep the same five parameters in the same order; the inode
// is bound twice, as third and fifth. A failure goes to `errors` and reads as no paths.
static std::vector<std::string> inodeEdgePaths(const SnapshotHistoryStore& store, const char* sql, sqlite3* c,
                                               const std::string& key, SnapshotHistoryStore::ErrorSlot& errors,
                                               uint64_t xid, uint64_t inode, const std::string& path) {
    std::vector<std::string> paths;
    try {
        Statement s = store.prepare(sql, c);
        bindText(s.get(), 1, key);
        bindUnsigned(s.get(), 2, xid);
        bindUnsigned(s.get(), 3, inode);
        bindText(s.get(), 4, path);
        bindUnsigned(s.get(), 5, inode);
        store.stepRows(s.get(), "read inode edge paths",
                       [&](sqlite3_stmt* row) { paths.push_back(columnText(row, 0)); });
    } catch (const HistoryStoreError& e) {
        if (!errors) errors = e.error();
        return {};
    }
    return paths;
}

std::vector<std::string> SnapshotHistoryStore::departurePaths(sqlite3* c, const std::string& key, ErrorSlot& errors,
                                                              uint64_t xid, uint64_t inode,
                                                              const std::string& path) const {
    return inodeEdgePaths(*this, kDepartures, c, key, errors, xid, inode, path);
}

std::vector<std::string> SnapshotHistoryStore::arrivalPaths(sqlite3* c, const std::string& key, ErrorSlot& errors,
                                                            uint64_t xid, uint64_t inode,
                                                            const std::string& path) const {
    return inodeEdgePaths(*this, kArrivals, c, key, errors, xid, inode, path);
}

// Hands the rename walk its three lookups, bound to one connection, volume and error slot. A
// failed lookup looks to the walk like an empty one, so the result counts only once the caller has
// found `x.errors` empty.
std::vector<LineageState> SnapshotHistoryStore::followLineageUsingHistory(const std::string& path,
                                                                          const std::vector<PathRecord>& records,
                                                                          const LineageContext& x) const {
    std::set<std::pair<uint64_t, std::string>> visited;
    auto fetchPath = [&](const std::string& p) {
        return pathRecords(x.connection, x.volumeKey, x.baselineXID, *x.errors, p);
    };
    auto departures = [&](uint64_t xid, uint64_t inode, const std::string& p) {
        return departurePaths(x.connection, x.volumeKey, *x.errors, xid, inode, p);
    };
    auto arrivals = [&](uint64_t xid, uint64_t inode, const std::string& p) {
        return arrivalPaths(x.connection, x.volumeKey, *x.errors, xid, inode, p);
    };
    return RenameLineage::followLineage(path, records, fetchPath, departures, arrivals, visited);
}

// No value means the volume has no usable record (unknown, or without baseline or head); it says
// nothing about the path itself.
std::optional<SnapshotHistoryStore::FileVersions> SnapshotHistoryStore::fileVersionRecords(
    sqlite3* c, std::string_view volumeUUID, const std::string& path) {
    const std::string key = volumeKey(volumeUUID);
    const auto record = volumeState(key, c);
    if (!record || !record->baselineXID || !record->headXID) return std::nullopt;
    ErrorSlot errors;
    // A failure here is not tested at once: the walk then runs on empty records, and the shared
    // slot still holds this first error when it is checked below.
    const auto records = pathRecords(c, key, *record->baselineXID, errors, path);
    const auto lineage = followLineageUsingHistory(path, records, {c, key, *record->baselineXID, &errors});
    // No partial version list: the first failure of the walk is the answer.
    if (errors) throw HistoryStoreError(*errors);
    FileVersions out{*record->baselineXID, *record->headXID, {}};
    out.states.reserve(lineage.size());
    // The states keep the order the walk gave them; nothing is sorted or merged here.
    for (const LineageState& s : lineage) out.states.push_back({s.xid, s.entry});
    return out;
}

}  // namespace tr::history
