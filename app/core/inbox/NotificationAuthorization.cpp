/*
 * Answers whether desktop notifications may be posted, and posts them when they may. The
 * preference is checked on each call, ahead of the kept answer, so switching alerts off takes
 * effect at once.
 */
#include "app/core/inbox/NotificationAuthorization.hpp"

#include <QPointer>

namespace tr::app {

NotificationAuthorization::NotificationAuthorization(DesktopNotifier& notifier, std::function<bool()> alertsEnabled,
                                                     QObject* parent)
    : QObject(parent), notifier_(notifier), alertsEnabled_(std::move(alertsEnabled)) {}

void NotificationAuthorization::ensureAuthorized(std::function<void(bool)> done) {
    if (!alertsEnabled_()) {
        done(false);
        return;
    }
    if (answer_) {
        done(*answer_);
        return;
    }
    waiting_.push_back(std::move(done));
    // Only the first waiter starts the probe; the others get its answer.
    if (waiting_.size() > 1) return;
    QPointer<NotificationAuthorization> self(this);
    notifier_.probe([self](bool available) {
        if (!self) return;
        self->answer_ = available;
        // Moved out first, so the loop no longer depends on the object if a callback deletes it.
        auto waiting = std::move(self->waiting_);
        self->waiting_.clear();
        for (auto& w : waiting) w(available);
    });
}

void NotificationAuthorization::post(const std::string& title, const std::string& body,
                                     const std::optional<std::string>& deepLink) {
    QPointer<NotificationAuthorization> self(this);
    ensureAuthorized([self, title, body, deepLink](bool ok) {
        if (self && ok) self->notifier_.notify(title, body, deepLink);
    });
}

}  // namespace tr::app
