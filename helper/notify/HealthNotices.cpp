/*
 * Turns repeated health reports into one notice that opens and closes. The first bad report starts
 * a grace period and books a re-check; a bad report after that period posts the notice, and a
 * healthy one resolves it or, if none was posted, just forgets the start time. The poster knows
 * whether a notice is open, while lock_ covers the start time and the re-check flag kept here.
 */
#include "helper/notify/HealthNotices.hpp"

#include <chrono>

#include "helper/stores/PersistenceHealth.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::notify {

HealthNotices::HealthNotices(HelperNotifications& poster, std::function<void()> recheck, runtime::Clock& clock,
                             runtime::QueueRef queue)
    : poster_(poster),
      recheck_(std::move(recheck)),
      clock_(clock),
      queue_(queue ? std::move(queue) : runtime::DispatchQueue::globalQueue(runtime::QoS::utility)),
      self_(std::make_shared<HealthNotices*>(this)) {}

// Expires the weak pointer held by a queued re-check, so that one coming due later returns without
// touching this object.
HealthNotices::~HealthNotices() { self_.reset(); }

void HealthNotices::evaluate(const std::optional<std::string>& summary, const std::string& impact,
                             const std::string& episodeID) {
    const std::string key = stores::kHealthNoticeKey;
    const bool open = poster_.hasOpenNotice(key);
    const Date now = Date::fromTimePoint(clock_.now());
    std::optional<HelperNotification> degraded;
    bool scheduleRecheck = false;
    {
        std::lock_guard guard(lock_);
        if (!summary) {
            degradedSince_.reset();
        } else if (!open) {
            if (!degradedSince_) degradedSince_ = now;
            const double elapsed = now.sinceReferenceDate - degradedSince_->sinceReferenceDate;
            if (elapsed < kGracePeriod) {
                // At most one re-check is booked at a time. If a problem is seen at 0 s, clears at
                // 60 s and is back at 100 s, the re-check at 121 s finds 21 s elapsed and, when it
                // reports again, books another for 242 s, where 142 s is past the grace period.
                if (!recheckScheduled_) recheckScheduled_ = scheduleRecheck = true;
            } else {
                HelperNotification n;
                n.id = makeUUIDString();
                n.timestamp = now;
                n.title = "Tessarune helper is degraded";
                n.message = *summary + ". " + impact + " Reference: " + reference(episodeID) + ".";
                n.category = NotificationCategory::failure;
                n.importance = NotificationImportance::critical;
                n.dedupeKey = key;
                n.cooldown = kCooldown;
                degraded = std::move(n);
            }
        }
    }
    // The poster is called only after lock_ is released, so its logging, pushing and mailing do
    // not run under it.
    if (degraded) poster_.post(*degraded);
    if (!summary && open)
        poster_.resolve(key, "Tessarune helper recovered",
                        "The problem cleared on its own; the background service is healthy again. Automatic snapshot "
                        "deletion, if it was paused, has resumed. Reference: " +
                            reference(episodeID) + ".");
    if (scheduleRecheck) {
        std::weak_ptr<HealthNotices*> weak = self_;
        queue_->asyncAfter(std::chrono::seconds(static_cast<int64_t>(kRecheckDelay)), [weak] {
            auto self = weak.lock();
            if (!self) return;
            HealthNotices& notices = **self;
            {
                std::lock_guard guard(notices.lock_);
                // Cleared before recheck_ runs, because an evaluate() called from inside it must
                // be able to book the next re-check.
                notices.recheckScheduled_ = false;
            }
            if (notices.recheck_) notices.recheck_();
        });
    }
}

}  // namespace tr::notify
