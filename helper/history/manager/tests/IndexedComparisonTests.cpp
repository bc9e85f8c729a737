// Comparisons read from the index: rows and tree in the direction A → B as
// given, the same as a comparison of the two scanned states.
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helper/history/manager/IndexedComparison.hpp"
#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::history {
namespace {

using namespace tr::history::testing;
using SnapshotIndex::Entry;

// Three states: 10 → 20 modifies, adds, deletes, moves and replaces; 20 → 30
// adds one more file.
std::vector<Entry> state(uint64_t xid) {
    // Both states share the root and /dir. The numbers tie entries together: /dir has 21, which
    // /dir/a names as its last argument, and the number before it identifies the object, so /d and
    // /e with 32 are one file under two paths.
    std::vector<Entry> out = {folder("/", 2, 0), folder("/dir", 21, 2)};
    if (xid == 10) {
        out.push_back(file("/dir/a", 1, 30, 21));
        out.push_back(file("/c", 1, 31));
        out.push_back(file("/d", 1, 32));
        out.push_back(file("/f", 1, 33));
    } else {
        // Same path and object 30 as in state 10, but size 5 instead of 1 and another generation,
        // so this counts as a modification and not a replacement.
        Entry a = file("/dir/a", 5, 30, 21);
        a.generation = 4;
        out.push_back(a);
        out.push_back(file("/b", 1, 40));
        out.push_back(file("/e", 1, 32));   // /d moved
        out.push_back(file("/f", 1, 41));   // another object at the same path
        if (xid == 30) out.push_back(file("/g", 1, 42));
    }
    return out;
}

// Builds the scanned side of a comparison straight from state(), without touching the store, so it
// can serve as the expected value for what the index returns.
SnapshotIndex::ShardedEntries sharded(uint64_t xid) {
    SnapshotIndex::ShardedEntries out;
    for (const auto& e : state(xid)) out.insert(e);
    return out;
}

// Reduces a diff to its rows with fixed arguments, so two outputs compare equal exactly when their
// rows do. The same kVolume goes in even for outputs of other volumes.
std::vector<DiffResult::Row> rows(const SnapshotIndex::DiffOutput& output) {
    return DiffResult::from(output, {}, kVolume, 0, 0).rows;
}

class IndexedComparisonTest : public HistoryStoreTest {};

TEST_F(IndexedComparisonTest, EveryPathDescribesAToB) {
    auto& store = open();
    for (uint64_t xid : {10, 20, 30}) indexState(store, kVolume, xid, state(xid));

    // Both directions are covered, for a pair with state 20 in between and for a pair of adjacent
    // states. 20 and 30 differ only in /g.
    struct Case {
        const char* name;
        uint64_t a, b;
    } cases[] = {{"A older", 10, 30}, {"A newer", 30, 10}, {"neighbours", 20, 30}, {"neighbours reversed", 30, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scanned = rows(SnapshotIndex::diff(sharded(c.a), sharded(c.b),
                                                      SnapshotIndex::ComparisonMode::snapshotLineage));
        // Without this, two empty row lists would match and the comparisons below would prove
        // nothing.
        ASSERT_FALSE(scanned.empty());
        EXPECT_EQ(rows(indexedRowsComparison(store, kVolume, c.a, c.b).output), scanned);
        auto tree = indexedTreeComparison(store, kVolume, c.a, c.b);
        ASSERT_TRUE(tree);
        EXPECT_EQ(rows(tree->output), scanned);
        ASSERT_TRUE(tree->combinedEntries);
        EXPECT_EQ(tree->combinedEntries->entries(), sharded(c.a).combinedSorted(sharded(c.b)));
    }
    // The direction shows in the kinds: 10 → 30 adds /b, 30 → 10 deletes it.
    auto forward = rows(indexedRowsComparison(store, kVolume, 10, 30).output);
    auto backward = rows(indexedRowsComparison(store, kVolume, 30, 10).output);
    // Gives the kind of the first row at the path, or "none" when no row has it, so a missing row
    // fails with a readable value.
    auto kindOf = [](const std::vector<DiffResult::Row>& rs, const std::string& path) {
        for (const auto& r : rs)
            if (r.path == path) return std::string(rawValue(r.kind));
        return std::string("none");
    };
    EXPECT_EQ(kindOf(forward, "/b"), "added");
    EXPECT_EQ(kindOf(backward, "/b"), "deleted");
    EXPECT_EQ(kindOf(forward, "/e"), "moved");
    // A move is listed under its destination: object 32 goes from /d to /e forward, so backward
    // the row sits at /d.
    EXPECT_EQ(kindOf(backward, "/d"), "moved");
}

TEST_F(IndexedComparisonTest, AStateThatReconstructsEmptyGivesNoTree) {
    auto& store = open();
    indexState(store, kVolume, 10, state(10));
    EXPECT_FALSE(indexedTreeComparison(store, kVolume, 10, 5));  // before the baseline
    // Nothing was indexed for this volume, so both of its states are empty.
    EXPECT_FALSE(indexedTreeComparison(store, kOtherVolume, 10, 20));
}

// Random chains of states: the walk of both states side by side gives the
// tree and rows of the whole-state way, and the tree the scanned states give.
TEST_F(IndexedComparisonTest, TheWalkAnswersAsTheWholeStatesDo) {
    auto& store = open();
    // Names around "/" in byte order ("a b" < "a.b" < "a/x" < "a0"), and a
    // byte above 0x7f that a signed comparison would put first.
    const std::vector<std::string> universe = {"/a",     "/a b",  "/a.b", "/a/x", "/a/x/y", "/a0",
                                               "/b",     "/b/c",  "/b/d", "/c",   "/\xc3\xa9", "/\xc3\xa9/z"};
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        // Each seed gets its own volume, since all 24 chains share one store. Seed 1 ends in
        // 000000000001.
        const std::string volume = fmt::format("00000000-0000-4000-8000-{:012d}", seed);
        const std::vector<uint64_t> xids = {10, 20, 30, 40, 50};
        std::map<uint64_t, std::vector<Entry>> states;
        std::map<std::string, Entry> current;
        for (uint64_t xid : xids) {
            for (const auto& path : universe) {
                const uint32_t roll = pick(10);
                // Of ten rolls, 0 to 3 keep the path as it was, present or absent, 4 and 5 remove
                // it, and 6 to 9 write a new entry.
                if (roll < 4) continue;  // as it was
                if (roll < 6) {
                    current.erase(path);
                    continue;
                }
                // Only six object numbers, 100 to 105, serve twelve paths, so the same number
                // often turns up at another path or at several at once. A path can also switch
                // between file and folder.
                Entry e = pick(3) == 0 ? folder(path, 100 + pick(6)) : file(path, pick(4), 100 + pick(6));
                if (pick(2)) e.mtimeNS += pick(3);
                if (pick(4) == 0) e.generation = pick(3);
                current.insert_or_assign(path, e);
            }
            // Now and then a state that holds nothing at all.
            if (xid != xids.front() && pick(8) == 0) current.clear();
            // The lookup creates the list even when current is empty, so an empty state is
            // recorded and indexed like the others. The map hands the entries over in path order.
            auto& held = states[xid];
            for (const auto& [path, e] : current) held.push_back(e);
            indexState(store, volume.c_str(), xid, held);
        }
        // Hides the function of the same name, which knows only the fixed states, and reads the
        // random ones instead.
        auto sharded = [&](uint64_t xid) {
            SnapshotIndex::ShardedEntries out;
            for (const auto& e : states[xid]) out.insert(e);
            return out;
        };
        // All 25 ordered pairs run, including both directions and a state against itself.
        for (uint64_t a : xids) {
            for (uint64_t b : xids) {
                SCOPED_TRACE(fmt::format("{} -> {}", a, b));
                const auto walked = indexedTreeComparison(store, volume, a, b);
                const auto whole = fullStateTreeComparison(store, volume, a, b);
                ASSERT_EQ(walked.has_value(), whole.has_value());
                // Agreement alone would also hold if both ways wrongly gave nothing. The generated
                // states decide: a tree exists only when neither side is empty.
                ASSERT_EQ(walked.has_value(), !states[a].empty() && !states[b].empty());
                if (!walked) continue;
                ASSERT_TRUE(walked->combinedEntries && whole->combinedEntries);
                EXPECT_EQ(walked->combinedEntries->entries(), whole->combinedEntries->entries());
                EXPECT_EQ(walked->combinedEntries->entries(), sharded(a).combinedSorted(sharded(b)));
                EXPECT_EQ(rows(walked->output), rows(whole->output));
                // rows() drops everything but the row list, so the truncation flag and the total
                // are compared on their own.
                EXPECT_EQ(walked->output.truncated, whole->output.truncated);
                EXPECT_EQ(walked->output.totalChangeCount, whole->output.totalChangeCount);
            }
        }
    }
}

// The size tells which side an entry came from: 1 for a, 2 for b. /b is in both and must come out
// once with size 2, while /d from a has to land between /c and /e from b.
TEST(MergedEntries, TheNewerEntryWinsInPathOrder) {
    SnapshotHistoryStore::HistoryEntries a, b;
    for (const auto& e : {file("/a", 1), file("/b", 1), file("/d", 1)}) a.emplace(e.path, e);
    for (const auto& e : {file("/b", 2), file("/c", 2), file("/e", 2)}) b.emplace(e.path, e);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& e : mergedEntries(a, b)) got.emplace_back(e.path, e.size);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"/a", 1}, {"/b", 2}, {"/c", 2}, {"/d", 1}, {"/e", 2}}));
}

}  // namespace
}  // namespace tr::history
