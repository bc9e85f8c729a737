/*
 * Checks boot-time alarms on the system clock and on a fake clock moved by hand: they fire once
 * their delay is reached, and not after being cancelled.
 */
#include <future>

#include <gtest/gtest.h>

#include "shared/runtime/FakeClock.hpp"

namespace tr::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BootClock, SystemAlarmFiresOnBootTimeAndCancelStopsIt) {
    auto& clock = Clock::system();
    const BootTime start = clock.bootTime();
    std::promise<BootTime> fired;
    auto alarm = clock.afterBootDelay(20ms, [&] { fired.set_value(Clock::system().bootTime()); });
    // Due 10 ms before the other alarm, so its turn would have come by the time the future is
    // ready.
    bool cancelledRan = false;
    auto cancelled = clock.afterBootDelay(10ms, [&] { cancelledRan = true; });
    cancelled->cancel();
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 20ms);
    EXPECT_FALSE(cancelledRan);
}

TEST(BootClock, FakeClockDrivesBootAlarmsWithUptime) {
    FakeClock clock;
    int fired = 0;
    auto alarm = clock.afterBootDelay(5s, [&] { ++fired; });
    clock.advance(4900ms);
    EXPECT_EQ(fired, 0);
    // 4900 ms + 100 ms lands exactly on the 5 s delay, which is enough to fire.
    clock.advance(100ms);
    EXPECT_EQ(fired, 1);
    auto other = clock.afterBootDelay(1s, [&] { ++fired; });
    other->cancel();
    clock.advance(2s);
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace tr::runtime
