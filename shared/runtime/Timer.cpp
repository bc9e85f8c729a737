/*
 * Runs a handler on a dispatch queue whenever a clock alarm goes off. A factory builds the shared
 * State, arms its first alarm under the mutex and wraps it in a Timer; fired() then queues the
 * handler and, unless the timer is one-shot, arms the next alarm. Alarms hold State weakly and
 * queued firings hold it strongly, so a firing that outlasts its Timer can still read the
 * cancelled flag.
 */
#include "shared/runtime/Timer.hpp"

#include <mutex>

namespace tr::runtime {

struct Timer::State : std::enable_shared_from_this<State> {
    enum class Mode { once, repeating, minute };

    State(Mode m, QueueRef q, Work h, Clock& c, Duration p) : mode(m), queue(std::move(q)), handler(std::move(h)), clock(c), period(p) {}

    const Mode mode;
    const QueueRef queue;
    const Work handler;
    Clock& clock;
    const Duration period;  // interval, or the minute offset

    std::mutex mutex;  // guards the fields below
    bool cancelled = false;
    bool queued = false;  // a firing waits on the queue
    std::shared_ptr<Alarm> alarm;
    Uptime nextDeadline {};
    WallTime nextMark {};

    // Caller holds mutex.
    void armUptimeLocked(Uptime deadline) {
        nextDeadline = deadline;
        std::weak_ptr<State> weak = weak_from_this();
        alarm = clock.at(deadline, [weak] {
            if (auto s = weak.lock()) s->fired();
        });
    }

    // Caller holds mutex.
    void armMinuteLocked(WallTime from) {
        nextMark = nextMinuteMark(from, period);
        std::weak_ptr<State> weak = weak_from_this();
        alarm = clock.atWallTime(
            nextMark,
            [weak] {
                if (auto s = weak.lock()) s->fired();
            },
            [weak] {
                if (auto s = weak.lock()) s->clockChanged();
            });
    }

    void fired() {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        enqueueLocked();
        switch (mode) {
            case Mode::once: alarm.reset(); break;
            case Mode::repeating: {
                // Counting from the planned deadline, not from now, keeps a late alarm from
                // shifting the later ones.
                Uptime next = nextDeadline + period;
                Uptime now = clock.uptime();
                // Jumps to the first deadline after now, in step with the old ones: with period
                // 10, deadline 100 and now 135, next is 110, then 110 + (25 / 10 + 1) * 10 = 140.
                if (next <= now) next += ((now - next) / period + 1) * period;
                armUptimeLocked(next);
                break;
            }
            case Mode::minute: {
                // Never before the mark that just fired, so one mark fires once.
                WallTime now = clock.now();
                armMinuteLocked(now > nextMark ? now : nextMark);
                break;
            }
        }
    }

    void clockChanged() {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        // Unlike fired(), this ignores nextMark, so after the clock is set back the marks it
        // passes again fire again.
        armMinuteLocked(clock.now());
    }

    // Caller holds mutex.
    void enqueueLocked() {
        if (queued) return;
        queued = true;
        queue->async([self = shared_from_this()] {
            {
                std::lock_guard lock(self->mutex);
                // Cleared before the handler runs, so a firing that comes during the handler is
                // queued, not merged away.
                self->queued = false;
                if (self->cancelled) return;
            }
            // Called without the mutex, so the handler may itself cancel the timer, which takes
            // the same mutex.
            self->handler();
        });
    }
};

WallTime Timer::nextMinuteMark(WallTime now, Duration offset) {
    using std::chrono::minutes;
    auto minuteStart = std::chrono::floor<minutes>(now);
    // With offset 5 s, 12:00:03 gives 12:00:05, while 12:00:05 itself gives 12:01:05, as the mark
    // must lie strictly later.
    WallTime mark = minuteStart + offset;
    while (mark <= now) mark += minutes(1);
    return mark;
}

std::unique_ptr<Timer> Timer::oneShot(QueueRef queue, Duration delay, Work handler, Clock& clock) {
    auto state = std::make_shared<State>(State::Mode::once, std::move(queue), std::move(handler), clock, delay);
    // Held until the alarm is stored, so a firing on another thread waits for that.
    std::lock_guard lock(state->mutex);
    state->armUptimeLocked(clock.uptime() + delay);
    return std::unique_ptr<Timer>(new Timer(state));
}

std::unique_ptr<Timer> Timer::repeating(QueueRef queue, Duration interval, Work handler, Clock& clock,
                                        std::optional<Duration> firstDelay) {
    // fired() divides by the period, so it must be positive.
    if (interval <= Duration::zero()) interval = Duration(1);
    auto state = std::make_shared<State>(State::Mode::repeating, std::move(queue), std::move(handler), clock, interval);
    std::lock_guard lock(state->mutex);
    state->armUptimeLocked(clock.uptime() + firstDelay.value_or(interval));
    return std::unique_ptr<Timer>(new Timer(state));
}

std::unique_ptr<Timer> Timer::everyMinute(QueueRef queue, Duration offset, Work handler, Clock& clock) {
    using std::chrono::minutes;
    // The remainder keeps its sign: 70 s becomes 10 s, and -10 s needs the added minute to become
    // 50 s.
    offset %= minutes(1);
    if (offset < Duration::zero()) offset += minutes(1);
    auto state = std::make_shared<State>(State::Mode::minute, std::move(queue), std::move(handler), clock, offset);
    std::lock_guard lock(state->mutex);
    state->armMinuteLocked(clock.now());
    return std::unique_ptr<Timer>(new Timer(state));
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
    std::shared_ptr<Alarm> alarm;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        alarm = std::move(state_->alarm);
    }
    // Done after the mutex is released, so a callback waiting for it in fired() can go on, see the
    // flag and return. The pointer is null once a one-shot has fired or after an earlier cancel.
    if (alarm) alarm->cancel();
}

}  // namespace tr::runtime
