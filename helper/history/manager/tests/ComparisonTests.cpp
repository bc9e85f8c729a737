// Comparisons through the manager on a real volume: the index, scan and
// mixed paths, the cache, and the adoption of scanned states into the index.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "helper/history/manager/tests/ComparisonTestSupport.hpp"

namespace tr::history::testing {
namespace {

// Compares snapshots of a real test volume through the manager and checks both the answer and the
// traces it leaves. A test takes three snapshots of a changing tree, then indexes some, registers
// others as pending or leaves them unknown; that choice decides whether a comparison reads the
// index, scans, or does both. Scanned states may join the index afterwards on the volume queue, so
// tests call settle() before reading the store, the log or the activity details. The cache test
// reads the manager's cache and its order directly.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}
// Counts lines, not occurrences: each find() result adds 0 or 1, so a line holding the text twice
// counts once. A scanned side writes one line of its own, which lets a count of 2 mean that both
// sides were scanned.
size_t countOf(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}
// The first row for the path decides. A missing row gives "none", so an expectation on it fails
// with a readable value.
std::string kindOf(const std::vector<DiffResult::Row>& rows, const std::string& path) {
    for (const auto& r : rows)
        if (r.path == path) return rawValue(r.kind);
    return "none";
}

TEST_F(ComparisonTest, IndexTreeAndScanGiveTheSameDirection) {
    auto s = threeStates();
    index(s);
    struct Case {
        const char* name;
        SnapshotRecord a, b;
        const char* kindOfB;  // what A → B says of /b.txt
    } cases[] = {{"A older", s[0], s[2], "added"}, {"A newer", s[2], s[0], "deleted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rowsOnly = rows(diff(c.a, c.b));
        const auto tree = diff(c.a, c.b, true);
        const auto scanned = rows(diff(c.a, c.b, false, true));
        // b.txt is first written before the second snapshot, so the third has it and the first
        // does not: first to third says "added", the swapped pair "deleted". Without this fixed
        // value the three ways could agree with each other on the wrong direction.
        EXPECT_EQ(kindOf(rowsOnly, "/b.txt"), c.kindOfB);
        EXPECT_EQ(rowsOnly, rows(tree));
        EXPECT_EQ(rowsOnly, scanned);
        // The tree holds both states, B's entry where both have a path.
        std::set<std::string> paths;
        ASSERT_TRUE(tree.combinedEntries);
        tree.combinedEntries->forEach([&](const auto& e) { paths.insert(e.path); });
        // c.txt exists only in the first state and g.txt only in the third, so finding both proves
        // that neither side was left out, whichever of them is A.
        EXPECT_TRUE(paths.contains("/c.txt") && paths.contains("/b.txt") && paths.contains("/g.txt"));
    }
}

TEST_F(ComparisonTest, APendingSideIsIndexedFirstEvenOnBattery) {
    onBattery();
    manager->setProviders({.indexingMode = [] { return IndexingMode::fullScan; },
                           .volumeTracked = [](const std::string&) { return true; },
                           .indexOnBattery = [] { return false; },
                           .exclusionRules = [](const std::string&) { return std::optional<ExclusionRules>(); }});
    // On mains power the pending side could be indexed as usual, and the test would say nothing
    // about batteries.
    ASSERT_FALSE(manager->isOnACPower());
    auto s = threeStates();
    index({s[0]});
    pending(s[1]);
    EXPECT_FALSE(rows(diff(s[0], s[1])).empty());
    EXPECT_TRUE(ready(s[1]));
    // The fallback would also leave the second state ready, through adoption of its scan. Its
    // absence from the details shows that the pending snapshot was indexed before the comparison
    // read it.
    EXPECT_FALSE(contains(indexDetails(), "Comparison fallback full index"));
}

TEST_F(ComparisonTest, FullScansAreNeverAdoptedNorRecordedAsRepairFailures) {
    auto s = threeStates();
    index({s[0]});
    diff(s[0], s[1], false, true);
    // Adoption runs after the comparison has answered, so the negative checks below mean something
    // only once the queued work is over.
    settle();
    const auto details = indexDetails();
    // Two lines although the first snapshot is indexed: a full comparison scans both sides and
    // does not read the ready one from the index.
    EXPECT_EQ(countOf(details, "One-off full-scan comparison"), 2u);
    EXPECT_FALSE(contains(details, "Comparison scan saved"));
    // No row at all, not even a pending one: the scan leaves the second snapshot as unknown to the
    // store as it was.
    EXPECT_FALSE(store().snapshotState(volume.uuid, s[1].xid));
    EXPECT_FALSE(manager->repairFailure(volume.uuid));
}

TEST_F(ComparisonTest, TheCacheAnswersRepeatsAndKeepsTwoWithOneTree) {
    auto s = threeStates();
    // A repeat is answered without scanning again.
    const auto first = rows(diff(s[0], s[1], false, true));
    EXPECT_EQ(rows(diff(s[0], s[1], false, true)), first);
    // The first request scanned two sides. A repeat that scanned again would bring the count to 4.
    EXPECT_EQ(countOf(indexDetails(), "One-off full-scan comparison"), 2u);

    using Key = SnapshotHistoryManager::ComparisonKey;
    auto key = [&](uint64_t a, uint64_t b, bool tree) { return Key{volume.uuid, a, b, tree, false}; };
    auto cachedKeys = [&] {
        std::vector<std::pair<uint64_t, bool>> out;
        for (const auto& k : manager->comparisonCacheOrder) out.emplace_back(k.xidA, k.includeTree);
        return out;
    };
    // The steps share one cache and each starts from the order the one before left, so they cannot
    // be reordered or run alone. The two that call forgetComparisons start afresh.
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::pair<uint64_t, bool>> order;  // (xidA, tree), least recent first
    } steps[] = {
        {"three requests evict the first",
         [&] {
             manager->forgetComparisons(volume.uuid);
             // Two results fit: storing 3 pushes out 1, the least recent, and leaves 2 and 3.
             for (uint64_t a : {1, 2, 3}) manager->storeComparison({}, key(a, 9, false));
         },
         {{2, false}, {3, false}}},
        {"asking again moves a key to the back", [&] { ASSERT_TRUE(manager->cachedComparison(key(2, 9, false))); },
         {{3, false}, {2, false}}},
        {"so the next new one evicts the other", [&] { manager->storeComparison({}, key(4, 9, false)); },
         {{2, false}, {4, false}}},
        {"a miss changes nothing", [&] { EXPECT_FALSE(manager->cachedComparison(key(3, 9, false))); },
         {{2, false}, {4, false}}},
        {"a tree evicts only the other tree",
         [&] {
             manager->forgetComparisons(volume.uuid);
             // Key 5 has a tree, 6 has none and 7 has one again. Storing 7 drops 5, while 6 stays
             // beside the new tree.
             manager->storeComparison({}, key(5, 9, true));
             manager->storeComparison({}, key(6, 9, false));
             manager->storeComparison({}, key(7, 9, true));
         },
         {{6, false}, {7, true}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(cachedKeys(), step.order);
        // The order list and the stored results must change together; a result left behind by an
        // eviction would show here as a larger size.
        EXPECT_EQ(manager->comparisonCache.size(), step.order.size());
    }
}

TEST_F(ComparisonTest, BothIndexedButAStateReconstructsEmpty) {
    auto s = threeStates();
    index({s[0], s[1]});
    {
        auto& history = store();
        std::lock_guard lock(history.lock());
        // A row marked ready without any entries behind it: the store claims the state, but
        // nothing can be rebuilt from it. The comparison has to refuse instead of reporting the
        // whole other side as added.
        history.run("INSERT INTO snapshots(volume_uuid,xid,name,created_at,state) VALUES(?,1,'old',0,'ready')",
                  {std::string_view(SnapshotHistoryStore::volumeKey(volume.uuid))});
        // The row was written by plain SQL, past the store's own methods, so the cached set of
        // ready snapshots has to be read again.
        history.refreshReadyCache(volume.uuid);
    }
    // Called on the manager itself, since the fixture's diff() counts an error as a test failure.
    auto c = manager->diff(volume, 1, "old", s[1].xid, s[1].name, true, false);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code, 20);
    EXPECT_EQ(c.error().description, "Snapshot history does not contain both requested states");
}

TEST_F(ComparisonTest, AFullReindexDropsOnlyTheVolumesItRebuilds) {
    const std::string other = "9a8b7c6d-1111-4222-8333-444455556666";
    auto s = threeStates();
    struct Case {
        const char* name;
        bool otherHasHistory;
    } cases[] = {{"every volume with history is rebuilt", false}, {"another volume with history keeps it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second round needs this again, because the first one dropped the volume's history.
        index({s[0]});
        if (c.otherHasHistory) {
            auto& history = store();
            history.registerPendingSnapshot(other, 7, "other", Date::fromUnix(7));
            // A root directory alone is enough to make the other volume's snapshot 7 ready.
            history.writeBaseline(other, 7, {SnapshotIndex::Entry{SnapshotIndex::EntryType::directory, "/", 2, 0}});
        }
        diff(s[0], s[1]);  // something cached for the rebuilt volume
        // The comparison's scans join the index later, on the volume queue;
        // let that happen before the drop, or it could bring a state back.
        settle();
        ASSERT_TRUE(manager->dropHistoryForRebuild({volume}).ok());
        EXPECT_FALSE(store().snapshotState(volume.uuid, s[0].xid));
        // In the first round the other volume was never written, so it is not ready; in the second
        // it must survive a drop that names only the test volume.
        EXPECT_EQ(store().isReady(other, 7), c.otherHasHistory);
        EXPECT_TRUE(manager->comparisonCache.empty());
        settle();
    }
}

// Adoption: each case starts from its own volume and manager.
struct AdoptionCase {
    // Also the suffix of the generated test name, so it may hold letters and digits only.
    const char* name;
    // Prepares the history; answers the pair to compare.
    std::function<std::pair<SnapshotRecord, SnapshotRecord>(ComparisonTest&, std::vector<SnapshotRecord>&)> setUp;
    std::function<void(ComparisonTest&, const std::vector<SnapshotRecord>&)> check;
};

// GoogleTest finds this by argument lookup and prints the name; otherwise it would dump the bytes
// of the struct.
void PrintTo(const AdoptionCase& c, std::ostream* os) { *os << c.name; }

class AdoptionTest : public ComparisonTest, public ::testing::WithParamInterface<AdoptionCase> {};

TEST_P(AdoptionTest, ScannedStatesJoinTheIndexOnlyInOrder) {
    auto s = threeStates();
    auto [a, b] = GetParam().setUp(*this, s);
    // The rows do not matter here, only what the comparison does to the index afterwards.
    diff(a, b);
    settle();
    GetParam().check(*this, s);
}

// The condition is tested before the limit, so it is asked at least once, and once more after the
// last sleep.
bool waitUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

const AdoptionCase kAdoptionCases[] = {
    {"NoHistory",
     [](ComparisonTest&, std::vector<SnapshotRecord>& s) { return std::pair{s[0], s[1]}; },
     [](ComparisonTest& t, const std::vector<SnapshotRecord>& s) {
         EXPECT_TRUE(t.ready(s[0]) && t.ready(s[1]));
         const auto details = t.indexDetails();
         // Neither side was indexed, so both were scanned. The older becomes the baseline and the
         // newer is saved as changes against it, whence the two different "saved as" lines below.
         EXPECT_EQ(countOf(details, "Comparison fallback full index"), 2u);
         EXPECT_TRUE(contains(details, "Comparison scan saved as baseline index \u00B7 "));
         EXPECT_TRUE(contains(details, " files \u00B7 XID " + std::to_string(s[0].xid)));
         EXPECT_TRUE(contains(details, "Comparison scan saved as index \u00B7 "));
         EXPECT_TRUE(contains(details, " changed paths \u00B7 XID " + std::to_string(s[1].xid)));
     }},
    {"HeadIsTheOlderSide",
     [](ComparisonTest& t, std::vector<SnapshotRecord>& s) {
         t.index({s[0]});
         return std::pair{s[1], s[0]};  // newer first: the order does not matter
     },
     [](ComparisonTest& t, const std::vector<SnapshotRecord>& s) {
         EXPECT_TRUE(t.ready(s[1]));
         const auto details = t.indexDetails();
         // Only the newer side is scanned; the older one is the indexed head and is read from
         // there.
         EXPECT_EQ(countOf(details, "Comparison fallback full index"), 1u);
         EXPECT_TRUE(contains(details, "Comparison scan saved as index \u00B7 "));
         EXPECT_TRUE(t.store().pendingSnapshots(t.volume.uuid).empty());
     }},
    {"OneSnapshotInBetween",
     [](ComparisonTest& t, std::vector<SnapshotRecord>& s) {
         t.index({s[0]});
         return std::pair{s[0], s[2]};
     },
     [](ComparisonTest& t, const std::vector<SnapshotRecord>& s) {
         // The second snapshot lies between head and scan, and adopting the third would skip it.
         // Both are queued instead, hence "1 snapshot(s)" between and "queued 2".
         EXPECT_NE(t.logText().find("history: not adopting the comparison scan of xid=" + std::to_string(s[2].xid) +
                                    " on " + t.volume.name + " \u2014 1 snapshot(s) sit between it and the current "
                                    "head (xid=" + std::to_string(s[0].xid) + "); queued 2 for in-order indexing"),
                   std::string::npos)
             << t.logText();
         EXPECT_FALSE(contains(t.indexDetails(), "Comparison scan saved"));
         // The queued indexing runs in the background with no handle to wait on, so the test
         // polls.
         EXPECT_TRUE(waitUntil([&] { return t.ready(s[1]) && t.ready(s[2]); }));
     }},
    {"IndexingDisabled",
     [](ComparisonTest& t, std::vector<SnapshotRecord>& s) {
         t.index({s[0]});
         t.pending(s[1]);  // would block adoption while indexing runs
         t.manager->setProviders({.indexingMode = [] { return IndexingMode::disabled; },
                                  .volumeTracked = [](const std::string&) { return true; },
                                  .indexOnBattery = [] { return true; },
                                  .exclusionRules = [](const std::string&) { return std::optional<ExclusionRules>(); }});
         return std::pair{s[0], s[2]};
     },
     [](ComparisonTest& t, const std::vector<SnapshotRecord>& s) {
         EXPECT_TRUE(t.ready(s[2]));
         EXPECT_FALSE(t.ready(s[1]));
         // With indexing off nothing would ever index the second snapshot. Its pending row is gone
         // and the third joins directly after the first.
         EXPECT_TRUE(t.store().pendingSnapshots(t.volume.uuid).empty());
         EXPECT_EQ(t.logText().find("not adopting"), std::string::npos);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdoptionTest, ::testing::ValuesIn(kAdoptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tr::history::testing
