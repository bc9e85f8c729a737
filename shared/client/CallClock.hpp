// The clocks and the timer behind call time-outs. The timer counts only time
// awake (CLOCK_MONOTONIC stops during suspend), so a deadline that spans a
// sleep fires late; comparing the two clocks tells sleep from a silent helper.
#pragma once

#include <functional>
#include <memory>

namespace tr::client {

class CallClock {
public:
    virtual ~CallClock() = default;
    // Seconds including time asleep (CLOCK_BOOTTIME): the wall clock of the watchdog.
    virtual double wallNow() = 0;
    // Seconds awake (CLOCK_MONOTONIC): the uptime of the watchdog.
    virtual double uptimeNow() = 0;
    // Runs `work` on the timer's thread after `delaySeconds` awake.
    virtual void schedule(double delaySeconds, std::function<void()> work) = 0;
};

// The process's clock: one timer thread, alive until exit.
std::shared_ptr<CallClock> systemCallClock();

}  // namespace tr::client
