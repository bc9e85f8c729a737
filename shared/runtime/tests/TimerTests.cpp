#include "shared/runtime/Timer.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "shared/runtime/FakeClock.hpp"

namespace tr::runtime {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-14 12:00:30 UTC
const WallTime kNoonThirty = WallTime(seconds(1773489630));

// A fake clock, a serial queue for the handlers, and a count of firings
// read after the queue has run what the clock queued.
class TimerTest : public ::testing::Test {
protected:
    FakeClock clock{kNoonThirty, Uptime(1000s)};
    QueueRef queue = DispatchQueue::serial("test.timer");
    std::atomic<int> fired{0};
    Work count() {
        return [this] { ++fired; };
    }
    int firedAfter(Duration step) {
        clock.advance(step);
        queue->sync([] {});
        return fired.load();
    }
};

TEST(TimerMinuteMark, NextMark) {
    struct Case { int nowSeconds; int offset; int expected; };
    const std::vector<Case> cases = {
        {30, 5, 65}, {4, 5, 5}, {5, 5, 65}, {0, 0, 60}, {59, 0, 60}, {60, 59, 119},
    };
    for (const auto& c : cases) {
        WallTime base = floor<minutes>(kNoonThirty);
        EXPECT_EQ(Timer::nextMinuteMark(base + seconds(c.nowSeconds), seconds(c.offset)), base + seconds(c.expected))
            << c.nowSeconds << "+" << c.offset;
    }
}

TEST_F(TimerTest, EveryMinuteFiresAtTheMarks) {
    auto timer = Timer::everyMinute(queue, 5s, count(), clock);
    EXPECT_EQ(firedAfter(34s + 999ms), 0);  // 12:01:04.999
    EXPECT_EQ(firedAfter(1ms), 1);          // 12:01:05
    EXPECT_EQ(firedAfter(59s + 999ms), 1);
    EXPECT_EQ(firedAfter(1ms), 2);          // 12:02:05
    EXPECT_EQ(firedAfter(60s), 3);
}

TEST_F(TimerTest, EveryMinuteRearmsWhenTheClockIsSet) {
    auto timer = Timer::everyMinute(queue, 5s, count(), clock);
    // Forward half an hour: the old mark is not fired late; the next mark of the new time is.
    clock.setWallTime(kNoonThirty + 29min + 30s);  // 12:30:00
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(firedAfter(4s), 0);
    EXPECT_EQ(firedAfter(1s), 1);  // 12:30:05

    // Back an hour: the next firing is a minute away on the new time, not an hour.
    clock.setWallTime(kNoonThirty - 1h);  // 11:00:30
    EXPECT_EQ(firedAfter(34s), 1);
    EXPECT_EQ(firedAfter(1s), 2);  // 11:01:05
}

TEST_F(TimerTest, RepeatingAndOneShot) {
    auto every = Timer::repeating(queue, 10s, count(), clock);
    EXPECT_EQ(firedAfter(9s), 0);
    EXPECT_EQ(firedAfter(1s), 1);
    EXPECT_EQ(firedAfter(10s), 2);
    every->cancel();
    EXPECT_EQ(firedAfter(60s), 2);

    auto soon = Timer::repeating(queue, 10s, count(), clock, 0s);
    EXPECT_EQ(firedAfter(0s), 3);
    soon.reset();

    auto once = Timer::oneShot(queue, 3s, count(), clock);
    EXPECT_EQ(firedAfter(3s), 4);
    EXPECT_EQ(firedAfter(60s), 4);
    EXPECT_EQ(clock.pendingAlarms(), 0u);
}

TEST_F(TimerTest, DestroyedTimerDropsItsQueuedFiring) {
    std::promise<void> release;
    queue->async([f = release.get_future().share()] { f.wait(); });
    auto timer = Timer::oneShot(queue, 1s, count(), clock);
    clock.advance(1s);  // the firing waits behind the blocked item
    timer.reset();
    release.set_value();
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(SystemClockTimer, FiresOnTheRealClock) {
    auto queue = DispatchQueue::serial("test.timer.real");
    std::promise<void> once, wall;
    auto timer = Timer::oneShot(queue, 1ms, [&] { once.set_value(); });
    auto alarm = Clock::system().atWallTime(Clock::system().now() + 1ms, [&] { wall.set_value(); }, [] {});
    EXPECT_EQ(once.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wall.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tr::runtime
