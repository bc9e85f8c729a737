// Questions over every indexed state at once: a folder's union across time,
// names matched in any version, versions kept only by snapshots, and files
// deleted but still held.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/history/store/NameIndex.hpp"
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"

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

// Answers come in rank order: whole names, then names that begin with the
// query, then names that merely hold it. Each rank is read on its own, so a
// rank that fills the limit spares the reads of the ranks after it.
enum class NameRank { whole, prefix, inner };

// The distinct names of one rank, always checked with the very LIKE and
// lower() tests that rank the rows; the folded-name index and the trigram
// index only narrow what those tests read. The text comes from fixed pieces.
std::string rankNames(NameRank rank, bool foldedRange, bool trigrams) {
    // The containment test first: a scan of every name reads the rank's own
    // tests only for the names that hold the query.
    std::vector<std::string> where{"name LIKE :contains ESCAPE '\\'"};
    const auto narrowed = [&] {
        if (trigrams) where.push_back("id IN (SELECT rowid FROM history_names_trigram WHERE name LIKE :raw)");
    };
    switch (rank) {
        case NameRank::whole: where.push_back("lower(name)=:folded"); break;
        case NameRank::prefix:
            if (foldedRange) {
                where.push_back("lower(name)>=:folded");
                where.push_back("lower(name)<:above");
            } else {
                narrowed();
            }
            where.push_back("lower(name) LIKE :prefix ESCAPE '\\'");
            where.push_back("lower(name)<>:folded");
            break;
        case NameRank::inner:
            narrowed();
            where.push_back("NOT lower(name) LIKE :prefix ESCAPE '\\'");
            where.push_back("lower(name)<>:folded");
            break;
    }
    return fmt::format("SELECT name FROM history_names WHERE {}", fmt::join(where, " AND "));
}

// Every version of the paths named in `names`, the newest per path, the
// head's values for a path still there; ordered within one rank.
std::string rankSearch(const std::string& names) {
    return "WITH rank_names AS MATERIALIZED (" + names + "),\n"
    "matching_states AS (\n"
    "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation,0 AS xid\n"
    "FROM baseline_nodes INDEXED BY baseline_name_idx\n"
    "WHERE volume_uuid=:volume AND name IN (SELECT name FROM rank_names)\n"
    "UNION ALL\n"
    "SELECT path,\n"
    "COALESCE(after_type,before_type), COALESCE(after_inode,before_inode),\n"
    "COALESCE(after_parent_inode,before_parent_inode),\n"
    "COALESCE(after_size,before_size), COALESCE(after_mtime_ns,before_mtime_ns),\n"
    "COALESCE(after_meta_bits,before_meta_bits),\n"
    "COALESCE(after_generation,before_generation), xid\n"
    "FROM changes INDEXED BY changes_name_idx\n"
    "WHERE volume_uuid=:volume AND name IN (SELECT name FROM rank_names)\n"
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
    "LEFT JOIN head_nodes h ON h.volume_uuid=:volume AND h.path=r.path\n"
    "WHERE r.rownum=1 AND r.type IS NOT NULL\n"
    "ORDER BY is_deleted, r.xid DESC, r.path COLLATE NOCASE\n"
    "LIMIT :limit";
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// The least text above every text that begins with `text`, byte-wise.
std::optional<std::string> textAbove(std::string text) {
    while (!text.empty() && static_cast<unsigned char>(text.back()) == 0xFF) text.pop_back();
    if (text.empty()) return std::nullopt;
    text.back() = static_cast<char>(static_cast<unsigned char>(text.back()) + 1);
    return text;
}

void bindNamed(sqlite3_stmt* s, const char* name, std::string_view text) {
    if (const int at = sqlite3_bind_parameter_index(s, name); at > 0) bindText(s, at, text);
}

}  // namespace

SnapshotHistoryStore::SearchResult SnapshotHistoryStore::searchAllVersions(
    sqlite3* c, std::string_view volumeUUID, std::string_view query, int64_t limit,
    const std::function<bool()>& isCancelled) const {
    checkLimit(limit, "search history");
    const std::string key = volumeKey(volumeUUID);
    // Folded as SQLite's lower() folds, A-Z only: a name with a non-ASCII
    // capital still ranks as equal to its own spelling.
    const std::string folded = asciiLower(query);
    const std::string prefix = escapeLike(folded) + "%";
    const std::string contains = "%" + escapeLike(query) + "%";
    // LIKE reads an invalid byte as U+FFFD, so only an ASCII query is sure
    // to match exactly the names whose folded bytes begin with it.
    const std::optional<std::string> above = isASCII(query) ? textAbove(folded) : std::nullopt;
    // The trigram LIKE knows no ESCAPE and reads "%" and "_" as wildcards,
    // which only widens what the exact tests then read.
    const bool trigrams = hasTrigramRun(query) && !hooks::nameCandidatesDisabled();
    const std::string raw = "%" + std::string(query) + "%";
    SearchResult result;
    const auto wanted = static_cast<size_t>(limit) + 1;
    for (NameRank rank : {NameRank::whole, NameRank::prefix, NameRank::inner}) {
        Statement s = prepare(rankSearch(rankNames(rank, above.has_value(), trigrams)), c);
        bindNamed(s.get(), ":folded", folded);
        if (above) bindNamed(s.get(), ":above", *above);
        bindNamed(s.get(), ":prefix", prefix);
        bindNamed(s.get(), ":contains", contains);
        bindNamed(s.get(), ":raw", raw);
        bindNamed(s.get(), ":volume", key);
        bindSigned(s.get(), sqlite3_bind_parameter_index(s.get(), ":limit"),
                   static_cast<int64_t>(wanted - result.items.size()));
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
        if (result.items.size() >= wanted) break;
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
