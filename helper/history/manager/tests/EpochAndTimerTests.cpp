// Ordering of history work: per-volume queues, the re-entrant epoch and its
// barrier, and the timers of the background passes on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::history::testing {
namespace {

using namespace std::chrono_literals;

// Runs the manager on a fake clock with no real volumes and watches the order in which its queues
// let work through. The inventory callback returns nothing but counts its calls, which makes a
// reconcile visible; the resolver always fails, which makes a repair visible in the log. Timer
// tests move time with advance(), and ordering tests hold an index run open with HeldIndexRun
// while other threads try to get past it.
class EpochAndTimers : public stores::testing::LoggedStateRootTest {
public:
    void SetUp() override {
        LoggedStateRootTest::SetUp();
        SnapshotHistoryManager::Options options;
        // The manager gets the address of the fixture's clock, so the clock must outlive it; it is
        // declared before the manager and the manager is reset in TearDown.
        options.clock = &clock;
        options.listVolumes = [this] {
            ++inventoryCalls;
            return std::vector<SnapshotHistoryManager::InventoryVolume>{};
        };
        options.resolveVolume = [](const std::string&) -> Result<apfs::VolumeInfo> {
            return TessaruneError::make(TessaruneErrorCode::volumeNotFound, "no such volume");
        };
        auto made = SnapshotHistoryManager::create(apfs::APFSManager(), options);
        ASSERT_TRUE(made.ok()) << made.error().description;
        manager = *made;
    }
    void TearDown() override {
        manager->stopTimers();
        // Stopping the timers does not end a handler that already runs. The empty sync waits for
        // it, since the callbacks capture this fixture and must not run once it is torn down.
        manager->timerQueue->sync([] {});
        manager.reset();
        LoggedStateRootTest::TearDown();
    }
    // Moves the clock and lets the timer queue run what fell due.
    void advance(runtime::Duration step) {
        // The order matters: the first sync lets timers being set up reach the clock before it
        // moves, the second waits for the handlers that fell due, and the last for passes they
        // hand to the global index queue.
        manager->timerQueue->sync([] {});
        clock.advance(step);
        manager->timerQueue->sync([] {});
        manager->globalIndexQueue->sync([] {});
    }

    runtime::FakeClock clock;
    // Atomic because the callback runs on the manager's queues while the test thread reads it.
    std::atomic<int> inventoryCalls = 0;
    std::shared_ptr<SnapshotHistoryManager> manager;
};

TEST_F(EpochAndTimers, AVolumeHasOneQueueWhateverTheCaseOfItsUUID) {
    auto upper = manager->volumeQueue("0F3C2A9E-5B1D-4C7A-9E2F-1A2B3C4D5E6F");
    auto lower = manager->volumeQueue("0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f");
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(upper->label(), "com.brambleoak.tessarune.history.0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f");
    // Enters with the upper-case UUID and asks with the lower-case one: the thread's context keeps
    // the normalized key, so both spellings name the same queue.
    bool onIt = manager->onVolumeQueue("0F3C2A9E-5B1D-4C7A-9E2F-1A2B3C4D5E6F",
                                       [&] { return manager->isOnVolumeQueue("0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f"); });
    EXPECT_TRUE(onIt);
}

TEST_F(EpochAndTimers, NestedCallsRunInlineAndFailuresComeBack) {
    // Each nested call would wait for itself if it queued again.
    int depth = manager->onVolumeQueue("a", [&] {
        return manager->withHistoryEpoch([&] {
            return manager->onVolumeQueue("A", [&] {
                // Another volume from inside the epoch: it keeps the epoch.
                return manager->onVolumeQueue("b", [&] { return manager->isInsideEpoch() ? 4 : -1; });
            });
        });
    });
    EXPECT_EQ(depth, 4);
    EXPECT_FALSE(manager->isInsideEpoch());
    // The block's exception is caught on the queue and thrown again in the caller, so it reaches
    // captureFailure unchanged.
    auto failed = captureFailure([&] {
        manager->onVolumeQueue("a", [] { raise(SnapshotHistoryManager::historyError("inner")); });
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description, "inner");
}

// An index run on volume "a" that holds the volume's queue, inside the
// epoch, until released (at the latest when it goes).
class HeldIndexRun {
public:
    // Returns only once the block runs, so a test can rely on the queue and the epoch being held
    // from the next line on. The manager is kept by reference and must outlive the run.
    explicit HeldIndexRun(SnapshotHistoryManager& manager, std::function<void()> atEnd = {}) {
        std::promise<void> started;
        auto running = started.get_future();
        thread_ = std::thread([this, &manager, atEnd = std::move(atEnd), started = std::move(started)]() mutable {
            manager.onVolumeQueue("a", [&] {
                started.set_value();
                released_.wait();
                // Still inside the epoch, so what atEnd notes comes before anything a waiting
                // barrier does.
                if (atEnd) atEnd();
            });
        });
        running.wait();
    }
    ~HeldIndexRun() { release(); }
    // May be called twice, by the test and by the destructor: after the join the thread is no
    // longer joinable, and a second set_value, which would throw, is skipped. Destroying a
    // joinable std::thread would end the process.
    void release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> release_;
    // Initialized from release_, so it has to stay declared after it.
    std::shared_future<void> released_ = release_.get_future().share();
    std::thread thread_;
};

TEST_F(EpochAndTimers, ABarrierWaitsForRunningWorkAndLaterWorkWaitsForIt) {
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard lock(m);
        order.push_back(what);
    };
    HeldIndexRun indexing(*manager, [&] { note("index run ends"); });
    std::thread barrier([&] { manager->historyEpochQueue->syncBarrier([&] { note("barrier"); }); });
    std::this_thread::sleep_for(100ms);  // let the barrier queue up first
    std::thread registration([&] { manager->withHistoryEpoch([&] { note("registration"); }); });
    std::this_thread::sleep_for(100ms);
    {
        // The lock ends with this block. Held across release(), it would deadlock: release() joins
        // the index run, whose last step takes the same mutex to write its note.
        std::lock_guard lock(m);
        EXPECT_TRUE(order.empty()) << "nothing passes a running index run's barrier";
    }
    indexing.release();
    barrier.join();
    registration.join();
    EXPECT_EQ(order, (std::vector<std::string>{"index run ends", "barrier", "registration"}));
}

// A creator's pending row does not wait for a re-index's barrier: the
// barrier may wait minutes for a running index run, and the creator's
// client for the reply.
TEST_F(EpochAndTimers, ACreatedSnapshotIsRegisteredWhileABarrierWaits) {
    HeldIndexRun indexing(*manager);
    std::thread barrier([&] { manager->historyEpochQueue->syncBarrier([] {}); });
    std::this_thread::sleep_for(100ms);  // let the barrier queue up first
    apfs::VolumeInfo volume;
    volume.uuid = "0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f";
    volume.name = "Data";
    // With std::launch::async the call starts at once on its own thread; a deferred one would
    // never become ready in wait_for.
    auto registration = std::async(std::launch::async, [&] {
        return manager->registerCreatedSnapshot(volume, {.name = "made", .xid = 42, .createdAt = Date::now()});
    });
    const bool answered = registration.wait_for(10s) == std::future_status::ready;
    // Released before the assertion: if the registration did wait behind the barrier, leaving the
    // test early would block in the future's destructor and destroy a joinable barrier thread.
    indexing.release();
    barrier.join();
    ASSERT_TRUE(answered) << "the registration waited behind the barrier";
    EXPECT_TRUE(registration.get().ok());
    auto pending = manager->store().pendingSnapshots(volume.uuid);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().xid, 42u);
    // Lets work on this volume's queue finish before the fixture is torn down.
    manager->volumeQueue(volume.uuid)->sync([] {});
}

TEST_F(EpochAndTimers, TheDrainEndsOnlyAfterTheRunningIndexRun) {
    HeldIndexRun indexing(*manager);
    std::promise<void> drained;
    auto done = drained.get_future();
    manager->drainQueues([&] { drained.set_value(); });
    // The drain call has returned while the index run is still held, so its end is told by the
    // callback alone, and that must not have come yet.
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    indexing.release();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(EpochAndTimers, RepairAfterAMinuteReconcileAfterAnHour) {
    // A pending snapshot on a volume that does not resolve: each repair
    // tick logs its failure.
    manager->store().registerPendingSnapshot("0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f", 7, "s", Date::now());
    manager->scheduleStartupWork();
    advance(0s);
    EXPECT_EQ(inventoryCalls, 0) << "a fresh database waits for the bootstrap instead";
    const std::string repairLine = "deferred history repair for 0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f failed";
    // Time stands at 59 s here and at 61 s after the next step, which puts the first repair
    // between the two.
    advance(59s);
    EXPECT_EQ(logText().find(repairLine), std::string::npos);
    advance(2s);
    EXPECT_NE(logText().find(repairLine), std::string::npos);
    // 3600 - 61 - 1 = 3538 s more brings the clock to 3599 s, just short of the hour; the 2 s that
    // follow take it to 3601 s.
    advance(3600s - 61s - 1s);
    EXPECT_EQ(inventoryCalls, 0);
    advance(2s);
    EXPECT_EQ(inventoryCalls, 1) << "the hourly reconcile";
    manager->scheduleStartupWork();
    advance(0s);
    EXPECT_EQ(inventoryCalls, 1) << "the start-up work runs once while its timers run";
}

TEST_F(EpochAndTimers, ABurstOfVolumeEventsGivesOneReconcile) {
    for (int i = 0; i < 10; ++i) {
        manager->volumesDidChange();
        // Less than the delay, so each event puts the reconcile off again: ten events span 9 s
        // without one.
        advance(900ms);
    }
    EXPECT_EQ(inventoryCalls, 0);
    // Now 900 ms + 1100 ms = 2 s have passed since the last event, enough for the single
    // reconcile.
    advance(1100ms);
    EXPECT_EQ(inventoryCalls, 1);
    advance(60s);
    EXPECT_EQ(inventoryCalls, 1);
    manager->volumesDidChange();
    advance(10s);
    EXPECT_EQ(inventoryCalls, 2) << "a later event schedules a reconcile of its own";
}

}  // namespace
}  // namespace tr::history::testing
