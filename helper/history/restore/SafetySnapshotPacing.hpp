// A user's replace-restores on one volume take their safety snapshots in a
// burst of at most kBurst, then one a spacing (a minute). Each snapshot
// brings a log line and an activity record, and a user may start restores
// without end, so they must not flood the helper's log, the shared activity
// log or the volume. The bound is kept by waiting, never by reusing: a fresh
// snapshot stands for a restore only where the caller finds the item in it
// as it is now, so no change made in between is ever overwritten without a
// copy. A wait ends at once, with no snapshot,
// when the restore is cancelled or the helper drains. Each user's pacing is
// their own; root and administrators are not paced.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "helper/history/restore/RestoreErrors.hpp"
#include "shared/core/Result.hpp"

namespace tr::history {

class SafetySnapshotPacing {
public:
    using Clock = std::chrono::steady_clock;

    // Two for each of a user's 4 running restores: a folder replace takes
    // one before its copy and one at the exchange.
    static constexpr size_t kBurst = 8;

    struct Taken {
        std::string name;
        bool reused = false;
    };

    // What one take asks of its restore.
    struct Calls {
        // Whether the snapshot of that name holds the item as it is now
        // (judged from the snapshot's copy, never from a clock). A folder
        // cannot say so without looking through its whole tree, and answers
        // false.
        std::function<bool(const std::string& name)> holds;
        // Whether the snapshot of that name still exists.
        std::function<bool(const std::string& name)> exists;
        // Waits until the time point; false when the wait was cut short
        // (the restore was cancelled, the helper drains).
        std::function<bool(Clock::time_point)> waitUntil;
        // Makes the snapshot; answers its name.
        std::function<Result<std::string>()> create;
    };

    explicit SafetySnapshotPacing(Clock::duration spacing = std::chrono::minutes(1), size_t burst = kBurst,
                                  std::function<Clock::time_point()> now = &Clock::now)
        : spacing_(spacing), burst_(std::max<size_t>(burst, 1)), now_(std::move(now)) {}

    // The user's snapshot on this volume begun less than a spacing ago, when
    // it still exists and holds the item as it is; otherwise
    // a new one, once the pace allows. A wait cut short makes none and
    // answers the cancellation. Callers for one key check and create one at
    // a time, so restores started together share one; none holds that turn
    // while it waits.
    Result<Taken> take(const std::string& key, const Calls& calls) {
        const std::shared_ptr<Slot> slot = slotFor(key);
        std::unique_lock turn(slot->turn);
        if (auto reused = reusable(*slot, calls)) return Taken{*reused, true};
        const Reservation reserved = reserve(*slot);
        if (reserved.at > now_()) {
            turn.unlock();
            if (!calls.waitUntil(reserved.at)) {
                giveBack(*slot, reserved);
                return restoreCancelled();
            }
            turn.lock();
            // Another restore may have taken one meanwhile that holds the item.
            if (auto reused = reusable(*slot, calls)) {
                giveBack(*slot, reserved);
                return Taken{*reused, true};
            }
        }
        const auto before = now_();
        auto created = calls.create();
        if (!created) return created.takeError();
        std::lock_guard guard(lock_);
        if (!slot->last || slot->last->at <= before) slot->last = Last{*created, before};
        return Taken{*created, false};
    }

private:
    struct Last {
        std::string name;
        Clock::time_point at;
    };
    struct Slot {
        std::mutex turn;  // one check-and-create at a time for this key
        // Guarded by the pacing's lock_:
        std::optional<Last> last;
        // When the next snapshot would be due at the steady pace; the burst
        // may run ahead of it by burst - 1 spacings.
        Clock::time_point due{};
    };
    struct Reservation {
        Clock::time_point at;
        Clock::time_point dueBefore, dueAfter;
    };

    std::shared_ptr<Slot> slotFor(const std::string& key) {
        std::lock_guard guard(lock_);
        const auto now = now_();
        // Slots whose pace has caught up and whose last snapshot can no longer
        // be reused hold nothing worth keeping.
        std::erase_if(slots_, [&](const auto& entry) {
            const Slot& s = *entry.second;
            return entry.second.use_count() == 1 && s.due <= now && (!s.last || now - s.last->at >= spacing_);
        });
        auto& found = slots_[key];
        if (!found) found = std::make_shared<Slot>();
        return found;
    }

    // The name of the slot's last snapshot where it may stand for the item.
    std::optional<std::string> reusable(Slot& slot, const Calls& calls) {
        std::optional<Last> last;
        {
            std::lock_guard guard(lock_);
            last = slot.last;
        }
        if (!last || now_() - last->at >= spacing_) return std::nullopt;
        if (!calls.exists(last->name) || !calls.holds(last->name)) return std::nullopt;
        return last->name;
    }

    // The earliest time the pace allows one more snapshot, booked for this
    // caller (a generic cell-rate schedule: a burst, then one a spacing).
    Reservation reserve(Slot& slot) {
        std::lock_guard guard(lock_);
        const auto now = now_();
        const auto due = std::max(slot.due, now);
        const auto tolerance = spacing_ * static_cast<Clock::rep>(burst_ - 1);
        const auto at = std::max(now, due - tolerance);
        Reservation r{at, slot.due, due + spacing_};
        slot.due = r.dueAfter;
        return r;
    }

    // A booking not used goes back when nobody booked after it.
    void giveBack(Slot& slot, const Reservation& r) {
        std::lock_guard guard(lock_);
        if (slot.due == r.dueAfter) slot.due = r.dueBefore;
    }

    const Clock::duration spacing_;
    const size_t burst_;
    const std::function<Clock::time_point()> now_;
    std::mutex lock_;  // guards slots_ and each slot's last and due
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace tr::history
