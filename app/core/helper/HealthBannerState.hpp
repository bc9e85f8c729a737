// What the helper health strip shows: the report text of the latest health
// record, whether the strip is visible, the summary the user hid it for, and
// the "Copied" flag with its 2 s reset. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/protocol/HealthRecords.hpp"

namespace tr::runtime {
class Alarm;
class Clock;
}  // namespace tr::runtime

namespace tr::app {

// The one sentence shown and copied for a health record.
QString healthReportText(const protocol::HelperHealthStatus& health);

class HealthBannerState : public QObject {
    Q_OBJECT
public:
    explicit HealthBannerState(runtime::Clock& clock, QObject* parent = nullptr);
    ~HealthBannerState() override;

    // A new record from the helper manager; none while there is none.
    void update(const std::optional<protocol::HelperHealthStatus>& health);

    bool isVisible() const;
    QString reportText() const;
    bool copied() const { return copied_; }
    const std::optional<std::string>& dismissedSummary() const { return dismissed_; }

    // Hides the strip until the problem's summary changes or clears.
    void dismiss();
    // After the report went to the clipboard: "Copied" for 2 s. Each copy
    // starts its own reset, so the first one ends the flag 2 s after it.
    void markCopied();

signals:
    void changed();

private:
    runtime::Clock& clock_;
    std::optional<protocol::HelperHealthStatus> health_;
    std::optional<std::string> dismissed_;
    bool copied_ = false;
    std::vector<std::shared_ptr<runtime::Alarm>> resets_;
    int pendingResets_ = 0;
};

}  // namespace tr::app
