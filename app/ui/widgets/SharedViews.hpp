// What every volume view is given: the controller's surface, the helper's
// volume calls, the shared schedule store, the clock and the trackers, and
// the factories of the panes that later subsystems replace; and the small
// widgets many views share. The panes include this file, never the views
// that make them.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/volumes/VolumeDetailModel.hpp"

class QLabel;

namespace tr::runtime {
class Clock;
}

namespace tr::app {

class ActivityStore;
class FreeSpaceTracker;
class IndexProgressTracker;
class Offloader;
class ReclaimableSpace;
class ScheduleStore;
class Task;
class VolumeEndpoint;
class VolumeHost;

// The snapshot table of one volume. Its selection of snapshot names is the
// detail pane's; the table reports changes through `selectionChanged`.
class SnapshotTableSeam : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setSelection(const std::set<std::string>& names) = 0;
signals:
    void selectionChanged(const std::set<std::string>& names);
};

struct VolumeViewsContext;

class VersionControlSeam : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void present(const VersionControlRequest& request, const QStringList& snapshotSignal) = 0;
};

struct VolumeViewFactories {
    std::function<SnapshotTableSeam*(VolumeViewsContext& context, QWidget* parent)> snapshotTable;
    // The space that snapshots hold on a volume, as a window-modal sheet;
    // XID 0 stands for all of them.
    std::function<QWidget*(const volumes::APFSVolume& volume, uint64_t snapshotXID,
                           const std::optional<std::string>& snapshotName, QWidget* parent)>
        spaceAnalysis;
    std::function<VersionControlSeam*(QWidget* parent)> versionControl;
    // The live throughput of one volume under the sidebar's list.
    std::function<QWidget*(const volumes::APFSVolume& volume, QWidget* parent)> volumeActivity;
};
// The snapshot table and placeholders for the rest; made by the volume
// views, which create the table.
VolumeViewFactories defaultVolumeViewFactories();

struct VolumeViewsContext {
    VolumeHost& host;
    VolumeEndpoint& helper;
    ScheduleStore& schedules;
    runtime::Clock& clock;
    Offloader& offloader;
    ReclaimableSpace& reclaimable;
    FreeSpaceTracker& freeSpace;
    IndexProgressTracker& indexProgress;
    ActivityStore* activity = nullptr;  // none: no activity panel
    // Opens a window of a group by its value's text; none: nothing opens.
    std::function<void(const std::string& id, const std::string& value)> openWindow = {};
    VolumeViewFactories factories = defaultVolumeViewFactories();
};

// "MenuBarIcon" at 18 px (and its @2x file), a mask the tray may tint;
// null when the file is missing.
QIcon menuBarIcon(const QString& path);
// The installation's tray image (share/Tessarune/icons/MenuBarIcon.png).
QIcon installedMenuBarIcon();

// A symbol of the views as a theme icon, with a standard fallback.
QIcon symbolIcon(const QString& symbol);
QColor tintColor(Tint tint, const QWidget* widget);
// A label that never reads its text as markup.
QLabel* plainLabel(const QString& text, QWidget* parent);

// An indeterminate busy indicator that costs little however long it waits
// (a listing the helper does not answer): a ring of eight dots whose bright
// one moves on, drawn on its own opaque square and only while shown; eight
// steps a second for its first two seconds, then one a second, which still
// says it waits and costs next to nothing. A style's busy progress bar
// repaints 60 times a second, and the rows under it with it.
class BusySpinner : public QWidget {
public:
    static constexpr int kStepMilliseconds = 125;
    static constexpr int kQuickSteps = 16;
    static constexpr int kSlowStepMilliseconds = 1000;
    explicit BusySpinner(int side, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isSpinning() const { return timer_ != 0; }
    // The interval of the running timer, 0 when stopped.
    int stepMilliseconds() const { return timer_ ? (steps_ < kQuickSteps ? kStepMilliseconds : kSlowStepMilliseconds) : 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int side_;
    int step_ = 0;
    int steps_ = 0;  // since shown
    int timer_ = 0;
};

// Shows and hides a banner that takes room in a layout, so the controls
// below it move: never while the pointer is over `area` and moving (a click
// aimed at a control would land on the banner, or on the one that moved
// in). The change waits until the pointer leaves the area, the area is
// hidden, or the pointer has rested for a moment with no button held (a
// press or release starts the rest again).
class SteadyBanner : public QObject {
public:
    static constexpr std::chrono::milliseconds kRest{2000};
    SteadyBanner(QWidget* banner, QWidget* area, runtime::Clock& clock);
    ~SteadyBanner() override;
    void setWanted(bool shown);
    bool wanted() const { return wanted_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool pointerOver() const;
    void apply();
    void watch(bool on);
    void awaitRest();
    QWidget* banner_;
    QWidget* area_;
    runtime::Clock& clock_;
    bool wanted_ = false;
    bool watching_ = false;
    bool pressed_ = false;  // a button went down over the area and is held
    std::shared_ptr<Task> rest_;
};
void setTint(QLabel* label, Tint tint);
// Secondary, smaller, wrapping: the explanations under sheet controls.
QLabel* captionLabel(const QString& text, QWidget* parent);
// The content-unavailable block: a title over a wrapped description.
QWidget* unavailableContent(const QString& title, const QString& description, QWidget* parent,
                            QLabel** titleLabel = nullptr, QLabel** descriptionLabel = nullptr);

}  // namespace tr::app
