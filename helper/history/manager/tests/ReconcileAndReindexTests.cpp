// Keeping the history in step with the disk (reconcile, catch-up) and the
// re-index requests, on a real volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "helper/history/manager/tests/ManagerTestSupport.hpp"

namespace tr::history::testing {
namespace {

// Puts a real volume and the history out of step, by making or deleting snapshots the manager is
// not told about, and checks which rows the manager ends up with. Reconcile covers the manager
// finding the difference itself, at startup, in a reconcile pass or at the next registration.
// Reindex covers explicit requests, from one snapshot to a rebuild of the whole volume. Indexing
// runs on queues, so the tests call settle() before they read ready or pending rows, and some hold
// a queue or hook into the listing to fix the order of events.
class Reconcile : public ManagerTest {
public:
    // The pass runs on the volume's own queue, where index work for that volume runs too; settle()
    // then waits for the indexing the pass has queued.
    void reconcileNow() {
        manager->onVolumeQueue(volume.uuid, [&] { manager->reconcileVolume(volume); });
        settle();
    }
};

TEST_F(Reconcile, AnOwnSnapshotMadeWhileTheHelperWasStoppedIsIndexedAtStart) {
    // Set before the startup work, because the test expects the snapshot to come in through the
    // reconcile, whose log line it counts.
    store().markExistingSnapshotBootstrapComplete();
    const auto s = snapshot("offline");
    manager->scheduleStartupWork();
    // The timer queue is drained first, since the startup work on it queues the indexing that
    // settle() waits for. The other way round, the rows could be read too early.
    manager->timerQueue->sync([] {});
    settle();
    EXPECT_EQ(logCount("history reconcile: registering 1 unrecorded snapshot(s) on " + volume.name), 1u);
    EXPECT_EQ(readyXIDs(), (std::vector<uint64_t>{s.xid}));
}

TEST_F(Reconcile, VanishedSnapshotsAreDroppedWithTenNamesListed) {
    std::vector<SnapshotRecord> gone;
    // Twelve is two more than the ten names the log lists. The snapshots get pending rows only; no
    // index run is started before they are deleted.
    for (int i = 0; i < 12; ++i) {
        gone.push_back(snapshot("gone" + std::to_string(i)));
        pending(gone.back());
    }
    for (const auto& s : gone) deleteBehindBack(s);
    reconcileNow();
    EXPECT_EQ(logCount("history reconcile: 12 indexed snapshot(s) no longer exist on volume " + volume.uuid +
                       "; dropping their indexes"),
              1u);
    // The prefix of the helper's own snapshot names tells the ten name lines from the summary line
    // and from the closing "and 2 more" line.
    EXPECT_EQ(logCount("history reconcile:   com.brambleoak.Tessarune."), 10u);
    // Index 9 is the tenth snapshot made, so the names listed are the ten oldest and the two
    // newest are only counted.
    EXPECT_EQ(logCount("history reconcile:   " + gone[9].name + " xid=" + std::to_string(gone[9].xid)), 1u);
    EXPECT_EQ(logCount("history reconcile:   \u2026 and 2 more"), 1u);
    EXPECT_TRUE(pendingXIDs().empty());
}

// A snapshot below the head that the history never recorded (its
// registration lost to a later one's run) is registered and indexed: the
// chain is built again from the oldest.
TEST_F(Reconcile, AStrandedSnapshotIsIndexedAndWarnsOnce) {
    // Only the newer one gets a row, so the index run makes it the head and leaves the older one
    // below it without a row.
    const auto older = snapshot("older");
    const auto newer = snapshot("newer");
    pending(newer);
    ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
    reconcileNow();
    // The second pass must find nothing stranded any more: the warning is still counted once, and
    // no row is left pending.
    reconcileNow();
    EXPECT_EQ(logCount("history reconcile: " + older.name + " xid=" + std::to_string(older.xid) + " on " +
                       volume.name + " is below the index head"),
              1u);
    EXPECT_TRUE(pendingXIDs().empty());
    EXPECT_EQ(readyXIDs(), (std::vector<uint64_t>{older.xid, newer.xid}));
}

TEST_F(Reconcile, AForeignSnapshotIsCaughtUpAtTheNextRegistration) {
    // Gives the history an indexed head first, so that the foreign snapshot lies between two
    // registered ones.
    const auto first = snapshot("first");
    ASSERT_TRUE(manager->registerCreatedSnapshot(volume, first).ok());
    settle();
    const auto foreign = foreignSnapshot("other-tool");
    const auto second = snapshot("second");
    ASSERT_TRUE(manager->registerCreatedSnapshot(volume, second).ok());
    settle();
    EXPECT_EQ(logCount("history catch-up: queueing 1 external snapshot(s) on " + volume.name), 1u);
    // The foreign snapshot was never registered by the test, yet it stands between the two in XID
    // order: the catch-up queued it ahead of the second one.
    EXPECT_EQ(readyXIDs(), (std::vector<uint64_t>{first.xid, foreign.xid, second.xid}));
}

// Re-index and rebuild requests start from a chain that indexed() builds: it registers the
// snapshots oldest first and indexes them in one run on the volume's queue.
class Reindex : public ManagerTest {
public:
    // Three indexed snapshots.
    std::vector<SnapshotRecord> indexed(int count = 3) {
        std::vector<SnapshotRecord> out;
        for (int i = 0; i < count; ++i) {
            // A new file before each snapshot gives each one a change against the one before.
            writeFileOnVolume("f" + std::to_string(i), "x");
            out.push_back(snapshot("s" + std::to_string(i)));
            pending(out.back());
        }
        EXPECT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
        return out;
    }
};

TEST_F(Reindex, OneSnapshotOnlyWhereTheChainCanTakeIt) {
    // prepare builds the chain and returns the XID to ask for. after checks the accepted cases and
    // is null where a refusal is expected.
    struct Case {
        const char* name;
        std::function<uint64_t(Reindex&)> prepare;  // the XID to re-index
        std::string refusal;                        // empty: accepted
        std::function<void(Reindex&, uint64_t)> after;
    };
    const std::vector<Case> cases = {
        {"the newest indexed",
         [](Reindex& t) { return t.indexed().back().xid; }, "",
         [](Reindex& t, uint64_t xid) {
             EXPECT_EQ(t.readyXIDs().size(), 3u);
             EXPECT_EQ(t.readyXIDs().back(), xid) << "indexed again as a delta on the one before";
         }},
        {"an older indexed",
         [](Reindex& t) { return t.indexed()[1].xid; },
         "Only the newest indexed snapshot can be re-indexed in place, because each snapshot's delta links to its "
         "neighbors. Use \"Re-index Snapshots\" on the volume instead.",
         nullptr},
        {"newer than all indexed",
         [](Reindex& t) {
             // The later snapshot is on disk but has no row. Its XID is above the head, so the
             // chain can be extended with it.
             t.indexed(2);
             return t.snapshot("later").xid;
         },
         "", [](Reindex& t, uint64_t xid) { EXPECT_EQ(t.readyXIDs().back(), xid); }},
        {"older than the newest and not indexed",
         [](Reindex& t) {
             // Taken before the indexed one and never registered, so its XID lies below the head.
             const auto skipped = t.snapshot("skipped");
             t.indexed(1);
             return skipped.xid;
         },
         "This snapshot is older than the newest indexed snapshot, and the index chain only extends forward. Use "
         "\"Re-index Snapshots\" on the volume to rebuild from the oldest snapshot.",
         nullptr},
        {"the only indexed",
         [](Reindex& t) { return t.indexed(1).back().xid; }, "",
         [](Reindex& t, uint64_t xid) {
             EXPECT_EQ(t.readyXIDs(), (std::vector<uint64_t>{xid}));
             // One baseline comes from indexed(1) and one from the re-index: with no older
             // snapshot in the chain there is nothing to build a delta on.
             EXPECT_EQ(t.logCount("history: BASELINE built xid=" + std::to_string(xid)), 2u);
         }},
        {"with a newer one pending",
         [](Reindex& t) {
             // The second snapshot is the newest indexed and would be accepted by itself; the
             // pending row of the one after it is what causes the refusal.
             const auto xid = t.indexed(2).back().xid;
             t.pending(t.snapshot("waiting"));
             return xid;
         },
         "Newer snapshots are queued for indexing; try again once they finish, or re-index the whole volume.",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the rows of the case before. Its snapshots stay on the volume, so the checks
        // compare rows and not what is on disk.
        store().eraseAllHistory();
        const uint64_t xid = c.prepare(*this);
        auto result = manager->reindexSnapshot(volume, xid);
        // Also needed before the next case, which erases the history: index work still queued from
        // this one could write into it.
        settle();
        if (!c.refusal.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().description, c.refusal);
            EXPECT_EQ(result.error().domain, "Tessarune.SnapshotHistory");
            EXPECT_EQ(result.error().code, 20);
            // Must skip the call below, since calling an empty std::function throws.
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error().description;
        c.after(*this, xid);
    }
}

TEST_F(Reindex, AVolumeWithOnlySystemSnapshotsHasNothingToIndex) {
    // The snapshot does exist on the volume, but its name marks it as a system one, so the request
    // is answered as if there were none.
    foreignSnapshot("com.apple.os.update-1");
    auto result = manager->reindexVolume(volume);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description, "No snapshots were found on " + volume.name);
}

// A rebuild whose listing fails keeps the volume's history, other tools'
// indexed snapshots included: the next reconcile would bring back only the
// helper's own.
TEST_F(Reindex, ARebuildWhoseListingFailsKeepsTheHistory) {
    struct Case {
        const char* name;
        std::function<void(Reindex&, const apfs::VolumeInfo&)> rebuild;
    };
    const Case cases[] = {
        {"a rebuild of the volume",
         [](Reindex& t, const apfs::VolumeInfo& v) {
             // The result comes through a callback that refers to this local promise, so the case
             // waits for it before it returns.
             std::promise<bool> done;
             t.manager->rebuildVolumes({v}, false, [&](bool ok) { done.set_value(ok); });
             EXPECT_FALSE(done.get_future().get());
         }},
        {"a chain restarted from the oldest",
         [](Reindex& t, const apfs::VolumeInfo& v) {
             // The restart reports its failure out of the queued call, not as a return value;
             // captureFailure turns it into a result to check.
             auto restarted = captureFailure(
                 [&] { t.manager->onVolumeQueue(v.uuid, [&] { t.manager->restartChainFromOldest(v); }); });
             EXPECT_FALSE(restarted.ok());
         }},
    };
    const auto own = indexed(1).front();
    const auto foreign = foreignSnapshot("other-tool");
    // Registered by hand, so that the chain holds a snapshot a later reconcile would not bring
    // back.
    pending(foreign);
    ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
    const std::vector<uint64_t> before{own.xid, foreign.xid};
    ASSERT_EQ(readyXIDs(), before);
    // The same volume, its listing failing: its mount point is gone.
    apfs::VolumeInfo unlisted = volume;
    // The UUID is unchanged, so the rebuilds work on the same rows and only the listing breaks.
    unlisted.mountPoint = root_.path() + "/no-such-mount";
    // If this listing worked, the rebuilds would succeed and the test would prove nothing about a
    // failed one.
    ASSERT_FALSE(layer.listSnapshots(unlisted).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.rebuild(*this, unlisted);
        settle();
        EXPECT_EQ(readyXIDs(), before);
        EXPECT_TRUE(pendingXIDs().empty());
    }
}

// A snapshot created while a rebuild lists the volume keeps its pending row:
// the rebuild holds the creation order from its listing to its last row, so
// the creator registers after the reset, not between the listing and it.
TEST_F(Reindex, ASnapshotCreatedDuringTheListingKeepsItsRow) {
    struct Case {
        const char* name;
        // Arms the hook just before the rebuild's own listing; returns once
        // the rebuild has registered its rows.
        std::function<void(Reindex&, const std::function<void()>& arm)> rebuild;
    };
    const Case cases[] = {
        {"a rebuild of the volume",
         [](Reindex& t, const std::function<void()>& arm) {
             arm();
             std::promise<bool> done;
             t.manager->rebuildVolumes({t.volume}, false, [&](bool ok) { done.set_value(ok); });
             EXPECT_TRUE(done.get_future().get());
         }},
        {"a re-index of the volume",
         [](Reindex& t, const std::function<void()>& arm) {
             // The request lists the volume before it queues the rebuild.
             std::promise<void> release;
             // Holds the index queue so that the request's own listing passes while the hook is
             // unarmed. Only then is the hook armed and the queue let go, and the next listing is
             // the rebuild's.
             t.manager->globalIndexQueue->async([held = release.get_future().share()] { held.wait(); });
             ASSERT_TRUE(t.manager->reindexVolume(t.volume).ok());
             arm();
             release.set_value();
             t.settle();
         }},
        {"a chain restarted from the oldest",
         [](Reindex& t, const std::function<void()>& arm) {
             arm();
             auto restarted = captureFailure(
                 [&] { t.manager->onVolumeQueue(t.volume.uuid, [&] { t.manager->restartChainFromOldest(t.volume); }); });
             EXPECT_TRUE(restarted.ok()) << restarted.error().description;
         }},
    };
    indexed(1);
    // The volume's creation order itself, to see whether the rebuild holds it.
    std::mutex* const order = layer.holdCreationOrder(volume).mutex();
    // The lock that gave the pointer ended with its statement, so the mutex is free until someone
    // takes the order. The try runs on another thread because the hook is called on the rebuild's
    // thread, and try_lock on a std::mutex the calling thread already owns is undefined.
    auto orderIsFree = [order] {
        return std::async(std::launch::async, [order] {
                   if (!order->try_lock()) return false;
                   order->unlock();
                   return true;
               }).get();
    };
    // The migrator is set for the whole process, so it is taken out on every way out of the test,
    // a failed ASSERT included.
    struct ClearHook {
        ~ClearHook() { apfs::APFSManager::setSnapshotIdentityMigrator(nullptr); }
    } clearHook;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = "during" + std::to_string(++round);
        std::atomic<bool> armed = false;
        std::future<Result<std::string>> creation;
        // Registering in the callback makes creation and registration one step within the creation
        // order, so a rebuild holding that order comes wholly before or after both.
        auto create = [&] {
            return layer.createSnapshotInOrder(volume, label, SnapshotNameInfo::Kind::manual(), Date::now(),
                                               [&](const SnapshotRecord& record) {
                                                   EXPECT_TRUE(manager->registerCreatedSnapshot(volume, record).ok());
                                               });
        };
        // Every listing ends in the migrator: the rebuild's is the first
        // once armed, and its snapshots are already read.
        apfs::APFSManager::setSnapshotIdentityMigrator(
            [&](const apfs::VolumeInfo&, const std::map<uint64_t, uint64_t>&) -> Status {
                // exchange lets exactly one listing through per arming. Later listings, such as
                // the one in listed(), must not start a second creation.
                if (!armed.exchange(false)) return {};
                // Asked before the creation starts; afterwards the creator itself could hold the
                // order and make it look taken by the rebuild.
                const bool free = orderIsFree();
                // Runs on its own thread: while the rebuild holds the order, creating from inside
                // the hook would block the very listing the rebuild is waiting for.
                creation = std::async(std::launch::async, create);
                // A creator that can take the order now registers before the
                // reset; one that cannot waits for the rebuild to let it go.
                if (free) creation.wait();
                return {};
            });
        c.rebuild(*this, [&] { armed = true; });
        // Without a listing the future was never set, and get() on it would be undefined.
        ASSERT_TRUE(creation.valid()) << "no listing ran";
        auto created = creation.get();
        ASSERT_TRUE(created.ok()) << created.error().description;
        settle();
        const uint64_t xid = listed(*created).xid;
        auto rows = readyXIDs();
        // Ready or pending both count as kept, whichever state the row has reached by now; only a
        // snapshot in neither list is lost.
        for (auto p : pendingXIDs()) rows.push_back(p);
        EXPECT_NE(std::find(rows.begin(), rows.end(), xid), rows.end()) << *created << " lost its row";
    }
}

TEST_F(Reindex, ANewerRebuildSupersedesTheOlder) {
    indexed(2);
    // The rebuild queue is held until both requests are in, so the first
    // cannot start before the second supersedes it.
    std::promise<void> release;
    manager->rebuildQueue->async([held = release.get_future().share()] { held.wait(); });
    std::promise<bool> first, second;
    manager->rebuildVolumes({volume}, true, [&](bool ok) { first.set_value(ok); });
    manager->rebuildVolumes({volume}, true, [&](bool ok) { second.set_value(ok); });
    release.set_value();
    // The superseded request still gets its callback, with false, so a caller waiting on it does
    // not hang.
    EXPECT_FALSE(first.get_future().get());
    EXPECT_TRUE(second.get_future().get());
    settle();
    EXPECT_EQ(logCount("rebuild superseded before " + volume.name + "; newer rebuild covers it"), 1u);
    // The one rebuild that ran brings both snapshots back.
    EXPECT_EQ(readyXIDs().size(), 2u);
    EXPECT_EQ(state(), "healthy");
}

}  // namespace
}  // namespace tr::history::testing
