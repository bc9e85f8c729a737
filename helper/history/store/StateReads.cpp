// The state at one XID, the net change between two, and one snapshot's
// folder listing and name search, all read from baseline plus changes.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>


#include <fmt/format.h>

#include "helper/history/store/LearnedHiddenTrees.hpp"
#include "helper/history/store/NameIndex.hpp"
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history {

using SnapshotIndex::Entry;

SnapshotHistoryStore::HistoryEntries SnapshotHistoryStore::readEntryRows(sqlite3_stmt* s) const {
    HistoryEntries entries;
    stepRows(s, "read history entries", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        if (auto e = entryFromColumns(row, 1, path)) entries.insert_or_assign(std::move(path), std::move(*e));
    });
    return entries;
}

namespace {

// Applies change rows (path, then the after side) in the order given.
void applyAfterRows(const SnapshotHistoryStore& store, sqlite3_stmt* s, std::string_view operation,
                    SnapshotHistoryStore::HistoryEntries& entries) {
    store.stepRows(s, operation, [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        if (columnIsNull(row, 1)) {
            entries.erase(path);
            return;
        }
        if (auto e = entryFromColumns(row, 1, path)) entries.insert_or_assign(std::move(path), std::move(*e));
    });
}

bool isReadySnapshot(const SnapshotHistoryStore& store, const std::string& key, uint64_t xid, sqlite3* c) {
    Statement s = store.prepare("SELECT 1 FROM snapshots WHERE volume_uuid=? AND xid=? AND state='ready'", c);
    bindText(s.get(), 1, key);
    bindUnsigned(s.get(), 2, xid);
    bool ready = false;
    store.stepRows(s.get(), "read history snapshots", [&](sqlite3_stmt*) { ready = true; });
    return ready;
}

// The state a read in slices answers, fixed at its first slice: the one a
// single read would have answered then, at the XID asked, or at the newest
// indexed state when the XID lies beyond it (rows indexed later lie above).
// Rows the read walks move only in a rewrite, which adds to the volume's
// rewrite generation and keeps the state of every ready snapshot it leaves.
class SlicedState {
public:
    // None when there is no state at the XID: the read answers nothing.
    static std::optional<SlicedState> first(SnapshotHistoryStore& store, const std::string& key, uint64_t xid,
                                            sqlite3* c) {
        const auto record = store.volumeState(key, c);
        if (!record || !record->baselineXID || xid < *record->baselineXID) return std::nullopt;
        SlicedState state;
        state.generation_ = store.rewriteGeneration(key, c);
        state.upTo_ = std::min(xid, record->headXID.value_or(xid));
        state.heldBySnapshot_ = isReadySnapshot(store, key, state.upTo_, c);
        state.baselineXID_ = *record->baselineXID;
        return state;
    }
    // At each later slice: whether rows were written anew since the slice
    // before (a walk by row id begins again). Once the state read is no
    // longer a ready snapshot's, fails with snapshotGone: what is read then
    // is another state, and the answer would be a part of each.
    bool rowsMoved(SnapshotHistoryStore& store, const std::string& key, sqlite3* c) {
        const uint64_t generation = store.rewriteGeneration(key, c);
        if (generation == generation_) return false;
        const auto record = store.volumeState(key, c);
        if (!heldBySnapshot_ || !isReadySnapshot(store, key, upTo_, c) || !record || !record->baselineXID ||
            upTo_ < *record->baselineXID)
            throw HistoryStoreError(TessaruneError::snapshotGone());
        generation_ = generation;
        baselineXID_ = *record->baselineXID;
        return true;
    }
    uint64_t upTo() const { return upTo_; }
    uint64_t baselineXID() const { return baselineXID_; }

private:
    uint64_t generation_ = 0;
    uint64_t upTo_ = 0;
    bool heldBySnapshot_ = false;
    uint64_t baselineXID_ = 0;
};

}  // namespace

SnapshotHistoryStore::HistoryEntries SnapshotHistoryStore::reconstructHistoryEntries(std::string_view volumeUUID,
                                                                                     uint64_t xid, sqlite3* c) {
    const std::string key = volumeKey(volumeUUID);
    const auto record = volumeState(key, c);
    if (!record || !record->baselineXID || xid < *record->baselineXID) return {};
    HistoryEntries entries;
    {
        Statement s = prepare(
            "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM baseline_nodes NOT INDEXED "
            "WHERE volume_uuid=?",
            c);
        bindText(s.get(), 1, key);
        entries = readEntryRows(s.get());
    }
    Statement s = prepare(
        "SELECT path,after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
        "after_generation\nFROM changes WHERE volume_uuid=? AND xid>? AND xid<=? ORDER BY xid,path",
        c);
    bindText(s.get(), 1, key);
    bindUnsigned(s.get(), 2, *record->baselineXID);
    bindUnsigned(s.get(), 3, xid);
    applyAfterRows(*this, s.get(), "reconstruct history entries", entries);
    return entries;
}

bool SnapshotHistoryStore::walkStatePair(sqlite3* c, std::string_view volumeUUID, uint64_t xidA, uint64_t xidB,
                                         const std::function<void(size_t)>& bound,
                                         const std::function<void(const Entry*, const Entry*)>& visit) {
    const std::string key = volumeKey(volumeUUID);
    const auto record = volumeState(key, c);
    const uint64_t upper = std::max(xidA, xidB);
    if (!record || !record->baselineXID || std::min(xidA, xidB) < *record->baselineXID) return false;
    // Counting the rows reads a whole index already: it and the walk go
    // through the bounded page cache, not the map.
    const PagedReads paged(c);
    {
        Statement count = prepare(
            "SELECT (SELECT count(*) FROM baseline_nodes WHERE volume_uuid=?1)"
            "+(SELECT count(*) FROM changes WHERE volume_uuid=?1 AND xid>?2 AND xid<=?3)",
            c);
        bindText(count.get(), 1, key);
        bindUnsigned(count.get(), 2, *record->baselineXID);
        bindUnsigned(count.get(), 3, upper);
        size_t rows = 0;
        stepRows(count.get(), "read history entries",
                 [&](sqlite3_stmt* row) { rows = size_t(sqlite3_column_int64(row, 0)); });
        bound(rows);
    }
    // Both statements walk an index in path order (BINARY collation, the
    // byte order std::string compares in), so one pass pairs them up.
    Statement baseline = prepare(
        "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM baseline_nodes "
        "WHERE volume_uuid=? ORDER BY path",
        c);
    bindText(baseline.get(), 1, key);
    Statement changes = prepare(
        "SELECT path,xid,after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
        "after_generation\nFROM changes INDEXED BY changes_path_idx WHERE volume_uuid=? AND xid>? AND xid<=? "
        "ORDER BY path,xid",
        c);
    bindText(changes.get(), 1, key);
    bindUnsigned(changes.get(), 2, *record->baselineXID);
    bindUnsigned(changes.get(), 3, upper);

    auto step = [&](sqlite3_stmt* s, std::string_view operation, std::string& path) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            path = columnText(s, 0);
            return true;
        }
        if (rc == SQLITE_DONE) return false;
        throw HistoryStoreError(makeError(operation, c));
    };
    std::string basePath, changePath;
    bool baseRow = step(baseline.get(), "read history entries", basePath);
    bool changeRow = step(changes.get(), "reconstruct history entries", changePath);
    std::optional<Entry> a, b;
    while (baseRow || changeRow) {
        const std::string path = !changeRow || (baseRow && basePath < changePath) ? basePath : changePath;
        a.reset();
        if (baseRow && basePath == path) {
            a = entryFromColumns(baseline.get(), 1, path);
            baseRow = step(baseline.get(), "read history entries", basePath);
        }
        b = a;
        // The path's changes in XID order, each side taking those up to its
        // XID: no after side removes, an unknown type leaves the entry as is.
        while (changeRow && changePath == path) {
            const uint64_t xid = columnUnsigned(changes.get(), 1);
            const bool removes = columnIsNull(changes.get(), 2);
            auto after = removes ? std::nullopt : entryFromColumns(changes.get(), 2, path);
            for (auto [side, sideXID] : {std::pair{&a, xidA}, std::pair{&b, xidB}}) {
                if (xid > sideXID) continue;
                if (removes) side->reset();
                else if (after) *side = *after;
            }
            changeRow = step(changes.get(), "reconstruct history entries", changePath);
        }
        if (a || b) visit(a ? &*a : nullptr, b ? &*b : nullptr);
    }
    return true;
}

// The changes of an XID range, of the whole volume or of a folder, in
// `order` ("xid" or "path,xid"). A folder's range on the path index runs
// from "<folder>" up to "<folder>0" ("0" follows "/" in byte order), keeping
// the folder itself and what lies above "<folder>/": its subtree, no sibling
// that merely shares the first characters. The index is named whenever it is
// read: the planner, with or without statistics, may otherwise walk every
// change of the XID range, or sort them all for the path order.
Statement SnapshotHistoryStore::netChangeRows(sqlite3* c, std::string_view volumeUUID, uint64_t fromXID,
                                              uint64_t toXID, std::string_view folder, std::string_view order) const {
    const bool whole = folder.empty() || folder == "/";
    const bool byPath = order.starts_with("path");
    std::string sql =
        "SELECT path,before_type,before_inode,before_parent_inode,before_size,before_mtime_ns,before_meta_bits,"
        "before_generation,\n"
        "       after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,after_generation\n"
        "FROM changes";
    if (!whole || byPath) sql += " INDEXED BY changes_path_idx";
    sql += "\nWHERE volume_uuid=? AND xid>? AND xid<=?";
    if (!whole) sql += " AND path>=? AND path<? AND (path=? OR path>?)";
    sql += " ORDER BY ";
    sql += order;
    Statement s = prepare(sql, c);
    bindText(s.get(), 1, volumeKey(volumeUUID));
    bindUnsigned(s.get(), 2, fromXID);
    bindUnsigned(s.get(), 3, toXID);
    if (!whole) {
        const std::string base(folder);
        bindText(s.get(), 4, base);
        bindText(s.get(), 5, base + "0");
        bindText(s.get(), 6, base);
        bindText(s.get(), 7, base + "/");
    }
    return s;
}

SnapshotHistoryStore::NetChange SnapshotHistoryStore::netChange(sqlite3* c, std::string_view volumeUUID,
                                                                uint64_t fromXID, uint64_t toXID,
                                                                std::string_view folder) const {
    Statement s = netChangeRows(c, volumeUUID, fromXID, toXID, folder, "xid");
    NetChange out;
    std::set<std::string, std::less<>> seen;
    stepRows(s.get(), "read net history change", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        if (!seen.contains(path)) {
            // Bounded memory: paths beyond the cap are left out, the ones
            // already followed keep being followed.
            if (seen.size() >= kNetChangePathLimit) {
                out.truncated = true;
                return;
            }
            seen.insert(path);
            if (auto before = entryFromColumns(row, 1, path)) out.before.emplace(path, std::move(*before));
        }
        if (auto after = entryFromColumns(row, 8, path)) out.after.insert_or_assign(std::move(path), std::move(*after));
        else out.after.erase(path);
    });
    return out;
}

void SnapshotHistoryStore::walkNetChange(sqlite3* c, std::string_view volumeUUID, uint64_t fromXID, uint64_t toXID,
                                         std::string_view folder, const NetChangeVisit& visit) const {
    // One path's rows come together, so nothing of the paths already
    // visited is kept: the path index's own order, never a sort.
    const PagedReads paged(c);
    Statement s = netChangeRows(c, volumeUUID, fromXID, toXID, folder, "path,xid");
    std::string current;
    bool any = false;
    std::optional<Entry> before, after;
    stepRows(s.get(), "read net history change", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        if (!any || path != current) {
            if (any) visit(std::move(current), std::move(before), std::move(after));
            any = true;
            current = path;
            // The first change of a path tells what it was before the range.
            before = entryFromColumns(row, 1, path);
        }
        after = entryFromColumns(row, 8, std::move(path));
    });
    if (any) visit(std::move(current), std::move(before), std::move(after));
}

SnapshotHistoryStore::HistoryEntries SnapshotHistoryStore::childEntries(sqlite3* c, std::string_view volumeUUID,
                                                                        uint64_t xid, std::string_view parentPath) {
    const std::string key = volumeKey(volumeUUID);
    const auto record = volumeState(key, c);
    if (!record || !record->baselineXID || xid < *record->baselineXID) return {};
    const FolderRange range = folderRange(parentPath);
    HistoryEntries entries;
    {
        Statement s = prepare(
            "    SELECT path, type, inode, parent_inode, size, mtime_ns, meta_bits, generation\n"
            "    FROM baseline_nodes\n"
            "    WHERE " + directChildrenWhere(),
            c);
        bindFolderRange(s.get(), key, range);
        entries = readEntryRows(s.get());
    }
    Statement s = prepare(
        "    SELECT path, after_type, after_inode, after_parent_inode, after_size, after_mtime_ns, after_meta_bits, "
        "after_generation\n"
        "    FROM changes\n"
        "    WHERE volume_uuid=? AND xid>? AND xid<=? AND path>? AND path<? AND " + std::string(kPathDepth) +
            " = ?\n"
        "    ORDER BY xid, path",
        c);
    bindText(s.get(), 1, key);
    bindUnsigned(s.get(), 2, *record->baselineXID);
    bindUnsigned(s.get(), 3, xid);
    bindText(s.get(), 4, range.lower);
    bindText(s.get(), 5, range.upper);
    sqlite3_bind_int(s.get(), 6, range.depth);
    applyAfterRows(*this, s.get(), "read child history changes", entries);
    return entries;
}

SnapshotHistoryStore::HistoryEntries SnapshotHistoryStore::childEntriesInSlices(std::string_view volumeUUID,
                                                                                uint64_t xid,
                                                                                std::string_view parentPath,
                                                                                size_t sliceRows) {
    const std::string key = volumeKey(volumeUUID);
    const FolderRange range = folderRange(parentPath);
    sliceRows = std::max<size_t>(sliceRows, 1);
    const std::string children = "volume_uuid=? AND path>? AND path<? AND " + std::string(kPathDepth) + " = ?";
    HistoryEntries entries;
    // The last path of the slice before: the next begins after it.
    std::string after = range.lower;
    // Walked by path, which no rewrite changes: rows moved are found where
    // they were, and only a state gone ends the listing.
    std::optional<SlicedState> asked;
    readInSlices({}, [&](sqlite3* c) {
        if (!asked) {
            asked = SlicedState::first(*this, key, xid, c);
            if (!asked) return false;
        } else {
            asked->rowsMoved(*this, key, c);
        }
        const auto bindRange = [&](sqlite3_stmt* s, int first) {
            bindText(s, first, key);
            bindText(s, first + 1, after);
            bindText(s, first + 2, range.upper);
            sqlite3_bind_int(s, first + 3, range.depth);
        };
        // Where the slice ends: at the last of the next `sliceRows` children
        // of the baseline, or of the change rows of children (of any XID),
        // whichever comes first; past both, at the folder's end.
        std::optional<std::string> last;
        for (const char* table : {"baseline_nodes", "changes"}) {
            Statement end = prepare(
                fmt::format("SELECT path FROM {} WHERE {} ORDER BY path LIMIT 1 OFFSET ?", table, children), c);
            bindRange(end.get(), 1);
            bindSigned(end.get(), 5, static_cast<int64_t>(sliceRows) - 1);
            stepRows(end.get(), "read child history entries", [&](sqlite3_stmt* row) {
                std::string path = columnText(row, 0);
                if (!last || path < *last) last = std::move(path);
            });
        }
        const std::string upTo = last ? " AND path<=?" : "";
        HistoryEntries slice;
        {
            Statement s = prepare("SELECT path, type, inode, parent_inode, size, mtime_ns, meta_bits, generation "
                                  "FROM baseline_nodes WHERE " + children + upTo,
                                  c);
            bindRange(s.get(), 1);
            if (last) bindText(s.get(), 5, *last);
            slice = readEntryRows(s.get());
        }
        Statement s = prepare("SELECT path, after_type, after_inode, after_parent_inode, after_size, after_mtime_ns, "
                              "after_meta_bits, after_generation FROM changes WHERE xid>? AND xid<=? AND " +
                                  children + upTo + " ORDER BY xid, path",
                              c);
        bindUnsigned(s.get(), 1, asked->baselineXID());
        bindUnsigned(s.get(), 2, asked->upTo());
        bindRange(s.get(), 3);
        if (last) bindText(s.get(), 7, *last);
        applyAfterRows(*this, s.get(), "read child history changes", slice);
        entries.merge(slice);
        if (!last) return false;
        after = std::move(*last);
        return true;
    });
    return entries;
}

namespace {

// Trees whose paths a judged search leaves out in the statement itself.
constexpr size_t kTreesInStatement = 16;

// The statement's text comes from fixed pieces only; each of `trees`
// leaves out the paths below one folder, before anything else is read of
// them. Each match's last change is sought by its own path: joined to the
// matches, the planner walked every change of the volume once any path
// matched, so a query that found one name cost what the volume's history
// holds, and one that found none cost nothing.
std::string snapshotSearch(NameFilter filter, bool ordered, size_t trees) {
    const bool narrowed = filter == NameFilter::candidates;
    std::string in = narrowed ? kInCandidates : "";
    for (size_t t = 0; t < trees; ++t) in += " AND NOT (path>? AND path<?)";
    return std::string(narrowed ? kCandidateNames : "WITH ") +
    "candidate_paths AS (\n"
    "  SELECT path FROM baseline_nodes INDEXED BY baseline_name_idx\n"
    "  WHERE volume_uuid=?" + in + " AND name LIKE ? ESCAPE '\\'\n"
    "  UNION\n"
    "  SELECT path FROM changes INDEXED BY changes_name_idx\n"
    "  WHERE volume_uuid=? AND xid>? AND xid<=?" + in + " AND name LIKE ? ESCAPE '\\'\n"
    "), latest AS MATERIALIZED (\n"
    "  SELECT p.path,(SELECT c.xid FROM changes c INDEXED BY changes_path_idx\n"
    "                 WHERE c.volume_uuid=? AND c.path=p.path AND c.xid>? AND c.xid<=?\n"
    "                 ORDER BY c.xid DESC LIMIT 1) AS xid\n"
    "  FROM candidate_paths p\n"
    ")\n"
    "SELECT l.path,\n"
    "       CASE WHEN l.xid IS NULL THEN b.type ELSE c.after_type END,\n"
    "       CASE WHEN l.xid IS NULL THEN b.inode ELSE c.after_inode END,\n"
    "       CASE WHEN l.xid IS NULL THEN b.parent_inode ELSE c.after_parent_inode END,\n"
    "       CASE WHEN l.xid IS NULL THEN b.size ELSE c.after_size END,\n"
    "       CASE WHEN l.xid IS NULL THEN b.mtime_ns ELSE c.after_mtime_ns END,\n"
    "       CASE WHEN l.xid IS NULL THEN b.meta_bits ELSE c.after_meta_bits END,\n"
    "       CASE WHEN l.xid IS NULL THEN b.generation ELSE c.after_generation END\n"
    "FROM latest l\n"
    "LEFT JOIN baseline_nodes b ON b.volume_uuid=? AND b.path=l.path\n"
    "LEFT JOIN changes c ON c.volume_uuid=? AND c.xid=l.xid AND c.path=l.path\n"
    "WHERE CASE WHEN l.xid IS NULL THEN b.type ELSE c.after_type END IS NOT NULL\n" +
    std::string(ordered ? "ORDER BY l.path COLLATE NOCASE\n" : "") +
    "LIMIT ?";
}

// A name index walked in its own order (name, then row id) in slices: each
// slice reads the entries after the last one the slice before read, at most
// a given count, and answers the paths of those whose names match. A row
// present throughout keeps its place in that order, so it is read once.
struct NameIndexWalk {
    const char* table;
    const char* index;
    bool changes;  // a change row counts up to the XID asked
    std::string name;
    int64_t rowid = std::numeric_limits<int64_t>::min();
    bool done = false;
    size_t nameAt = 0;  // walking the candidate names: the one it is at
};

// The same walk over the entries of a few candidate names alone (those the
// trigram index can hold the query), name after name, at most `entries`
// entries a slice whatever the XIDs of their rows.
void readCandidateNamesSlice(const SnapshotHistoryStore& store, sqlite3* c, NameIndexWalk& walk,
                             const std::string& key, const std::string& pattern, uint64_t baselineXID, uint64_t xid,
                             size_t entries, const std::vector<std::string>& names, std::vector<std::string>& paths) {
    Statement s = store.prepare(
        fmt::format("SELECT rowid,path,{} FROM {} INDEXED BY {} WHERE volume_uuid=? AND name=? AND rowid>? AND "
                    "name LIKE ? ESCAPE '\\' ORDER BY rowid LIMIT ?",
                    walk.changes ? "xid>? AND xid<=?" : "1", walk.table, walk.index),
        c);
    while (entries > 0 && walk.nameAt < names.size()) {
        sqlite3_reset(s.get());
        int at = 0;
        if (walk.changes) {
            bindUnsigned(s.get(), ++at, baselineXID);
            bindUnsigned(s.get(), ++at, xid);
        }
        bindText(s.get(), ++at, key);
        bindText(s.get(), ++at, names[walk.nameAt]);
        bindSigned(s.get(), ++at, walk.rowid);
        bindText(s.get(), ++at, pattern);
        bindSigned(s.get(), ++at, static_cast<int64_t>(entries));
        size_t read = 0;
        store.stepRows(s.get(), "read history entries", [&](sqlite3_stmt* row) {
            ++read;
            walk.rowid = sqlite3_column_int64(row, 0);
            if (sqlite3_column_int(row, 2) != 0) paths.push_back(columnText(row, 1));
        });
        if (read < entries) {
            ++walk.nameAt;
            walk.rowid = std::numeric_limits<int64_t>::min();
        }
        entries -= std::min(entries, std::max<size_t>(read, 1));
    }
    walk.done = walk.nameAt >= names.size();
}

// Reads `walk`'s next slice of at most `entries` index entries (the index
// alone says where it ends) and adds the matching paths to `paths`.
void readNameIndexSlice(const SnapshotHistoryStore& store, sqlite3* c, NameIndexWalk& walk, const std::string& key,
                        const std::string& pattern, uint64_t baselineXID, uint64_t xid, size_t entries,
                        std::vector<std::string>& paths) {
    std::optional<std::pair<std::string, int64_t>> last;
    {
        Statement end = store.prepare(fmt::format("SELECT name,rowid FROM {} INDEXED BY {} WHERE volume_uuid=? AND "
                                                  "(name,rowid)>(?,?) ORDER BY name,rowid LIMIT 1 OFFSET ?",
                                                  walk.table, walk.index),
                                      c);
        bindText(end.get(), 1, key);
        bindText(end.get(), 2, walk.name);
        bindSigned(end.get(), 3, walk.rowid);
        bindSigned(end.get(), 4, static_cast<int64_t>(entries) - 1);
        store.stepRows(end.get(), "read history entries", [&](sqlite3_stmt* row) {
            last.emplace(columnText(row, 0), sqlite3_column_int64(row, 1));
        });
    }
    std::string sql = fmt::format("SELECT path FROM {} INDEXED BY {} WHERE volume_uuid=? AND (name,rowid)>(?,?)",
                                  walk.table, walk.index);
    if (last) sql += " AND (name,rowid)<=(?,?)";
    sql += " AND name LIKE ? ESCAPE '\\'";
    if (walk.changes) sql += " AND xid>? AND xid<=?";
    Statement s = store.prepare(sql, c);
    int at = 0;
    bindText(s.get(), ++at, key);
    bindText(s.get(), ++at, walk.name);
    bindSigned(s.get(), ++at, walk.rowid);
    if (last) {
        bindText(s.get(), ++at, last->first);
        bindSigned(s.get(), ++at, last->second);
    }
    bindText(s.get(), ++at, pattern);
    if (walk.changes) {
        bindUnsigned(s.get(), ++at, baselineXID);
        bindUnsigned(s.get(), ++at, xid);
    }
    store.stepRows(s.get(), "read history entries", [&](sqlite3_stmt* row) { paths.push_back(columnText(row, 0)); });
    if (last) {
        walk.name = std::move(last->first);
        walk.rowid = last->second;
    } else {
        walk.done = true;
    }
}

// A walk's slice that reads to the index's end.
constexpr size_t kWholeWalk = size_t{1} << 40;

// Paths looked up between two asks whether the caller is still there.
constexpr size_t kPathsBetweenCallerChecks = 256;

// Adds to `entries` the paths of `batch` that `keep` keeps, and empties it.
void addKept(const SnapshotHistoryStore::EntryFilter& keep,
             std::vector<std::pair<std::string, SnapshotIndex::Entry>>& batch,
             SnapshotHistoryStore::HistoryEntries& entries) {
    std::vector<std::string_view> paths;
    paths.reserve(batch.size());
    for (const auto& [path, entry] : batch) paths.push_back(path);
    const std::vector<bool> kept = keep(paths);
    for (size_t i = 0; i < batch.size(); ++i)
        if (kept.at(i)) entries.insert_or_assign(std::move(batch[i].first), std::move(batch[i].second));
    batch.clear();
}

}  // namespace

SnapshotHistoryStore::HistoryEntries SnapshotHistoryStore::searchEntries(sqlite3* c, std::string_view volumeUUID,
                                                                         uint64_t xid, std::string_view query,
                                                                         int64_t limit, const EntryFilter* keep,
                                                                         const HiddenTrees* hiddenTrees) {
    checkLimit(limit, "search snapshot entries");
    const std::string key = volumeKey(volumeUUID);
    const auto record = volumeState(key, c);
    if (!record || !record->baselineXID || xid < *record->baselineXID) return {};
    const std::string pattern = "%" + escapeLike(query) + "%";
    const NameFilter filter = nameFilterFor(query);
    LearnedHiddenTrees trees(keep ? hiddenTrees : nullptr);
    std::vector<std::pair<std::string, std::string>> left;
    for (const auto& tree : trees.trees()) {
        if (left.size() == kTreesInStatement) break;
        left.emplace_back(tree + "/", tree + "0");
    }
    // Judged, every match is read (in no order: the answer is all of them
    // or the refusal), and only the kept ones count towards the limit.
    Statement s = prepare(snapshotSearch(filter, keep == nullptr, left.size()), c);
    int at = 0;
    const auto leaveOut = [&] {
        for (const auto& [above, below] : left) {
            bindText(s.get(), ++at, above);
            bindText(s.get(), ++at, below);
        }
    };
    if (filter == NameFilter::candidates) bindText(s.get(), ++at, "%" + std::string(query) + "%");
    bindText(s.get(), ++at, key);
    leaveOut();
    bindText(s.get(), ++at, pattern);
    bindText(s.get(), ++at, key);
    bindUnsigned(s.get(), ++at, *record->baselineXID);
    bindUnsigned(s.get(), ++at, xid);
    leaveOut();
    bindText(s.get(), ++at, pattern);
    bindText(s.get(), ++at, key);
    bindUnsigned(s.get(), ++at, *record->baselineXID);
    bindUnsigned(s.get(), ++at, xid);
    bindText(s.get(), ++at, key);
    bindText(s.get(), ++at, key);
    bindSigned(s.get(), ++at, keep ? -1 : limit + 1);
    if (!keep) {
        HistoryEntries entries = readEntryRows(s.get());
        if (entries.size() > static_cast<size_t>(limit)) throw HistoryStoreError(tooManyMatchesError(limit));
        return entries;
    }
    HistoryEntries entries;
    std::vector<std::pair<std::string, Entry>> batch;
    batch.reserve(kEntryFilterBatch);
    auto judge = [&] {
        addKept(*keep, batch, entries);
        if (entries.size() > static_cast<size_t>(limit)) throw HistoryStoreError(tooManyMatchesError(limit));
        trees.learn();
    };
    stepRows(s.get(), "read history entries", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        if (trees.holds(path)) return;
        auto entry = entryFromColumns(row, 1, path);
        if (!entry) return;
        batch.emplace_back(std::move(path), std::move(*entry));
        if (batch.size() == kEntryFilterBatch) judge();
    });
    judge();
    return entries;
}

SnapshotHistoryStore::HistoryEntries SnapshotHistoryStore::searchEntriesInSlices(
    std::string_view volumeUUID, uint64_t xid, std::string_view query, int64_t limit, const EntryFilter* keep,
    const HiddenTrees* hiddenTrees, size_t sliceRows) {
    checkLimit(limit, "search snapshot entries");
    const std::string key = volumeKey(volumeUUID);
    const std::string pattern = "%" + escapeLike(query) + "%";
    sliceRows = std::max<size_t>(sliceRows, 1);
    LearnedHiddenTrees trees(keep ? hiddenTrees : nullptr);
    HistoryEntries entries;
    NameIndexWalk walks[] = {{"baseline_nodes", "baseline_name_idx", false},
                             {"changes", "changes_name_idx", true}};
    // A query the trigram index can narrow to a few names walks their
    // entries alone; one it cannot, or that matches many names, walks the
    // whole name indexes.
    std::optional<std::vector<std::string>> candidateNames;
    bool namesAsked = false;
    std::optional<SlicedState> asked;
    size_t restarts = 0;
    readInSlices({}, [&](sqlite3* c) {
        if (!asked) {
            asked = SlicedState::first(*this, key, xid, c);
            if (!asked) return false;
        } else if (asked->rowsMoved(*this, key, c)) {
            // A merge gives rows ids the walks may have passed, a baseline
            // advanced turns change rows into baseline rows: both walks
            // begin again. The state is the same, so what was kept stands
            // and is neither read nor judged again.
            for (auto& walk : walks) walk = NameIndexWalk{walk.table, walk.index, walk.changes};
            // Bounded: past the last restart the rest is one read, under
            // which no row moves.
            if (++restarts > kSearchRestartsAtMost) sliceRows = kWholeWalk;
        }
        if (!std::exchange(namesAsked, true) && nameFilterFor(query) == NameFilter::candidates) {
            Statement names = prepare("SELECT name FROM history_names_trigram WHERE name LIKE ? LIMIT ?", c);
            bindText(names.get(), 1, "%" + std::string(query) + "%");
            bindSigned(names.get(), 2, static_cast<int64_t>(kSearchCandidateNames) + 1);
            std::vector<std::string> found;
            stepRows(names.get(), "read history entries",
                     [&](sqlite3_stmt* row) { found.push_back(columnText(row, 0)); });
            if (found.size() <= kSearchCandidateNames) {
                std::sort(found.begin(), found.end());
                found.erase(std::unique(found.begin(), found.end()), found.end());
                candidateNames = std::move(found);
            }
        }
        const bool narrowed = candidateNames.has_value();
        std::vector<std::string> found;
        for (auto& walk : walks) {
            if (walk.done) continue;
            if (narrowed)
                readCandidateNamesSlice(*this, c, walk, key, pattern, asked->baselineXID(), asked->upTo(), sliceRows,
                                        *candidateNames, found);
            else
                readNameIndexSlice(*this, c, walk, key, pattern, asked->baselineXID(), asked->upTo(), sliceRows, found);
        }
        // Each path's state at the XID: the last change up to it, else the
        // baseline's row.
        Statement changed = prepare(
            "SELECT after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
            "after_generation FROM changes INDEXED BY changes_path_idx WHERE volume_uuid=? AND path=? AND xid>? "
            "AND xid<=? ORDER BY xid DESC LIMIT 1",
            c);
        Statement base = prepare(
            "SELECT type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM baseline_nodes "
            "WHERE volume_uuid=? AND path=?",
            c);
        // A path has rows in both indexes, and a change row for each
        // snapshot that changed it: read and judged once a slice, and never
        // again once kept. Those left out are not remembered past the slice,
        // so that a search over many hidden names holds no more than a
        // slice's of them; one met again in a later slice is judged again.
        std::set<std::string, std::less<>> decided;
        std::vector<std::pair<std::string, Entry>> batch;
        size_t looked = 0;
        for (auto& path : found) {
            // Each path's reads are too short for SQLite's progress probe, and
            // past the last restart one slice holds every match: a caller who
            // went is asked for here.
            if (++looked % kPathsBetweenCallerChecks == 0 && helper::callerGone()) throw HistoryQueryCancelled();
            if (trees.holds(path) || entries.contains(path) || !decided.insert(path).second) continue;
            std::optional<Entry> state;
            bool anyChange = false;
            sqlite3_reset(changed.get());
            bindText(changed.get(), 1, key);
            bindText(changed.get(), 2, path);
            bindUnsigned(changed.get(), 3, asked->baselineXID());
            bindUnsigned(changed.get(), 4, asked->upTo());
            stepRows(changed.get(), "read history entries", [&](sqlite3_stmt* row) {
                anyChange = true;
                state = entryFromColumns(row, 0, path);
            });
            if (!anyChange) {
                sqlite3_reset(base.get());
                bindText(base.get(), 1, key);
                bindText(base.get(), 2, path);
                stepRows(base.get(), "read history entries",
                         [&](sqlite3_stmt* row) { state = entryFromColumns(row, 0, path); });
            }
            if (state) batch.emplace_back(std::move(path), std::move(*state));
        }
        // Judged inside the slice's read, as the rows were read.
        if (keep && !batch.empty()) {
            addKept(*keep, batch, entries);
            trees.learn();
        } else {
            for (auto& [path, entry] : batch) entries.insert_or_assign(std::move(path), std::move(entry));
        }
        if (entries.size() > static_cast<size_t>(limit)) throw HistoryStoreError(tooManyMatchesError(limit));
        return std::any_of(std::begin(walks), std::end(walks), [](const auto& w) { return !w.done; });
    });
    return entries;
}

}  // namespace tr::history
