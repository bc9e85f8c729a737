// The indexing chain on a real volume: baseline, deltas, and the ways a run
// ends early or drops a snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "shared/mounts/MountTable.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

#include "helper/history/manager/tests/ManagerTestSupport.hpp"

namespace tr::history::testing {
namespace {

class IndexingChain : public ManagerTest {
protected:
    // Lays the volume's empty folder "hollow" of the same snapshot over its
    // index mount as soon as the scan asks for its rules, so the mount still
    // passes for the snapshot's; `swapped` says whether that happened.
    void hollowOutTheIndexMountOf(const SnapshotRecord& s, bool& swapped) {
        const std::string index = SnapshotHistoryManager::indexMountPath(volume, s.xid);
        const uint64_t xid = s.xid;
        swapped = false;
        manager->setProviders({.exclusionRules = [this, index, xid, &swapped](const std::string&) {
            if (!swapped && MountTable::isMountPoint(index)) {
                tr::testing::runChecked({"mount", "--bind", "-o", "ro", index + "/hollow", index});
                swapped = SnapshotHistoryManager::showsSnapshot(index, volume, xid);
            }
            return std::optional<ExclusionRules>();
        }});
    }
};

// A snapshot about to be deleted while its scan runs (held by the test
// hold): the withdrawal cancels the scan and returns once the index mount is
// gone, so the deletion succeeds; the run goes on after it (queued again, or
// at once when the withdrawal went before the run saw it) and indexes the
// rest, and a snapshot whose deletion did not happen too. A cancelled scan
// is neither a failure nor an activity record.
TEST_F(IndexingChain, AWithdrawalCancelsTheRunningScanAndTheRunResumesWhenItGoes) {
    using namespace std::chrono_literals;
    const std::string hold = paths::underRoot(kTestRootScanHoldFile);
    std::filesystem::create_directories(std::filesystem::path(hold).parent_path());
    tr::testing::writeFile(hold, "");
    std::vector<SnapshotRecord> snaps;
    for (const char* label : {"deleted", "kept", "later"}) {
        writeFileOnVolume(label, label);
        snaps.push_back(snapshot(label));
        pending(snaps.back());
    }
    auto waitForIndexMount = [&](const SnapshotRecord& s) {
        const std::string path = SnapshotHistoryManager::indexMountPath(volume, s.xid);
        for (int i = 0; i < 400 && !MountTable::isMountPoint(path); ++i) std::this_thread::sleep_for(25ms);
        return MountTable::isMountPoint(path);
    };
    manager->asyncOnVolumeQueue(volume.uuid, [this](SnapshotHistoryManager& self) {
        (void)captureFailure([&] { self.enqueueIndexing(volume, false); });
    });

    ASSERT_TRUE(waitForIndexMount(snaps[0]));
    {
        auto withdrawal = manager->withdrawFromIndexing(volume, snaps[0].xid);
        EXPECT_FALSE(MountTable::isMountPoint(SnapshotHistoryManager::indexMountPath(volume, snaps[0].xid)));
        ASSERT_TRUE(layer.deleteSnapshot(volume, snaps[0].name).ok());
        manager->snapshotDeleted(volume.uuid, snaps[0].xid);
    }
    // The run queued again holds at the next snapshot; this deletion fails.
    ASSERT_TRUE(waitForIndexMount(snaps[1]));
    {
        auto withdrawal = manager->withdrawFromIndexing(volume, snaps[1].xid);
        EXPECT_FALSE(MountTable::isMountPoint(SnapshotHistoryManager::indexMountPath(volume, snaps[1].xid)));
        std::filesystem::remove(hold);
    }
    settle();

    EXPECT_EQ(readyXIDs(), (std::vector<uint64_t>{snaps[1].xid, snaps[2].xid}));
    EXPECT_TRUE(pendingXIDs().empty());
    EXPECT_EQ(state(), "healthy");
    EXPECT_FALSE(manager->repairFailure(volume.uuid));
    for (const auto& record : activity()) EXPECT_EQ(record["succeeded"], true) << record.dump();
}

// A scan that finds only the snapshot's root while the head holds files
// would record every file deleted. Here an empty folder of the same snapshot
// is laid over the index mount just before the walk, so the mount still
// looks right afterwards: the delta is refused, the snapshot stays pending,
// and the next run reads the snapshot itself.
TEST_F(IndexingChain, AScanThatFindsOnlyTheRootOfAFullSnapshotIsRefused) {
    writeFileOnVolume("kept", "kept");
    std::filesystem::create_directories(fx.volume() + "/hollow");
    const auto first = snapshot("first");
    pending(first);
    ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
    const auto second = snapshot("second");
    pending(second);
    bool swapped = false;
    hollowOutTheIndexMountOf(second, swapped);

    // A full scan, as after a restart: the delta from the tree's change
    // records reads only changed folders.
    manager->noteIndexBasis(volume.uuid, 0, std::nullopt);
    auto refused = manager->indexOnVolumeQueue(volume, false);
    ASSERT_TRUE(swapped) << "the empty folder must pass for the snapshot's mount";
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description, "The scan of " + second.name +
                                               " found no files while the snapshot holds some; the index was "
                                               "left unchanged");
    EXPECT_EQ(pendingXIDs(), std::vector<uint64_t>{second.xid});
    EXPECT_EQ(readyXIDs(), std::vector<uint64_t>{first.xid});
    EXPECT_TRUE(manager->repairFailure(volume.uuid));

    ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
    EXPECT_EQ(readyXIDs(), (std::vector<uint64_t>{first.xid, second.xid}));
    auto deleted = manager->deletedFilesCatalog(volume, 100);
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(deleted->empty()) << deleted->front().path;
}

// The delta from the tree's change records lists only the folders whose
// entries changed: an empty folder laid over the mount of a snapshot that
// changed nothing deletes nothing.
TEST_F(IndexingChain, AHollowMountUnderADeltaFromChangeRecordsDeletesNothing) {
    writeFileOnVolume("kept", "kept");
    std::filesystem::create_directories(fx.volume() + "/hollow");
    const auto first = snapshot("first");
    pending(first);
    ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
    writeFileOnVolume("added", "added");
    const auto second = snapshot("second");
    pending(second);
    bool swapped = false;
    hollowOutTheIndexMountOf(second, swapped);
    auto result = manager->indexOnVolumeQueue(volume, false);
    ASSERT_TRUE(swapped);
    if (result.ok()) {
        auto deleted = manager->deletedFilesCatalog(volume, 100);
        ASSERT_TRUE(deleted.ok());
        EXPECT_TRUE(deleted->empty()) << deleted->front().path;
    }
}

TEST_F(IndexingChain, BaselineThenTwoDeltas) {
    // The state while each scan runs, seen from the exclusion provider that
    // the scan asks.
    std::vector<std::string> statesDuringScans;
    manager->setProviders({.exclusionRules = [this, &statesDuringScans](const std::string&) {
        statesDuringScans.push_back(state());
        return std::optional<ExclusionRules>();
    }});
    std::vector<SnapshotRecord> snaps;
    for (const char* label : {"one", "two", "three"}) {
        writeFileOnVolume(label, label);
        snaps.push_back(snapshot(label));
        pending(snaps.back());
    }
    ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());

    EXPECT_EQ(statesDuringScans, (std::vector<std::string>{"rebuilding", "rebuilding", "rebuilding"}));
    EXPECT_EQ(state(), "healthy");
    EXPECT_EQ(readyXIDs(), (std::vector<uint64_t>{snaps[0].xid, snaps[1].xid, snaps[2].xid}));
    EXPECT_EQ(logCount("history: BASELINE built xid=" + std::to_string(snaps[0].xid)), 1u);
    // The head was built in this run: the deltas come from the tree's
    // change records.
    EXPECT_EQ(logCount("history: CHANGED-INODES delta xid="), 2u);
    EXPECT_EQ(logCount("history: CHANGED-INODES delta xid=" + std::to_string(snaps[2].xid)), 1u);
    EXPECT_EQ(logCount("history: FULL-SCAN delta xid="), 0u);
    // The readers the deltas used hold the pages they read until closed: the
    // run's end closes them instead of leaving them to their idle close.
    EXPECT_EQ(manager->store().openReadConnectionCount(), 0u);

    std::vector<std::string> expected;
    for (const auto& s : snaps) expected.push_back("indexing:" + std::to_string(s.xid));
    expected.push_back("done:0");
    std::vector<std::string> seen;
    for (const auto& p : pushes())
        if (p.files == 0) seen.push_back(p.phase + ":" + std::to_string(p.xid));
    EXPECT_EQ(seen, expected) << "the chain's own pushes, in XID order, then done";
    EXPECT_FALSE(manager->activeIndexProgress(volume.uuid)) << "done clears the entry";

    auto records = activity();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["kind"], "indexSnapshot");
    EXPECT_EQ(records[0]["detail"].get<std::string>().rfind("Initial baseline index \u00B7 ", 0), 0u);
    EXPECT_EQ(records[1]["detail"].get<std::string>().rfind("Delta index \u00B7 ", 0), 0u);
    EXPECT_EQ(records[2]["snapshotName"], snaps[2].name);
    EXPECT_EQ(records[2]["succeeded"], true);
}

// A delta read from the change records leaves the head a full scan gives;
// rules that changed since the head was built, or a head this helper did
// not build, send the next delta to a full scan, which is then the basis of
// the one after.
TEST_F(IndexingChain, DeltasFromChangeRecordsMatchAFullScan) {
    std::optional<ExclusionRules> rules;
    manager->setProviders({.exclusionRules = [&rules](const std::string&) { return rules; }});
    std::vector<SnapshotRecord> snaps;
    std::filesystem::create_directories(fx.volume() + "/cache");
    auto next = [&](const std::string& label) {
        writeFileOnVolume(label, label);
        writeFileOnVolume("cache/" + label, label);
        snaps.push_back(snapshot(label));
        pending(snaps.back());
        ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
    };
    auto headMatchesFullScan = [&] {
        auto full = manager->scanSnapshot(volume, snaps.back().name, snaps.back().xid, "check", false);
        ASSERT_TRUE(full.ok());
        EXPECT_TRUE(manager->store().headChanges(volume.uuid, *full).empty());
    };
    next("one");
    next("two");
    EXPECT_EQ(logCount("history: CHANGED-INODES delta xid=" + std::to_string(snaps[1].xid)), 1u);
    headMatchesFullScan();

    rules = ExclusionRules({}, {"cache"}, {});
    next("three");
    EXPECT_EQ(logCount("history: full scan for xid=" + std::to_string(snaps[2].xid) + " on " + volume.name +
                       ": the exclusion rules changed"),
              1u);
    EXPECT_EQ(logCount("history: FULL-SCAN delta xid=" + std::to_string(snaps[2].xid)), 1u);
    headMatchesFullScan();

    next("four");
    EXPECT_EQ(logCount("history: CHANGED-INODES delta xid=" + std::to_string(snaps[3].xid)), 1u);
    headMatchesFullScan();

    // As after a restart: nothing says how the stored head was built.
    manager->noteIndexBasis(volume.uuid, 0, rules);
    next("five");
    EXPECT_EQ(logCount("history: full scan for xid=" + std::to_string(snaps[4].xid) + " on " + volume.name +
                       ": the head was not built by this run of the helper"),
              1u);
    headMatchesFullScan();

    size_t deltaRecords = 0;
    for (const auto& r : activity())
        if (r["detail"].get<std::string>().rfind("Delta index \u00B7 ", 0) == 0) ++deltaRecords;
    EXPECT_EQ(deltaRecords, 2u) << "a delta left to a full scan records only the full scan";
}

// Each case prepares pending snapshots, runs one unforced (or forced) pass
// and checks what the pass left.
// A creator registers its snapshot on its own thread, so its pending row
// may be written while the chain is restarted from the oldest snapshot; here
// it is written while the restart lists the snapshots (inside the listing's
// XID lookup). The row survives the restart.
TEST_F(IndexingChain, ARowWrittenWhileTheChainRestartsIsKept) {
    auto older = snapshot("older");
    pending(snapshot("newer"));
    ASSERT_TRUE(manager->indexOnVolumeQueue(volume, false).ok());
    pending(older);
    // Made but not yet listed, so the restart's listing asks for the XIDs.
    auto late = layer.createSnapshot(volume, "late", SnapshotNameInfo::Kind::manual(), Date::now());
    ASSERT_TRUE(late.ok()) << late.error().description;
    const auto lateXID = layer.ownSnapshotXID(volume, *late);
    ASSERT_TRUE(lateXID);
    bool written = false;
    apfs::APFSManager::setProcessRunner([&](const std::string& path, const std::vector<std::string>& arguments,
                                            double deadline, size_t limit) {
        if (!written) {
            written = true;
            store().registerPendingSnapshot(volume.uuid, *lateXID, *late, Date::now());
        }
        auto out = runtime::BoundedProcessRunner::run(path, arguments, std::nullopt, deadline, limit);
        return apfs::ProcessOutput{out.status, std::move(out.stdoutData), std::move(out.stderrData), out.timedOut};
    });
    manager->onVolumeQueue(volume.uuid, [&] { manager->restartChainFromOldest(volume); });
    apfs::APFSManager::setProcessRunner(nullptr);
    ASSERT_TRUE(written) << "the restart did not list the snapshots";
    auto pendingNow = pendingXIDs();
    EXPECT_NE(std::find(pendingNow.begin(), pendingNow.end(), *lateXID), pendingNow.end());
    EXPECT_EQ(pendingNow.size(), 3u);
}

struct ChainCase {
    const char* name;
    std::function<void(IndexingChain&, bool& force)> prepare;
    std::function<void(IndexingChain&, const Status&)> check;
};

class IndexingChainCases : public IndexingChain, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(IndexingChainCases, Run) {
    bool force = false;
    GetParam().prepare(*this, force);
    const Status result = manager->indexOnVolumeQueue(volume, force);
    settle();
    GetParam().check(*this, result);
}

std::vector<SnapshotRecord> twoPending(IndexingChain& t) {
    auto a = t.snapshot("a");
    auto b = t.snapshot("b");
    t.pending(a);
    t.pending(b);
    return {a, b};
}

const ChainCase kChainCases[] = {
    {"VanishedPendingSnapshotIsForgotten",
     [](IndexingChain& t, bool&) {
         auto s = twoPending(t);
         t.deleteBehindBack(s[0]);
     },
     [](IndexingChain& t, const Status& r) {
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(t.logCount("no longer exists on volume " + t.volume.uuid + "; forgetting it"), 1u);
         EXPECT_EQ(t.readyXIDs().size(), 1u) << "the second snapshot became the baseline";
         EXPECT_TRUE(t.pendingXIDs().empty());
         EXPECT_FALSE(t.manager->repairFailure(t.volume.uuid)) << "a vanished snapshot is no failure";
     }},
    // Never dropped: the chain is built again from the oldest, which is the
    // late one, and both end indexed.
    {"PendingBelowTheHeadIsIndexedFromTheOldest",
     [](IndexingChain& t, bool&) {
         auto older = t.snapshot("older");
         t.pending(t.snapshot("newer"));
         ASSERT_TRUE(t.manager->indexOnVolumeQueue(t.volume, false).ok());
         // Registered late, behind the head.
         t.pending(older);
     },
     [](IndexingChain& t, const Status& r) {
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(t.logCount("is older than the index head"), 1u);
         EXPECT_TRUE(t.pendingXIDs().empty());
         EXPECT_EQ(t.readyXIDs().size(), 2u) << "the late snapshot is indexed too";
         EXPECT_EQ(t.state(), "healthy");
         EXPECT_FALSE(t.manager->repairFailure(t.volume.uuid));
     }},
    {"PendingBelowTheHeadOnBatteryWaitsForTheRepairPass",
     [](IndexingChain& t, bool&) {
         auto older = t.snapshot("older");
         t.pending(t.snapshot("newer"));
         ASSERT_TRUE(t.manager->indexOnVolumeQueue(t.volume, false).ok());
         t.pending(older);
         t.onBattery();
         t.manager->setProviders({.indexOnBattery = [] { return false; }});
     },
     [](IndexingChain& t, const Status& r) {
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(t.pendingXIDs().size(), 1u) << "kept pending, not dropped";
         EXPECT_EQ(t.readyXIDs().size(), 1u);
         EXPECT_EQ(t.state(), "repairQueued");
     }},
    {"DisabledUnforcedLeavesEverythingPending",
     [](IndexingChain& t, bool&) {
         twoPending(t);
         t.manager->setProviders({.indexingMode = [] { return IndexingMode::disabled; }});
     },
     [](IndexingChain& t, const Status& r) {
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(t.pendingXIDs().size(), 2u);
         EXPECT_TRUE(t.pushes().empty());
         EXPECT_EQ(t.state(), "baselinePending") << "the registration's row, untouched";
     }},
    {"DisabledForcedIndexes",
     [](IndexingChain& t, bool& force) {
         twoPending(t);
         t.manager->setProviders({.indexingMode = [] { return IndexingMode::disabled; }});
         force = true;
     },
     [](IndexingChain& t, const Status& r) {
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(t.readyXIDs().size(), 2u);
         EXPECT_EQ(t.state(), "healthy");
     }},
    {"BatteryKeepsTheBaselinePending",
     [](IndexingChain& t, bool&) {
         t.onBattery();
         t.manager->setProviders({.indexOnBattery = [] { return false; }});
         t.pending(t.snapshot("a"));
     },
     [](IndexingChain& t, const Status& r) {
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(t.state(), "baselinePending");
         EXPECT_EQ(t.phases(), (std::vector<std::string>{"done:0"}));
         EXPECT_TRUE(t.activity().empty()) << "no scan";
     }},
    {"BatteryQueuesTheDeltaForRepair",
     [](IndexingChain& t, bool&) {
         t.pending(t.snapshot("a"));
         ASSERT_TRUE(t.manager->indexOnVolumeQueue(t.volume, false).ok());
         t.onBattery();
         t.manager->setProviders({.indexOnBattery = [] { return false; }});
         t.pending(t.snapshot("b"));
     },
     [](IndexingChain& t, const Status& r) {
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(t.state(), "repairQueued");
         EXPECT_EQ(t.pendingXIDs().size(), 1u);
     }},
    {"HeadGoneIsARepairFailure",
     [](IndexingChain& t, bool&) {
         auto s = twoPending(t);
         // A row that has a baseline but lost its head.
         std::lock_guard lock(t.store().lock());
         t.store().exec("INSERT INTO volumes(uuid,state,baseline_xid,head_xid) VALUES('" +
                        SnapshotHistoryStore::volumeKey(t.volume.uuid) + "','healthy'," +
                        std::to_string(s[0].xid - 1) + ",NULL) ON CONFLICT(uuid) DO UPDATE SET baseline_xid=" +
                        std::to_string(s[0].xid - 1) + ",head_xid=NULL");
     },
     [](IndexingChain& t, const Status& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().description, "History head disappeared before indexing " + t.listed(t.store().pendingSnapshots(t.volume.uuid)[0].name).name);
         EXPECT_EQ(r.error().code, 20);
         auto failure = t.manager->repairFailure(t.volume.uuid);
         ASSERT_TRUE(failure);
         const auto first = t.store().pendingSnapshots(t.volume.uuid)[0];
         EXPECT_EQ(*failure, t.volume.name + " [" + t.volume.uuid + "] \u00B7 " + first.name + " \u00B7 XID " +
                                 std::to_string(first.xid) + ": History head disappeared before indexing " + first.name);
         EXPECT_EQ(t.phases().back(), "done:0") << "done on the failing way out too";
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, IndexingChainCases, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tr::history::testing
