// Timers whose handler runs on a dispatch queue: one-shot, repeating, and
// one aligned to the wall clock's whole minutes. A firing that comes while
// the previous one still waits on the queue is merged into it. Destroying
// the timer cancels it.
#pragma once

#include <memory>

#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::runtime {

class Timer {
public:
    static std::unique_ptr<Timer> oneShot(QueueRef queue, Duration delay, Work handler,
                                          Clock& clock = Clock::system());
    // First firing after `firstDelay` (default: one interval), then every
    // `interval` of uptime; missed firings are skipped, not caught up.
    static std::unique_ptr<Timer> repeating(QueueRef queue, Duration interval, Work handler,
                                            Clock& clock = Clock::system(),
                                            std::optional<Duration> firstDelay = std::nullopt);
    // Fires when the wall clock shows a whole minute plus `offset` (0 to
    // 59.999 s), every minute; a change of the wall clock re-arms it for
    // the next such moment of the new time.
    static std::unique_ptr<Timer> everyMinute(QueueRef queue, Duration offset, Work handler,
                                              Clock& clock = Clock::system());

    // The next wall time after `now` that is a whole minute plus `offset`.
    static WallTime nextMinuteMark(WallTime now, Duration offset);

    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // No firing is queued after this returns, and a queued one is dropped;
    // a handler already under way runs to its end.
    void cancel();

    struct State;

private:
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tr::runtime
