// The activity card under the volume list and the Disk Health window. Both
// draw from a VolumeIOMonitor; the window also from its model.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QStaticText>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/health/DiskHealthWindowModel.hpp"
#include "app/core/health/VolumeIOMonitor.hpp"
#include "shared/volumes/APFSVolume.hpp"

class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tr::app {

// Two straight-segment lines over the monitor's last minute, MB/s of
// 1,048,576 bytes, green for reads and orange for writes.
class ActivityChart final : public QWidget {
public:
    ActivityChart(const VolumeIOMonitor& monitor, int height, bool axisTitle, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent*) override;

private:
    struct TickLabel {
        double value;
        QStaticText text;
        qreal width;
    };
    void layOutLabels(const std::vector<double>& ticks);

    const VolumeIOMonitor& monitor_;
    bool axisTitle_;
    // The chart repaints every second: its texts are laid out once per font
    // and tick values, not on every repaint.
    std::optional<QFont> tickFont_;
    int labelWidth_ = 0;
    qreal lineHeight_ = 0;
    std::vector<TickLabel> labels_;
    QStaticText title_;
};

// What the views need from the application: the monitor's inputs and the
// window opener.
struct DiskActivityServices {
    runtime::Clock& clock;
    DiskIOCounters& counters;
    SmartReportEndpoint& smart;
    std::function<void(const std::string& id, const std::string& value)> openWindow;
};

DiskHealthRequest healthRequest(const volumes::APFSVolume& volume);

class VolumeActivityCard final : public QFrame {
    Q_OBJECT
public:
    // `monitor` may already run on the volume's disk (another volume of the
    // same disk was shown before): it is then kept, not restarted.
    VolumeActivityCard(const volumes::APFSVolume& volume, std::shared_ptr<VolumeIOMonitor> monitor,
                       DiskActivityServices services, QWidget* parent);
    const std::string& physicalName() const { return physical_; }
    VolumeIOMonitor& monitor() { return *monitor_; }

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void redraw();

    volumes::APFSVolume volume_;
    std::string physical_;
    std::shared_ptr<VolumeIOMonitor> monitor_;
    DiskActivityServices services_;
    QLabel *read_, *write_, *totalRead_, *totalWrite_, *health_, *temperature_;
    ActivityChart* chart_;
};

// The sidebar's factory: one monitor carried over while the next card
// shows a volume of the same disk.
std::function<QWidget*(const volumes::APFSVolume&, QWidget*)> volumeActivityFactory(DiskActivityServices services);

class DiskHealthWindow final : public QWidget {
    Q_OBJECT
public:
    DiskHealthWindow(const DiskHealthRequest& request, DiskActivityServices services,
                     DiskHealthWindowModel::DiskResolver resolve, QWidget* parent = nullptr);
    ~DiskHealthWindow() override;
    DiskHealthWindowModel& model() { return model_; }
    VolumeIOMonitor& monitor() { return monitor_; }
    bool isShowingReport() const;

protected:
    void showEvent(QShowEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void redraw();
    int gridWidth() const;
    void periodic(const std::shared_ptr<Task>& task);
    void shutDown();

    DiskActivityServices services_;
    DiskHealthWindowModel model_;
    VolumeIOMonitor monitor_;
    std::shared_ptr<Task> task_;
    QStackedWidget* stack_;
    QPushButton* refresh_;
    QWidget* report_ = nullptr;
    QVBoxLayout* reportLayout_ = nullptr;
    QLabel *read_ = nullptr, *write_ = nullptr;
    int columns_ = 0;
};

// Indicator cards of at least 280 points, 10 apart, in a grid this wide.
int indicatorColumns(int gridWidth);

// The window for a registry value; a value that does not decode gives the empty window.
QWidget* makeDiskHealthWindow(const std::string& value, DiskActivityServices services);

}  // namespace tr::app
