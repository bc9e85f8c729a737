// The time source of the runtime: wall time, uptime, and alarms on either.
// Everything that waits for time takes a Clock, so tests move a FakeClock
// instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tr::runtime {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using Uptime = std::chrono::steady_clock::time_point;

// CLOCK_BOOTTIME: monotonic like uptime, but it keeps counting while the
// machine is suspended, so a pause of five seconds spans a sleep.
struct BootClock {
    using duration = Duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using BootTime = BootClock::time_point;

// A pending alarm. cancel() stops callbacks that are not yet due; one that
// fell due at the same moment may still run, so owners keep a flag of their own.
class Alarm {
public:
    virtual ~Alarm() = default;
    virtual void cancel() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    // Monotonic time that never jumps with wall-clock changes.
    virtual Uptime uptime() const = 0;

    // `fire` runs once when uptime reaches `deadline`, on the clock's own
    // thread: keep it short and hand real work to a queue.
    virtual std::shared_ptr<Alarm> at(Uptime deadline, std::function<void()> fire) = 0;
    // `fire` runs once when the wall clock reaches `when`. When the wall
    // clock is set before that, `clockChanged` runs instead and the alarm is
    // spent, so the owner can compute its deadline again.
    virtual std::shared_ptr<Alarm> atWallTime(WallTime when, std::function<void()> fire,
                                              std::function<void()> clockChanged) = 0;

    // Boot time, and alarms on it. A clock that knows no suspension (a fake)
    // takes boot time to be its uptime.
    virtual BootTime bootTime() const { return BootTime(uptime().time_since_epoch()); }
    virtual std::shared_ptr<Alarm> atBootTime(BootTime deadline, std::function<void()> fire) {
        return at(uptime() + (deadline - bootTime()), std::move(fire));
    }
    // `fire` runs once `delay` of boot time has passed.
    std::shared_ptr<Alarm> afterBootDelay(Duration delay, std::function<void()> fire) {
        return atBootTime(bootTime() + delay, std::move(fire));
    }

    // The process's real clock.
    static Clock& system();
};

}  // namespace tr::runtime
