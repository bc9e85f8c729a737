/*
 * Simulates wall time and uptime as two stored values, so alarms fire without real waiting. Both
 * kinds of alarm sit in one map under rising ids; advance() has takeNextDue() remove them one at a
 * time, moving the clock to each one's moment. Callbacks run with the mutex released, so they may
 * read the clock or arm and cancel alarms.
 */
#include "shared/runtime/FakeClock.hpp"

#include <vector>

namespace tr::runtime {

class FakeClock::FakeAlarm : public Alarm {
public:
    FakeAlarm(std::weak_ptr<FakeClock*> clock, uint64_t id) : clock_(std::move(clock)), id_(id) {}
    void cancel() override {
        // The lock fails once the clock and its self_ are gone, and cancelling then does nothing.
        if (auto c = clock_.lock()) (*c)->cancel(id_);
    }

private:
    std::weak_ptr<FakeClock*> clock_;
    uint64_t id_;
};

FakeClock::FakeClock()
    : FakeClock(WallTime(std::chrono::seconds(1767225600)), Uptime(std::chrono::seconds(1000))) {}

FakeClock::FakeClock(WallTime wall, Uptime up) : wall_(wall), up_(up), self_(std::make_shared<FakeClock*>(this)) {}

WallTime FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

Uptime FakeClock::uptime() const {
    std::lock_guard lock(mutex_);
    return up_;
}

std::shared_ptr<Alarm> FakeClock::at(Uptime deadline, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    uint64_t id = nextId_++;
    entries_[id] = Entry{false, {}, deadline, std::move(fire), {}};
    return std::make_shared<FakeAlarm>(self_, id);
}

std::shared_ptr<Alarm> FakeClock::atWallTime(WallTime when, std::function<void()> fire,
                                             std::function<void()> clockChanged) {
    std::lock_guard lock(mutex_);
    uint64_t id = nextId_++;
    entries_[id] = Entry{true, when, {}, std::move(fire), std::move(clockChanged)};
    return std::make_shared<FakeAlarm>(self_, id);
}

void FakeClock::cancel(uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

bool FakeClock::takeNextDue(Uptime limit, Entry& out) {
    std::lock_guard lock(mutex_);
    auto best = entries_.end();
    Uptime bestAt {};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // A wall alarm falls due when uptime has moved as far as the wall clock must.
        Uptime dueAt = it->second.wall ? up_ + (it->second.when - wall_) : it->second.deadline;
        if (dueAt < up_) dueAt = up_;
        // The strict comparison leaves ties to the lowest id. Overdue alarms tie too: at uptime
        // 1000, deadlines 995 and 990 both count as 1000, so the one armed first fires first.
        if (dueAt <= limit && (best == entries_.end() || dueAt < bestAt)) {
            best = it;
            bestAt = dueAt;
        }
    }
    if (best == entries_.end()) return false;
    // Both clocks move by the same amount: from uptime 1000 with limit 1010, an alarm at 1004 adds
    // 4 seconds here, and advance() adds the last 6.
    wall_ += bestAt - up_;
    up_ = bestAt;
    out = std::move(best->second);
    entries_.erase(best);
    return true;
}

void FakeClock::advance(Duration step) {
    Uptime limit;
    {
        std::lock_guard lock(mutex_);
        limit = up_ + step;
    }
    Entry due;
    while (takeNextDue(limit, due)) due.fire();
    std::lock_guard lock(mutex_);
    wall_ += limit - up_;
    up_ = limit;
}

void FakeClock::setWallTime(WallTime wall) {
    std::vector<Entry> changed;
    {
        std::lock_guard lock(mutex_);
        wall_ = wall;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.wall) {
                // Wall alarms leave the map here even when not yet due; one lives on only if its
                // callback arms a new alarm.
                changed.push_back(std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& e : changed)
        if (e.changed) e.changed();
    // A zero step fires what is already due, including alarms the callbacks just armed.
    advance(Duration::zero());
}

size_t FakeClock::pendingAlarms() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tr::runtime
