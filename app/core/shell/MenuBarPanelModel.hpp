// What the menu-bar panel shows and does, without widgets: its volume order,
// the figures of a usage row, the low-space lines and the actions. The
// panel keeps one piece of state, whether its own all-volume snapshot runs;
// everything else is read from the controller on each redraw. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

class AppController;
class FreeSpaceTracker;
using volumes::APFSVolume;

// Backup volumes last; then by container, numbers by value (loop2 before
// loop10); then by name without case. Stable: equal names keep their order.
bool panelOrderLess(const APFSVolume& a, const APFSVolume& b);
std::vector<APFSVolume> panelVolumeOrder(const std::vector<APFSVolume>& volumes);

struct PanelRowFigures {
    int64_t used = 0;           // may be negative; the parts below never are
    int64_t snapshotBytes = 0;  // within [0, max(used, 0)]
    int64_t liveBytes = 0;
    int64_t scale = 1;          // never below 1
    int64_t freeBytes = 0;
    bool late = false;    // the volume's space reading did not answer in time: no figures
    bool unread = false;  // or it failed

    // Shares of the bar, each within [0, 1], together at most 1.
    double liveShare() const;
    double snapshotShare() const;
    bool showsSnapshotLegend() const { return snapshotBytes >= 1; }
    QString freeText() const;      // "1.5 GB free"
    QString liveText() const;      // "1.2 GB used"
    QString snapshotText() const;  // "300 MB in snapshots"
};
// `snapshotUsage`: the controller's figure for the volume, if it has one.
PanelRowFigures panelRowFigures(const APFSVolume& volume, std::optional<int64_t> snapshotUsage);

// "1A2B3C4D…: 7.5% free"
QString lowSpaceSummaryText(const protocol::VolumeFreeSpaceState& state);
// One line per volume below its threshold, in the tracker's order; none: no lines.
std::vector<QString> lowSpaceSummary(const FreeSpaceTracker& tracker);

class MenuBarPanelModel : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kMainWindowID = "tessarune.main";
    static constexpr const char* kScanningText = "Scanning volumes\u2026";

    // What the panel reaches in the shell; empty hooks do nothing.
    struct Shell {
        std::function<void()> makeRegular;  // windows and a taskbar entry from now on
        std::function<void()> activate;     // to the front, ignoring other applications
        std::function<void(const std::string& id)> openWindow;
        // Opens the settings window and brings it to the front.
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    MenuBarPanelModel(AppController& controller, FreeSpaceTracker& freeSpace, Shell shell,
                      QObject* parent = nullptr);

    AppController& controller() const { return controller_; }
    const FreeSpaceTracker& freeSpace() const { return freeSpace_; }

    // The rows in the panel's order; empty: the section reads kScanningText.
    std::vector<APFSVolume> rows() const;
    PanelRowFigures figures(const APFSVolume& volume) const;

    bool isSnapshotting() const { return isSnapshotting_; }
    // The snapshot button, its shortcut and the monitoring switch act only
    // once the licence is accepted; before, they are off and do nothing.
    // The licence rule itself, not the sheet's flag, which is decided later.
    bool actsNow() const;
    static constexpr const char* kBeforeLicenceText = "Available once you accept the licence agreement.";

    // Each appearance: a new volume scan (answers later), and the usage of
    // the volumes listed now. Nothing waits on either, so a panel that
    // closes meanwhile leaves nothing to cancel.
    void appeared();

    void openSearch();
    void openMainWindow();
    void openVolume(const APFSVolume& volume);
    // Does nothing while the panel's own run lasts, nor before the licence
    // is accepted.
    void snapshotAllVolumes();
    // Saves the switch's value; the switch shows the controller's value,
    // which a successful save publishes. Nothing before the licence.
    void setMonitoring(bool enabled);
    void openSettings();
    void openAbout();
    void quit();

signals:
    void isSnapshottingChanged();
    // The licence may have been accepted: actsNow() is worth reading again.
    void actsNowChanged();

private:
    void setSnapshotting(bool value);
    void call(const std::function<void()>& hook) const {
        if (hook) hook();
    }

    AppController& controller_;
    FreeSpaceTracker& freeSpace_;
    Shell shell_;
    bool isSnapshotting_ = false;
};

}  // namespace tr::app
