/*
 * Supplies the menu bar panel with its volume order, the figures and texts of each row, and its
 * actions. Rows and figures are worked out from the controller on each call, so the model keeps no
 * copy of the volumes; its own changing state is the isSnapshotting_ flag. Window actions go out
 * through the shell callbacks, while snapshots and monitoring go to the controller and are ignored
 * until the licence is accepted.
 */
#include "app/core/shell/MenuBarPanelModel.hpp"

#include <QCollator>
#include <QPointer>

#include <algorithm>
#include <cctype>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/VolumeDetailModel.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"

namespace tr::app {
namespace {

// Device names with numbers by value and no case (loop2 before loop10).
// By hand: a collator in the C locale, a usual service locale, compares
// plain code points and would put loop10 first.
int compareDeviceNames(const std::string& a, const std::string& b) {
    // Runs of digits are compared as text, so a long number cannot overflow. After leading zeros
    // the longer run is the larger number: loop2 against loop10 is length 1 against 2 and returns
    // -1. Runs of equal length compare digit by digit.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            size_t iz = i, jz = j;  // leading zeros say nothing of the value
            while (iz + 1 < ie && a[iz] == '0') ++iz;
            while (jz + 1 < je && b[jz] == '0') ++jz;
            if (ie - iz != je - jz) return ie - iz < je - jz ? -1 : 1;
            if (int c = a.compare(iz, ie - iz, b, jz, je - jz); c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i])), cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is the start of the other, and the shorter goes first: sda before sda1. Zero does
    // not mean identical text, since "loop01" and "LOOP1" also end here as equal.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// `scale` must not be zero; panelRowFigures() sets it to at least 1. The clamp keeps a part that
// is negative or larger than the whole within the bar.
double share(int64_t part, int64_t scale) {
    return std::clamp(static_cast<double>(part) / static_cast<double>(scale), 0.0, 1.0);
}

}  // namespace

bool panelOrderLess(const APFSVolume& a, const APFSVolume& b) {
    const bool ab = isBackupVolume(a), bb = isBackupVolume(b);
    // Where just one of the two is a backup volume, the other goes first.
    if (ab != bb) return bb;
    // The container the inventory reports, never a cut of the device name:
    // a device named sds1 is no slice of "sd".
    const std::string &ka = containerKey(a), &kb = containerKey(b);
    if (ka != kb) {
        // Different keys can still compare as equal, for example when they differ only in case;
        // the volume names then decide.
        if (int c = compareDeviceNames(ka, kb); c != 0) return c < 0;
    }
    return nameCollator().compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
}

std::vector<APFSVolume> panelVolumeOrder(const std::vector<APFSVolume>& volumes) {
    auto sorted = volumes;
    // Volumes that tie keep the order of the input, so their rows do not trade places while that
    // order stays the same.
    std::stable_sort(sorted.begin(), sorted.end(), panelOrderLess);
    return sorted;
}

double PanelRowFigures::liveShare() const { return share(liveBytes, scale); }

// The snapshot part gets at most what the live part leaves, so the two never exceed the whole bar.
// With a scale of 100, 70 live and 50 in snapshots give 0.7 and 0.3, not 0.5.
double PanelRowFigures::snapshotShare() const { return std::min(share(snapshotBytes, scale), 1.0 - liveShare()); }

// A late reading wins over an unread one when both flags are set, here and in liveText().
QString PanelRowFigures::freeText() const {
    if (late) return "Space reading late";
    if (unread) return "Space unknown";
    return byteText(freeBytes) + " free";
}
QString PanelRowFigures::liveText() const {
    if (late) return "Used: late";
    if (unread) return "Used: unknown";
    return byteText(liveBytes) + " used";
}
QString PanelRowFigures::snapshotText() const { return byteText(snapshotBytes) + " in snapshots"; }

PanelRowFigures panelRowFigures(const APFSVolume& volume, std::optional<int64_t> snapshotUsage) {
    PanelRowFigures f;
    // The detail pane's Used (the sidebar's figure) and Snapshots.
    f.used = volume.usedBytes;
    for (const auto& segment : usageFigures(volume, snapshotUsage).segments) {
        if (segment.kind == UsageSegment::Kind::used) f.liveBytes = segment.value;
        if (segment.kind == UsageSegment::Kind::snapshots) f.snapshotBytes = segment.value;
    }
    // A total of zero or less becomes 1, so the shares can be divided before a real size is known.
    f.scale = volume.totalBytes > 1 ? volume.totalBytes : 1;
    f.freeBytes = volume.availableBytes;
    f.late = volume.figuresLate;
    f.unread = volume.figuresUnread;
    return f;
}

// Eight characters of the id and an ellipsis stand in for the name: an id starting "1234ABCD" at
// 4.26 percent gives "1234ABCD…: 4.3% free".
QString lowSpaceSummaryText(const protocol::VolumeFreeSpaceState& state) {
    const QString name = QString::fromStdString(state.volumeUUID).left(8) + QChar(0x2026);
    return QString::asprintf("%s: %.1f%% free", name.toUtf8().constData(), state.freePercent());
}

std::vector<QString> lowSpaceSummary(const FreeSpaceTracker& tracker) {
    std::vector<QString> lines;
    for (const auto& s : tracker.lowSpaceStates()) lines.push_back(lowSpaceSummaryText(s));
    return lines;
}

MenuBarPanelModel::MenuBarPanelModel(AppController& controller, FreeSpaceTracker& freeSpace, Shell shell,
                                     QObject* parent)
    : QObject(parent), controller_(controller), freeSpace_(freeSpace), shell_(std::move(shell)) {
    // Accept closes the sheet; the check itself reads the licence again.
    connect(&controller_, &AppController::showEULASheetChanged, this, &MenuBarPanelModel::actsNowChanged);
}

bool MenuBarPanelModel::actsNow() const { return controller_.isEULAAccepted(); }

std::vector<APFSVolume> MenuBarPanelModel::rows() const { return panelVolumeOrder(controller_.volumes()); }

PanelRowFigures MenuBarPanelModel::figures(const APFSVolume& volume) const {
    return panelRowFigures(volume, controller_.snapshotUsage(volume.id));
}

void MenuBarPanelModel::appeared() {
    controller_.refreshVolumes(false);
    controller_.refreshSnapshotUsageTotals(false);
}

void MenuBarPanelModel::openSearch() {
    call(shell_.activate);
    if (shell_.openWindow) shell_.openWindow("tessarune.search");
}

void MenuBarPanelModel::openMainWindow() {
    call(shell_.makeRegular);
    call(shell_.activate);
    if (shell_.openWindow) shell_.openWindow(kMainWindowID);
}

// The main window is opened first, then the volume is selected and its snapshots are refreshed.
void MenuBarPanelModel::openVolume(const APFSVolume& volume) {
    openMainWindow();
    controller_.setSelected(volume);
    controller_.refreshSnapshots(volume, false);
}

void MenuBarPanelModel::snapshotAllVolumes() {
    if (isSnapshotting_ || !actsNow()) return;
    // Set before the run starts, so a callback that came back at once would still clear the flag
    // last. While it is set, further calls return at the check above.
    setSnapshotting(true);
    // The run ends even when the panel has gone; only the flag needs it.
    controller_.snapshotAllVolumes([self = QPointer<MenuBarPanelModel>(this)] {
        if (self) self->setSnapshotting(false);
    });
}

void MenuBarPanelModel::setMonitoring(bool enabled) {
    if (!actsNow()) return;
    controller_.setMonitoringEnabled(enabled);
}

void MenuBarPanelModel::openSettings() {
    call(shell_.makeRegular);
    call(shell_.activate);
    call(shell_.openSettings);
}

void MenuBarPanelModel::openAbout() {
    call(shell_.activate);
    if (shell_.openWindow) shell_.openWindow("about-tessarune");
}

void MenuBarPanelModel::quit() { call(shell_.quit); }

void MenuBarPanelModel::setSnapshotting(bool value) {
    // Stored before the signal, so a slot that reads the flag sees the new value.
    isSnapshotting_ = value;
    emit isSnapshottingChanged();
}

}  // namespace tr::app
