// Random chains of trees committed through the store and checked against a
// brute-force model of the generated states; then random deletions, checked
// against a history rebuilt from scratch. The seed is printed on failure and
// one that failed is kept as a recorded case; TESSARUNE_HISTORY_PROPERTY_SEED
// replays a run, TESSARUNE_HISTORY_PROPERTY_SCALE makes the runs larger.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history::testing {
namespace {

using SnapshotIndex::Entry;
using SnapshotIndex::EntryType;
using State = std::map<std::string, Entry>;
using Store = SnapshotHistoryStore;

// The root is a child of nothing. Testing it first means that the answer for it does not rest on
// what parentFolder returns for a path without a parent.
bool isChildOf(const std::string& path, const std::string& folder) {
    if (path == "/") return false;
    return IndexPaths::parentFolder(path) == folder;
}

// Generates a chain of states: adds, deletions, rewrites, metadata changes,
// renames, folder moves, file/folder swaps and empty steps.
class ChainGenerator {
public:
    // One generator drives all random choices, here and in the tests that call pick, so a seed
    // replays a run only while the draws keep their number and order. The distribution is left to
    // the standard library, so another library can give another chain for the same seed.
    explicit ChainGenerator(uint32_t seed) : rng_(seed) {}

    State initial(int files) {
        State s;
        // The root is never removed, moved or swapped later, so there is a folder to put things in
        // at any time. Its inode 256 lies below the first generated one, 1000.
        s["/"] = Entry{EntryType::directory, "/", 256, 0, 0, 1, 0, 0};
        for (int i = 0; i < 3; ++i) addDirectory(s);
        for (int i = 0; i < files; ++i) addFile(s);
        return s;
    }

    // Works on a copy, so the caller keeps the earlier state to compare with. Some operations find
    // nothing to work on and others can cancel each other out, so the number of changed paths is
    // not the number of operations.
    State next(const State& previous, int operations) {
        State s = previous;
        if (pick(10) == 0) return s;  // an empty delta
        for (int i = 0; i < operations; ++i) {
            // Content rewrites have two of the nine numbers, 3 and 8, and so come up twice as
            // often as the other operations.
            switch (pick(9)) {
                case 0: addFile(s); break;
                case 1: addDirectory(s); break;
                case 2: removeLeaf(s); break;
                case 3: rewrite(s, false); break;
                case 4: rewrite(s, true); break;
                case 5: renameFile(s); break;
                case 6: moveFolder(s); break;
                case 7: swapType(s); break;
                default: rewrite(s, false); break;
            }
        }
        return s;
    }

    std::string randomName() {
        // The names are chosen for what tends to go wrong in searching: case pairs, letters
        // outside ASCII, the LIKE wildcards, the backslash used to escape them, and bytes that are
        // not UTF-8. With a_b and aXb both present, an unescaped underscore would match one name
        // too many.
        static const char* pool[] = {"report", "Report.pdf", "Äpfel.txt", "äpfel", "a_b", "aXb", "50%",
                                     "x\\y",   "notes",      "NOTES",     "caf\xc3\xa9", "\xff\xfe", "z"};
        std::string n = pool[pick(std::size(pool))];
        // The bare name is kept half of the time so that the same name turns up in several folders
        // and comes back after a deletion. The counter only grows, so a new name can be found even
        // in a full folder.
        if (pick(2)) n += std::to_string(counter_++);
        return n;
    }
    // The distribution includes both ends, hence n - 1. The argument must not be 0, since the
    // subtraction would wrap round to the largest size_t; callers test for an empty list first or
    // know that the list holds the root.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

private:
    std::vector<std::string> paths(const State& s, bool directories) {
        std::vector<std::string> out;
        // The map is walked in path order, so the list, and with it the entry an index picks, is
        // the same on each replay.
        for (const auto& [p, e] : s)
            if ((e.type == EntryType::directory) == directories) out.push_back(p);
        return out;
    }
    std::string freePath(const State& s, const std::string& folder) {
        for (;;) {
            // This ends because about half of the names carry a fresh counter value. Without such
            // a suffix a folder could hold the whole pool and no name would be free.
            std::string p = IndexPaths::childPath(folder, randomName());
            if (!s.contains(p)) return p;
        }
    }
    void addFile(State& s) {
        auto dirs = paths(s, true);
        const std::string& folder = dirs[pick(dirs.size())];
        std::string p = freePath(s, folder);
        // The parent's inode is read from the folder's own entry, so the links between entries
        // stay consistent through later moves.
        s[p] = Entry{EntryType::file, p, nextInode_++, s[folder].inode, static_cast<int64_t>(pick(50)),
                     static_cast<int64_t>(pick(1000)), 7, 1};
    }
    void addDirectory(State& s) {
        auto dirs = paths(s, true);
        const std::string& folder = dirs[pick(dirs.size())];
        std::string p = freePath(s, folder);
        s[p] = Entry{EntryType::directory, p, nextInode_++, s[folder].inode, 0, 5, 7, 0};
    }
    bool hasChildren(const State& s, const std::string& dir) {
        // Starting behind the folder's path plus a slash skips siblings that sort between the
        // folder and its content: with /a, /a.txt and /a/x, the search for /a lands on /a/x. The
        // root would need another prefix, so callers rule it out first.
        auto it = s.upper_bound(dir + "/");
        return it != s.end() && it->first.starts_with(dir + "/");
    }
    void removeLeaf(State& s) {
        std::vector<std::string> leaves;
        // A folder is a candidate only while it is empty. Removing a full one would leave entries
        // without a parent, a state no scan could produce.
        for (const auto& [p, e] : s)
            if (p != "/" && (e.type != EntryType::directory || !hasChildren(s, p))) leaves.push_back(p);
        if (!leaves.empty()) s.erase(leaves[pick(leaves.size())]);
    }
    void rewrite(State& s, bool metadataOnly) {
        auto files = paths(s, false);
        if (files.empty()) return;
        Entry& e = s[files[pick(files.size())]];
        if (metadataOnly) {
            // Size, time and generation stay as they are, so the two states differ in the metadata
            // bits alone. A comparison that looked only at the content would miss this step.
            e.metaBits += 1;
        } else {
            e.size = static_cast<int64_t>(pick(60));
            // The new size may happen to equal the old one, but the time moves by 1 to 5 and the
            // generation by 1, so the entry differs in any case.
            e.mtimeNS += 1 + static_cast<int64_t>(pick(5));
            e.generation += 1;
        }
    }
    void renameFile(State& s) {
        auto files = paths(s, false);
        if (files.empty()) return;
        // A copy, because the entry is erased on the next line and is still needed under its new
        // path.
        Entry e = s[files[pick(files.size())]];
        // Erased before a new place is chosen, so the old path is free again and may even be
        // picked. The inode goes along unchanged, which is what lets a lineage follow the file
        // from one path to the other.
        s.erase(e.path);
        auto dirs = paths(s, true);
        const std::string& folder = dirs[pick(dirs.size())];
        e.path = freePath(s, folder);
        e.parentInode = s[folder].inode;
        s[e.path] = e;
    }
    void moveFolder(State& s) {
        auto dirs = paths(s, true);
        const std::string from = dirs[pick(dirs.size())];
        if (from == "/") return;
        std::vector<std::string> targets;
        // A folder cannot be moved into itself or below itself. The root passes both tests, so
        // there is at least one target.
        for (const auto& d : dirs)
            if (d != from && !d.starts_with(from + "/")) targets.push_back(d);
        const std::string& folder = targets[pick(targets.size())];
        const std::string to = freePath(s, folder);
        // Moved entries are gathered apart and added after the loop. Put straight into the map,
        // they could be met again by the same walk.
        State moved;
        for (auto it = s.begin(); it != s.end();) {
            if (it->first == from || it->first.starts_with(from + "/")) {
                Entry e = it->second;
                // Only the leading part is exchanged: with from /a and to /b/z, the entry /a/x
                // becomes /b/z/x.
                e.path = to + it->first.substr(from.size());
                // Only the moved folder gets a new parent. Entries below it still belong to the
                // same folder inode and differ from before in their paths alone.
                if (it->first == from) e.parentInode = s[folder].inode;
                moved[e.path] = e;
                it = s.erase(it);
            } else {
                ++it;
            }
        }
        // No key can clash: the target path was free, and as each entry has its parent in the
        // state, nothing lay below it either.
        s.merge(moved);
    }
    void swapType(State& s) {
        std::vector<std::string> candidates;
        // Full folders are left out, since a file in their place would have children.
        for (const auto& [p, e] : s)
            if (p != "/" && (e.type == EntryType::file || !hasChildren(s, p))) candidates.push_back(p);
        if (candidates.empty()) return;
        Entry& e = s[candidates[pick(candidates.size())]];
        e.type = e.type == EntryType::file ? EntryType::directory : EntryType::file;
        // A new inode, because this is another object under the same path, unlike a rename, where
        // the same object gets another path.
        e.inode = nextInode_++;
        e.size = e.type == EntryType::file ? 3 : 0;
    }

    std::mt19937 rng_;
    // Only counts up, so an inode once given to an entry never returns for a different one. A
    // repeated inode in a chain therefore means the same object.
    uint64_t nextInode_ = 1000;
    int counter_ = 0;
};

// The generated states of the ready XIDs, in XID order.
using Chain = std::map<uint64_t, State>;

SnapshotIndex::ShardedEntries scanOf(const State& s) {
    SnapshotIndex::ShardedEntries out;
    for (const auto& [p, e] : s) out.insert(e);
    return out;
}

// Folds ASCII letters and leaves other bytes alone, as SQLite's lower(), LIKE and NOCASE do by
// default. So Report and report are equal, but Äpfel and äpfel are not, and the model has to share
// that view.
std::string upperToLower(std::string_view t) {
    std::string s(t);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool containsFolded(std::string_view name, std::string_view query) {
    const std::string n = upperToLower(name), q = upperToLower(query);
    // An empty query is found at position 0 of any name, so it matches everything, as the pattern
    // of two percent signs does in SQL.
    return n.find(q) != std::string::npos;
}

// The search as one statement that ranks every matching version of every
// path: slow, but plainly right. The store's ranked reads must give the same
// list in the same order.
Store::SearchResult searchOracle(sqlite3* c, std::string_view query, int64_t limit) {
    const std::string lowered = upperToLower(query);
    // The query's own wildcards are escaped before the real one is added, so that 50% looks for a
    // percent sign.
    const std::string prefix = escapeLike(lowered) + "%";
    const std::string contains = "%" + escapeLike(query) + "%";
    Statement s(nullptr);
    {
        sqlite3_stmt* raw = nullptr;
        // Baseline rows count as XID 0, so a later change to the same path wins when row numbers
        // are given out from the newest down. A deletion has no after side, hence the fallback to
        // the before side: a deleted path shows what it last was. The join with the head then
        // replaces the values with the present ones and decides whether the path is deleted. The
        // order is exact name, prefix, anywhere; then live before deleted; then newest first.
        const char* sql =
            "WITH matching_states AS (\n"
            "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation,0 AS xid,\n"
            "CASE WHEN lower(name)=?1 THEN 0 WHEN lower(name) LIKE ?2 ESCAPE '\\' THEN 1 ELSE 2 END AS rank\n"
            "FROM baseline_nodes WHERE volume_uuid=?3 AND name LIKE ?4 ESCAPE '\\'\n"
            "UNION ALL\n"
            "SELECT path, COALESCE(after_type,before_type), COALESCE(after_inode,before_inode),\n"
            "COALESCE(after_parent_inode,before_parent_inode), COALESCE(after_size,before_size),\n"
            "COALESCE(after_mtime_ns,before_mtime_ns), COALESCE(after_meta_bits,before_meta_bits),\n"
            "COALESCE(after_generation,before_generation), xid,\n"
            "CASE WHEN lower(name)=?1 THEN 0 WHEN lower(name) LIKE ?2 ESCAPE '\\' THEN 1 ELSE 2 END AS rank\n"
            "FROM changes WHERE volume_uuid=?3 AND name LIKE ?4 ESCAPE '\\'\n"
            "), ranked AS (\n"
            "SELECT *, ROW_NUMBER() OVER (PARTITION BY path ORDER BY xid DESC) AS rownum FROM matching_states)\n"
            "SELECT r.path, COALESCE(h.type,r.type), COALESCE(h.inode,r.inode),\n"
            "COALESCE(h.parent_inode,r.parent_inode), COALESCE(h.size,r.size),\n"
            "COALESCE(h.mtime_ns,r.mtime_ns), COALESCE(h.meta_bits,r.meta_bits), COALESCE(h.generation,r.generation),\n"
            "CASE WHEN h.path IS NULL THEN 1 ELSE 0 END AS is_deleted\n"
            "FROM ranked r LEFT JOIN head_nodes h ON h.volume_uuid=?3 AND h.path=r.path\n"
            "WHERE r.rownum=1 AND r.type IS NOT NULL\n"
            "ORDER BY r.rank, is_deleted, r.xid DESC, r.path COLLATE NOCASE LIMIT ?5";
        EXPECT_EQ(sqlite3_prepare_v2(c, sql, -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
        // The wrapper takes over the raw statement, so it is finalised on leaving the function.
        // Until here it held null.
        s = Statement(raw);
    }
    bindText(s.get(), 1, lowered);
    bindText(s.get(), 2, prefix);
    bindText(s.get(), 3, kVolume);
    bindText(s.get(), 4, contains);
    // One row more than asked for tells whether there are more: with limit 3, a fourth row sets
    // hasMore and is cut off again below.
    bindSigned(s.get(), 5, limit + 1);
    Store::SearchResult out;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        if (auto e = entryFromColumns(s.get(), 1, columnText(s.get(), 0)))
            out.items.push_back({std::move(*e), sqlite3_column_int64(s.get(), 8) != 0});
    if (out.items.size() > static_cast<size_t>(limit)) {
        out.items.resize(static_cast<size_t>(limit));
        out.hasMore = true;
    }
    return out;
}

// Items equal in every ordering column may come in either order; so may
// which of them a limit keeps. Compared: the ordering columns in order,
// then the items themselves where no such tie can hide a difference.
void expectSameRanking(const Store::SearchResult& got, const Store::SearchResult& want, bool cut) {
    // Rank and XID are not part of an item, so the position in the list has to stand for them. The
    // folded path matches the NOCASE ordering: /notes and /NOTES give the same key and may stand
    // either way round.
    auto keys = [](const Store::SearchResult& r) {
        std::vector<std::pair<std::string, bool>> k;
        for (const auto& item : r.items) k.push_back({upperToLower(item.entry.path), item.isDeleted});
        return k;
    };
    EXPECT_EQ(keys(got), keys(want));
    EXPECT_EQ(got.hasMore, want.hasMore);
    // When the list was cut, one side may have kept /notes and the other /NOTES, both rightly.
    // Comparing whole items would then report a difference that means nothing.
    if (cut) return;
    auto sorted = [](std::vector<Store::HistoryItem> items) {
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            // The folded path comes first and the exact path settles ties, so both lists end in
            // one fixed order whichever twin came first.
            return upperToLower(a.entry.path) < upperToLower(b.entry.path) ||
                   (upperToLower(a.entry.path) == upperToLower(b.entry.path) && a.entry.path < b.entry.path);
        });
        return items;
    };
    EXPECT_EQ(sorted(got.items), sorted(want.items));
}

// Paths equal without case, both live or both deleted: unless their newest
// states differ in XID, which items do not carry, nothing orders them.
bool caseTwins(const Store::HistoryItem& a, const Store::HistoryItem& b) {
    return a.isDeleted == b.isDeleted && upperToLower(a.entry.path) == upperToLower(b.entry.path);
}

class HistoryPropertyTest : public HistoryStoreTest {
public:
    // Brings one generated state into the store as a snapshot. Without a head it becomes the
    // baseline; otherwise the store itself works out the changes against its head, so headChanges
    // is tested along with the commit. The caller must pass the head the store has now, or the
    // commit is refused.
    void commit(Store& store, const char* volume, uint64_t xid, const State& state, std::optional<uint64_t> head) {
        store.registerPendingSnapshot(volume, xid, fmt::format("s{}", xid), Date::fromUnix(static_cast<int64_t>(xid)));
        if (!head) {
            std::vector<Entry> entries;
            for (const auto& [p, e] : state) entries.push_back(e);
            // The entries come out of a map and so arrive in path order, each path once.
            store.writeBaseline(volume, xid, entries);
            return;
        }
        auto scanned = scanOf(state);
        const ChangeMap changes = store.headChanges(volume, scanned);
        store.commitSnapshotDelta(volume, Store::StoredSnapshot{xid, "", {}, "pending"}, *head, changes);
    }

    // One generated chain committed and read back; every third random run
    // starts large, so that most of its paths never change: a search cut
    // short then stops among baseline-only paths.
    void expectChainReadsBack(uint32_t seed, bool startsLarge, int size) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        // The store has to be closed before its files are removed; the next open then starts from
        // nothing.
        store_.reset();
        std::filesystem::remove_all(stateDir());
        auto& store = open();
        ChainGenerator gen(seed);
        Chain chain;
        State state = gen.initial((startsLarge ? 60 : 12) * size);
        std::optional<uint64_t> head;
        // With size 1 this gives 4 to 7 snapshots.
        const int snapshots = 4 + static_cast<int>(gen.pick(4 * size));
        for (int i = 0; i < snapshots; ++i) {
            // XIDs 10, 20, 30 and so on: rising, but with gaps, so code that counted on
            // consecutive numbers would be found out.
            const uint64_t xid = 10 * (i + 1);
            // The first snapshot commits the starting state as it is. Because of the short
            // circuit, no number is drawn for it either.
            if (i > 0) state = gen.next(state, 1 + static_cast<int>(gen.pick(6 * size)));
            commit(store, kVolume, xid, state, head);
            chain[xid] = state;
            head = xid;
        }
        expectReads(store, chain, gen);
    }

    // Compares the store's reads with answers worked out from the generated states by plain loops.
    // The chain must hold exactly the ready snapshots, and not be empty, since its last key is
    // taken as the head.
    void expectReads(Store& store, const Chain& chain, ChainGenerator& gen) {
        const uint64_t head = chain.rbegin()->first;
        for (const auto& [xid, state] : chain) {
            SCOPED_TRACE(fmt::format("xid {}", xid));
            const auto rebuilt = store.withConsistentRead(nullptr, [&](sqlite3* c) {
                return store.reconstructHistoryEntries(kVolume, xid, c);
            });
            EXPECT_EQ(State(rebuilt.begin(), rebuilt.end()), state);
            // The same state once more by the other way of rebuilding, which gives sharded
            // entries. Both must agree with the model, not just with each other.
            const auto sharded = store.withConsistentRead(nullptr, [&](sqlite3* c) {
                return store.reconstructEntries(c, kVolume, xid).allEntries();
            });
            State fromShards;
            for (const auto& e : sharded) fromShards[e.path] = e;
            EXPECT_EQ(fromShards, state);
        }
        // Net change between every pair.
        for (auto from = chain.begin(); from != chain.end(); ++from) {
            // The second end starts at the first, so the pair of a snapshot with itself is
            // included, for which both sides must come out empty.
            for (auto to = from; to != chain.end(); ++to) {
                std::set<std::string> touched;
                // Steps through neighbouring states: from 10 to 30 it compares 10 with 20, then 20
                // with 30. A path that changed and changed back is touched as well and must appear
                // with equal entries on both sides. Comparing only the two ends would miss it.
                for (auto a = from, b = std::next(from); b != std::next(to); ++a, ++b)
                    for (const auto& p : changedPaths(a->second, b->second)) touched.insert(p);
                Store::HistoryEntries before, after;
                for (const auto& p : touched) {
                    // A path absent at one end is simply missing on that side: an addition has no
                    // before, a deletion no after, and something made and removed in between has
                    // neither.
                    if (auto it = from->second.find(p); it != from->second.end()) before.emplace(p, it->second);
                    if (auto it = to->second.find(p); it != to->second.end()) after.emplace(p, it->second);
                }
                const auto net = store.withConsistentRead(
                    nullptr, [&](sqlite3* c) { return store.netChange(c, kVolume, from->first, to->first); });
                EXPECT_EQ(net.before, before) << from->first << ".." << to->first;
                EXPECT_EQ(net.after, after) << from->first << ".." << to->first;
                EXPECT_FALSE(net.truncated);
            }
        }
        // Union of some folders.
        std::set<std::string> folders = {"/", "/missing"};
        // Each folder has a chance of one in four per state, so long-lived folders are likelier to
        // be asked about. Folders that exist only in old states can be picked too.
        for (const auto& [xid, state] : chain)
            for (const auto& [p, e] : state)
                if (e.type == EntryType::directory && gen.pick(4) == 0) folders.insert(p);
        for (const auto& folder : folders) {
            std::map<std::string, Store::HistoryItem> expected;
            // Later states overwrite earlier ones, so a child ends up with its latest entry,
            // marked as deleted for now. The loop over the head then overwrites those still
            // present and marks them live.
            for (const auto& [xid, state] : chain)
                for (const auto& [p, e] : state)
                    if (isChildOf(p, folder)) expected[p] = {e, true};
            for (const auto& [p, e] : chain.at(head))
                if (isChildOf(p, folder)) expected[p] = {e, false};
            auto items = store.withConsistentRead(
                nullptr, [&](sqlite3* c) { return store.unionChildren(c, kVolume, folder); });
            std::map<std::string, Store::HistoryItem> got;
            // The emplace fails when a path is listed twice, which a plain assignment into the map
            // would hide.
            for (auto& item : items) EXPECT_TRUE(got.emplace(item.entry.path, item).second) << item.entry.path;
            EXPECT_EQ(got, expected) << "union of " << folder;
        }
        // Deleted files: the newest deletion of a regular file, per path
        // absent at the head.
        {
            std::map<std::string, Store::DeletedFile> expected;
            // A file replaced by a folder is still present under its path and so is no deletion.
            // When a path was deleted several times, the later snapshot overwrites the earlier
            // one.
            for (auto a = chain.begin(), b = std::next(chain.begin()); b != chain.end(); ++a, ++b)
                for (const auto& [p, e] : a->second)
                    if (e.type == EntryType::file && !b->second.contains(p)) expected[p] = {p, e.size, b->first};
            // What came back and is there at the head is no longer deleted, whatever happened to
            // it before.
            for (const auto& [p, e] : chain.at(head)) expected.erase(p);
            const auto files = store.withConsistentRead(
                nullptr, [&](sqlite3* c) { return store.deletedFiles(c, kVolume, 1000000); });
            std::map<std::string, Store::DeletedFile> got;
            for (size_t i = 0; i < files.size(); ++i) {
                if (i > 0) {
                    // Newest deletions come first. Files deleted in the same snapshot may stand in
                    // any order, hence the comparison that allows equality.
                    EXPECT_GE(files[i - 1].xid, files[i].xid);
                }
                got[files[i].path] = files[i];
            }
            EXPECT_EQ(got, expected);
        }
        // Search over all versions, compared as sets.
        std::vector<std::string> queries = {"report", "REPORT", "äpfel", "Äpfel.txt", "a_b", "%", "_", "\\", "50%",
                                            "x",      "zz",     "pdf",   "\xff",      ""};
        for (int i = 0; i < 3; ++i) {
            // Whole characters: LIKE matches characters, not bytes.
            std::string n = gen.randomName();
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one
            // would split it. The end of the name counts as a boundary.
            auto boundary = [&](size_t i) { return i >= n.size() || (static_cast<unsigned char>(n[i]) & 0xC0) != 0x80; };
            // The end lies at least one byte behind the start. Both are then moved outwards: in
            // café, whose last letter takes bytes 3 and 4, a start of 4 goes back to 3 and an end
            // of 4 goes on to 5.
            size_t start = gen.pick(n.size()), end = start + 1 + gen.pick(n.size() - start);
            while (!boundary(start)) --start;
            while (!boundary(end)) ++end;
            queries.push_back(n.substr(start, end - start));
        }
        for (const auto& q : queries) {
            SCOPED_TRACE("query " + q);
            // For each path the latest version whose name matches, with its XID. The baseline
            // enters as XID 0, as in the statement of searchOracle.
            std::map<std::string, std::pair<uint64_t, Entry>> newest;
            auto consider = [&](uint64_t xid, const Entry& e) {
                if (!containsFolded(IndexPaths::lastComponent(e.path), q)) return;
                auto it = newest.find(e.path);
                if (it == newest.end() || it->second.first <= xid) newest[e.path] = {xid, e};
            };
            for (const auto& [p, e] : chain.begin()->second) consider(0, e);
            for (auto a = chain.begin(), b = std::next(chain.begin()); b != chain.end(); ++a, ++b)
                for (const auto& p : changedPaths(a->second, b->second)) {
                    auto after = b->second.find(p);
                    // For a deletion the entry before it is used. A changed path missing from the
                    // later state must be in the earlier one, so at() finds it.
                    consider(b->first, after != b->second.end() ? after->second : a->second.at(p));
                }
            std::map<std::string, Store::HistoryItem> expected;
            for (const auto& [p, found] : newest) {
                // A live path is reported with its entry at the head, a deleted one with the last
                // version found.
                auto atHead = chain.at(head).find(p);
                expected[p] = atHead != chain.at(head).end() ? Store::HistoryItem{atHead->second, false}
                                                             : Store::HistoryItem{found.second, true};
            }
            // The trigram candidates and the reference statement alone; the
            // baseline paths of each rank by name and in path order.
            using Walk = tr::history::testing::SearchPathWalk;
            // The ways of searching must not differ in their answers, only in the work they do, so
            // each query goes through five combinations of the two switches against the same
            // expectation.
            for (auto [reference, walk] : {std::pair{false, Walk::estimated}, std::pair{true, Walk::estimated},
                                           std::pair{false, Walk::always}, std::pair{true, Walk::always},
                                           std::pair{false, Walk::never}}) {
                SCOPED_TRACE(fmt::format("{}, walk {}", reference ? "reference" : "candidates", static_cast<int>(walk)));
                // This and the next line set switches outside the store, which stay set for later
                // searches until they are put back after the loop.
                tr::history::testing::setNameCandidatesDisabled(reference);
                tr::history::testing::setSearchPathWalk(walk);
                // The limit is far above the number of generated paths, so nothing is cut and
                // hasMore must be false.
                const auto result = store.withConsistentRead(
                    nullptr, [&](sqlite3* c) { return store.searchAllVersions(c, kVolume, q, 1000000, nullptr); });
                std::map<std::string, Store::HistoryItem> got;
                for (const auto& item : result.items) got[item.entry.path] = item;
                EXPECT_EQ(got, expected);
                EXPECT_FALSE(result.hasMore);
                // In order, against the one-statement ranking, whole and cut
                // short at a few limits: some fall inside a rank's
                // baseline-only paths, where the search stops early.
                const auto total = static_cast<int64_t>(expected.size());
                store.withConsistentRead(nullptr, [&](sqlite3* c) {
                    // With 7 matches the limits are 1000000, 1, 3, 3, 6 and 7. A limit equal to
                    // the total must not claim that there are more rows. The max keeps the limits
                    // at 1 or above when there are few matches or none.
                    for (int64_t limit : {int64_t{1000000}, int64_t{1}, int64_t{3}, std::max<int64_t>(1, total / 2),
                                          std::max<int64_t>(1, total - 1), std::max<int64_t>(1, total)}) {
                        SCOPED_TRACE(fmt::format("limit {}", limit));
                        expectSameRanking(store.searchAllVersions(c, kVolume, q, limit, nullptr),
                                          searchOracle(c, q, limit), limit < total);
                    }
                    return 0;
                });
                // Rows by name and in path order: the filter sees them alike.
                if (!reference && walk != Walk::never) expectFilteredSearch(store, q);
                // Searching inside one snapshot is checked at both ends of the chain: the
                // baseline, and the head.
                for (uint64_t xid : {chain.begin()->first, head}) {
                    Store::HistoryEntries inState;
                    for (const auto& [p, e] : chain.at(xid))
                        if (containsFolded(IndexPaths::lastComponent(p), q)) inState.emplace(p, e);
                    EXPECT_EQ(store.withConsistentRead(
                                  nullptr, [&](sqlite3* c) { return store.searchEntries(c, kVolume, xid, q, 1000000); }),
                              inState)
                        << "entries at " << xid;
                }
            }
            // Both switches go back to their usual setting, so that later reads and tests are not
            // run in the last combination.
            tr::history::testing::setNameCandidatesDisabled(false);
            tr::history::testing::setSearchPathWalk(tr::history::testing::SearchPathWalk::estimated);
        }
        expectLineage(store, chain, gen);
    }

    // A caller who sees only some folders (or none, or all): the rows they
    // see of the unfiltered answer's first `mostRows`, in its order, cut at
    // the limit, with "more" only when rows they see were cut; each row
    // judged once, in answer order, none read again.
    // Case twins share a verdict: their order among themselves may differ
    // between the two reads.
    void expectFilteredSearch(Store& store, const std::string& q) {
        store.withConsistentRead(nullptr, [&](sqlite3* c) { expectFilteredSearch(store, c, q); });
    }
    // Works on the caller's connection, so the full answer and the filtered ones are read from the
    // same view of the data.
    void expectFilteredSearch(Store& store, sqlite3* c, const std::string& q) {
        // The unfiltered list is the measure here. It was itself compared with the model and the
        // one-statement ranking just before.
        const auto ordered = store.searchAllVersions(c, kVolume, q, 1000000, nullptr);
        const auto total = static_cast<int64_t>(ordered.items.size());
        enum class Sees { nothing, someFolders, everything };
        struct Case {
            Sees sees;
            int64_t limit, most;
        };
        constexpr int64_t kAll = 1000000;
        // The cases set the limit on rows returned against the bound on rows read. With 9 matches,
        // the last case returns at most 4 of the first 5 rows; a caller who sees nothing must get
        // an empty list without a hint of more.
        for (const auto [sees, limit, most] : {Case{Sees::someFolders, 1, kAll}, Case{Sees::someFolders, 3, kAll},
                                               Case{Sees::someFolders, total / 3 + 1, kAll},
                                               Case{Sees::someFolders, kAll, kAll},
                                               Case{Sees::someFolders, 2, total / 2 + 1},
                                               Case{Sees::someFolders, kAll, total / 2 + 1},
                                               Case{Sees::someFolders, 1, 1}, Case{Sees::nothing, 3, kAll},
                                               Case{Sees::everything, total / 3 + 1, total / 2 + 1}}) {
            const auto visible = [&](const Store::HistoryItem& item) {
                if (sees != Sees::someFolders) return sees == Sees::everything;
                // The hash hides about half of the folders, and a different half for each query.
                // The folder is folded first, so /A/x and /a/x get the same verdict.
                return std::hash<std::string>{}(upperToLower(IndexPaths::parentFolder(item.entry.path)) + q) % 2 == 0;
            };
            {
                SCOPED_TRACE(fmt::format("sees {}, limit {}, at most {} rows", static_cast<int>(sees), limit, most));
                std::vector<std::string> judged;
                const Store::SearchFilter filter{
                    .keep =
                        [&](const std::vector<Store::HistoryItem>& batch) {
                            // One answer per row of the batch, in the batch's order. The judged
                            // rows are noted along the way, so that their order and number can be
                            // checked afterwards.
                            std::vector<bool> keep;
                            for (const auto& item : batch) {
                                judged.push_back(upperToLower(item.entry.path));
                                keep.push_back(visible(item));
                            }
                            return keep;
                        },
                    .mostRows = most};
                const auto got = store.searchAllVersions(c, kVolume, q, limit, nullptr, &filter);
                Store::SearchResult want;
                // The bound on rows read applies before the filter: hidden rows use it up as well,
                // so fewer rows than the limit may come back although more visible ones follow.
                const auto read = static_cast<size_t>(std::min(total, most));
                for (size_t i = 0; i < read; ++i)
                    if (visible(ordered.items[i])) want.items.push_back(ordered.items[i]);
                // Rows left unread tell nothing: they may all be hidden.
                want.hasMore = static_cast<int64_t>(want.items.size()) > limit;
                if (static_cast<int64_t>(want.items.size()) > limit) want.items.resize(static_cast<size_t>(limit));
                // A bound between case twins leaves either twin among the
                // rows read: a short read may take the other one first.
                const bool boundSplitsTwins = read > 0 && read < ordered.items.size() &&
                                              caseTwins(ordered.items[read - 1], ordered.items[read]);
                // In both situations the answer may rightly hold the other of two twins, so only
                // the ordering columns are compared.
                const bool cut = want.hasMore || boundSplitsTwins;
                expectSameRanking(got, want, cut);
                // Cut or not, each row answered is a row of the whole answer.
                if (cut) {
                    for (const auto& item : got.items)
                        EXPECT_NE(std::find(ordered.items.begin(), ordered.items.end(), item), ordered.items.end())
                            << item.entry.path;
                }
                // Has to stop the function, because the loop below uses the judged count to index
                // the full answer. Fewer rows than the bound are fine, since the search may end
                // once the limit is passed.
                ASSERT_LE(judged.size(), read);
                for (size_t i = 0; i < judged.size(); ++i)
                    EXPECT_EQ(judged[i], upperToLower(ordered.items[i].entry.path)) << "row " << i;
            }
        }
    }

    // fileVersionRecords against the generic walk fed by fetchers over the
    // generated states.
    void expectLineage(Store& store, const Chain& chain, ChainGenerator& gen) {
        // Holds pointers into the chain, so the states are not copied; the chain must outlive the
        // lambdas below. Index 0 is the baseline.
        std::vector<std::pair<uint64_t, const State*>> ordered;
        for (const auto& [xid, s] : chain) ordered.push_back({xid, &s});
        // Rebuilds the records of one path as the store would have them: one for the baseline if
        // the path was there, then one for each snapshot in which its entry changed.
        auto fetchPath = [&](const std::string& p) {
            std::vector<RenameLineage::PathRecord> records;
            if (auto it = ordered[0].second->find(p); it != ordered[0].second->end())
                records.push_back({ordered[0].first, std::nullopt, it->second});
            for (size_t k = 1; k < ordered.size(); ++k) {
                auto before = ordered[k - 1].second->find(p);
                auto after = ordered[k].second->find(p);
                const bool hadBefore = before != ordered[k - 1].second->end();
                const bool hasAfter = after != ordered[k].second->end();
                // Nothing is recorded when the path is absent on both sides or its entry is equal
                // on both.
                if (hadBefore == hasAfter && (!hadBefore || before->second == after->second)) continue;
                RenameLineage::PathRecord r{ordered[k].first, {}, {}};
                if (hadBefore) r.beforeInode = before->second.inode;
                if (hasAfter) r.after = after->second;
                records.push_back(r);
            }
            return records;
        };
        auto moves = [&](bool departures) {
            // The flag is captured by value because it is a parameter of the outer lambda and is
            // gone when the inner one runs. What is captured by reference belongs to the enclosing
            // function and still exists then.
            return [&, departures](uint64_t xid, uint64_t inode, const std::string& p) {
                std::vector<std::string> out;
                size_t k = 1;
                while (k < ordered.size() && ordered[k].first != xid) ++k;
                // The search starts at index 1, so the baseline's XID is not found and gives an
                // empty list: there is no earlier state to have moved from.
                if (k == ordered.size()) return out;
                for (const auto& q : changedPaths(*ordered[k - 1].second, *ordered[k].second)) {
                    if (q == p) continue;
                    const bool before = holdsInode(*ordered[k - 1].second, q, inode);
                    const bool after = holdsInode(*ordered[k].second, q, inode);
                    // When /a is renamed to /b, the inode leaves /a and arrives at /b. Asked about
                    // /b, the departures give /a; asked about /a, the arrivals give /b.
                    if (departures ? (before && !after) : (after && !before)) out.push_back(q);
                }
                return out;
            };
        };
        std::set<std::string> paths;
        // Paths are drawn from all states, so lineages of files that are long gone are checked
        // too.
        for (const auto& [xid, s] : chain)
            for (const auto& [p, e] : s)
                if (gen.pick(3) == 0) paths.insert(p);
        for (const auto& p : paths) {
            const auto expected = RenameLineage::states(p, fetchPath, moves(true), moves(false));
            const auto got = store.withConsistentRead(
                nullptr, [&](sqlite3* c) { return store.fileVersionRecords(c, kVolume, p); });
            // Has to stop here on failure, since the value is used below.
            ASSERT_TRUE(got.has_value());
            std::vector<RenameLineage::LineageState> states;
            // Keeps just the XID and the entry of each state, the form the generic walk returns,
            // so the two lists can be compared directly.
            for (const auto& s : got->states) states.push_back({s.xid, s.entry});
            EXPECT_EQ(states, expected) << "lineage of " << p;
            EXPECT_EQ(got->baselineXID, chain.begin()->first);
            EXPECT_EQ(got->headXID, chain.rbegin()->first);
        }
    }

    // Whether path p of s is the file inode. Not as two std::optional
    // compared: GCC 12, optimising, takes an empty one's value for read.
    static bool holdsInode(const State& s, const std::string& p, uint64_t inode) {
        auto it = s.find(p);
        return it != s.end() && it->second.inode == inode;
    }

    // The paths whose entry differs between two states: changed or removed ones from the first
    // loop, added ones from the second. As the second takes only paths missing from a, none is
    // listed twice.
    static std::vector<std::string> changedPaths(const State& a, const State& b) {
        std::vector<std::string> out;
        for (const auto& [p, e] : a)
            if (auto it = b.find(p); it == b.end() || !(it->second == e)) out.push_back(p);
        for (const auto& [p, e] : b)
            if (!a.contains(p)) out.push_back(p);
        // Added paths were appended after the others, so the list has to be brought back into path
        // order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A volume's rows without the volume column, for comparing two volumes.
    std::vector<std::string> volumeRows(const char* volume) {
        std::vector<std::string> out;
        auto add = [&](const std::string& sql) {
            for (auto& r : column(sql)) out.push_back(std::move(r));
        };
        // quote() keeps NULL apart from an empty string and from 0, and stops one NULL from
        // turning the whole row into NULL.
        const std::string node = "quote(path)||quote(type)||quote(inode)||quote(parent_inode)||quote(size)||"
                                 "quote(mtime_ns)||quote(meta_bits)||quote(generation)||quote(name)";
        // The leading letter tells the tables apart, so a row can never be matched by one from
        // another table.
        add(fmt::format("SELECT 'b'||{} FROM baseline_nodes WHERE volume_uuid='{}' ORDER BY path", node, volume));
        add(fmt::format("SELECT 'h'||{} FROM head_nodes WHERE volume_uuid='{}' ORDER BY path", node, volume));
        add(fmt::format(
            "SELECT 'c'||xid||quote(path)||quote(before_type)||quote(before_inode)||quote(before_parent_inode)||"
            "quote(before_size)||quote(before_mtime_ns)||quote(before_meta_bits)||quote(before_generation)||"
            "quote(after_type)||quote(after_inode)||quote(after_parent_inode)||quote(after_size)||"
            "quote(after_mtime_ns)||quote(after_meta_bits)||quote(after_generation)||quote(name) FROM changes "
            "WHERE volume_uuid='{}' ORDER BY xid,path",
            volume));
        return out;
    }
};

TEST_F(HistoryPropertyTest, CommittedChainsReadBackAsTheGeneratedStates) {
    const int runs = 12 * scale();
    for (int run = 0; run < runs; ++run) {
        expectChainReadsBack(seedFor(run), run % 3 == 0, scale());
        // Stops at the first failing run, so that the output shows one seed instead of many.
        if (HasFailure()) return;
    }
}

// Seeds that once failed, replayed at the size they failed at.
TEST_F(HistoryPropertyTest, RecordedSeedsReadBackAsTheGeneratedStates) {
    struct Recorded {
        uint32_t seed;
        bool startsLarge;
    };
    // "/notes" and "/NOTES" tie where the filter's one-row bound falls: the
    // short read walks paths and takes the other twin first.
    for (const auto [seed, startsLarge] : {Recorded{1675783961, true}}) {
        expectChainReadsBack(seed, startsLarge, 1);
        if (HasFailure()) return;
    }
}

// A history from which snapshots were deleted must hold the same rows as one that never had them.
// The remaining states are committed again under a second volume and the tables of the two are
// compared.
TEST_F(HistoryPropertyTest, DeletionsLeaveTheRowsOfAHistoryRebuiltFromTheRemainingSnapshots) {
    const int runs = 25 * scale();
    for (int run = 0; run < runs; ++run) {
        const uint32_t seed = seedFor(run);
        SCOPED_TRACE(fmt::format("seed {}", seed));
        store_.reset();
        std::filesystem::remove_all(stateDir());
        open();
        ChainGenerator gen(seed);
        Chain chain;
        State state = gen.initial(10 * scale());
        std::optional<uint64_t> head;
        const int snapshots = 3 + static_cast<int>(gen.pick(5 * scale()));
        for (int i = 0; i < snapshots; ++i) {
            const uint64_t xid = 10 * (i + 1);
            if (i > 0) state = gen.next(state, 1 + static_cast<int>(gen.pick(5)));
            commit(*store_, kVolume, xid, state, head);
            chain[xid] = state;
            head = xid;
        }
        // Sometimes a pending snapshot waits above the head while deletions
        // are recorded, and commits only afterwards.
        std::optional<std::pair<uint64_t, State>> pending;
        if (gen.pick(2)) {
            // Derived from the newest state and numbered above it, but only registered. Its
            // changes are worked out later, against whatever head the deletions have left.
            pending = {10 * (snapshots + 1), gen.next(state, 3)};
            store_->registerPendingSnapshot(kVolume, pending->first, "p", Date::fromUnix(1000));
        }
        // Each snapshot is picked with a chance of one in three, the baseline and the head
        // included, so both ends of the history can move and the whole chain can go.
        std::vector<uint64_t> doomed;
        for (const auto& [xid, s] : chain)
            if (gen.pick(3) == 0) doomed.push_back(xid);
        // Shuffled by a generator of its own with the same seed, so the order is repeatable and
        // takes no draws from the main one.
        std::shuffle(doomed.begin(), doomed.end(), std::mt19937(seed));
        for (size_t i = 0; i < doomed.size();) {
            const size_t batch = 1 + gen.pick(2);
            // Deletes one or two at a time; the min keeps the last batch within the list. Together
            // with the shuffle this covers neighbours going together and gaps growing from either
            // side.
            std::vector<uint64_t> xids(doomed.begin() + i, doomed.begin() + std::min(doomed.size(), i + batch));
            store_->deleteSnapshots(kVolume, xids);
            i += xids.size();
        }
        for (uint64_t xid : doomed) chain.erase(xid);
        if (pending) {
            // The head may have been deleted in the meantime, so the store is asked for the
            // present one. If nothing is left there is no head, and the commit below writes a new
            // baseline instead of a delta.
            const auto record = store_->volumeState(kVolume, store_->writeConnection());
            commit(*store_, kVolume, pending->first, pending->second,
                   record && record->headXID ? record->headXID : std::nullopt);
            chain[pending->first] = pending->second;
            if (gen.pick(2)) {
                store_->compactPendingDeletions(kVolume);
            } else {
                // A restart works the deferred deletions off.
                store_.reset();
                open();
                store_->resumeDeferredDeletions();
            }
        }
        // However the deletions were worked off, at once, after the commit or on reopening, none
        // may be left waiting.
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM history_deletions WHERE volume_uuid='{}'", kVolume)), "0");
        std::set<uint64_t> ready;
        for (const auto& [xid, s] : chain) ready.insert(xid);
        EXPECT_EQ(store_->cachedReadyXIDs(kVolume), ready);
        if (chain.empty()) {
            // With the last snapshot gone the volume's own row must go too. There is nothing left
            // to compare, so the next run starts.
            EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM volumes WHERE uuid='{}'", kVolume)), "0");
            continue;
        }
        // The oldest remaining snapshot has become the baseline and the newest the head, whichever
        // were deleted.
        EXPECT_EQ(scalar(fmt::format("SELECT baseline_xid||' '||head_xid FROM volumes WHERE uuid='{}'", kVolume)),
                  fmt::format("{} {}", chain.begin()->first, chain.rbegin()->first));
        for (const auto& [xid, s] : chain) {
            const auto rebuilt = store_->withConsistentRead(
                nullptr, [&](sqlite3* c) { return store_->reconstructHistoryEntries(kVolume, xid, c); });
            EXPECT_EQ(State(rebuilt.begin(), rebuilt.end()), s) << "xid " << xid;
        }
        // The reference volume takes the remaining snapshots in order under the same XIDs, the
        // first as its baseline, so that its rows can be equal to the others in all compared
        // columns.
        std::optional<uint64_t> otherHead;
        for (const auto& [xid, s] : chain) {
            commit(*store_, kOtherVolume, xid, s, otherHead);
            otherHead = xid;
        }
        // Only the rows that differ, in either direction.
        auto mine = volumeRows(kVolume), rebuilt = volumeRows(kOtherVolume);
        // set_difference needs both lists sorted by the same comparison, and the rows arrive in
        // table order, not as one sorted list.
        std::sort(mine.begin(), mine.end());
        std::sort(rebuilt.begin(), rebuilt.end());
        std::vector<std::string> onlyMine, onlyRebuilt;
        std::set_difference(mine.begin(), mine.end(), rebuilt.begin(), rebuilt.end(), std::back_inserter(onlyMine));
        std::set_difference(rebuilt.begin(), rebuilt.end(), mine.begin(), mine.end(), std::back_inserter(onlyRebuilt));
        EXPECT_EQ(onlyMine, std::vector<std::string>{});
        EXPECT_EQ(onlyRebuilt, std::vector<std::string>{});
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace tr::history::testing
