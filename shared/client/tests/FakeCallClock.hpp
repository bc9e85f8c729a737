// A clock the test moves by hand: awake time, sleep, and the timers due.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "shared/client/CallClock.hpp"

namespace tr::client::testing {

class FakeCallClock final : public CallClock {
public:
    double wallNow() override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    double uptimeNow() override {
        std::lock_guard lock(mutex_);
        return uptime_;
    }
    void schedule(double delaySeconds, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        timers_.emplace(uptime_ + delaySeconds, std::move(work));
    }

    // Moves both clocks by `seconds` awake, running the timers that fall due,
    // each at its own time.
    void advance(double seconds) { advanceTo(uptimeNow() + seconds, 0); }
    // The machine sleeps `seconds`: the timers do not move, the wall clock does.
    void sleep(double seconds) {
        std::lock_guard lock(mutex_);
        wall_ += seconds;
    }
    // The timer thread is held up: awake time passes, timers fire only at the end, late.
    void stall(double seconds) { advanceTo(uptimeNow() + seconds, seconds); }

    size_t pendingTimers() {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }
    // The delay of the next timer from now, or -1.
    double nextTimerIn() {
        std::lock_guard lock(mutex_);
        return timers_.empty() ? -1 : timers_.begin()->first - uptime_;
    }

private:
    void advanceTo(double target, double stalled) {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                auto it = timers_.begin();
                if (it == timers_.end() || it->first > target) {
                    wall_ += target - uptime_;
                    uptime_ = target;
                    return;
                }
                double at = stalled > 0 ? target : it->first;
                wall_ += at - uptime_;
                uptime_ = at;
                work = std::move(it->second);
                timers_.erase(it);
            }
            work();
        }
    }

    std::mutex mutex_;
    double wall_ = 1000;
    double uptime_ = 100;
    std::multimap<double, std::function<void()>> timers_;
};

}  // namespace tr::client::testing
