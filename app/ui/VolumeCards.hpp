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

class VolumeTrackingCard : public QGroupBox {
    Q_OBJECT
public:
    VolumeTrackingCard(VolumeViewsContext& context, QWidget* parent = nullptr);
    ~VolumeTrackingCard() override;
    void setVolume(const volumes::APFSVolume& volume);
    void setTracked(bool tracked);
    bool inFlight() const { return inFlight_; }
    QCheckBox* toggle() const { return toggle_; }
    QLabel* caption() const { return caption_; }
    // Defined out of line because QMessageBox is only declared here, and QPointer needs the
    // complete type to hand out a plain pointer.
    QMessageBox* alert() const;

private:
    void redraw();
    void showError(const QString& text);

    // Held by reference, so the context must outlive the card.
    VolumeViewsContext& context_;
    // Starts empty: a card can exist before it has a volume, so check before use.
    std::optional<volumes::APFSVolume> volume_;
    bool inFlight_ = false;
    QCheckBox* toggle_;
    QLabel* caption_;
    // Turns null by itself when the message box is destroyed, so a closed box leaves no dangling
    // pointer. It does not own the box.
    QPointer<QMessageBox> alert_;
};

class AutomaticSnapshotCard : public QGroupBox {
    Q_OBJECT
public:
    // A chrono duration carries its unit: converted to milliseconds it gives 30000 without a
    // hand-written factor.
    static constexpr auto kRefreshInterval = std::chrono::seconds(30);

    AutomaticSnapshotCard(VolumeViewsContext& context, QWidget* parent = nullptr);
    ~AutomaticSnapshotCard() override;
    void setVolume(const volumes::APFSVolume& volume);
    void setAutomaticEnabled(bool enabled);
    void openSettings();
    bool inFlight() const { return inFlight_; }
    // Returns a reference into the card, so copy the value to keep it past the next change. An
    // empty optional means that no time is held.
    const std::optional<Date>& nextScheduled() const { return nextScheduled_; }
    QCheckBox* toggle() const { return toggle_; }
    QLabel* nextRun() const { return nextRun_; }
    QLabel* status() const { return status_; }
    QLabel* dot() const { return dot_; }
    QPushButton* configure() const { return configure_; }
    QMessageBox* alert() const;
    ScheduleSettingsSheet* settings() const;

private:
    SchedulePolicy policy() const;
    Date now() const;
    void recomputeNextScheduled();
    void redraw();
    void armTimer();
    void showError(const QString& text);

    VolumeViewsContext& context_;
    std::optional<volumes::APFSVolume> volume_;
    bool inFlight_ = false;
    std::optional<Date> nextScheduled_;
    // Task is only declared here; a shared_ptr member allows that, since its deleter is fixed
    // where the object is created.
    std::shared_ptr<Task> timer_;
    QCheckBox* toggle_;
    QLabel* nextTitle_;
    QLabel* nextRun_;
    QLabel* noCadences_;
    QLabel* dot_;
    QLabel* status_;
    QPushButton* configure_;
    QPointer<QMessageBox> alert_;
    // Null again once the sheet is destroyed, so test it on each use.
    QPointer<ScheduleSettingsSheet> settings_;
};

}  // namespace tr::app
