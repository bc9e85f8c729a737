/*
 * Checks how the store keeps its list of snapshots. Snapshots are registered as pending, become
 * ready through writeBaseline or a direct change of the table, and are then asked for by volume,
 * XID and state. The tests go through a store opened in the fixture's state directory, and some
 * change rows with plain SQL so that the table and the cache of ready XIDs disagree. The last two
 * tests depend on timing: they hold connections and the lock, or change the store in the middle of
 * a read, to show which source answers.
 */
#include <filesystem>
#include <future>
#include <thread>

#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"

namespace tr::history::testing {
namespace {

using XIDSet = SnapshotHistoryStore::XIDSet;
using VolumeRecord = SnapshotHistoryStore::VolumeRecord;

class SnapshotRegistryTest : public HistoryStoreTest {
public:
    // Reads through the write connection, so the store's lock is held for the call. An unknown
    // volume gives nullopt, so only dereference the result for a registered one.
    std::optional<VolumeRecord> stateOf(std::string_view uuid) {
        std::lock_guard g(store_->lock());
        return store_->volumeState(uuid, store_->writeConnection());
    }
    // Keeps the order of the rows, so comparisons with the result check the query's order too.
    std::vector<uint64_t> xids(const std::vector<SnapshotHistoryStore::StoredSnapshot>& rows) {
        std::vector<uint64_t> out;
        for (const auto& r : rows) out.push_back(r.xid);
        return out;
    }
};

TEST_F(SnapshotRegistryTest, RegisteringCreatesTheVolumeAndKeepsReadyWhenRegisteredAgain) {
    auto& store = open();
    // Registered in upper case but read back below as kVolume: the UUID is brought to one form
    // before it is stored. The half second checks that the date keeps its fraction.
    store.registerPendingSnapshot(upper(kVolume), 100, "first", Date::fromUnix(1'700'000'000.5));
    EXPECT_EQ(stateOf(kVolume), (VolumeRecord{std::nullopt, std::nullopt, HistoryVolumeState::baselinePending}));
    EXPECT_EQ(scalar("SELECT uuid FROM volumes"), kVolume);
    const auto pending = store.pendingSnapshots(kVolume);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], (SnapshotHistoryStore::StoredSnapshot{100, "first", Date::fromUnix(1'700'000'000.5), "pending"}));

    store.writeBaseline(kVolume, 100, {});
    // Neither the baselinePending of a new volume nor the healthy that a baseline leaves, so a
    // registration that reset the row would show.
    store.setVolumeState(HistoryVolumeState::rebuilding, kVolume);
    store.registerPendingSnapshot(kVolume, 100, "renamed", Date::fromUnix(1'800'000'000));
    const auto ready = store.readySnapshots(kVolume);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0], (SnapshotHistoryStore::StoredSnapshot{100, "renamed", Date::fromUnix(1'800'000'000), "ready"}));
    // A later registration leaves the existing volume row alone.
    EXPECT_EQ(stateOf(kVolume)->state, HistoryVolumeState::rebuilding);
    EXPECT_TRUE(store.pendingSnapshots(kVolume).empty());
}

TEST_F(SnapshotRegistryTest, QueriesAnswerByStateAndAnyCaseOfTheUUID) {
    auto& store = open();
    const uint64_t maxXID = ~uint64_t(0);
    // The top XID is 18446744073709551615, so its name is "s15".
    for (uint64_t xid : {uint64_t(5), uint64_t(7), maxXID})
        store.registerPendingSnapshot(kVolume, xid, "s" + std::to_string(xid % 100), Date::fromUnix(1));
    store.writeBaseline(upper(kVolume), 5, {});
    // Stays without a baseline: it is the second volume with pending snapshots and must be missing
    // from the healthy ones.
    store.registerPendingSnapshot(kOtherVolume, 1, "o", Date::fromUnix(1));

    struct Case {
        const char* name;
        std::function<std::string()> ask;
        std::string expected;
    };
    // A bool is promoted to int here, so true reads "1" and false "0".
    auto str = [](auto v) { return std::to_string(v); };
    // stateOf takes this lock again on the same thread while the cases run, so the lock has to be
    // re-entrant.
    std::lock_guard g(store.lock());
    // hasSnapshot looks strictly above the XID given: 7 is pending above 6, but the ready 5 does
    // not count as above 5.
    const Case cases[] = {
        {"isReady", [&] { return str(store.isReady(upper(kVolume), 5)); }, "1"},
        {"isReadyPending", [&] { return str(store.isReady(kVolume, 7)); }, "0"},
        {"stateOfMaxXID", [&] { return store.snapshotState(kVolume, maxXID).value_or("-"); }, "pending"},
        {"stateOfUnknown", [&] { return store.snapshotState(kVolume, 6).value_or("-"); }, "-"},
        // The top XID keeps its 64 bits (stored as -1, so it sorts first).
        {"pendingRoundTrip",
         [&] {
             std::string s;
             for (auto x : xids(store.pendingSnapshots(upper(kVolume)))) s += str(x) + " ";
             return s;
         },
         str(maxXID) + " 7 "},
        {"hasPendingNewer", [&] { return str(store.hasSnapshot(kVolume, 6, "pending")); }, "1"},
        {"hasReadyNewer", [&] { return str(store.hasSnapshot(kVolume, 5, "ready")); }, "0"},
        {"volumesWithPending",
         [&] {
             auto v = store.volumesWithPendingSnapshots();
             // The query's order is not part of the check. The expected text relies on kVolume
             // sorting before kOtherVolume.
             std::sort(v.begin(), v.end());
             return v.size() == 2 ? v[0] + " " + v[1] : "?";
         },
         std::string(kVolume) + " " + kOtherVolume},
        {"byHealth",
         [&] {
             auto v = store.volumesByHealthState(HistoryVolumeState::healthy);
             return v.size() == 1 ? v[0] : "?";
         },
         kVolume},
        {"unknownVolumeState", [&] { return str(stateOf("00000000-0000-0000-0000-000000000000").has_value()); }, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ask(), c.expected) << c.name;

    // A state name the code does not know is read as unavailable instead of failing.
    sql("UPDATE volumes SET state='sleeping' WHERE uuid='" + std::string(kOtherVolume) + "'");
    EXPECT_EQ(stateOf(upper(kOtherVolume))->state, HistoryVolumeState::unavailable);
    // Both XIDs are those of the baseline; the pending 7 and the top XID did not move them.
    EXPECT_EQ(stateOf(kVolume), (VolumeRecord{5, 5, HistoryVolumeState::healthy}));
}

TEST_F(SnapshotRegistryTest, DroppingPendingKeepsTheKeptNewerAndReadyRows) {
    auto& store = open();
    for (uint64_t xid : {5, 10, 20, 30, 40, 50, 60}) store.registerPendingSnapshot(kVolume, xid, "s", Date::fromUnix(1));
    store.writeBaseline(kVolume, 5, {});
    store.registerPendingSnapshot(kOtherVolume, 10, "o", Date::fromUnix(1));
    // The bound is inclusive: 10, 20, 40 and 50 go, 30 is on the keep list, 60 is newer, and 5 is
    // ready.
    store.dropPendingSnapshots(upper(kVolume), 50, {30});
    EXPECT_EQ(xids(store.pendingSnapshots(kVolume)), (std::vector<uint64_t>{30, 60}));
    EXPECT_EQ(xids(store.readySnapshots(kVolume)), (std::vector<uint64_t>{5}));
    EXPECT_EQ(xids(store.pendingSnapshots(kOtherVolume)), (std::vector<uint64_t>{10}));
    store.dropPendingSnapshots(kVolume, 100, {});
    EXPECT_TRUE(store.pendingSnapshots(kVolume).empty());
}

TEST_F(SnapshotRegistryTest, MarkingTheBootstrapTwiceSucceedsAndSurvivesReopening) {
    auto& store = open();
    store.registerPendingSnapshot(kVolume, 1, "s", Date::fromUnix(1));
    EXPECT_TRUE(store.needsExistingSnapshotBootstrap());
    store.markExistingSnapshotBootstrapComplete();
    store.markExistingSnapshotBootstrapComplete();
    EXPECT_FALSE(store.needsExistingSnapshotBootstrap());
    EXPECT_EQ(scalar("SELECT count(*) FROM history_meta"), "1");
    // Closes the store so that the next answer comes from disk. The reference above is dead from
    // here on.
    store_.reset();
    EXPECT_FALSE(open().needsExistingSnapshotBootstrap());
}

TEST_F(SnapshotRegistryTest, ReadyXIDsAnswerTheCacheAtOnceWhenEveryConnectionAndTheLockAreTaken) {
    auto& store = open();
    store.registerPendingSnapshot(kVolume, 100, "s", Date::fromUnix(1));
    store.writeBaseline(kVolume, 100, {});
    store.registerPendingSnapshot(kVolume, 200, "s", Date::fromUnix(1));
    // Ready in the table, not yet in the cache: only a fresh read sees it.
    sql("UPDATE snapshots SET state='ready' WHERE xid=200");

    // Takes connections until none is idle, which a null return tells.
    std::vector<sqlite3*> taken;
    while (sqlite3* c = store.takeIdleReadConnection()) taken.push_back(c);
    std::promise<void> holding, release;
    // Needs a thread of its own, since this one could take the re-entrant lock again. The first
    // promise makes sure the lock is held before the read starts.
    auto writer = std::async(std::launch::async, [&] {
        std::lock_guard g(store.lock());
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    // A read that waited for the lock would hang here, as it is released only afterwards. Keep
    // this an EXPECT: an early return would destroy the writer's future first, which waits for a
    // thread still waiting for its release.
    EXPECT_EQ(store.readyXIDs(upper(kVolume)), (XIDSet{100}));
    release.set_value();
    writer.get();
    for (sqlite3* c : taken) store.returnReadConnection(c);

    // With a connection free the fresh read answers and updates the cache.
    EXPECT_EQ(store.readyXIDs(kVolume), (XIDSet{100, 200}));
    EXPECT_EQ(store.cachedReadyXIDs(kVolume), (XIDSet{100, 200}));
    // With only the write lock free, the write connection reads.
    sql("UPDATE snapshots SET state='pending' WHERE xid=200");
    while (sqlite3* c = store.takeIdleReadConnection()) taken.push_back(c);
    // The cache held 200 after the read before, so an answer without it came from the table.
    EXPECT_EQ(store.readyXIDs(kVolume), (XIDSet{100}));
    for (sqlite3* c : taken) store.returnReadConnection(c);
    EXPECT_EQ(store.readyXIDs("unknown-volume"), XIDSet{});
}

// A read that began before a cache writer must not put its older set back.
TEST_F(SnapshotRegistryTest, AReadyXIDReadNeverOverwritesACacheChangeMadeWhileItRan) {
    struct Case {
        const char* name;
        std::function<void(SnapshotHistoryStore&)> changeDuringRead;
        XIDSet expected;
    };
    const Case cases[] = {
        {"baselineCommitted",
         [](SnapshotHistoryStore& s) { s.writeBaseline(kVolume, 200, {file("/a")}); },
         {100, 200}},
        {"deltaCommitted",
         [](SnapshotHistoryStore& s) {
             // Held over both steps, so that no other holder of the lock sees the row changed and
             // the cache not.
             std::lock_guard g(s.lock());
             s.exec("UPDATE snapshots SET state='ready' WHERE xid=200");
             s.noteReadyXID(kVolume, 200);
         },
         {100, 200}},
        {"snapshotDeleted",
         [](SnapshotHistoryStore& s) {
             std::lock_guard g(s.lock());
             s.exec("DELETE FROM snapshots WHERE xid=100");
             s.refreshReadyCache(kVolume);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, and the store is closed before its files are
        // removed.
        store_.reset();
        std::filesystem::remove_all(stateDir());
        auto& store = open();
        store.registerPendingSnapshot(kVolume, 100, "s", Date::fromUnix(1));
        store.writeBaseline(kVolume, 100, {});
        store.registerPendingSnapshot(kVolume, 200, "s", Date::fromUnix(2));

        bool once = false;
        tr::history::testing::setReadyXIDsReadHook([&] {
            // The read may call the hook again if it starts over; exchange returns false only the
            // first time, so the change is made once.
            if (std::exchange(once, true)) return;
            c.changeDuringRead(store);
        });
        const XIDSet answered = store.readyXIDs(kVolume);
        // The hook refers to locals of this loop, so it is removed before they go.
        tr::history::testing::setReadyXIDsReadHook({});
        // Without this, a hook that never ran could go unnoticed.
        EXPECT_TRUE(once);
        EXPECT_EQ(store.cachedReadyXIDs(kVolume), c.expected);
        // The caller gets the newer set as well, not only the cache: the set from before the
        // change, {100}, would be wrong in each case.
        EXPECT_EQ(answered, c.expected);
        EXPECT_EQ(store.readyXIDs(kVolume), c.expected);  // the table agrees
    }
}

}  // namespace
}  // namespace tr::history::testing
