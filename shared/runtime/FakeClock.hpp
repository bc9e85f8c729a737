// A clock that only moves when told to; alarms fire inside advance() and
// setWallTime(), on the caller's thread, in deadline order.
#pragma once

#include <map>
#include <mutex>

#include "shared/runtime/Clock.hpp"

namespace tr::runtime {

class FakeClock : public Clock {
public:
    // Starts at 2026-01-01 00:00:00 UTC and an uptime of 1000 seconds.
    FakeClock();
    FakeClock(WallTime wall, Uptime up);

    WallTime now() const override;
    Uptime uptime() const override;
    std::shared_ptr<Alarm> at(Uptime deadline, std::function<void()> fire) override;
    std::shared_ptr<Alarm> atWallTime(WallTime when, std::function<void()> fire,
                                      std::function<void()> clockChanged) override;

    // Moves wall time and uptime forward together, firing every alarm that
    // falls due on the way at its own moment (alarms armed by a firing
    // alarm fire too when they fall inside the step).
    void advance(Duration step);
    // Sets the wall clock (a clock change): every wall alarm gets its
    // clockChanged call; then alarms that are due fire.
    void setWallTime(WallTime wall);

    size_t pendingAlarms() const;

private:
    struct Entry {
        bool wall = false;
        WallTime when {};
        Uptime deadline {};
        std::function<void()> fire;
        std::function<void()> changed;
    };
    class FakeAlarm;
    void cancel(uint64_t id);
    // The due alarm with the earliest moment not after `limit`, removed; false when none.
    bool takeNextDue(Uptime limit, Entry& out);

    mutable std::mutex mutex_;
    WallTime wall_;
    Uptime up_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Entry> entries_;
    std::shared_ptr<FakeClock*> self_;
};

}  // namespace tr::runtime
