// Questions over every indexed state at once: a folder's union across time,
// names matched in any version, versions kept only by snapshots, and files
// deleted but still held.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/history/store/LearnedHiddenTrees.hpp"
#include "helper/history/store/NameIndex.hpp"
#include "helper/history/store/HistorySchema.hpp"
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history {

using SnapshotIndex::Entry;

std::string SnapshotHistoryStore::unionRowsStatement(bool head) {
    // Named: a head without row ids is its key's tree, and SQLite takes the
    // key's range for the folder, every row below it, over the depth index.
    return fmt::format(
        "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM {0} INDEXED BY {1}\nWHERE {2}",
        head ? "head_nodes" : "baseline_nodes", head ? "head_depth_idx" : "baseline_depth_idx",
        directChildrenWhere());
}

std::vector<SnapshotHistoryStore::HistoryItem> SnapshotHistoryStore::unionChildren(sqlite3* c,
                                                                                   std::string_view volumeUUID,
                                                                                   std::string_view parentPath) const {
    const std::string key = volumeKey(volumeUUID);
    const FolderRange range = folderRange(parentPath);
    HistoryEntries head;
    {
        Statement s = prepare(unionRowsStatement(true), c);
        bindFolderRange(s.get(), key, range);
        head = readEntryRows(s.get());
    }
    HistoryEntries earlier;
    {
        Statement s = prepare(unionRowsStatement(false), c);
        bindFolderRange(s.get(), key, range);
        stepRows(s.get(), "read union baseline", [&](sqlite3_stmt* row) {
            std::string path = columnText(row, 0);
            if (auto e = entryFromColumns(row, 1, path)) earlier.insert_or_assign(std::move(path), std::move(*e));
        });
    }
    {
        Statement s = prepare(
            "SELECT path,after_type,after_inode,after_parent_inode,after_size,after_mtime_ns,after_meta_bits,"
            "after_generation\nFROM changes\nWHERE " + directChildrenWhere() + "\nORDER BY xid",
            c);
        bindFolderRange(s.get(), key, range);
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

// A rank's tests: whichever way its rows are read, these decide membership.
std::string rankTests(NameRank rank) {
    switch (rank) {
        case NameRank::whole: return "name LIKE :contains ESCAPE '\\' AND lower(name)=:folded";
        case NameRank::prefix:
            return "name LIKE :contains ESCAPE '\\' AND lower(name) LIKE :prefix ESCAPE '\\' AND lower(name)<>:folded";
        case NameRank::inner:
            return "name LIKE :contains ESCAPE '\\' AND NOT lower(name) LIKE :prefix ESCAPE '\\' AND "
                   "lower(name)<>:folded";
    }
    return {};
}

// The distinct names of one rank, checked with the rank's own tests; the
// folded-name index and the trigram index only narrow what those tests
// read. The text comes from fixed pieces.
std::string rankNames(NameRank rank, bool foldedRange, bool trigrams, bool trigramPhrase) {
    std::vector<std::string> where{rankTests(rank)};
    std::string from = "history_names";
    const auto narrowed = [&] {
        if (!trigrams) return;
        // Matches of the terms stream from the trigram index, so a read
        // with a limit stops early.
        if (trigramPhrase)
            from = "(SELECT h.id AS id, h.name AS name FROM history_names_trigram\n"
                   "JOIN history_names h ON h.id=history_names_trigram.rowid\n"
                   "WHERE history_names_trigram MATCH :phrase)";
        else
            where.push_back("id IN (SELECT rowid FROM history_names_trigram WHERE name LIKE :raw)");
    };
    switch (rank) {
        case NameRank::whole: break;
        case NameRank::prefix:
            if (foldedRange) {
                where.push_back("lower(name)>=:folded");
                where.push_back("lower(name)<:above");
            } else {
                narrowed();
            }
            break;
        case NameRank::inner: narrowed(); break;
    }
    return fmt::format("SELECT name FROM {} WHERE {}", from, fmt::join(where, " AND "));
}

// Counts, up to :walk_above, read from the folded-name or trigram index
// alone. For an ASCII query the names whose folded text lies strictly
// between the query and the text above it are exactly the prefix rank's
// names; the query of three or four characters as one phrase (its
// trigrams one after another) finds the names that hold it. Two tiles as
// terms also found every name that held both apart, which in names built of
// a few words ("invoice-image" for "ce-i") counted thousands the rank lacks.
constexpr const char* kPrefixNamesCount =
    "SELECT count(*) FROM (SELECT 1 FROM history_names WHERE lower(name)>:folded AND lower(name)<:above "
    "LIMIT :walk_above)";
constexpr const char* kHolderNamesCount =
    "SELECT count(*) FROM (SELECT 1 FROM history_names_trigram WHERE history_names_trigram MATCH :holders "
    "LIMIT :walk_above)";
constexpr const char* kWholeNamesCount = "SELECT count(*) FROM history_names WHERE lower(name)=:folded";

// A change row as a search reads it: its xid, path, newest state and
// whether the path is there after it.
constexpr const char* kSearchChangeColumns =
    "xid,path,\n"
    "COALESCE(after_type,before_type), COALESCE(after_inode,before_inode),\n"
    "COALESCE(after_parent_inode,before_parent_inode),\n"
    "COALESCE(after_size,before_size), COALESCE(after_mtime_ns,before_mtime_ns),\n"
    "COALESCE(after_meta_bits,before_meta_bits),\n"
    "COALESCE(after_generation,before_generation), after_type IS NOT NULL\n";

// The rows of one rank's names: every baseline row (xid 0; a path with a
// change row takes its newest change instead) and every change row with its
// state. The names are read once for both, at most :names_limit of them;
// when :walk_above of them are found, the first row (xid -1) says so and the
// rank is better read in path order.
std::string rankRows(const std::string& names) {
    return "WITH rank_names AS MATERIALIZED (" + names + " LIMIT :names_limit)\n"
    "SELECT -1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL WHERE (SELECT count(*) FROM rank_names)>=:walk_above\n"
    "UNION ALL\n"
    "SELECT 0,path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation,1\n"
    "FROM baseline_nodes INDEXED BY baseline_name_idx\n"
    "WHERE volume_uuid=:volume AND name IN (SELECT name FROM rank_names)\n"
    "UNION ALL\n"
    "SELECT " + std::string(kSearchChangeColumns) +
    "FROM changes INDEXED BY changes_name_idx\n"
    "WHERE volume_uuid=:volume AND name IN (SELECT name FROM rank_names)";
}

// The change rows of a rank, read by testing every change row's name in
// path order from :from on: the index holds the name, so a row is read from
// the table only when it passes, and a hidden tree is passed by one seek.
std::string rankChangeRows(NameRank rank) {
    return "SELECT " + std::string(kSearchChangeColumns) +
           "FROM changes INDEXED BY changes_path_idx\nWHERE volume_uuid=:volume AND path>=:from AND " +
           rankTests(rank) + "\nORDER BY path";
}

// The baseline rows of a rank in answer order, read until the limit; only
// the rows that pass the tests are read from the table.
std::string rankPathWalk(NameRank rank) {
    return "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation\n"
           "FROM baseline_nodes INDEXED BY baseline_nocase_idx\nWHERE volume_uuid=:volume AND "
           "path>=:from COLLATE NOCASE AND " +
           rankTests(rank) + "\nORDER BY path COLLATE NOCASE";
}

// Matching names above which a rank is read in path order. That walk reads
// about wanted x names / matches index rows and stops; reading by name
// costs a few row lookups per match, about 13 times an index row's test.
int64_t pathWalkThreshold(int64_t names, size_t wanted) {
    const auto balance = static_cast<int64_t>(std::sqrt(static_cast<double>(names) * static_cast<double>(wanted) / 13.0));
    return std::max(balance, static_cast<int64_t>(2 * wanted));
}

// Paths in the order of SQLite's NOCASE: A-Z folded, then bytes unsigned.
// Paths share long folder prefixes: equal bytes are passed unfolded.
bool searchPathBeforeNoCase(std::string_view a, std::string_view b) {
    const auto fold = [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
    };
    const size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    // Equal bytes decide nothing: the shared folders are passed a word at a time.
    for (uint64_t x = 0, y = 0; i + sizeof x <= common; i += sizeof x) {
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) break;
    }
    for (; i < common; ++i) {
        if (a[i] == b[i]) continue;
        const auto x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// The paths of a rank with a change row, each once with its newest row:
// its state at `xid` and whether the path is there after that change. A
// rank may hold every path of a large tree, each read as one row: a flat
// table keeps a row's cost to its one path string.
class ChangedPaths {
public:
    struct Hit {
        uint64_t xid = 0;
        size_t hash = 0;
        std::string path;
        // The newest state's columns, made an entry only when taken; a
        // state without a type this store knows is no answer.
        std::optional<SnapshotIndex::EntryType> type;
        uint64_t inode = 0, parentInode = 0;
        int64_t size = 0, mtimeNS = 0, metaBits = 0, generation = 0;
        bool present = false;

        Entry entry() const { return Entry{*type, path, inode, parentInode, size, mtimeNS, metaBits, generation}; }
    };

    // The row's path and state, kept when no newer row of the path came.
    void note(sqlite3_stmt* row, int xidColumn, int pathColumn, int typeColumn, int presentColumn) {
        const uint64_t xid = columnUnsigned(row, xidColumn);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, pathColumn));
        const std::string_view path(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(row, pathColumn)));
        const size_t hash = std::hash<std::string_view>{}(path);
        if (slots_.empty()) slots_.assign(64, 0);
        uint32_t& slot = slots_[slotOf(path, hash)];
        uint32_t at = slot;
        if (at == 0) {
            hits_.push_back({.hash = hash, .path = std::string(path)});
            at = slot = static_cast<uint32_t>(hits_.size());
            if (hits_.size() * 2 > slots_.size()) grow();
        }
        Hit& found = hits_[at - 1];
        if (xid < found.xid) return;
        found.xid = xid;
        // As entryFromColumns reads them.
        found.type = columnIsNull(row, typeColumn)
                         ? std::nullopt
                         : SnapshotIndex::entryTypeFromRaw(sqlite3_column_int64(row, typeColumn));
        found.inode = columnUnsigned(row, typeColumn + 1);
        found.parentInode = columnUnsigned(row, typeColumn + 2);
        found.size = sqlite3_column_int64(row, typeColumn + 3);
        found.mtimeNS = sqlite3_column_int64(row, typeColumn + 4);
        found.metaBits = sqlite3_column_int64(row, typeColumn + 5);
        found.generation = sqlite3_column_int64(row, typeColumn + 6);
        found.present = sqlite3_column_int(row, presentColumn) != 0;
    }

    bool contains(std::string_view path) const {
        return !slots_.empty() && slots_[slotOf(path, std::hash<std::string_view>{}(path))] != 0;
    }

    std::vector<Hit>& hits() { return hits_; }

    void clear() {
        hits_.clear();
        slots_.clear();
    }

private:
    // The slot that holds `path`, or the empty one where it goes.
    size_t slotOf(std::string_view path, size_t hash) const {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const uint32_t slot = slots_[at];
            if (slot == 0) return at;
            const Hit& hit = hits_[slot - 1];
            if (hit.hash == hash && hit.path == path) return at;
        }
    }

    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        const size_t mask = slots_.size() - 1;
        for (uint32_t i = 0; i < hits_.size(); ++i) {
            size_t at = hits_[i].hash & mask;
            while (slots_[at] != 0) at = (at + 1) & mask;
            slots_[at] = i + 1;
        }
    }

    std::vector<Hit> hits_;
    // Open addressing: an index into hits_ plus one, 0 where empty.
    std::vector<uint32_t> slots_;
};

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

// The trigrams that tile an ASCII query (the last one overlapping when its
// length is no multiple of three). Every name that holds the query holds
// them all, and a few terms cost far less than the phrase of every trigram.
std::vector<std::string> trigramTilesOf(std::string_view query) {
    std::vector<std::string> tiles;
    size_t at = 0;
    for (; at + 3 <= query.size(); at += 3) tiles.emplace_back(query.substr(at, 3));
    if (at < query.size() && query.size() >= 3) tiles.emplace_back(query.substr(query.size() - 3));
    return tiles;
}

// One FTS5 term, quoted, its quotes doubled.
std::string quotedTerm(std::string_view piece) {
    std::string out = "\"";
    for (char ch : piece) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + '"';
}

std::string allTerms(const std::vector<std::string>& tiles) {
    std::string out;
    for (const auto& tile : tiles) out += (out.empty() ? "" : " AND ") + quotedTerm(tile);
    return out;
}

// Terms matching more names than this are common: an AND reads every
// common term's whole list, so a few rare terms are cheaper when there are.
constexpr int64_t kCommonTermNames = 256;
// The names two common tiles may share and still be read alone.
constexpr int64_t kPairSharedNames = 1024;
// Tiles whose probe a search keeps; a few hundred cover a fixture's words.
constexpr size_t kKnownTilesAtMost = 8192;
// Folder inodes a read connection keeps; a search's levels are a few
// thousand at most.
constexpr size_t kFolderInodesCachedAtMost = 16384;

// A reader's kept answer for `cacheKey`, looked up and kept when missing; a
// full cache is emptied first (the caller holds this call's answers).
template <class Value, class LookUp>
Value keptOrLookedUp(std::unordered_map<std::string, Value>& cache, std::string cacheKey, const LookUp& lookUp) {
    auto it = cache.find(cacheKey);
    if (it == cache.end()) {
        if (cache.size() >= kFolderInodesCachedAtMost) cache.clear();
        it = cache.emplace(std::move(cacheKey), lookUp()).first;
    }
    return it->second;
}
// The fewest rows a filtered search judges at once: near the limit, a
// batch of a few rows would ask about folders a few at a time, and each
// batch costs a round of checks as the caller.
constexpr size_t kFilterBatchRows = 64;

void bindNamed(sqlite3_stmt* s, const char* name, std::string_view text) {
    if (const int at = sqlite3_bind_parameter_index(s, name); at > 0) bindText(s, at, text);
}

void bindNamed64(sqlite3_stmt* s, const char* name, int64_t value) {
    if (const int at = sqlite3_bind_parameter_index(s, name); at > 0) bindSigned(s, at, value);
}

}  // namespace

std::optional<SnapshotHistoryStore::TileNames> SnapshotHistoryStore::knownTileNames(const std::string& tile,
                                                                                    int64_t allNames) const {
    std::lock_guard lock(tileNamesLock_);
    if (tileNamesAt_ != allNames) return std::nullopt;
    const auto it = tileNames_.find(tile);
    if (it == tileNames_.end()) return std::nullopt;
    return it->second;
}

void SnapshotHistoryStore::learnTileNames(const std::string& tile, int64_t allNames, TileNames names) const {
    std::lock_guard lock(tileNamesLock_);
    if (tileNamesAt_ != allNames || tileNames_.size() >= kKnownTilesAtMost) {
        tileNames_.clear();
        tileNamesAt_ = allNames;
    }
    tileNames_[tile] = names;
}

SnapshotHistoryStore::SearchResult SnapshotHistoryStore::searchAllVersions(
    sqlite3* c, std::string_view volumeUUID, std::string_view query, int64_t limit,
    const std::function<bool()>& isCancelled, const SearchFilter* filter) const {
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
    // An ASCII query as trigram terms reads the trigram index alone, where
    // LIKE also reads every candidate's text; "%" and "_" are plain text
    // there, and no ASCII character can hide in a neighbour's bytes.
    const bool phrase = isASCII(query);
    const std::vector<std::string> tiles = phrase ? trigramTilesOf(query) : std::vector<std::string>{};
    SearchResult result;
    const auto wanted = static_cast<size_t>(limit) + 1;
    // A step's end: done, or the cancellation or search error.
    const auto finished = [&](int rc) {
        if (rc == SQLITE_DONE) return;
        if (rc == SQLITE_INTERRUPT) throw HistoryQueryCancelled();
        if (isCancelled && isCancelled()) throw HistoryQueryCancelled();
        throw HistoryStoreError(temporalSearchError(rc, sqlite3_errmsg(c)));
    };
    const auto step = [&](sqlite3_stmt* s, auto&& onRow) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) onRow(s);
        finished(rc);
    };
    // A filtered search judges the rows it reads in batches, each asking
    // about its new folders at once, and stops as soon as enough are kept:
    // never a second read. The first batch is all a caller who sees
    // everything needs; each next one what the share kept so far needs to
    // fill the rest, with a quarter to spare, but no more than was read so
    // far: rows come a folder tree at a time, so a first batch that fell
    // in a hidden tree shows a share far below the next trees', and a batch
    // sized by it read many thousands of rows past the limit.
    std::vector<HistoryItem> pending;
    int64_t examined = 0;
    size_t batchRows = wanted;
    // Folders the caller may not search, each decided when a row below it
    // first comes: a hidden tree refuses unread every path the head holds
    // below it. Only where no other folder's path differs from the tree's
    // in case alone does the path walk seek past the tree, since the order
    // without case mixes such twins' paths.
    enum class Tree { undecided, open, hidden, hiddenTwinned };
    std::map<std::string, Tree, std::less<>> closedFolders;
    const auto learnClosedFolders = [&] {
        if (!filter || !filter->closedFolders || !filter->hidesTree) return;
        for (auto& folder : filter->closedFolders())
            if (folder.size() > 1 && folder[0] == '/') closedFolders.try_emplace(std::move(folder), Tree::undecided);
    };
    // Whether another folder's path differs from `folder`'s in case alone.
    const auto twinned = [&](const std::string& folder) {
        auto twin = prepareCached(
            "SELECT 1 FROM baseline_nodes INDEXED BY baseline_nocase_idx\n"
            "WHERE volume_uuid=? AND path=? COLLATE NOCASE AND path<>? LIMIT 1",
            c);
        bool twinned = false;
        bindText(twin.get(), 1, key);
        bindText(twin.get(), 2, folder);
        bindText(twin.get(), 3, folder);
        stepRows(twin.get(), "search history", [&](sqlite3_stmt*) { twinned = true; });
        return twinned;
    };
    const auto decide = [&](const std::string& folder) {
        if (!filter->hidesTree(folder)) return Tree::open;
        return twinned(folder) ? Tree::hiddenTwinned : Tree::hidden;
    };
    // The hidden tree that holds `path` below it, if any, the outermost
    // first: a tree inside a hidden one is never decided. The path walk
    // decides the folders it comes to and seeks past trees without twins;
    // rows read otherwise are all read already, and only judged the cheaper
    // way for folders not decided yet.
    enum class Use { walk, take };
    std::vector<decltype(closedFolders)::iterator> held;
    const auto hiddenTreeOf = [&](std::string_view path, Use use) -> const std::string* {
        if (closedFolders.empty()) return nullptr;
        held.clear();
        for (std::string_view level = IndexPaths::parentLevel(path); !level.empty();
             level = IndexPaths::parentLevel(level))
            if (const auto it = closedFolders.find(level); it != closedFolders.end()) held.push_back(it);
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            auto& [folder, tree] = **it;
            if (tree == Tree::undecided && use == Use::walk) tree = decide(folder);
            if (tree == Tree::hidden || (tree == Tree::hiddenTwinned && use == Use::take)) return &folder;
        }
        return nullptr;
    };
    // Trees below which every path is refused, whatever its version: their
    // rows are dropped as they come, before anything is kept of them.
    LearnedHiddenTrees refused(filter && filter->hiddenTrees ? &filter->hiddenTrees : nullptr);
    std::map<std::string, bool, std::less<>> refusedTwinned;
    const auto refusedPath = [&](sqlite3_stmt* row, int column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
        return refused.holds(std::string_view(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(row, column))));
    };
    const auto judgePending = [&] {
        if (pending.empty()) return;
        const std::vector<bool> kept = filter->keep(pending);
        for (size_t i = 0; i < pending.size() && result.items.size() < wanted; ++i)
            if (kept.at(i)) result.items.push_back(std::move(pending[i]));
        pending.clear();
        const double share = static_cast<double>(std::max<size_t>(result.items.size(), 1)) /
                             static_cast<double>(std::max<int64_t>(examined, 1));
        const double needed = static_cast<double>(wanted - result.items.size()) / share * 1.25;
        const double most = std::min(static_cast<double>(std::max<int64_t>(examined, 1)),
                                     static_cast<double>(filter->mostRows));
        batchRows = std::max(kFilterBatchRows, static_cast<size_t>(std::min(needed, most)));
        learnClosedFolders();
        refused.learn();
    };
    const auto take = [&](HistoryItem&& item) {
        if (!filter) {
            result.items.push_back(std::move(item));
            return result.items.size() >= wanted;
        }
        // A tree learned after its rows were read is refused at their taking.
        if (refused.holds(item.entry.path) || (!item.isDeleted && hiddenTreeOf(item.entry.path, Use::take)))
            return false;
        if (examined >= filter->mostRows) {
            judgePending();
            return true;
        }
        ++examined;
        pending.push_back(std::move(item));
        if (pending.size() >= batchRows) judgePending();
        return result.items.size() >= wanted;
    };
    const auto walkMode = hooks::searchPathWalkMode();
    const bool trigramProbe = trigrams && tiles.size() > 2;
    // Names ever written: ids are given in order, so this is their count.
    int64_t allNames = 0;
    if (walkMode == testing::SearchPathWalk::estimated || trigramProbe) {
        auto count = prepareCached("SELECT max(id) FROM history_names", c);
        step(count.get(), [&](sqlite3_stmt* row) { allNames = sqlite3_column_int64(row, 0); });
    }
    int64_t walkAbove = std::numeric_limits<int64_t>::max();
    if (walkMode == testing::SearchPathWalk::estimated) walkAbove = pathWalkThreshold(allNames, wanted);
    // The terms the trigram read ANDs: any subset of the tiles finds every
    // name that holds the query (the rank's tests decide), so a long query
    // keeps only its rare tiles, each counted only up to the common mark.
    // With none rare, the two sparsest: an AND reads every term's list,
    // and two lists already narrow a long query to a few names. A term's
    // first names, in id order, show how sparse it is.
    std::string quoted = allTerms(tiles);
    if (trigramProbe) {
        // The names that hold `terms`, counted up to `limit`, and the largest id among them.
        auto probe = prepareCached("SELECT count(*), max(rowid) FROM (SELECT rowid FROM history_names_trigram "
                                   "WHERE history_names_trigram MATCH ? LIMIT ?)",
                                   c);
        const auto countNames = [&](const std::string& terms, int64_t limit) {
            TileNames counted;
            sqlite3_reset(probe.get());
            bindText(probe.get(), 1, terms);
            sqlite3_bind_int64(probe.get(), 2, limit);
            step(probe.get(), [&](sqlite3_stmt* row) {
                counted.names = sqlite3_column_int64(row, 0);
                counted.lastID = sqlite3_column_int64(row, 1);
            });
            return counted;
        };
        std::vector<std::string> rare;
        std::vector<std::pair<double, size_t>> sparsest;
        for (size_t i = 0; i < tiles.size(); ++i) {
            auto known = knownTileNames(tiles[i], allNames);
            if (!known) {
                known = countNames(quotedTerm(tiles[i]), kCommonTermNames);
                learnTileNames(tiles[i], allNames, *known);
            }
            const auto [names, lastID] = *known;
            if (names < kCommonTermNames) rare.push_back(tiles[i]);
            else sparsest.emplace_back(static_cast<double>(names) * static_cast<double>(allNames) /
                                           static_cast<double>(std::max<int64_t>(lastID, 1)),
                                       i);
        }
        if (!rare.empty()) {
            quoted = allTerms(rare);
        } else {
            std::stable_sort(sparsest.begin(), sparsest.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // Only when the two share few names: each shared name the
            // query's tests refuse costs a read, and names are stored in name
            // order, so the estimate can err. A few hundred such reads still
            // cost less than the AND of every common tile (at 1M names about
            // 1 ms against 3-5 ms). The count reads no more than that AND.
            const std::string two = allTerms({tiles[sparsest[0].second], tiles[sparsest[1].second]});
            if (countNames(two, kPairSharedNames).names < kPairSharedNames) quoted = two;
        }
    }
    const auto bindAll = [&](sqlite3_stmt* s) {
        bindNamed(s, ":folded", folded);
        if (above) bindNamed(s, ":above", *above);
        bindNamed(s, ":prefix", prefix);
        bindNamed(s, ":contains", contains);
        bindNamed(s, ":raw", raw);
        bindNamed(s, ":phrase", quoted);
        bindNamed(s, ":holders", quotedTerm(query));
        bindNamed(s, ":volume", key);
    };
    bool full = false;
    std::optional<int64_t> prefixNames;
    for (NameRank rank : {NameRank::whole, NameRank::prefix, NameRank::inner}) {
        // Within a rank: live items before deleted ones, the newest change
        // first, then the path without case. Paths with a change are few and
        // read whole; the baseline-only paths, most of a large rank, are
        // taken in path order only until the limit is met. They come by name
        // (all of them, put in order here) or, for a rank with many names,
        // straight from the path-ordered index, which stops at the limit.
        // The head is the baseline with every change applied in order, so
        // no row of it is read: a path is at the head as its newest change
        // left it, and a path without one as the baseline holds it.
        ChangedPaths changed;
        const auto noteChange = [&](sqlite3_stmt* row) {
            if (!refusedPath(row, 1)) changed.note(row, 0, 1, 2, 9);
        };
        // Baseline rows without a type this store knows are no answer.
        std::vector<Entry> baselineOnly;
        bool walk = rank != NameRank::whole && walkMode == testing::SearchPathWalk::always;
        const bool mayWalk = rank != NameRank::whole && walkMode == testing::SearchPathWalk::estimated;
        // A dense rank learns it from an index alone, before its names are
        // read (reading them to the mark costs more than the count): the
        // prefix names exactly, the inner names as the holders less the
        // whole and prefix names.
        const auto countUpTo = [&](const char* sql, int64_t cap) {
            auto s = prepareCached(sql, c);
            bindAll(s.get());
            bindNamed64(s.get(), ":walk_above", cap);
            int64_t count = 0;
            step(s.get(), [&](sqlite3_stmt* row) { count = sqlite3_column_int64(row, 0); });
            return count;
        };
        if (mayWalk && rank == NameRank::prefix && above) {
            prefixNames = countUpTo(kPrefixNamesCount, walkAbove);
            walk = *prefixNames >= walkAbove;
        } else if (mayWalk && rank == NameRank::inner && prefixNames && *prefixNames < walkAbove && trigrams &&
                   phrase && tiles.size() <= 2 && query.size() <= 4) {
            const int64_t others = *prefixNames + countUpTo(kWholeNamesCount, 0);
            walk = countUpTo(kHolderNamesCount, walkAbove + others) >= walkAbove + others;
        }
        if (!walk) {
            auto s = prepareCached(rankRows(rankNames(rank, above.has_value(), trigrams, phrase)), c);
            bindAll(s.get());
            bindNamed64(s.get(), ":names_limit", mayWalk ? walkAbove : -1);
            bindNamed64(s.get(), ":walk_above", mayWalk ? walkAbove : std::numeric_limits<int64_t>::max());
            int rc;
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                const int64_t kind = sqlite3_column_int64(s.get(), 0);
                if (kind < 0) {
                    walk = true;
                    break;
                }
                if (kind != 0) noteChange(s.get());
                else if (refusedPath(s.get(), 1)) continue;
                else if (auto e = entryFromColumns(s.get(), 2, columnText(s.get(), 1))) baselineOnly.push_back(std::move(*e));
            }
            if (!walk) finished(rc);
        }
        if (walk) {
            changed.clear();
            baselineOnly.clear();
            auto s = prepareCached(rankChangeRows(rank), c);
            bindAll(s.get());
            std::string from;
            bindNamed(s.get(), ":from", from);
            int rc;
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
                const std::string_view path(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), 1)));
                if (const std::string* tree = refused.outermostHolding(path)) {
                    // Byte order: every path below the tree lies before
                    // the tree and "0", the byte after "/".
                    from = *tree + "0";
                    sqlite3_reset(s.get());
                    bindNamed(s.get(), ":from", from);
                    continue;
                }
                changed.note(s.get(), 0, 1, 2, 9);
            }
            finished(rc);
        }
        // The changed paths newest first, looked up at the head in that
        // order only until live ones fill the limit: a rank of a large
        // history holds many. A heap yields them in order one by one, so
        // only the paths taken before the limit are put in order.
        auto& hits = changed.hits();
        struct Ranked {
            uint64_t xid;
            std::string_view path;
            uint32_t hit;
        };
        std::vector<Ranked> newest;
        newest.reserve(hits.size());
        for (uint32_t i = 0; i < hits.size(); ++i)
            if (hits[i].type) newest.push_back({hits[i].xid, hits[i].path, i});
        // Whether `a` is answered after `b`. The heap is kept by hand: these
        // are most of a large rank's work.
        const auto after = [](const Ranked& a, const Ranked& b) {
            return a.xid != b.xid ? a.xid < b.xid : searchPathBeforeNoCase(b.path, a.path);
        };
        Ranked* heap = newest.data();
        size_t heapSize = newest.size();
        const auto siftDown = [&](size_t at) {
            const Ranked moving = heap[at];
            for (size_t child; (child = 2 * at + 1) < heapSize; at = child) {
                if (child + 1 < heapSize && after(heap[child], heap[child + 1])) ++child;
                if (!after(moving, heap[child])) break;
                heap[at] = heap[child];
            }
            heap[at] = moving;
        };
        for (size_t at = heapSize / 2; at-- > 0;) siftDown(at);
        std::vector<HistoryItem> goneChanged;
        while (!full && heapSize > 0) {
            const auto& hit = hits[heap[0].hit];
            heap[0] = heap[--heapSize];
            siftDown(0);
            // A copy of the path: the baseline rows after these still look it up.
            Entry state = hit.entry();
            if (!hit.present) goneChanged.push_back({std::move(state), true});
            else full = take({std::move(state), false});
        }

        // A baseline-only path is at the head as it was, so each is live.
        if (walk) {
            auto s = prepareCached(rankPathWalk(rank), c);
            bindAll(s.get());
            std::string from;
            bindNamed(s.get(), ":from", from);
            int rc = SQLITE_DONE;
            while (!full && (rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                std::string path = columnText(s.get(), 0);
                const std::string* tree = refused.outermostHolding(path);
                if (tree) {
                    auto [known, fresh] = refusedTwinned.try_emplace(*tree, false);
                    if (fresh) known->second = twinned(*tree);
                    // A tree with a twin is passed row by row: the order
                    // without case mixes the twins' paths.
                    if (known->second) continue;
                } else {
                    tree = hiddenTreeOf(path, Use::walk);
                }
                if (tree) {
                    // Every path after it in this order that begins with the
                    // tree and "/" lies below it: the walk goes on from "0",
                    // the byte after "/".
                    from = *tree + "0";
                    sqlite3_reset(s.get());
                    bindNamed(s.get(), ":from", from);
                    continue;
                }
                if (changed.contains(path)) continue;
                if (auto e = entryFromColumns(s.get(), 1, std::move(path))) full = take({std::move(*e), false});
            }
            if (!full) finished(rc);
        } else {
            // A heap yields the paths in order one by one: the whole rank is
            // read, but only the paths taken are sorted (and looked up among
            // the changed ones).
            std::vector<uint32_t> order(baselineOnly.size());
            for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            const auto later = [&](uint32_t a, uint32_t b) {
                return searchPathBeforeNoCase(baselineOnly[b].path, baselineOnly[a].path);
            };
            std::make_heap(order.begin(), order.end(), later);
            for (auto end = order.end(); !full && end != order.begin(); --end) {
                std::pop_heap(order.begin(), end, later);
                auto& next = baselineOnly[*std::prev(end)];
                if (!changed.contains(next.path)) full = take({std::move(next), false});
            }
        }
        for (auto& item : goneChanged)
            if (full || (full = take(std::move(item)))) break;
        if (full) break;
    }
    if (filter) judgePending();
    // Only kept items tell of more: rows left unread at the bound may all
    // be hidden ones, and "more" would then tell that hidden names match.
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
    // The path's rows so far; a plain record and a flag rather than an
    // optional, whose destruction g++ 12 takes for a read of an unset string.
    DeadVersion group;
    bool grouping = false;
    int64_t largest = 0;
    auto close = [&] {
        if (grouping && group.heldBytes > 0) out.push_back(std::move(group));
        grouping = false;
    };
    stepRows(s.get(), "analyze dead versions", [&](sqlite3_stmt* row) {
        std::string path = columnText(row, 0);
        if (!grouping || group.path != path) {
            close();
            if (out.size() >= kDeadVersionLimit) throw HistoryStoreError(historyTooLargeError());
            group = DeadVersion{std::move(path), 0, false, 0};
            grouping = true;
            largest = 0;
        }
        const bool afterPresent = !columnIsNull(row, 6);
        group.presentAtHead = afterPresent;
        if (columnIsNull(row, 2) || sqlite3_column_int64(row, 2) != 1) return;
        const int64_t beforeSize = sqlite3_column_int64(row, 4);
        if (beforeSize < 1) return;
        // Only metadata changed: the same content lives on.
        if (afterPresent && sqlite3_column_int64(row, 7) == sqlite3_column_int64(row, 3) &&
            sqlite3_column_int64(row, 8) == beforeSize && sqlite3_column_int64(row, 9) == sqlite3_column_int64(row, 5))
            return;
        if (beforeSize > largest) {
            group.heldBytes = beforeSize;
            group.sinceXID = columnUnsigned(row, 1);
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

SnapshotHistoryStore::FolderInodes* SnapshotHistoryStore::folderCache(sqlite3* c, size_t asked) const {
    // The write connection's own commits leave its data_version as it was;
    // a whole tree's folders would only push out the others.
    if (c == db_ || asked > kFolderInodesCachedAtMost) return nullptr;
    // Inside the read's transaction: the version of what it reads.
    int64_t version = -1;
    auto dataVersion = prepareCached("PRAGMA data_version", c);
    stepRows(dataVersion.get(), "read indexed folders",
             [&](sqlite3_stmt* row) { version = sqlite3_column_int64(row, 0); });
    // A connection serves one read at a time: its own entry is only
    // touched by it, once found (erased only when it closes).
    FolderInodes* cache;
    {
        std::lock_guard g(folderInodesLock_);
        cache = &folderInodes_[c];
    }
    if (cache->dataVersion != version) {
        cache->inodes.clear();
        cache->replacements.clear();
        cache->dataVersion = version;
    }
    return cache;
}

std::map<std::string, uint64_t> SnapshotHistoryStore::headFolderInodes(sqlite3* c, std::string_view volumeUUID,
                                                                       const std::vector<std::string>& paths) const {
    const std::string key = volumeKey(volumeUUID);
    auto s = prepareCached("SELECT inode FROM head_nodes WHERE volume_uuid=? AND path=? AND type=?", c);
    const auto lookUp = [&](const std::string& path) {
        uint64_t inode = 0;
        sqlite3_reset(s.get());
        bindText(s.get(), 1, key);
        bindText(s.get(), 2, path);
        bindSigned(s.get(), 3, static_cast<int64_t>(SnapshotIndex::EntryType::directory));
        stepRows(s.get(), "read indexed folders", [&](sqlite3_stmt* row) { inode = columnUnsigned(row, 0); });
        return inode;
    };
    std::map<std::string, uint64_t> out;
    FolderInodes* cache = folderCache(c, paths.size());
    for (const auto& path : paths) {
        const uint64_t inode =
            cache ? keptOrLookedUp(cache->inodes, key + path, [&] { return lookUp(path); }) : lookUp(path);
        if (inode) out[path] = inode;
    }
    return out;
}

static_assert(static_cast<int>(SnapshotIndex::EntryType::directory) == 2, "head_folder_idx holds type 2");

std::optional<std::vector<std::pair<std::string, uint64_t>>> SnapshotHistoryStore::headFoldersBelow(
    sqlite3* c, std::string_view volumeUUID, std::string_view folder, size_t atMost) const {
    const std::string key = volumeKey(volumeUUID);
    const FolderRange range = folderRange(folder);
    auto s = prepareCached(
        "SELECT path,inode FROM head_nodes INDEXED BY head_folder_idx\n"
        "WHERE volume_uuid=? AND path>? AND path<? AND type=2 ORDER BY path LIMIT ?",
        c);
    bindText(s.get(), 1, key);
    bindText(s.get(), 2, range.lower);
    bindText(s.get(), 3, range.upper);
    bindSigned(s.get(), 4, static_cast<int64_t>(atMost) + 1);
    std::vector<std::pair<std::string, uint64_t>> out;
    stepRows(s.get(), "read indexed folders",
             [&](sqlite3_stmt* row) { out.emplace_back(columnText(row, 0), columnUnsigned(row, 1)); });
    if (out.size() > atMost) return std::nullopt;
    return out;
}

std::vector<std::pair<std::string, uint64_t>> SnapshotHistoryStore::headFoldersShallowestFirst(
    sqlite3* c, std::string_view volumeUUID, size_t atMost) const {
    // Only the folders' index is read (it holds the inodes); the shallowest
    // come first, so that a bound keeps the outermost folders, whose walk
    // decides those below.
    static const std::string sql = "SELECT path,inode FROM head_nodes INDEXED BY head_folder_idx\n"
                                   "WHERE volume_uuid=? AND type=2 ORDER BY " +
                                   std::string(kPathDepth) + ", path LIMIT ?";
    auto s = prepareCached(sql, c);
    bindText(s.get(), 1, volumeKey(volumeUUID));
    bindSigned(s.get(), 2, static_cast<int64_t>(atMost));
    std::vector<std::pair<std::string, uint64_t>> out;
    stepRows(s.get(), "read indexed folders",
             [&](sqlite3_stmt* row) { out.emplace_back(columnText(row, 0), columnUnsigned(row, 1)); });
    return out;
}

std::optional<std::vector<std::string>> SnapshotHistoryStore::foldersChangedAwaySince(sqlite3* c,
                                                                                     std::string_view volumeUUID,
                                                                                     uint64_t xid,
                                                                                     size_t atMost) const {
    const std::string key = volumeKey(volumeUUID);
    // A folder whose own entry changed (its time, its mode) is still itself.
    // The second column: a folder stands at the path again at the head.
    // One path at a time, in path order, from `?4` on: what lies below a
    // gone folder went with it and is sought past, so the bound counts the
    // outermost folders, not every folder a large deletion took.
    const auto next = [&](bool past) {
        return prepareCached(std::string("SELECT c.path, EXISTS (SELECT 1 FROM head_nodes h\n"
                                         "  WHERE h.volume_uuid=?1 AND h.path=c.path AND h.type=?3)\n"
                                         "FROM changes c\n"
                                         "WHERE c.volume_uuid=?1 AND c.path") +
                                 (past ? ">" : ">=") +
                                 "?4 AND c.xid>?2 AND c.before_type=?3\n"
                                 "  AND (c.after_type IS NULL OR c.after_type<>?3 OR c.after_inode IS NOT "
                                 "c.before_inode)\n"
                                 "ORDER BY c.path LIMIT 1",
                             c);
    };
    std::vector<std::string> out;
    std::string from;
    for (bool past = false;;) {
        auto s = next(past);
        bindText(s.get(), 1, key);
        bindUnsigned(s.get(), 2, xid);
        bindSigned(s.get(), 3, static_cast<int64_t>(SnapshotIndex::EntryType::directory));
        bindText(s.get(), 4, from);
        std::optional<std::pair<std::string, bool>> found;
        stepRows(s.get(), "read indexed folders", [&](sqlite3_stmt* row) {
            found.emplace(columnText(row, 0), sqlite3_column_int(row, 1) != 0);
        });
        if (!found) break;
        if (out.size() == atMost) return std::nullopt;
        out.push_back(found->first);
        // Past a gone folder's tree ("/" + 1 is "0"); below a folder made
        // again the old one's folders are gone on their own, and kept.
        past = found->second;
        from = found->second ? std::move(found->first) : found->first + "0";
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

std::optional<std::vector<bool>> SnapshotHistoryStore::heldAsFolderAt(sqlite3* c, std::string_view volumeUUID,
                                                                     const std::string& path,
                                                                     const std::vector<uint64_t>& xids) {
    const std::string key = volumeKey(volumeUUID);
    const auto record = volumeState(key, c);
    if (!record || !record->baselineXID) return std::nullopt;
    const uint64_t baseline = *record->baselineXID;
    if (std::any_of(xids.begin(), xids.end(), [&](uint64_t x) { return x < baseline; })) return std::nullopt;
    const int64_t folder = static_cast<int64_t>(SnapshotIndex::EntryType::directory);
    bool atBaseline = false;
    Statement base = prepare("SELECT type FROM baseline_nodes WHERE volume_uuid=? AND path=?", c);
    bindText(base.get(), 1, key);
    bindText(base.get(), 2, path);
    stepRows(base.get(), "read indexed folders",
             [&](sqlite3_stmt* row) { atBaseline = sqlite3_column_int64(row, 0) == folder; });
    // Each change of the path: from its XID on, it is a folder or not.
    std::vector<std::pair<uint64_t, bool>> changes;
    Statement s =
        prepare("SELECT xid, after_type FROM changes WHERE volume_uuid=? AND path=? AND xid>? ORDER BY xid", c);
    bindText(s.get(), 1, key);
    bindText(s.get(), 2, path);
    bindUnsigned(s.get(), 3, baseline);
    stepRows(s.get(), "read indexed folders", [&](sqlite3_stmt* row) {
        const bool isFolder =
            sqlite3_column_type(row, 1) != SQLITE_NULL && sqlite3_column_int64(row, 1) == folder;
        changes.emplace_back(columnUnsigned(row, 0), isFolder);
    });
    std::vector<bool> out;
    out.reserve(xids.size());
    for (const uint64_t xid : xids) {
        const auto after = std::upper_bound(changes.begin(), changes.end(), xid,
                                            [](uint64_t x, const auto& change) { return x < change.first; });
        out.push_back(after == changes.begin() ? atBaseline : std::prev(after)->second);
    }
    return out;
}

std::optional<std::vector<bool>> SnapshotHistoryStore::folderChangedAwayBelowIn(
    sqlite3* c, std::string_view volumeUUID, std::string_view folder,
    const std::vector<std::pair<uint64_t, uint64_t>>& spans, size_t seeksAtMost, size_t changedAtMost) const {
    const std::string key = volumeKey(volumeUUID);
    const FolderRange range = folderRange(folder);
    const int64_t directory = static_cast<int64_t>(SnapshotIndex::EntryType::directory);
    // Both seek the primary key (volume, xid, path): neither reads the rows
    // of a change elsewhere. The span's end bounds the seek itself: as a
    // filter (`?=0 OR xid<=?`) a span with no change read every row of the
    // next changed XID, a whole deletion's, for each span of each tree.
    auto next = prepareCached(
        "SELECT xid FROM changes WHERE volume_uuid=? AND xid>? AND xid<=? ORDER BY xid LIMIT 1", c);
    auto below = prepareCached(
        "SELECT before_type, before_inode, after_type, after_inode FROM changes\n"
        "WHERE volume_uuid=? AND xid=? AND path>? AND path<?",
        c);
    const auto isFolder = [&](int column) {
        return sqlite3_column_type(below.get(), column) != SQLITE_NULL &&
               sqlite3_column_int64(below.get(), column) == directory;
    };
    size_t seeks = 0, rowsRead = 0, changedSpans = 0;
    std::vector<bool> out;
    out.reserve(spans.size());
    for (const auto& [after, upTo] : spans) {
        bool changed = false;
        for (uint64_t from = after; !changed;) {
            if ((seeks += 2) > seeksAtMost) return std::nullopt;
            std::optional<uint64_t> xid;
            sqlite3_reset(next.get());
            bindText(next.get(), 1, key);
            bindUnsigned(next.get(), 2, from);
            // No end: every stored XID is at most the largest signed one.
            if (upTo == 0) bindSigned(next.get(), 3, std::numeric_limits<int64_t>::max());
            else bindUnsigned(next.get(), 3, upTo);
            stepRows(next.get(), "read changed folders", [&](sqlite3_stmt* row) { xid = columnUnsigned(row, 0); });
            if (!xid) break;
            sqlite3_reset(below.get());
            bindText(below.get(), 1, key);
            bindUnsigned(below.get(), 2, *xid);
            bindText(below.get(), 3, range.lower);
            bindText(below.get(), 4, range.upper);
            // A file written, or a folder's own time or mode, ends no
            // folder's life: the folders' judges stay. Past the rows a tree
            // may read, any row below it counts.
            for (int step = sqlite3_step(below.get()); !changed && step != SQLITE_DONE;
                 step = sqlite3_step(below.get())) {
                if (step != SQLITE_ROW) throw HistoryStoreError(makeError("read changed folders", c));
                changed = (isFolder(0) && (!isFolder(2) || sqlite3_column_type(below.get(), 3) == SQLITE_NULL ||
                                           sqlite3_column_int64(below.get(), 3) !=
                                               sqlite3_column_int64(below.get(), 1))) ||
                          ++rowsRead > kChangedAwayRowsAtMost;
            }
            sqlite3_reset(below.get());
            from = *xid;
        }
        if (changed && ++changedSpans > changedAtMost) return std::nullopt;
        out.push_back(changed);
    }
    return out;
}

std::map<std::string, std::vector<uint64_t>> SnapshotHistoryStore::folderReplacements(
    sqlite3* c, std::string_view volumeUUID, const std::vector<std::string>& paths) const {
    const std::string key = volumeKey(volumeUUID);
    auto s = prepareCached(
        "SELECT xid FROM changes WHERE volume_uuid=? AND path=? AND before_type=? AND "
        "(after_type IS NULL OR after_type<>before_type OR after_inode<>before_inode)",
        c);
    const auto lookUp = [&](const std::string& path) {
        std::vector<uint64_t> xids;
        sqlite3_reset(s.get());
        bindText(s.get(), 1, key);
        bindText(s.get(), 2, path);
        bindSigned(s.get(), 3, static_cast<int64_t>(SnapshotIndex::EntryType::directory));
        stepRows(s.get(), "read replaced folders", [&](sqlite3_stmt* row) { xids.push_back(columnUnsigned(row, 0)); });
        return xids;
    };
    std::map<std::string, std::vector<uint64_t>> out;
    FolderInodes* cache = folderCache(c, paths.size());
    for (const auto& path : paths) {
        auto xids = cache ? keptOrLookedUp(cache->replacements, key + path, [&] { return lookUp(path); })
                          : lookUp(path);
        if (!xids.empty()) out[path] = std::move(xids);
    }
    return out;
}

}  // namespace tr::history
