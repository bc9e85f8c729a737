// The red strip over the detail pane while the helper reports a subsystem
// that is degraded or unavailable; its report text can be copied for a bug
// report and the strip hidden until the problem changes.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace tr::runtime {
class Clock;
}

namespace tr::app {

class HealthBannerState;
class HelperManager;

class HelperHealthBanner : public QWidget {
    Q_OBJECT
public:
    HelperHealthBanner(HelperManager& manager, runtime::Clock& clock, QWidget* parent = nullptr);

    HealthBannerState& state() const { return *state_; }
    QLabel* reportLabel() const { return report_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* dismissButton() const { return dismiss_; }

private:
    void redraw();

    HelperManager& manager_;
    HealthBannerState* state_;
    QLabel* report_;
    QPushButton* copy_;
    QPushButton* dismiss_;
};

}  // namespace tr::app
