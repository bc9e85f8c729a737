// The user notice about the helper's own health: posted once a problem has
// lasted 120 s (a re-check makes sure it is, even without further reports),
// resolved when it clears. Each report of the health check calls evaluate().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/notify/HelperNotifications.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::notify {

class HealthNotices {
public:
    static constexpr double kGracePeriod = 120;
    static constexpr double kRecheckDelay = 121;
    static constexpr double kCooldown = 21600;

    // `recheck` runs the health report again; it runs on `queue` (the
    // global utility queue when null) 121 s after a problem was first seen.
    HealthNotices(HelperNotifications& poster, std::function<void()> recheck, runtime::Clock& clock = runtime::Clock::system(),
                  runtime::QueueRef queue = nullptr);
    ~HealthNotices();

    void evaluate(const std::optional<std::string>& summary, const std::string& impact, const std::string& episodeID);

    static std::string reference(const std::string& episodeID) { return episodeID.substr(0, 8); }

private:
    HelperNotifications& poster_;
    std::function<void()> recheck_;
    runtime::Clock& clock_;
    runtime::QueueRef queue_;
    std::mutex lock_;
    std::optional<Date> degradedSince_;
    bool recheckScheduled_ = false;
    std::shared_ptr<HealthNotices*> self_;
};

}  // namespace tr::notify
