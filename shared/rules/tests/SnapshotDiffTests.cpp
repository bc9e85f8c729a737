/*
 * Checks how two snapshot trees are compared and how a long result is cut down. Entries from short
 * lists go to diff() as flat maps and again as sharded trees, and the output is reduced to sorted
 * path lists, so one table can state the expected result for three comparison modes. The later
 * tests look at what that reduction hides: the full entries in each pair, the order in which
 * capped() gives up rows, and the row limit that diff() applies by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/rules/SnapshotDiff.hpp"

namespace tr::SnapshotIndex {
namespace {

using Mode = ComparisonMode;

// Fields are positional: after the inode come parent inode 1, the size, time 1000, metadata 7 and
// the content version. A version of 0 stands for unknown, so a test that compares versions has to
// pass another value.
Entry fileWithInode(const std::string& path, uint64_t inode, int64_t size = 10, int64_t gen = 0) {
    return Entry{EntryType::file, path, inode, 1, size, 1000, 7, gen};
}
// Metadata can be varied here because it counts as a folder change, while a folder's size, time
// and version do not.
Entry dir(const std::string& path, uint64_t inode, int64_t meta = 7) {
    return Entry{EntryType::directory, path, inode, 1, 0, 1000, meta, 0};
}
// Takes the entry by value, so the caller's base entry stays as it was and can serve as the other
// side of the comparison.
Entry with(Entry e, auto change) {
    change(e);
    return e;
}

// A comparison as sorted text, so expectations read as tables.
struct Summary {
    std::vector<std::string> added, deleted, modified, replaced, moved;
    bool operator==(const Summary&) const = default;
};

// A modified or replaced pair has the same path on both sides, so side a's path is enough; a move
// needs both.
Summary summarize(const DiffOutput& out) {
    Summary s;
    for (const auto& e : out.added) s.added.push_back(e.path);
    for (const auto& e : out.deleted) s.deleted.push_back(e.path);
    for (const auto& p : out.modified) s.modified.push_back(p.a.path);
    for (const auto& p : out.replaced) s.replaced.push_back(p.a.path);
    for (const auto& p : out.moved) s.moved.push_back(p.a.path + "->" + p.b.path);
    // Sorting makes the result independent of the order in which shards deliver their rows. It
    // goes by text, so /dst/10 comes before /dst/2, and the 200-file row of the table sorts its
    // expected lists as well.
    for (auto* v : {&s.added, &s.deleted, &s.modified, &s.replaced, &s.moved}) std::sort(v->begin(), v->end());
    return s;
}

// GoogleTest finds this function through argument-dependent lookup, so it has to stay in Summary's
// namespace; without it a failure would print the object's raw bytes.
void PrintTo(const Summary& s, std::ostream* os) {
    auto list = [&](const char* name, const std::vector<std::string>& v) {
        *os << name << "[";
        for (const auto& x : v) *os << x << " ";
        *os << "] ";
    };
    list("added", s.added);
    list("deleted", s.deleted);
    list("modified", s.modified);
    list("replaced", s.replaced);
    list("moved", s.moved);
}

EntryMap mapOf(const std::vector<Entry>& entries) {
    EntryMap m;
    for (const auto& e : entries) m.insert(e);
    return m;
}
// Holds the same entries as mapOf() in the other container, so both forms of diff() can be held to
// one expectation.
ShardedEntries treeOf(const std::vector<Entry>& entries) {
    ShardedEntries t;
    for (const auto& e : entries) t.insert(e);
    return t;
}

struct DiffCase {
    const char* what;
    std::vector<Entry> a, b;
    // Expected result for each mode; an empty Summary means the trees count as equal.
    Summary lineage, independent, copyOnWrite;
};

// Lineage mode compares inode and content version and pairs moved files by inode. Independent
// trees ignore both, so a rename shows as one path added and one deleted. Copy-on-write mode
// compares content versions but not inodes, and reports no moves either. A file's size, time and
// metadata count in all three modes, and its parent inode in none.
TEST(SnapshotDiffTest, ChangesInEachMode) {
    const Entry f = fileWithInode("/f", 5, 10, 111);
    // Each Summary lists added, deleted, modified, replaced and moved, in that order. A move needs
    // the same type and an inode held by a single path on each side: with inode 5 at both /l1 and
    // /l2, nothing tells which became /l3, so all three stay plain additions and deletions. A
    // moved file whose size also changed is not listed a second time as modified.
    const std::vector<DiffCase> cases = {
        {"equal trees", {dir("/", 2), f}, {dir("/", 2), f}, {}, {}, {}},
        {"added and deleted", {fileWithInode("/old", 5)}, {fileWithInode("/new", 6)},
         {{"/new"}, {"/old"}, {}, {}, {}}, {{"/new"}, {"/old"}, {}, {}, {}}, {{"/new"}, {"/old"}, {}, {}, {}}},
        {"file became a folder with the same inode", {fileWithInode("/x", 5)}, {dir("/x", 5)},
         {{}, {}, {}, {"/x"}, {}}, {{}, {}, {}, {"/x"}, {}}, {{}, {}, {}, {"/x"}, {}}},
        {"folder time and size ignored",
         {dir("/d", 3)}, {with(dir("/d", 3), [](Entry& e) { e.mtimeNS = 5; e.size = 99; e.generation = 4; })},
         {}, {}, {}},
        {"folder metadata counts", {dir("/d", 3)}, {dir("/d", 3, 8)},
         {{}, {}, {"/d"}, {}, {}}, {{}, {}, {"/d"}, {}, {}}, {{}, {}, {"/d"}, {}, {}}},
        {"folder replaced by another inode", {dir("/d", 3)}, {dir("/d", 4)},
         {{}, {}, {"/d"}, {}, {}}, {}, {}},
        {"content version only", {f}, {with(f, [](Entry& e) { e.generation = 222; })},
         {{}, {}, {"/f"}, {}, {}}, {}, {{}, {}, {"/f"}, {}, {}}},
        {"content version unknown on one side", {f}, {with(f, [](Entry& e) { e.generation = 0; })}, {}, {}, {}},
        {"another inode at the same path", {f}, {with(f, [](Entry& e) { e.inode = 6; })},
         {{}, {}, {"/f"}, {}, {}}, {}, {}},
        {"size, time or metadata", {fileWithInode("/s", 5), fileWithInode("/t", 6), fileWithInode("/m", 7)},
         {fileWithInode("/s", 5, 11), with(fileWithInode("/t", 6), [](Entry& e) { e.mtimeNS = 1; }),
          with(fileWithInode("/m", 7), [](Entry& e) { e.metaBits = 1; })},
         {{}, {}, {"/m", "/s", "/t"}, {}, {}}, {{}, {}, {"/m", "/s", "/t"}, {}, {}},
         {{}, {}, {"/m", "/s", "/t"}, {}, {}}},
        {"parent inode is not compared", {f}, {with(f, [](Entry& e) { e.parentInode = 99; })}, {}, {}, {}},
        {"rename keeps the inode", {fileWithInode("/a", 5)}, {fileWithInode("/b", 5)},
         {{}, {}, {}, {}, {"/a->/b"}}, {{"/b"}, {"/a"}, {}, {}, {}}, {{"/b"}, {"/a"}, {}, {}, {}}},
        {"moved and rewritten shows only as moved", {fileWithInode("/a", 5, 10, 1)}, {fileWithInode("/dir/b", 5, 99, 2)},
         {{}, {}, {}, {}, {"/a->/dir/b"}}, {{"/dir/b"}, {"/a"}, {}, {}, {}}, {{"/dir/b"}, {"/a"}, {}, {}, {}}},
        {"hard links take no part", {fileWithInode("/l1", 5), fileWithInode("/l2", 5)}, {fileWithInode("/l3", 5)},
         {{"/l3"}, {"/l1", "/l2"}, {}, {}, {}}, {{"/l3"}, {"/l1", "/l2"}, {}, {}, {}},
         {{"/l3"}, {"/l1", "/l2"}, {}, {}, {}}},
        {"added hard links take no part", {fileWithInode("/l1", 5)}, {fileWithInode("/l2", 5), fileWithInode("/l3", 5)},
         {{"/l2", "/l3"}, {"/l1"}, {}, {}, {}}, {{"/l2", "/l3"}, {"/l1"}, {}, {}, {}},
         {{"/l2", "/l3"}, {"/l1"}, {}, {}, {}}},
        {"an inode match of another type is no move", {fileWithInode("/a", 5)}, {dir("/b", 5)},
         {{"/b"}, {"/a"}, {}, {}, {}}, {{"/b"}, {"/a"}, {}, {}, {}}, {{"/b"}, {"/a"}, {}, {}, {}}},
        {"many moves across shards",
         [] { std::vector<Entry> v; for (int i = 0; i < 200; ++i) v.push_back(fileWithInode("/src/" + std::to_string(i), 1000 + i)); return v; }(),
         [] { std::vector<Entry> v; for (int i = 0; i < 200; ++i) v.push_back(fileWithInode("/dst/" + std::to_string(i), 1000 + i)); return v; }(),
         [] { Summary s; for (int i = 0; i < 200; ++i) s.moved.push_back("/src/" + std::to_string(i) + "->/dst/" + std::to_string(i)); std::sort(s.moved.begin(), s.moved.end()); return s; }(),
         [] { Summary s; for (int i = 0; i < 200; ++i) { s.added.push_back("/dst/" + std::to_string(i)); s.deleted.push_back("/src/" + std::to_string(i)); } std::sort(s.added.begin(), s.added.end()); std::sort(s.deleted.begin(), s.deleted.end()); return s; }(),
         [] { Summary s; for (int i = 0; i < 200; ++i) { s.added.push_back("/dst/" + std::to_string(i)); s.deleted.push_back("/src/" + std::to_string(i)); } std::sort(s.added.begin(), s.added.end()); std::sort(s.deleted.begin(), s.deleted.end()); return s; }()},
    };
    for (const auto& c : cases) {
        for (auto [mode, expected] : {std::pair{Mode::snapshotLineage, c.lineage},
                                      std::pair{Mode::independentTrees, c.independent},
                                      std::pair{Mode::copyOnWriteTrees, c.copyOnWrite}}) {
            // A row runs once for each mode, so its name alone would not tell which run failed.
            SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(int(mode)));
            const DiffOutput fromMaps = diff(mapOf(c.a), mapOf(c.b), mode);
            const DiffOutput fromShards = diff(treeOf(c.a), treeOf(c.b), mode);
            EXPECT_EQ(summarize(fromMaps), expected);
            EXPECT_EQ(summarize(fromShards), expected);
            EXPECT_FALSE(fromShards.truncated);
            // With nothing cut, the number of changes found must equal the number of rows kept.
            EXPECT_EQ(fromShards.totalChangeCount, fromShards.changeCount());
        }
    }
}

// summarize() keeps only paths, so whole entries are compared here: side a must hold the old size
// and side b the new one, 10 and 20 for the move, 10 and 11 for the change in place.
TEST(SnapshotDiffTest, PairsCarryBothSides) {
    const Entry a = fileWithInode("/a", 5), b = fileWithInode("/b", 5, 20);
    const DiffOutput out = diff(treeOf({a, fileWithInode("/m", 6)}), treeOf({b, fileWithInode("/m", 6, 11)}), Mode::snapshotLineage);
    // Stops the test before the index below could reach into an empty vector.
    ASSERT_EQ(out.moved.size(), 1u);
    EXPECT_EQ(out.moved[0], (EntryPair{a, b}));
    ASSERT_EQ(out.modified.size(), 1u);
    EXPECT_EQ(out.modified[0], (EntryPair{fileWithInode("/m", 6), fileWithInode("/m", 6, 11)}));
}

// Room is given out in a fixed order: deleted, modified, replaced, moved, added. With two rows of
// each kind, a limit of 5 leaves 2 + 2 + 1, and moved and added get nothing.
TEST(SnapshotDiffTest, CappingKeepsDeletionsLongest) {
    DiffOutput out;
    for (int i = 0; i < 2; ++i) {
        // Deletions get distinct paths because their contents are compared after capping; the
        // other kinds are only counted.
        out.deleted.push_back(fileWithInode("/d" + std::to_string(i), 1));
        out.modified.push_back({fileWithInode("/m", 1), fileWithInode("/m", 1)});
        out.replaced.push_back({fileWithInode("/r", 1), fileWithInode("/r", 1)});
        out.moved.push_back({fileWithInode("/v", 1), fileWithInode("/w", 1)});
        out.added.push_back(fileWithInode("/a", 1));
    }
    struct Case {
        int64_t limit;
        std::array<size_t, 5> sizes;  // deleted, modified, replaced, moved, added
        bool truncated;
    };
    // A limit equal to the 10 rows present cuts nothing and sets no flag, and a negative limit
    // acts like 0.
    const std::vector<Case> cases = {
        {10, {2, 2, 2, 2, 2}, false}, {11, {2, 2, 2, 2, 2}, false}, {9, {2, 2, 2, 2, 1}, true},
        {5, {2, 2, 1, 0, 0}, true},   {1, {1, 0, 0, 0, 0}, true},   {0, {0, 0, 0, 0, 0}, true},
        {-3, {0, 0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const DiffOutput capped = out.capped(c.limit);
        EXPECT_EQ((std::array<size_t, 5>{capped.deleted.size(), capped.modified.size(), capped.replaced.size(),
                                         capped.moved.size(), capped.added.size()}),
                  c.sizes);
        EXPECT_EQ(capped.truncated, c.truncated);
        // The total stays at 10 after a cut, so a reader can tell how many rows are gone. The rows
        // above were pushed by hand without setting a total, so capped() has to count them.
        EXPECT_EQ(capped.totalChangeCount, 10);
        // The deletions kept are the first ones, in their original order.
        EXPECT_EQ(capped.deleted, std::vector<Entry>(out.deleted.begin(), out.deleted.begin() + c.sizes[0]));
    }
    // A fitting limit keeps the flag as it was.
    DiffOutput flagged = out;
    // Rows may have been lost in an earlier step; clearing the flag would present a shortened list
    // as complete.
    flagged.truncated = true;
    EXPECT_TRUE(flagged.capped(100).truncated);
}

TEST(SnapshotDiffTest, RowCapOfTheComparison) {
    struct Case {
        size_t deleted, added;
        bool truncated;
        int64_t total, kept;
        size_t keptAdded;
    };
    // In the first row the deletions alone are one over the limit, so no addition is kept, while
    // the total still counts limit + 1 + 5. The second row lands exactly on the limit, where
    // nothing may be cut.
    const std::vector<Case> cases = {
        {size_t(maxMaterializedDiffRows) + 1, 5, true, maxMaterializedDiffRows + 6, maxMaterializedDiffRows, 0},
        {size_t(maxMaterializedDiffRows) - 5, 5, false, maxMaterializedDiffRows, maxMaterializedDiffRows, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deleted);
        // One bucket for each shard, filled by hand: an entry has to lie in the bucket that
        // shardIndex() gives for its path.
        std::vector<std::vector<Entry>> a(ShardedEntries::shardCount), b(ShardedEntries::shardCount);
        for (size_t i = 0; i < c.deleted; ++i) {
            Entry e = fileWithInode("/gone/" + std::to_string(i), 10 + i);
            a[ShardedEntries::shardIndex(e.path)].push_back(std::move(e));
        }
        for (size_t i = 0; i < c.added; ++i) {
            // These inodes start far above those of the deleted files, because in lineage mode a
            // shared inode would turn a deletion and an addition into a single move and upset the
            // counts.
            Entry e = fileWithInode("/new/" + std::to_string(i), 1'000'000 + i);
            b[ShardedEntries::shardIndex(e.path)].push_back(std::move(e));
        }
        const DiffOutput out = diff(ShardedEntries(std::move(a)), ShardedEntries(std::move(b)), Mode::snapshotLineage);
        EXPECT_EQ(out.truncated, c.truncated);
        EXPECT_EQ(out.totalChangeCount, c.total);
        EXPECT_EQ(out.changeCount(), c.kept);
        EXPECT_EQ(out.added.size(), c.keptAdded);
    }
}

}  // namespace
}  // namespace tr::SnapshotIndex
