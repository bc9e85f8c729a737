#include "shared/runtime/DispatchQueue.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/runtime/DrainRegistry.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "shared/runtime/ParkedThreads.hpp"

namespace tr::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // only ever reached when the code under test hangs

// Work that blocks until the test opens the gate.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    Work blocker(std::atomic<int>* started = nullptr) {
        return [f = future, started] {
            if (started) ++*started;
            f.wait();
        };
    }
};

// Tracks how many items run at once.
struct Overlap {
    std::atomic<int> now{0}, most{0};
    void enter() {
        int n = ++now;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {}
    }
    void leave() { --now; }
};

TEST(DispatchQueue, SerialRunsInOrderOneAtATime) {
    auto q = DispatchQueue::serial("test.serial");
    std::vector<int> order;
    Overlap overlap;
    for (int i = 0; i < 2000; ++i)
        q->async([&, i] {
            overlap.enter();
            order.push_back(i);
            overlap.leave();
        });
    q->sync([] {});
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(overlap.most.load(), 1);
}

TEST(DispatchQueue, ConcurrentRunsItemsTogether) {
    auto q = DispatchQueue::concurrent("test.concurrent");
    constexpr int kItems = 8;
    std::latch allRunning(kItems);
    DispatchGroup group;
    // Each item waits for all the others: only a queue that runs them at once finishes.
    for (int i = 0; i < kItems; ++i) q->async(group, [&] { allRunning.arrive_and_wait(); });
    EXPECT_TRUE(group.wait(kPatience));
}

TEST(DispatchQueue, ConcurrentWidthIsHonoured) {
    auto q = DispatchQueue::concurrent("test.narrow", QoS::utility, 3);
    Overlap overlap;
    DispatchGroup group;
    for (int i = 0; i < 200; ++i)
        q->async(group, [&] {
            overlap.enter();
            std::this_thread::yield();
            overlap.leave();
        });
    ASSERT_TRUE(group.wait(kPatience));
    EXPECT_LE(overlap.most.load(), 3);
}

TEST(DispatchQueue, BarrierWaitsForEarlierAndHoldsBackLater) {
    auto q = DispatchQueue::concurrent("test.barrier");
    Gate gate;
    std::atomic<int> started{0}, finishedBefore{0};
    std::atomic<bool> barrierDone{false};
    int runningAtBarrier = -1;
    std::atomic<int> laterSawBarrier{0};
    DispatchGroup group;
    for (int i = 0; i < 4; ++i)
        q->async(group, [&, b = gate.blocker(&started)] {
            b();
            ++finishedBefore;
        });
    q->asyncBarrier([&] {
        runningAtBarrier = 4 - finishedBefore.load();
        barrierDone = true;
    });
    for (int i = 0; i < 4; ++i) q->async(group, [&] { laterSawBarrier += barrierDone ? 1 : 0; });
    while (started.load() < 4) std::this_thread::yield();
    EXPECT_FALSE(barrierDone.load());
    gate.open();
    ASSERT_TRUE(group.wait(kPatience));
    EXPECT_EQ(runningAtBarrier, 0);
    EXPECT_EQ(laterSawBarrier.load(), 4);
}

TEST(DispatchQueue, SyncReturnsValueAndRunsInlineOnItsOwnQueue) {
    auto q = DispatchQueue::serial("test.sync");
    EXPECT_EQ(q->sync([] { return 41 + 1; }), 42);
    std::string seen = q->sync([&] {
        // A nested sync on the same serial queue must not deadlock.
        return q->sync([] { return *DispatchQueue::currentLabel(); });
    });
    EXPECT_EQ(seen, "test.sync");
    EXPECT_EQ(DispatchQueue::currentLabel(), nullptr);
}

TEST(DispatchQueue, SubmittedWorkOutlivesTheQueueHandle) {
    Gate gate;
    std::atomic<bool> ran{false};
    DispatchGroup group;
    {
        auto q = DispatchQueue::serial("test.released");
        q->async(gate.blocker());
        q->async(group, [&] { ran = true; });
    }
    gate.open();
    ASSERT_TRUE(group.wait(kPatience));
    EXPECT_TRUE(ran.load());
}

// Every index runs exactly once, whatever the split over threads.
TEST(DispatchQueue, ConcurrentPerformRunsEachIterationOnce) {
    for (size_t n : {0u, 1u, 2u, 1000u}) {
        std::vector<std::atomic<int>> runs(n);
        DispatchQueue::concurrentPerform(n, [&](size_t i) { runs[i].fetch_add(1); });
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n=" << n << " i=" << i;
    }
}

TEST(DispatchGroup, NotifyAndWait) {
    auto q = DispatchQueue::serial("test.group");
    DispatchGroup group;
    std::promise<std::string> notified;
    group.enter();
    group.notify(*q, [&] { notified.set_value(*DispatchQueue::currentLabel()); });
    EXPECT_FALSE(group.wait(1ms));
    group.leave();
    EXPECT_TRUE(group.wait());
    EXPECT_EQ(notified.get_future().get(), "test.group");

    // Notifying an empty group runs at once.
    std::promise<void> empty;
    DispatchGroup idle;
    idle.notify(*q, [&] { empty.set_value(); });
    EXPECT_EQ(empty.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(DispatchQueue, AsyncAfterRunsWhenTheClockReachesTheDelay) {
    FakeClock clock;
    auto q = DispatchQueue::serial("test.after", QoS::utility, clock);
    std::vector<int> ran;
    q->asyncAfter(5s, [&] { ran.push_back(5); });
    q->asyncAfter(2s, [&] { ran.push_back(2); });
    clock.advance(1999ms);
    q->sync([] {});
    EXPECT_TRUE(ran.empty());
    clock.advance(1ms);
    q->sync([] {});
    EXPECT_EQ(ran, std::vector<int>{2});
    clock.advance(10s);
    q->sync([] {});
    EXPECT_EQ(ran, (std::vector<int>{2, 5}));
}

TEST(DispatchQueue, AsyncAfterOnTheSystemClock) {
    auto q = DispatchQueue::serial("test.after.real");
    std::promise<void> done;
    q->asyncAfter(1ms, [&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
}

// The drain registry: a serial and a concurrent queue with work in flight.
class DrainRegistryTest : public ::testing::Test {
protected:
    DrainRegistry registry;
    QueueRef mutation = DispatchQueue::serial("test.mutation");
    QueueRef query = DispatchQueue::concurrent("test.query");
};

TEST_F(DrainRegistryTest, WaitsForWorkQueuedBeforeTheDrain) {
    registry.add("service-1", {mutation, query});
    Gate serialGate, concurrentGate;
    std::atomic<int> started{0};
    mutation->async(serialGate.blocker(&started));
    query->async(concurrentGate.blocker(&started));
    while (started.load() < 2) std::this_thread::yield();

    auto drained = std::async(std::launch::async, [&] { return registry.waitUntilIdle(kPatience); });
    serialGate.open();
    EXPECT_EQ(drained.wait_for(20ms), std::future_status::timeout);  // the concurrent queue still works
    concurrentGate.open();
    EXPECT_TRUE(drained.get());
}

TEST_F(DrainRegistryTest, TimesOutWhileWorkRuns) {
    registry.add("service-1", {mutation});
    Gate gate;
    mutation->async(gate.blocker());
    EXPECT_FALSE(registry.waitUntilIdle(10ms));
    gate.open();
    EXPECT_TRUE(registry.waitUntilIdle(kPatience));
}

TEST_F(DrainRegistryTest, IgnoresLaterWorkAndRemovedQueues) {
    registry.add("service-1", {mutation, query});
    registry.add("service-2", {DispatchQueue::serial("test.gone")});
    Gate gone;
    registry.queues().back()->async(gone.blocker());
    registry.remove("service-2");
    EXPECT_EQ(registry.queues().size(), 2u);

    Gate first, later;
    mutation->async(first.blocker());
    DispatchGroup group;
    DrainRegistry::enterMarkers(group, registry.queues());
    mutation->async(later.blocker());
    query->async(later.blocker());
    first.open();
    EXPECT_TRUE(group.wait(kPatience));
    later.open();
    gone.open();
}

TEST_F(DrainRegistryTest, ReplacingAnEntryKeepsOneCopy) {
    registry.add("service-1", {mutation});
    registry.add("service-1", {mutation, query});
    EXPECT_EQ(registry.queues().size(), 2u);
    EXPECT_TRUE(registry.waitUntilIdle(kPatience));
}


// Items that come one after another reuse the lingering worker instead of
// starting a thread each.
TEST(DispatchQueueLinger, SequentialItemsReuseOneWorker) {
    auto queue = DispatchQueue::concurrentLingering("test.linger", QoS::defaultClass, std::chrono::seconds(5));
    std::vector<int> runsOnThread;
    for (int i = 0; i < 5; ++i) {
        Semaphore done;
        queue->async([&] {
            thread_local int runs = 0;
            runsOnThread.push_back(++runs);
            done.signal();
        });
        done.wait();
        // The item signals before its worker is back at the queue; an item
        // sent in that gap rightly gets a thread of its own.
        while (queue->idleWorkers() == 0) std::this_thread::yield();
    }
    EXPECT_EQ(runsOnThread, (std::vector<int>{1, 2, 3, 4, 5}));
}

// An idle worker first watches the queue, then sleeps, then ends: work sent
// in each phase runs on it, and it still ends once the linger is over.
TEST(DispatchQueueLinger, WorkerWatchingThenSleepingTakesWorkAndEnds) {
    struct Case {
        std::chrono::microseconds watch;
    };
    for (const Case c : {Case{0us}, Case{100ms}, Case{10s}}) {
        SCOPED_TRACE(c.watch.count());
        auto queue = DispatchQueue::concurrentLingering("test.watch", QoS::defaultClass, 300ms, 4, c.watch);
        std::vector<pid_t> threads;
        const auto runOne = [&] {
            Semaphore done;
            queue->async([&] {
                threads.push_back(gettid());
                done.signal();
            });
            done.wait();
            while (queue->idleWorkers() == 0) std::this_thread::yield();
        };
        runOne();
        runOne();                              // sent while the worker watches (if it does)
        std::this_thread::sleep_for(150ms);    // past a 100 ms watch: asleep
        runOne();
        ASSERT_EQ(threads.size(), 3u);
        EXPECT_EQ(threads[1], threads[0]);
        EXPECT_EQ(threads[2], threads[0]);
        // A watch longer than the linger is cut to it: the worker ends.
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (queue->idleWorkers() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(queue->idleWorkers(), 0u);
    }
}

// Work sent while a worker watches is that worker's: a sleeping worker
// must not be woken for it (only to find nothing and sleep again, a
// context switch per item).
TEST(DispatchQueueLinger, WorkAWatcherTakesWakesNoSleepingWorker) {
    // Watches long enough for the twenty rounds on a loaded machine.
    auto queue = DispatchQueue::concurrentLingering("test.watch.sleeper", QoS::defaultClass, 10s, 4, 1s);
    const auto switches = [](pid_t thread) {
        std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
        return -1L;
    };
    // Two workers, both asleep once their watch is over.
    Semaphore started, release;
    std::mutex lock;
    std::vector<pid_t> workers;
    for (int i = 0; i < 2; ++i)
        queue->async([&] {
            {
                std::lock_guard guard(lock);
                workers.push_back(gettid());
            }
            started.signal();
            release.wait();
        });
    started.wait();
    started.wait();
    release.signal();
    release.signal();
    while (queue->idleWorkers() != 2) std::this_thread::yield();
    std::this_thread::sleep_for(1500ms);
    const long before[2] = {switches(workers[0]), switches(workers[1])};

    std::vector<pid_t> threads;
    for (int i = 0; i < 20; ++i) {
        Semaphore done;
        queue->async([&] {
            threads.push_back(gettid());
            done.signal();
        });
        done.wait();
        // Back at the queue, watching: counted under the lock it watches from.
        while (queue->idleWorkers() != 2) std::this_thread::yield();
    }
    // The first item woke one sleeper; the rest went to it as it watched,
    // and the other slept through.
    ASSERT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 20);
    const int other = threads.front() == workers[0] ? 1 : 0;
    EXPECT_EQ(switches(workers[other]), before[other]);
}

// A watching worker runs its step between looks, and work the step sends
// runs on that worker; once asleep it runs the step no more.
TEST(DispatchQueueLinger, WatcherRunsItsStepAndTheWorkItFinds) {
    // Kept by the step itself: a worker may still be in it as the test ends.
    struct Seen {
        std::atomic<int> steps{0};
        std::atomic<bool> sendFromStep{true};
        std::atomic<pid_t> stepThread{0}, ranOn{0};
        std::weak_ptr<DispatchQueue> queue;
    };
    auto seen = std::make_shared<Seen>();
    auto queue = DispatchQueue::concurrentLingering("test.watch.step", QoS::defaultClass, 10s, 4, 300ms, [seen] {
        ++seen->steps;
        seen->stepThread = gettid();
        if (auto q = seen->queue.lock(); q && seen->sendFromStep.exchange(false))
            q->async([seen] { seen->ranOn = gettid(); });
    });
    seen->queue = queue;
    Semaphore done;
    queue->async([&] { done.signal(); });
    done.wait();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (seen->ranOn == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(seen->ranOn.load(), seen->stepThread.load());
    // Past the watch: asleep, and the count stands still.
    std::this_thread::sleep_for(600ms);
    const int asleep = seen->steps;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen->steps.load(), asleep);
    EXPECT_EQ(queue->idleWorkers(), 1u);
}

}  // namespace
}  // namespace tr::runtime

namespace tr::runtime {
namespace {

bool waitForParked(size_t count) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (ParkedThreads::parked() != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string ownThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A parked thread runs later work: none of the earlier work's captures or
// thread name may stay with it.
TEST(ParkedThreads, TheNextWorkGetsTheSameThreadWithNothingOfTheLast) {
    // Threads that earlier tests left parked end first (within kLinger).
    ASSERT_TRUE(waitForParked(0));
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::promise<std::pair<pid_t, std::string>> first;
    ParkedThreads::run([held = std::move(held), &first] {
        pthread_setname_np(pthread_self(), "first-work");
        first.set_value({gettid(), ownThreadName()});
    });
    const auto [firstThread, firstName] = first.get_future().get();
    EXPECT_EQ(firstName, "first-work");
    ASSERT_TRUE(waitForParked(1));
    EXPECT_TRUE(watch.expired());

    std::promise<std::pair<pid_t, std::string>> second;
    ParkedThreads::run([&second] { second.set_value({gettid(), ownThreadName()}); });
    const auto [secondThread, secondName] = second.get_future().get();
    EXPECT_EQ(secondThread, firstThread);
    EXPECT_NE(secondName, "first-work");
}

// Queue work on a reused thread still knows its own queue, and only it.
TEST(ParkedThreads, QueuesSharingAThreadEachSeeOnlyThemselvesAsCurrent) {
    auto a = DispatchQueue::serial("parked.a");
    auto b = DispatchQueue::serial("parked.b");
    for (int round = 0; round < 3; ++round) {
        for (auto* q : {a.get(), b.get()}) {
            std::promise<std::pair<bool, std::string>> seen;
            q->async([&] { seen.set_value({q->isCurrent(), *DispatchQueue::currentLabel()}); });
            auto [current, label] = seen.get_future().get();
            EXPECT_TRUE(current);
            EXPECT_EQ(label, q->label());
        }
        EXPECT_EQ(DispatchQueue::currentLabel(), nullptr);
    }
}

}  // namespace
}  // namespace tr::runtime
