/*
 * Turns the helper's latest health record into the text and visibility of a warning strip. update
 * stores the record and the getters work out their answers from it on demand, so a view reads them
 * again at each changed signal. Dismissal is remembered as the problem's summary, not as a plain
 * flag, which lets a different problem show at once.
 */
#include "app/core/helper/HealthBannerState.hpp"

#include <QCoreApplication>
#include <QPointer>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

namespace {
constexpr auto kCopiedFor = std::chrono::seconds(2);
}

QString healthReportText(const protocol::HelperHealthStatus& health) {
    auto summary = health.problemSummary();
    QString text = summary ? QString::fromStdString(*summary) : QStringLiteral("A helper subsystem is unavailable.");
    text += health.blocksAutomaticDeletion() ? " Automatic snapshot deletion is paused."
                                             : " Automatic snapshot deletion continues.";
    // Eight characters are enough to find the report in the helper's log.
    const QString id = QString::fromStdString(health.correlationID);
    text += " Reference: " + id.left(8) + ".";
    return text;
}

HealthBannerState::HealthBannerState(runtime::Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

HealthBannerState::~HealthBannerState() {
    for (auto& a : resets_) a->cancel();
}

void HealthBannerState::update(const std::optional<protocol::HelperHealthStatus>& health) {
    health_ = health;
    // A cleared problem forgets the dismissal, so its return shows again.
    if (!health_ || !health_->problemSummary()) dismissed_.reset();
    emit changed();
}

bool HealthBannerState::isVisible() const {
    if (!health_ || health_->overall() == protocol::HelperSubsystemState::healthy) return false;
    // With A dismissed, a record with B shows the strip; a later A, with no cleared record
    // between, is hidden again unless B was dismissed too.
    return dismissed_ != health_->problemSummary();
}

QString HealthBannerState::reportText() const { return health_ ? healthReportText(*health_) : QString(); }

void HealthBannerState::dismiss() {
    dismissed_ = health_ ? health_->problemSummary() : std::nullopt;
    emit changed();
}

void HealthBannerState::markCopied() {
    copied_ = true;
    ++pendingResets_;
    emit changed();
    QPointer<HealthBannerState> self(this);
    resets_.push_back(clock_.afterBootDelay(kCopiedFor, [self] {
        postToGui(QCoreApplication::instance(), [self] {
            if (!self) return;
            self->copied_ = false;
            // Copies at 0 s and 1.5 s give resets at 2 s and 3.5 s; the alarms are let go together
            // at the second, when none is pending.
            if (--self->pendingResets_ == 0) self->resets_.clear();
            emit self->changed();
        });
    }));
}

}  // namespace tr::app
