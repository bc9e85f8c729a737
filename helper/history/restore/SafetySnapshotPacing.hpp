// A user's replace-restores on one volume take at most one safety snapshot
// a minute. Each snapshot brings a log line and an activity record, and a
// user may start restores without end, so they must not flood the helper's
// log, the shared activity log or the volume. A fresh snapshot is reused only
// where it still holds what is about to be replaced: by a restore that had
// started before it was taken (restores started together share one), or one
// whose item has not changed since; any other restore within the minute
// waits for it to pass and takes its own, so no change made in between is
// overwritten without a copy. Each user's pacing is their own. Root and
// administrators take their own every time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "shared/core/Result.hpp"

namespace tr::history {

class SafetySnapshotPacing {
public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    struct Taken {
        std::string name;
        bool reused = false;
    };

    explicit SafetySnapshotPacing(Clock::duration spacing = std::chrono::minutes(1)) : spacing_(spacing) {}

    // The snapshot of this user on this volume taken here less than the
    // spacing ago, while `exists` still finds it and it was begun after the
    // restore started or `unchangedSince` says the item is as it was then;
    // otherwise one `create` makes, after the spacing since the last has
    // passed. Callers for one key wait for each other.
    Result<Taken> take(const std::string& key, Clock::time_point restoreStarted,
                       const std::function<bool(WallClock::time_point)>& unchangedSince,
                       const std::function<bool(const std::string& name)>& exists,
                       const std::function<Result<std::string>()>& create) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard guard(lock_);
            auto& found = slots_[key];
            if (!found) found = std::make_shared<Slot>();
            slot = found;
        }
        std::lock_guard guard(slot->lock);
        if (slot->last) {
            const auto age = Clock::now() - slot->at;
            if (age < spacing_ && exists(*slot->last)) {
                if (slot->at >= restoreStarted || unchangedSince(slot->wallAt)) return Taken{*slot->last, true};
                std::this_thread::sleep_for(spacing_ - age);
            }
        }
        // Read before the snapshot: whatever changed after this was either
        // caught by it or is judged changed.
        const auto wallBefore = WallClock::now();
        const auto before = Clock::now();
        auto created = create();
        if (!created) return created.takeError();
        slot->last = *created;
        slot->at = before;
        slot->wallAt = wallBefore;
        return Taken{*created, false};
    }

private:
    struct Slot {
        std::mutex lock;
        std::optional<std::string> last;
        Clock::time_point at{};
        WallClock::time_point wallAt{};
    };
    const Clock::duration spacing_;
    std::mutex lock_;  // guards slots_, one per user and volume seen
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace tr::history
