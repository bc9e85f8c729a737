// The two cards of the detail pane's header: whether the system takes care
// of a volume, and its automatic snapshots. Both show the volume's schedule
// from the shared schedule store and change it through the store, which
// applies each switch to the latest stored policy.
#pragma once

#include <QGroupBox>
#include <QPointer>

#include <memory>
#include <optional>

#include "shared/core/Date.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/volumes/APFSVolume.hpp"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace tr::app {

struct VolumeViewsContext;
class ScheduleSettingsSheet;
class Task;

// What both cards share: the volume shown, its schedule loaded again on
// every refresh tick, a switch whose changes run one at a time, and the
// alert when a change fails.
class VolumeScheduleCard : public QGroupBox {
public:
    bool inFlight() const { return inFlight_; }
    QCheckBox* toggle() const { return toggle_; }
    QMessageBox* alert() const;

protected:
    VolumeScheduleCard(VolumeViewsContext& context, const QString& toggleText, const QString& toggleDescription,
                       const QString& errorTitle, QWidget* parent);
    // Shows `volume`; true when it is another volume than before, whose
    // schedule is then loaded.
    bool showVolume(const volumes::APFSVolume& volume, const QString& accessibleName);
    // Starts a change of the switch: false, redrawn, while one runs or no
    // volume is shown.
    bool beginChange();
    // Ends a failed change with its alert.
    void failChange(const std::string& description);
    // The helper's refusal, when the volume shown is of a kind that cannot
    // hold snapshots: it gets no schedule, so neither card offers one.
    std::optional<QString> cannotHoldSnapshots() const;
    virtual void redraw() = 0;

    VolumeViewsContext& context_;
    std::optional<volumes::APFSVolume> volume_;
    bool inFlight_ = false;
    QCheckBox* toggle_;

private:
    QString errorTitle_;
    QPointer<QMessageBox> alert_;
};

class VolumeTrackingCard : public VolumeScheduleCard {
    Q_OBJECT
public:
    VolumeTrackingCard(VolumeViewsContext& context, QWidget* parent = nullptr);
    ~VolumeTrackingCard() override;
    void setVolume(const volumes::APFSVolume& volume);
    void setTracked(bool tracked);
    QLabel* caption() const { return caption_; }

private:
    void redraw() override;

    QLabel* caption_;
};

class AutomaticSnapshotCard : public VolumeScheduleCard {
    Q_OBJECT
public:
    static constexpr auto kRefreshInterval = std::chrono::seconds(30);

    AutomaticSnapshotCard(VolumeViewsContext& context, QWidget* parent = nullptr);
    ~AutomaticSnapshotCard() override;
    void setVolume(const volumes::APFSVolume& volume);
    void setAutomaticEnabled(bool enabled);
    void openSettings();
    const std::optional<Date>& nextScheduled() const { return nextScheduled_; }
    QLabel* nextRun() const { return nextRun_; }
    QLabel* status() const { return status_; }
    QLabel* dot() const { return dot_; }
    QPushButton* configure() const { return configure_; }
    ScheduleSettingsSheet* settings() const;

private:
    SchedulePolicy policy() const;
    Date now() const;
    void recomputeNextScheduled();
    void redraw() override;
    void armTimer();

    std::optional<Date> nextScheduled_;
    std::shared_ptr<Task> timer_;
    QLabel* nextTitle_;
    QLabel* nextRun_;
    QLabel* noCadences_;
    QLabel* dot_;
    QLabel* status_;
    QPushButton* configure_;
    QPointer<ScheduleSettingsSheet> settings_;
};

}  // namespace tr::app
