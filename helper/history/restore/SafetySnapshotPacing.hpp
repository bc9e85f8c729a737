// A user's replace-restores on one volume take at most one safety snapshot
// a minute: a restore within the minute reuses the fresh one while it still
// exists. Each snapshot brings a log line and an activity record, and a user
// may start restores without end, so they must not flood the helper's log,
// the shared activity log or the volume. Root and administrators take their
// own every time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Result.hpp"

namespace tr::history {

class SafetySnapshotPacing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kSpacing = std::chrono::minutes(1);

    struct Taken {
        std::string name;
        bool reused = false;
    };

    // The volume's snapshot taken through here less than a minute ago when
    // `exists` still finds it; otherwise the one `create` makes. Callers for
    // one volume wait for each other, so restores started together share
    // one snapshot.
    Result<Taken> take(const std::string& volumeUUID, const std::function<bool(const std::string& name)>& exists,
                       const std::function<Result<std::string>()>& create) {
        std::shared_ptr<Volume> volume;
        {
            std::lock_guard guard(lock_);
            auto& slot = volumes_[volumeUUID];
            if (!slot) slot = std::make_shared<Volume>();
            volume = slot;
        }
        std::lock_guard guard(volume->lock);
        const auto now = Clock::now();
        if (volume->last && now - volume->at < kSpacing && exists(*volume->last)) return Taken{*volume->last, true};
        auto created = create();
        if (!created) return created.takeError();
        volume->last = *created;
        volume->at = Clock::now();
        return Taken{*created, false};
    }

private:
    struct Volume {
        std::mutex lock;
        std::optional<std::string> last;
        Clock::time_point at{};
    };
    std::mutex lock_;  // guards volumes_, one slot per volume seen
    std::map<std::string, std::shared_ptr<Volume>> volumes_;
};

}  // namespace tr::history
