// Questions over every indexed state at once: a folder's union across time,
// names matched in any version, versions kept only by snapshots, and files
// deleted but still held.
#include <fmt/format.h>

#include "helper/history/store/NameIndex.hpp"
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"

namespace tr::history {

using SnapshotIndex::Entry;

namespace {

enum class UnionTable { head, baseline };

std::string unionStatement(UnionTable table) {
    // The table name comes from this enum only.
    return fmt::format(
        "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM {}\n"
        "WHERE volume_uuid=? AND path>? AND path<? AND (LENGTH(path) - LENGTH(REPLACE(path, '/', ''))) = ?",
        table == UnionTable::head ? "head_nodes" : "baseline_nodes");
}

struct Range {
    std::string lower;
    std::string upper;
    int depth;
};

Range rangeOf(std::string_view folder) {
    if (folder == "/") return {"/", "0", 1};
    int slashes = 0;
    for (char ch : folder) slashes += ch == '/';
    return {std::string(folder) + "/", std::string(folder) + "0", slashes + 1};
}

void bindRange(sqlite3_stmt* s, const std::string& key, const Range& r) {
    bindText(s, 1, key);
    bindText(s, 2, r.lower);
    bindText(s, 3, r.upper);
    sqlite3_bind_int(s, 4, r.depth);
}

}  // namespace

std::vector<SnapshotHistoryStore::HistoryItem> SnapshotHistoryStore::unionChildren(sqlite3* c,
                                                                                   std::string_view volumeUUID,
                                                                                   std::string_view parentPath) const {
    const std::string key = volumeKey(volumeUUID);
    const Range range = rangeOf(parentPath);
    HistoryEntries head;
    {
        Statement s = prepare(unionStatement(UnionTable::head), c);
        bindRange(s.get(), key, range);
        head = readEntryRows(s.get());
    }
    HistoryEntries earlier;
    {
        Statement s = prepare(unionStatement(UnionTable::baseline), c);
        bindRange(s.get(), key, range);
        stepRows(s.get(), "read union baseline", [&](sqlite3_stmt* row) {
            std::string path = columnText(row, 0);
            if (auto e = entryFromColumns(row, 1, path)) earlier.insert_or_assign(std::move(path), std::move(*e));
        });
    }
    {
        Statement s = prepare(
            "SELECT path,after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
            "after_generation\nFROM changes\n"
            "WHERE volume_uuid=? AND path>? AND path<? AND (LENGTH(path) - LENGTH(REPLACE(path, '/', ''))) = ?\n"
            "ORDER BY xid",
            c);
        bindRange(s.get(), key, range);
        // A deletion row is skipped: the item keeps its last known state.
        stepRows(s.get(), "read union changes", [&](sqlite3_stmt* row) {
            std::string path = columnText(row, 0);
            if (auto e = entryFromColumns(row, 1, path)) earlier.insert_or_assign(std::move(path), std::move(*e));
        });
    }
    std::vector<HistoryItem> items;
    items.reserve(head.size() + earlier.size());
    for (auto& [path, e] : head) items.push_back({e, false});
    for (auto& [path, e] : earlier)
        if (!head.contains(path)) items.push_back({e, true});
    return items;
}

namespace {

// The statement's text comes from fixed pieces only.
std::string allVersionsSearch(NameFilter filter) {
    const bool narrowed = filter == NameFilter::candidates;
    const std::string in = narrowed ? kInCandidates : "";
    return std::string(narrowed ? kCandidateNames : "WITH ") +
    "matching_states AS (\n"
    "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation,0 AS xid,\n"
    "CASE WHEN lower(name)=? THEN 0\n"
    "WHEN lower(name) LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END AS rank\n"
    "FROM baseline_nodes INDEXED BY baseline_name_idx\n"
    "WHERE volume_uuid=?" + in + " AND name LIKE ? ESCAPE '\\'\n"
    "UNION ALL\n"
    "SELECT path,\n"
    "COALESCE(after_type,before_type), COALESCE(after_inode,before_inode),\n"
    "COALESCE(after_parent_inode,before_parent_inode),\n"
    "COALESCE(after_size,before_size), COALESCE(after_mtime_ns,before_mtime_ns),\n"
    "COALESCE(after_meta_bits,before_meta_bits),\n"
    "COALESCE(after_generation,before_generation), xid,\n"
    "CASE WHEN lower(name)=? THEN 0\n"
    "WHEN lower(name) LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END AS rank\n"
    "FROM changes INDEXED BY changes_name_idx\n"
    "WHERE volume_uuid=?" + in + " AND name LIKE ? ESCAPE '\\'\n"
    "), ranked AS (\n"
    "SELECT *, ROW_NUMBER() OVER (PARTITION BY path ORDER BY xid DESC) AS rownum\n"
    "FROM matching_states\n"
    ")\n"
    "SELECT r.path,\n"
    "COALESCE(h.type,r.type), COALESCE(h.inode,r.inode),\n"
    "COALESCE(h.parent_inode,r.parent_inode), COALESCE(h.size,r.size),\n"
    "COALESCE(h.mtime_ns,r.mtime_ns), COALESCE(h.meta_bits,r.meta_bits),\n"
    "COALESCE(h.generation,r.generation),\n"
    "CASE WHEN h.path IS NULL THEN 1 ELSE 0 END AS is_deleted\n"
    "FROM ranked r\n"
    "LEFT JOIN head_nodes h ON h.volume_uuid=? AND h.path=r.path\n"
    "WHERE r.rownum=1 AND r.type IS NOT NULL\n"
    "ORDER BY r.rank, is_deleted, r.xid DESC, r.path COLLATE NOCASE\n"
    "LIMIT ?";
}

}  // namespace

SnapshotHistoryStore::SearchResult SnapshotHistoryStore::searchAllVersions(
    sqlite3* c, std::string_view volumeUUID, std::string_view query, int64_t limit,
    const std::function<bool()>& isCancelled) const {
    checkLimit(limit, "search history");
    const std::string key = volumeKey(volumeUUID);
    // Folded as SQLite's lower() folds, A-Z only: a name with a non-ASCII
    // capital still ranks as equal to its own spelling.
    const std::string lowered = asciiLower(query);
    const std::string prefix = escapeLike(lowered) + "%";
    const std::string contains = "%" + escapeLike(query) + "%";
    const NameFilter filter = nameFilterFor(query);
    Statement s = prepare(allVersionsSearch(filter), c);
    int at = 0;
    if (filter == NameFilter::candidates) bindText(s.get(), ++at, "%" + std::string(query) + "%");
    bindText(s.get(), at + 1, lowered);
    bindText(s.get(), at + 2, prefix);
    bindText(s.get(), at + 3, key);
    bindText(s.get(), at + 4, contains);
    bindText(s.get(), at + 5, lowered);
    bindText(s.get(), at + 6, prefix);
    bindText(s.get(), at + 7, key);
    bindText(s.get(), at + 8, contains);
    bindText(s.get(), at + 9, key);
    bindSigned(s.get(), at + 10, limit + 1);
    SearchResult result;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        if (auto e = entryFromColumns(s.get(), 1, columnText(s.get(), 0)))
            result.items.push_back({std::move(*e), sqlite3_column_int64(s.get(), 8) != 0});
    }
    if (rc == SQLITE_INTERRUPT) throw HistoryQueryCancelled();
    if (rc != SQLITE_DONE) {
        if (isCancelled && isCancelled()) throw HistoryQueryCancelled();
        throw HistoryStoreError(temporalSearchError(rc, sqlite3_errmsg(c)));
    }
    if (result.items.size() > static_cast<size_t>(limit)) {
        result.items.resize(static_cast<size_t>(limit));
        result.hasMore = true;
    }
    return result;
}

std::vector<SnapshotHistoryStore::DeadVersion> SnapshotHistoryStore::deadVersions(sqlite3* c,
                                                                                 std::string_view volumeUUID) const {
    const std::string key = volumeKey(volumeUUID);
    Statement s = prepare(
        "SELECT path, xid,\n"
        "       before_type, before_inode, before_size, before_mtime_ns,\n"
        "       after_type, after_inode, after_size, after_mtime_ns\n"
        "FROM changes INDEXED BY changes_path_idx\n"
        "WHERE volume_uuid=? ORDER BY path, xid",
        c);
    bindText(s.get(), 1, key);
    std::vector<DeadVersion> out;
    std::optional<DeadVersion> group;
    int64_t largest = 0;
    auto close = [&] {
        if (group && group->heldBytes > 0) out.push_back(std::move(*group));
        group.reset();
    };
    stepRows(s.get(), "analyze dead versions", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        if (!group || group->path != path) {
            close();
            if (out.size() >= kDeadVersionLimit) throw HistoryStoreError(historyTooLargeError());
            group = DeadVersion{std::move(path), 0, false, 0};
            largest = 0;
        }
        const bool afterPresent = !columnIsNull(row, 6);
        group->presentAtHead = afterPresent;
        if (columnIsNull(row, 2) || sqlite3_column_int64(row, 2) != 1) return;
        const int64_t beforeSize = sqlite3_column_int64(row, 4);
        if (beforeSize < 1) return;
        // Only metadata changed: the same content lives on.
        if (afterPresent && sqlite3_column_int64(row, 7) == sqlite3_column_int64(row, 3) &&
            sqlite3_column_int64(row, 8) == beforeSize && sqlite3_column_int64(row, 9) == sqlite3_column_int64(row, 5))
            return;
        if (beforeSize > largest) {
            group->heldBytes = beforeSize;
            group->sinceXID = columnUnsigned(row, 1);
            largest = beforeSize;
        }
    });
    close();
    return out;
}

std::vector<SnapshotHistoryStore::DeletedFile> SnapshotHistoryStore::deletedFiles(sqlite3* c,
                                                                                 std::string_view volumeUUID,
                                                                                 int64_t limit) const {
    checkLimit(limit, "read deleted files");
    const std::string key = volumeKey(volumeUUID);
    Statement s = prepare(
        "WITH ranked AS (\n"
        "  SELECT path,xid,before_size,\n"
        "         ROW_NUMBER() OVER (PARTITION BY path ORDER BY xid DESC) AS rownum\n"
        "  FROM changes\n"
        "  WHERE volume_uuid=? AND after_type IS NULL AND before_type=1\n"
        ")\n"
        "SELECT r.path,r.xid,r.before_size\n"
        "FROM ranked r\n"
        "LEFT JOIN head_nodes h ON h.volume_uuid=? AND h.path=r.path\n"
        "WHERE r.rownum=1 AND h.path IS NULL\n"
        "ORDER BY r.xid DESC\n"
        "LIMIT ?",
        c);
    bindText(s.get(), 1, key);
    bindText(s.get(), 2, key);
    bindSigned(s.get(), 3, limit);
    std::vector<DeletedFile> out;
    stepRows(s.get(), "read deleted files", [&](sqlite3_stmt* row) {
        out.push_back({columnText(row, 0), sqlite3_column_int64(row, 2), columnUnsigned(row, 1)});
    });
    return out;
}

std::map<std::string, uint64_t> SnapshotHistoryStore::headFolderInodes(sqlite3* c, std::string_view volumeUUID,
                                                                       const std::vector<std::string>& paths) const {
    const std::string key = volumeKey(volumeUUID);
    Statement s = prepare("SELECT inode FROM head_nodes WHERE volume_uuid=? AND path=? AND type=?", c);
    std::map<std::string, uint64_t> out;
    for (const auto& path : paths) {
        sqlite3_reset(s.get());
        bindText(s.get(), 1, key);
        bindText(s.get(), 2, path);
        bindSigned(s.get(), 3, static_cast<int64_t>(SnapshotIndex::EntryType::directory));
        stepRows(s.get(), "read indexed folders", [&](sqlite3_stmt* row) { out[path] = columnUnsigned(row, 0); });
    }
    return out;
}

std::optional<SnapshotHistoryStore::FolderHeld> SnapshotHistoryStore::lastHeldAsFolder(
    sqlite3* c, std::string_view volumeUUID, const std::string& path) const {
    const std::string key = volumeKey(volumeUUID);
    const int64_t folder = static_cast<int64_t>(SnapshotIndex::EntryType::directory);
    std::optional<FolderHeld> held;
    Statement head = prepare("SELECT 1 FROM head_nodes WHERE volume_uuid=? AND path=? AND type=?", c);
    bindText(head.get(), 1, key);
    bindText(head.get(), 2, path);
    bindSigned(head.get(), 3, folder);
    stepRows(head.get(), "read indexed folders", [&](sqlite3_stmt*) { held = FolderHeld{true, std::nullopt}; });
    if (held) return held;
    Statement gone = prepare(
        "SELECT xid FROM changes WHERE volume_uuid=? AND path=? AND before_type=? ORDER BY xid DESC LIMIT 1", c);
    bindText(gone.get(), 1, key);
    bindText(gone.get(), 2, path);
    bindSigned(gone.get(), 3, folder);
    stepRows(gone.get(), "read indexed folders",
             [&](sqlite3_stmt* row) { held = FolderHeld{false, columnUnsigned(row, 0)}; });
    return held;
}

}  // namespace tr::history
