// An installed gui-class client for the settings window's helper panes and
// the volume pane's space figures, against the installed helper; prints
// what it saw, screenshots go to <artifacts>.
//   tessarune-settings-probe <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix> <mode>
// Modes: "settings" (switch the badges and the safety retention, read the
// helper's settings back), "refused" (as a user who is no administrator),
// "figures" (write to the selected volume, list it, read the pane's figures).
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QSpinBox>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/update/Updater.hpp"
#include "app/platform/LoginItemService.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/platform/TemporalHotKey.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/tests/ProbeViews.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "app/ui/settings/HelperSettingsPanes.hpp"
#include "app/ui/settings/SettingsView.hpp"
#include "app/ui/volumes/VolumeDetailPane.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;

namespace {

std::string artifactsDir;

void shoot(QWidget* w, const char* name) { saveScreenshot(artifactsDir, w, name); }

class NoLoginItem final : public LoginItemService {
public:
    bool isEnabled() override { return false; }
    Status registerItem() override { return Status{}; }
    Status unregisterItem() override { return Status{}; }
    void openSettings() override {}
};

// The legend's "Free: …" of the pane's usage bar.
std::string freeLegend(QWidget* detail) {
    auto* bar = detail->findChild<QWidget*>("usageBar");
    if (!bar) return "none";
    for (auto* label : bar->findChildren<QLabel*>())
        if (label->text().startsWith("Free: ")) return label->text().toStdString();
    return "none";
}

int settingsMode(ProbeWiring& w, AppController& controller, bool refused) {
    Checks check;
    NoLoginItem loginService;
    LoginItemManager loginItem(loginService, w.preferences);
    NotificationSettings notifications(w.preferences);
    TemporalHotKey hotKey;
    UnavailableUpdater updater;
    SettingsView view({controller, updater, w.preferences, loginItem, notifications, hotKey});
    view.setWindowTitle("Tessarune Settings");
    view.resize(620, 560);
    view.show();
    auto* snapshots = view.findChild<SnapshotSettingsPane*>();
    auto* indexing = view.findChild<IndexingSettingsPane*>();
    if (!check(snapshots && indexing, "panes")) return check.rc;
    check(runUntil([&] { return controller.helperSettingsLoaded(); }), "settings read");
    std::printf("badges-before=%s\n", snapshots->badgesSwitch()->isChecked() ? "on" : "off");
    const bool wanted = !snapshots->badgesSwitch()->isChecked();
    controller.setSettingsTab("snapshots");
    snapshots->badgesSwitch()->click();
    if (refused) {
        check(runUntil([&] { return snapshots->errorLabel()->isVisible(); }), "refusal shown");
        settle();
        std::printf("refusal=%s\n", snapshots->errorLabel()->text().toStdString().c_str());
        std::printf("badges-after=%s\n", snapshots->badgesSwitch()->isChecked() ? "on" : "off");
        shoot(&view, "settings-snapshots-refused.png");
        return check.rc;
    }
    check(runUntil([&] { return controller.finderBadgesEnabled() == wanted; }), "badges saved");
    snapshots->retentionHoursBox()->setValue(48);
    check(runUntil([&] { return controller.safetyRetentionHours() == 48; }), "retention saved");
    std::printf("error-shown=%s\n", snapshots->errorLabel()->isVisible() ? "yes" : "no");
    shoot(&view, "settings-snapshots.png");
    controller.setSettingsTab("indexing");
    shoot(&view, "settings-indexing.png");
    // What the helper holds now, read afresh.
    auto stored = w.client.getHelperSettings();
    if (check(stored.ok(), "read back")) {
        std::printf("helper-badges=%s\n", stored->showsFinderBadges() ? "on" : "off");
        std::printf("helper-retention=%lld\n", static_cast<long long>(stored->safetySnapshotRetentionHours));
    }
    return check.rc;
}

int figuresMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    Checks check;
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext context = probeViewsContext(w, host, reclaimable);
    VolumeDetailView detail(context);
    detail.resize(900, 600);
    detail.show();
    controller.refreshVolumes(false);
    runUntil([&] {
        for (const auto& v : host.volumes())
            if (v.id == uuid) return true;
        return false;
    });
    for (const auto& v : host.volumes())
        if (v.id == uuid) controller.recheckAccessAndReload(v);
    if (!check(runUntil([&] { return host.selected() && host.selected()->id == uuid && !controller.isLoadingSnapshots(); }),
               "selected"))
        return check.rc;
    settle();
    const std::string before = freeLegend(&detail);
    std::printf("free-before=%s\n", before.c_str());
    shoot(&detail, "space-figures-before.png");

    // 64 MiB written and on the disk.
    const std::string file = *host.selected()->mountPath + "/probe-figures.bin";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> block(1 << 20, 'x');
    for (int i = 0; fd >= 0 && i < 64; ++i)
        if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    // Committed, so the file system's counts (and its quota groups) show it.
    if (int dir = ::open(host.selected()->mountPath->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::syncfs(dir);
        ::close(dir);
    }

    // A listing of the volume, as the listing ticks run one (past the 2 s in
    // which a listing takes the figures of the scan before it).
    runUntil([] { return false; }, 2500);
    controller.refreshSnapshots(*host.selected(), false);
    check(runUntil([&] { return freeLegend(&detail) != before; }, 10000), "figures follow");
    std::printf("free-after=%s\n", freeLegend(&detail).c_str());
    shoot(&detail, "space-figures-after.png");
    ::unlink(file.c_str());
    return check.rc;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 10) {
        std::fprintf(stderr,
                     "usage: %s <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix> <mode>\n",
                     argv[0]);
        return 64;
    }
    const std::string device = argv[3], uuid = argv[4], root = argv[5], mode = argv[9];
    artifactsDir = argv[6];
    QDir().mkpath(QString::fromStdString(artifactsDir));
    ProbeWiring w(&app, argv, root + "/settings-probe-preferences");
    CutMountTable table(device, root + "/settings-probe-mountinfo", argv[7]);
    AppController controller(w.services(table));
    AppControllerVolumeHost host(controller);
    w.helperManager.refreshInstallState();
    w.helperManager.refreshConnection(5);
    EndQueuedWork end{w.client};
    int rc = 64;
    if (mode == "settings" || mode == "refused") rc = settingsMode(w, controller, mode == "refused");
    else if (mode == "figures") rc = figuresMode(w, controller, host, uuid);
    std::fflush(stdout);
    return rc;
}
