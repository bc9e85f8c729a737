// An installed gui-class client for the settings window's helper panes and
// the volume pane's space figures, against the installed helper; prints
// what it saw, screenshots go to <artifacts>.
//   tessarune-settings-probe <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix> <mode>
// Modes: "settings" (switch the badges and the safety retention, read the
// helper's settings back), "refused" (as a user who is no administrator),
// "figures" (write to the selected volume, read the pane's figures), "banner"
// (remove the filler of a volume the helper reported low, read the banner),
// "df" (a volume with quotas on, on the Version Control tab: a write and a
// delete, the figures against statvfs), "deleted" (quotas on: a snapshot
// sharing its data, then holding data the volume deleted), "legend" (the
// selected volume's legend against its size), "cross" (snapshots of two
// volumes within the list-change wait), "schedule" (change the schedule with trune, read the automatic snapshot
// card; then stop the helper, whose pid is argv[10]), "idle" (count the
// helper's schedule-call lines of an idle minute, then follow trune), "away"
// (the schedule sheet while the test stops and starts the helper), "events"
// (loop devices and mounts made and removed beside an open window), "hung"
// (a mount that never answers listed beside the volume, 100 disk events),
// "lost-update" (the sheet while trune changes the schedule under it),
// "unstored" (a never-configured volume filled below the threshold).
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <vector>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/AppControllerOnboardingHost.hpp"
#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/onboarding/OnboardingModel.hpp"
#include "app/core/shell/MenuBarPanelModel.hpp"
#include "app/core/volumes/VolumeChangeMonitor.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/core/update/Updater.hpp"
#include "app/platform/LinuxExtensionRegistry.hpp"
#include "app/platform/LoginItemService.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/platform/TemporalHotKey.hpp"
#include "app/platform/XdgLoginItem.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/tests/ProbeViews.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "app/ui/onboarding/OnboardingView.hpp"
#include "app/ui/settings/HelperSettingsPanes.hpp"
#include "app/ui/settings/SettingsView.hpp"
#include "app/ui/volumes/VolumeCards.hpp"
#include "app/ui/volumes/VolumeDetailPane.hpp"
#include "app/ui/volumes/VolumeSheets.hpp"
#include "app/ui/volumes/VolumeSidebar.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/rules/SchedulePolicy.hpp"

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

// `mebibytes` MiB written to `path` and on the disk.
void writeSyncedFile(const std::string& path, int mebibytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<char> block(1 << 20, 'x');
    for (int i = 0; i < mebibytes; ++i)
        if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
    ::fsync(fd);
    ::close(fd);
}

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

// Starts the activity poll and selects the fixture volume, its snapshots
// loaded; false when it never comes.
bool selectWithPolling(AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    controller.startActivityPolling();
    controller.refreshVolumes(false);
    runUntil([&] {
        for (const auto& v : host.volumes())
            if (v.id == uuid) return true;
        return false;
    });
    for (const auto& v : host.volumes())
        if (v.id == uuid) controller.recheckAccessAndReload(v);
    return runUntil([&] { return host.selected() && host.selected()->id == uuid && !controller.isLoadingSnapshots(); });
}

// 64 MiB written on the selected volume and committed, so its counts (and
// its quota groups) show it: the free figure must move from `before`
// within 10 s. The file goes afterwards.
void writeAndSeeTheFiguresFollow(Checks& check, AppControllerVolumeHost& host, VolumeDetailView& detail,
                                 const std::string& before, const char* shot) {
    const std::string file = *host.selected()->mountPath + "/probe-figures.bin";
    writeSyncedFile(file, 64);
    if (int dir = ::open(host.selected()->mountPath->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::syncfs(dir);
        ::close(dir);
    }
    check(runUntil([&] { return freeLegend(&detail) != before; }, 10000), "figures follow");
    std::printf("free-after=%s\n", freeLegend(&detail).c_str());
    shoot(&detail, shot);
    ::unlink(file.c_str());
}

// The volume pane, shown at a size, with what its views need.
struct ProbePane {
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext context;
    VolumeDetailView detail;
    ProbePane(ProbeWiring& w, AppControllerVolumeHost& host, int width, int height)
        : context(probeViewsContext(w, host, reclaimable)), detail(context) {
        detail.resize(width, height);
        detail.show();
    }
};

int figuresMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    Checks check;
    ProbePane pane(w, host, 900, 600);
    VolumeDetailView& detail = pane.detail;
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    settle();
    const std::string before = freeLegend(&detail);
    std::printf("free-before=%s\n", before.c_str());
    shoot(&detail, "space-figures-before.png");

    // No listing and no free-space report: the activity poll alone.
    writeAndSeeTheFiguresFollow(check, host, detail, before, "space-figures-after.png");
    return check.rc;
}

// A volume that cannot hold snapshots (the test's ext4 volume) in the pane:
// what its cards and the Snapshots tab's Create offer and show.
int cannotHoldMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    Checks check;
    ProbePane pane(w, host, 1100, 640);
    VolumeDetailView& detail = pane.detail;
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    settle();
    auto said = [](const QString& tip) { return tip.contains("cannot hold snapshots: only btrfs volumes can"); };
    auto* tracking = detail.trackingCard();
    auto* automatic = detail.automaticCard();
    auto* caption = tracking->caption();
    const QRect needed = caption->fontMetrics().boundingRect(
        QRect(0, 0, caption->width(), 10000), caption->wordWrap() ? Qt::TextWordWrap : 0, caption->text());
    std::printf("tracking=%s %s\n", tracking->toggle()->isChecked() ? "checked" : "unchecked",
                tracking->toggle()->isEnabled() ? "enabled" : "disabled");
    std::printf("tracking-caption=%s %s\n", caption->text().toStdString().c_str(),
                needed.width() <= caption->width() && needed.height() <= caption->height() ? "whole" : "cut");
    std::printf("configure=%s %s\n", automatic->configure()->isEnabled() ? "enabled" : "disabled",
                said(automatic->configure()->toolTip()) ? "says-why" : "generic");
    shoot(&detail, "cannot-hold-snapshots-cards.png");
    detail.chooseTab(DetailTab::snapshots);
    settle();
    for (const char* name : {"create", "analyzeSpace"}) {
        auto* button = detail.findChild<QPushButton*>(name);
        if (check(button != nullptr, name))
            std::printf("%s=%s %s %s\n", name, button->isVisibleTo(&detail) ? "shown" : "hidden",
                        button->isEnabled() ? "enabled" : "disabled", said(button->toolTip()) ? "says-why" : "generic");
    }
    shoot(&detail, "cannot-hold-snapshots-tab.png");

    // The sidebar's menu of the volume, and what the helper answers to the
    // calls behind Analyze Space and Change Mount Point… there.
    const auto volume = *host.selected();
    VolumeListView sidebar(pane.context);
    std::unique_ptr<QMenu> menu(sidebar.menuFor(volume, &sidebar));
    std::string items;
    for (auto* a : menu->actions())
        if (!a->isSeparator()) items += (items.empty() ? "" : "|") + a->text().toStdString();
    std::printf("sidebar-menu=%s\n", items.c_str());
    auto answer = [](const auto& result) {
        return result.ok() ? std::string("done") : "refused: " + result.error().description;
    };
    std::printf("helper-space-report=%s\n", answer(w.client.spaceHostageReport(volume.id, 0)).c_str());
    std::printf("helper-mount-point=%s\n",
                answer(w.client.setVolumeMountpoint(volume.bsdName, volume.id, volume.role, std::nullopt)).c_str());
    return check.rc;
}

// The assistant lists only volumes that can hold snapshots: it is shown the
// late volume as a listing gives a btrfs volume whose mount hangs.
class LateVolumeAssistantHost final : public AppControllerOnboardingHost {
public:
    LateVolumeAssistantHost(AppController& controller, APFSVolume late)
        : AppControllerOnboardingHost(controller), late_(std::move(late)) {
        late_.fileSystemKind = TessaruneXPC::snapshotFileSystemKind;
    }
    std::vector<APFSVolume> volumes() const override { return {late_}; }

private:
    APFSVolume late_;
};

// The late volume's row in the set-up assistant: "shown" or "none".
std::string assistantRow(ProbeWiring& w, AppController& controller, const APFSVolume& late, const std::string& root,
                         const std::string& prefix) {
    XdgLoginItem loginService({root + "/hung-config"}, prefix + "/bin/Tessarune", [] {});
    LoginItemManager loginItem(loginService, w.preferences);
    LinuxExtensionRegistry extensions({.prefix = prefix, .extensionFolder = root + "/no-file-manager-extensions"});
    QueueOffloader probes(runtime::DispatchQueue::concurrent("tests.settings.assistant"));
    std::string row = "none";
    {
        LateVolumeAssistantHost host(controller, late);
        OnboardingModel model({host, loginItem, w.schedules, w.endpoint, extensions, runtime::Clock::system(), probes,
                               {}, {}, {}, {}});
        OnboardingView view(model);
        view.resize(700, 560);
        view.show();
        settle();
        if (view.volumeList()->findChild<QWidget*>(QString::fromStdString("volume:" + late.id))) row = "shown";
        shoot(&view, "hung-mount-assistant.png");
    }
    // Its probes borrow the objects above.
    waitForQueuedWork(std::chrono::seconds(30), {&probes});
    return row;
}

// A mount that never answers listed beside the volume, and 100 disk events:
// the listings answer, that volume shows late in the sidebar, the header and
// the set-up assistant while the window answers all along, and the selected
// volume's figures still follow a write.
int hungMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
             const std::string& root, const std::string& prefix) {
    Checks check;
    // Watched while the window draws; not while the probe itself writes.
    std::optional<GuiPulseWatch> pulse(std::in_place, std::chrono::seconds(10));
    ProbePane pane(w, host, 900, 600);
    VolumeDetailView& detail = pane.detail;
    VolumeListView sidebar(pane.context);
    sidebar.resize(320, 600);
    sidebar.show();
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    settle();
    for (int i = 0; i < 100; ++i) controller.refreshVolumes(false);
    check(runUntil([&] { return !controller.isLoadingVolumes(); }, 20000), "listings answered");
    int late = 0;
    std::optional<APFSVolume> lateVolume;
    for (const auto& v : controller.volumes())
        if (v.figuresLate) {
            ++late;
            lateVolume = v;
            std::printf("late-used=%s\n", usedText(v).toStdString().c_str());
        }
    std::printf("late-volumes=%d\n", late);
    std::printf("selected-late=%s\n", host.selected() && host.selected()->figuresLate ? "yes" : "no");
    const std::string before = freeLegend(&detail);
    std::printf("free-before=%s\n", before.c_str());
    pulse.reset();
    writeAndSeeTheFiguresFollow(check, host, detail, before, "hung-mount.png");
    if (!check(lateVolume.has_value(), "a late volume")) return check.rc;

    pulse.emplace(std::chrono::seconds(10));
    settle();
    bool rowShown = false;
    for (auto* label : sidebar.tree()->findChildren<QLabel*>())
        rowShown = rowShown || label->text() == usedText(*lateVolume);
    std::printf("late-row=%s\n", rowShown ? "shown" : "none");
    // A volume whose reading failed: what its sidebar row and group say.
    int unread = 0;
    for (const auto& v : controller.volumes()) unread += v.figuresUnread ? 1 : 0;
    std::printf("unread-volumes=%d\n", unread);
    for (auto* label : sidebar.tree()->findChildren<QLabel*>()) {
        if (label->text().endsWith("unknown") && label->text().startsWith("Used"))
            std::printf("unread-row=%s\n", label->text().toStdString().c_str());
        if (label->text().endsWith("unknown") && label->text().startsWith("Size"))
            std::printf("unread-group=%s\n", label->text().toStdString().c_str());
    }
    shoot(&sidebar, "hung-mount-sidebar.png");
    sidebar.selectRow(lateVolume->id);
    runUntil([&] { return host.selected() && host.selected()->id == lateVolume->id; }, 10000);
    settle();
    auto* name = detail.findChild<QLabel*>("volumeName");
    const bool headerShown = host.selected() && host.selected()->id == lateVolume->id && name &&
                             name->text() == QString::fromStdString(lateVolume->name);
    std::printf("late-header=%s\n", headerShown ? "shown" : "none");
    shoot(&detail, "hung-mount-header.png");
    std::printf("late-assistant-row=%s\n", assistantRow(w, controller, *lateVolume, root, prefix).c_str());
    std::printf("window-answers=yes\n");
    return check.rc;
}

// A slow mount listed beside the volume (its statistics answer within the
// listing's deadline) and two listings at once, a refresh and a figures
// scan: whichever reaches the mount second waits for the running reading,
// so no listing has it late and the window never shows it late.
int slowMode(AppController& controller, AppControllerVolumeHost& host, CutMountTable& table, const std::string& uuid) {
    Checks check;
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    bool lateShown = false;
    auto watch = QObject::connect(&controller, &AppController::volumesChanged, [&] {
        for (const auto& v : controller.volumes()) lateShown = lateShown || v.figuresLate;
    });
    int late = 0, listed = 0;
    for (int round = 0; round < 3; ++round) {
        const int listings = table.listings(), lateBefore = table.lateRecords();
        controller.refreshVolumes(false);
        controller.refreshVolumeFigures();
        check(runUntil([&] { return table.listings() >= listings + 2 && !controller.isLoadingVolumes(); }, 30000),
              "listings answered");
        late += table.lateRecords() - lateBefore;
        listed += table.listings() - listings;
    }
    settle();
    QObject::disconnect(watch);
    std::printf("listings=%d\n", listed);
    std::printf("late-records=%d\n", late);
    std::printf("late-shown=%s\n", lateShown ? "yes" : "no");
    std::printf("volumes=%zu\n", controller.volumes().size());
    return check.rc;
}

// df's figures of a mount: {available, used, block size}.
struct DfFigures {
    int64_t available = -1, used = -1, block = 1;
    bool operator==(const DfFigures&) const = default;
};
DfFigures dfFigures(const std::string& mountPath) {
    struct statvfs sv {};
    if (::statvfs(mountPath.c_str(), &sv) != 0) return {};
    return {int64_t(sv.f_bavail * sv.f_frsize), int64_t((sv.f_blocks - sv.f_bfree) * sv.f_frsize),
            int64_t(sv.f_frsize)};
}

// With quotas on, on the Version Control tab: the header's Free, the tray
// row's free and the volume's used bytes are df's, within a block, the
// sidebar's Used is the volume's quota figure as the file system gives it
// now (`trune list`'s USED), and all follow a write and then a delete
// within 10 s of df moving.
int dfMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    Checks check;
    if (!check(snapshotIndexed(w.client, uuid, "figures").has_value(), "indexed snapshot")) return check.rc;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    check(runUntil([&] { return detail.shownTab() == DetailTab::versionControl; }), "version control tab");
    std::printf("tab=%s\n", detail.shownTab() == DetailTab::versionControl ? "versionControl" : "snapshots");
    std::printf("quota-figures=%s\n", host.selected()->ownUsedBytes ? "yes" : "no");
    const std::string mount = *host.selected()->mountPath;

    auto near = [](int64_t a, int64_t b, int64_t block) { return std::llabs(a - b) <= block; };
    // What every view shows, against df now.
    auto agrees = [&] {
        const auto df = dfFigures(mount);
        const auto& v = *host.selected();
        const auto now = volumes::VolumeService::spaceFigures(mount, {v.bsdName});
        if (!now || !now->quotaUsedBytes.count(v.bsdName)) return false;
        const auto figures = usageFigures(v, controller.snapshotUsage(v.id));
        const auto tray = panelRowFigures(v, controller.snapshotUsage(v.id));
        return near(figures.segments.back().value, df.available, df.block) &&
               near(tray.freeBytes, df.available, df.block) && near(v.usedBytes, df.used, df.block) &&
               freeLegend(&detail) == "Free: " + byteText(figures.segments.back().value).toStdString() &&
               v.ownUsedBytes == now->quotaUsedBytes.at(v.bsdName) &&
               usedText(v) == byteText(now->quotaUsedBytes.at(v.bsdName)) + " Used";
    };
    // df moves a moment after a write or a delete (btrfs frees extents at its
    // commits): the views follow within 10 s of df moving.
    constexpr int64_t kMoved = 64ll << 20;
    auto follows = [&](std::function<bool(const DfFigures&)> moved) {
        if (!runUntil([&] { return moved(dfFigures(mount)); }, 60000)) return false;
        return runUntil(agrees, 10000);
    };
    std::printf("at-start=%s\n", runUntil(agrees, 10000) ? "agrees" : "differs");
    std::printf("free-shown=%s df-available=%lld\n", freeLegend(&detail).c_str(),
                static_cast<long long>(dfFigures(mount).available));

    const std::string file = mount + "/probe-df.bin";
    auto before = dfFigures(mount);
    writeSyncedFile(file, 96);
    std::printf("after-write=%s\n",
                follows([&](const DfFigures& df) { return df.available < before.available - kMoved; }) ? "agrees"
                                                                                                        : "differs");
    shoot(&detail, "space-df-after-write.png");

    before = dfFigures(mount);
    ::unlink(file.c_str());
    std::printf("after-delete=%s\n",
                follows([&](const DfFigures& df) { return df.available > before.available + kMoved; }) ? "agrees"
                                                                                                        : "differs");
    std::printf("free-shown=%s df-available=%lld\n", freeLegend(&detail).c_str(),
                static_cast<long long>(dfFigures(mount).available));
    std::printf("still-version-control=%s\n", detail.shownTab() == DetailTab::versionControl ? "yes" : "no");
    std::printf("used-shown=%lld\n", static_cast<long long>(volumes::volumeUsedBytes(*host.selected())));
    shoot(&detail, "space-df-after-delete.png");
    return check.rc;
}

// The helper's free-space states as its last tick measured them (its first
// comes seconds after its start); none when the call fails.
std::optional<std::vector<protocol::VolumeFreeSpaceState>> freeSpaceStates(client::HelperClient& client) {
    auto proxy = client.remoteProxy(client::ConnectionPurpose::query, [](const Error&) {});
    if (!proxy) return std::nullopt;
    std::promise<std::optional<std::string>> answer;
    (*proxy)->getFreeSpaceStates([&answer](std::optional<protocol::Data> data, std::optional<Error>) {
        answer.set_value(data ? std::optional(data->bytes) : std::nullopt);
    });
    auto bytes = answer.get_future().get();
    if (!bytes) return std::nullopt;
    try {
        return nlohmann::json::parse(*bytes).get<std::vector<protocol::VolumeFreeSpaceState>>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void syncVolume(const std::string& mountPath) {
    if (int dir = ::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::syncfs(dir);
        ::close(dir);
    }
}

// The legend's items of the pane's usage bar, as shown.
std::string legendTexts(QWidget* detail) {
    auto* bar = detail->findChild<QWidget*>("usageBar");
    if (!bar) return "none";
    std::string texts;
    for (auto* label : bar->findChildren<QLabel*>())
        if (label->isVisibleTo(bar) && label->text().contains(": ")) {
            if (!texts.empty()) texts += " | ";
            texts += label->text().toStdString();
        }
    return texts;
}

// With quotas on, one snapshot: first sharing nearly all its data with the
// volume, then holding 64 MiB the volume deleted. At each step the pane's
// figures, the tray row and the sidebar, once the helper's total for the
// snapshot has come, as exact bytes for the test to hold against trune.
// The selected volume's legend once its figures show: its texts, and its
// parts against the size its Total names.
int legendMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    check(runUntil([&] { return legendTexts(&detail).find("Free: ") != std::string::npos; }), "legend");
    settle();
    const auto& v = *host.selected();
    int64_t parts = 0;
    for (const auto& segment : usageFigures(v, controller.snapshotUsage(v.id)).segments) {
        parts += segment.value;
        std::printf("part=%s %lld\n", segment.label().toStdString().c_str(), static_cast<long long>(segment.value));
    }
    std::printf("legend=%s\n", legendTexts(&detail).c_str());
    std::printf("size=%lld parts=%lld\n", static_cast<long long>(v.totalBytes), static_cast<long long>(parts));
    std::printf("snapshot-total=%s\n", controller.snapshotUsage(v.id) ? "known" : "none");
    shoot(&detail, "legend.png");
    return check.rc;
}

int deletedMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    const std::string mount = *host.selected()->mountPath;
    const std::string file = mount + "/probe-deleted.bin";
    writeSyncedFile(file, 64);
    syncVolume(mount);
    auto made = w.client.createSnapshot(uuid, "figures");
    if (!check(made.ok(), "snapshot")) return check.rc;
    syncVolume(mount);

    auto report = [&](const char* step, std::function<bool(int64_t)> snapshotsLike) {
        // The helper's total is asked afresh; the pane follows with the
        // activity poll's reading.
        bool answered = false;
        controller.refreshSnapshotUsageTotals(true, [&] { answered = true; });
        check(runUntil([&] { return answered; }), "usage total");
        // The record agrees with the file system as it is now: the poll's
        // reading came after the change.
        auto current = [&] {
            const auto& v = *host.selected();
            const auto now = volumes::VolumeService::spaceFigures(mount, {v.bsdName});
            return now && now->quotaUsedBytes.count(v.bsdName) &&
                   v.ownUsedBytes == now->quotaUsedBytes.at(v.bsdName) &&
                   std::llabs(v.usedBytes - now->usedBytes) <= (1ll << 20);
        };
        const bool shown = runUntil(
            [&] {
                auto usage = controller.snapshotUsage(uuid);
                return usage && snapshotsLike(*usage) && current() &&
                       legendTexts(&detail).find("Snapshots: ") != std::string::npos;
            },
            30000);
        check(shown, step);
        settle();
        const auto& v = *host.selected();
        const auto figures = usageFigures(v, controller.snapshotUsage(v.id));
        int64_t parts = 0;
        std::printf("%s-figures=", step);
        for (const auto& segment : figures.segments) {
            parts += segment.value;
            std::printf("%s%lld", &segment == &figures.segments.front() ? "" : ",", static_cast<long long>(segment.value));
        }
        std::printf("\n%s-size=%lld parts=%lld\n", step, static_cast<long long>(v.totalBytes),
                    static_cast<long long>(parts));
        std::printf("%s-legend=%s\n", step, legendTexts(&detail).c_str());
        std::printf("%s-sidebar=%s\n", step, usedText(v).toStdString().c_str());
        const auto now = volumes::VolumeService::spaceFigures(mount, {v.bsdName});
        std::printf("%s-quota=%lld\n", step,
                    static_cast<long long>(now && now->quotaUsedBytes.count(v.bsdName) ? now->quotaUsedBytes.at(v.bsdName)
                                                                                       : -1));
        const auto tray = panelRowFigures(v, controller.snapshotUsage(v.id));
        std::printf("%s-tray=%lld,%lld\n", step, static_cast<long long>(tray.liveBytes),
                    static_cast<long long>(tray.snapshotBytes));
    };
    // Nearly all shared: a few blocks of metadata of its own.
    report("shared", [](int64_t bytes) { return bytes > 0 && bytes < (8ll << 20); });
    shoot(&detail, "space-snapshot-shared.png");
    ::unlink(file.c_str());
    syncVolume(mount);
    report("deleted", [](int64_t bytes) { return bytes > (60ll << 20); });
    shoot(&detail, "space-snapshot-holds-deleted.png");
    return check.rc;
}

// The volume was filled below the helper's threshold before it started:
// its report shows the low-space banner; the filler removed, the banner
// goes with the activity poll's figures, before any other report.
int bannerMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid) {
    Checks check;
    ProbePane pane(w, host, 900, 600);
    VolumeDetailView& detail = pane.detail;
    // The pointer off the pane: banners wait while it moves there.
    QCursor::setPos(detail.mapToGlobal(QPoint(-1000, -1000)));
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    // What a push of the helper's tick brings, asked for instead of raced.
    std::optional<protocol::VolumeFreeSpaceState> report;
    runUntil([&] {
        if (auto states = freeSpaceStates(w.client))
            for (const auto& s : *states)
                if (lowerCased(s.volumeUUID) == lowerCased(uuid)) report = s;
        return report.has_value();
    });
    if (!check(report.has_value(), "helper's report")) return check.rc;
    std::printf("report-low=%s\n", report->isLow() ? "yes" : "no");
    FreeSpaceTracker::shared().update({*report});
    auto* banner = detail.lowSpaceNotice();
    check(runUntil([&] { return banner->isVisible(); }, 10000), "banner shown");
    std::printf("banner-before=%s\n", banner->isVisible() ? "shown" : "hidden");
    shoot(&detail, "space-banner-low.png");

    const std::string filler = *host.selected()->mountPath + "/filler.bin";
    ::unlink(filler.c_str());
    syncVolume(*host.selected()->mountPath);
    check(runUntil([&] { return !banner->isVisible(); }, 10000), "banner gone");
    std::printf("banner-after=%s\n", banner->isVisible() ? "shown" : "hidden");
    shoot(&detail, "space-banner-freed.png");
    return check.rc;
}

// What the automatic snapshot card shows: its switch, and whether it
// promises a next snapshot.
std::string cardState(AutomaticSnapshotCard* card) {
    auto* toggle = card->toggle();
    const char* state = toggle->checkState() == Qt::PartiallyChecked ? "unknown"
                        : toggle->isChecked()                         ? "on"
                                                                      : "off";
    return std::string(state) + " next:" + (card->nextRun()->isVisible() ? "shown" : "hidden");
}

// What the schedule sheet starts from: "enabled:off daily:3 save:on", or
// "unread" when it has no policy to show.
std::string sheetState(ScheduleSettingsSheet* sheet) {
    if (!sheet) return "none";
    if (!sheet->saveButton()->isEnabled()) return "unread";
    return std::string("enabled:") + (sheet->enabledSwitch()->isChecked() ? "on" : "off") +
           " daily:" + std::to_string(sheet->row(SnapshotCadence::daily).stepper->value());
}

// What the helper stores for the volume, as `trune schedule show` puts it
// (off without a stored schedule): "enabled:off daily:3".
std::string storedState(client::HelperClient& client, const std::string& uuid) {
    auto policy = client.getSchedule(uuid);
    auto listed = client.listSchedules();
    if (!policy || !listed) return "unreadable";
    return std::string("enabled:") + (scheduleIsOn(*listed, uuid) ? "on" : "off") +
           " daily:" + std::to_string(policy->retentionCount(SnapshotCadence::daily));
}

// The helper's log lines from `offset` on that are schedule calls.
int scheduleCallLines(const std::string& log, std::streamoff offset) {
    std::ifstream in(log);
    in.seekg(offset);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("etSchedule(") != std::string::npos || line.find("listSchedules") != std::string::npos) ++lines;
    return lines;
}

// The helper's log lines from `offset` on that a client causes: its calls
// and its connections (disk events of other programs' loop devices are not
// the window's).
int clientLines(const std::string& log, std::streamoff offset) {
    std::ifstream in(log);
    in.seekg(offset);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("] Call ") != std::string::npos || line.find("] Peer pid=") != std::string::npos) ++lines;
    return lines;
}

std::streamoff fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::streamoff(st.st_size) : 0;
}

// As the application's start-up does: the helper watched, its pushes heard.
void connectAsTheApplication(ProbeWiring& w) {
    w.helperManager.startMonitoring();
    w.client.warmUpEventChannel();
}

// Steps the test takes while the probe runs: the probe leaves <root>/<ask>
// and waits for <root>/<done>.
bool askTheTest(const std::string& root, const char* ask, const char* done) {
    std::ofstream(root + "/" + ask).flush();
    return runUntil([&] { return ::access((root + "/" + done).c_str(), F_OK) == 0; }, 60000);
}

QString trunePath(const std::string& prefix) { return QString::fromStdString(prefix + "/bin/trune"); }

// As the application: selects the volume and waits for its stored schedule
// to be read; false when the volume never came.
bool openScheduleCard(Checks& check, ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host,
                      VolumeDetailView& detail, const std::string& uuid, AutomaticSnapshotCard*& card) {
    connectAsTheApplication(w);
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return false;
    card = detail.automaticCard();
    check(runUntil([&] { return w.schedules.knowledge(uuid) == ScheduleStore::Knowledge::known; }), "schedule read");
    return true;
}

// The schedule changed with trune while the window is open: the card follows
// within 10 s, both ways; with the helper stopped it promises nothing.
int scheduleMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
                 const std::string& prefix, pid_t helperPid) {
    Checks check;
    ProbePane pane(w, host, 900, 600);
    VolumeDetailView& detail = pane.detail;
    AutomaticSnapshotCard* card = nullptr;
    if (!openScheduleCard(check, w, controller, host, detail, uuid, card)) return check.rc;
    std::printf("card-before=%s\n", cardState(card).c_str());
    auto trune = [&](const char* verb) {
        return QProcess::execute(trunePath(prefix), {"schedule", verb, QString::fromStdString(uuid)});
    };
    for (const auto& [verb, wanted] : {std::pair{"enable", "on next:shown"}, std::pair{"disable", "off next:hidden"}}) {
        check(trune(verb) == 0, verb);
        const bool followed = runUntil([&] { return cardState(card) == wanted; }, 10000);
        std::printf("after-%s=%s%s\n", verb, cardState(card).c_str(), followed ? "" : " (late)");
    }
    check(trune("enable") == 0, "enable again");
    runUntil([&] { return cardState(card) == "on next:shown"; }, 10000);
    shoot(&detail, "schedule-followed.png");
    if (helperPid > 0) {
        ::kill(helperPid, SIGTERM);
        const bool followed = runUntil([&] { return cardState(card) == "unknown next:hidden"; }, 10000);
        std::printf("helper-down=%s%s\n", cardState(card).c_str(), followed ? "" : " (late)");
    }
    return check.rc;
}

// An idle window for 60 s: the schedule calls it leaves in the helper's log;
// then a schedule switched on with trune shows within 10 s.
int idleMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
             const std::string& root, const std::string& prefix) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    AutomaticSnapshotCard* card = nullptr;
    if (!openScheduleCard(check, w, controller, host, detail, uuid, card)) return check.rc;
    settle();
    const std::string log = root + "/var/log/com.brambleoak.tessarune.helper.log";
    const std::streamoff start = fileSize(log);
    runUntil([] { return false; }, 60000);
    std::printf("idle-schedule-calls=%d\n", scheduleCallLines(log, start));
    check(QProcess::execute(trunePath(prefix), {"schedule", "enable", QString::fromStdString(uuid)}) == 0, "enable");
    const bool followed = runUntil([&] { return cardState(card) == "on next:shown"; }, 10000);
    std::printf("after-enable=%s%s\n", cardState(card).c_str(), followed ? "" : " (late)");
    return check.rc;
}

// Disk events of other programs beside an open window (the test makes and
// removes loop devices and mounts when asked): the window lists its volumes
// again on each, as the application does, and leaves no schedule call in the
// helper's log.
int eventsMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
               const std::string& root) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    AutomaticSnapshotCard* card = nullptr;
    if (!openScheduleCard(check, w, controller, host, detail, uuid, card)) return check.rc;
    QPointer<AppController> watched(&controller);
    VolumeChangeMonitor::shared().start(&controller, [watched] {
        if (watched) watched->refreshVolumes(false);
    });
    settle();
    const std::string log = root + "/var/log/com.brambleoak.tessarune.helper.log";
    const std::streamoff start = fileSize(log);
    const uint64_t before = VolumeChangeMonitor::shared().changesNoted();
    int listings = 0;
    QObject::connect(&controller, &AppController::volumesChanged, &controller, [&listings] { ++listings; });
    if (!check(askTheTest(root, "disk-events", "disk-events-done"), "disk events")) return check.rc;
    // The last burst delivered and its listing answered.
    runUntil([] { return false; }, 3000);
    std::printf("changes-noted=%llu\n",
                static_cast<unsigned long long>(VolumeChangeMonitor::shared().changesNoted() - before));
    std::printf("listings=%d\n", listings);
    std::printf("schedule-calls=%d\n", scheduleCallLines(log, start));
    return check.rc;
}

// The schedule sheet and card around a helper that goes away: with no stored
// schedule the sheet opens as off as the card says; a schedule stored with
// trune, then the helper stopped: the card says the schedule is unknown and
// the sheet starts from the policy last read; the helper started again, Save
// with nothing touched stores that policy again.
int awayMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
             const std::string& root, const std::string& prefix) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    AutomaticSnapshotCard* card = nullptr;
    if (!openScheduleCard(check, w, controller, host, detail, uuid, card)) return check.rc;
    std::printf("unstored-card=%s\n", cardState(card).c_str());
    card->openSettings();
    std::printf("unstored-sheet=%s\n", sheetState(card->settings()).c_str());
    if (card->settings()) card->settings()->reject();
    settle();

    const QString volume = QString::fromStdString(uuid);
    check(QProcess::execute(trunePath(prefix), {"schedule", "set", volume, "--daily=3"}) == 0, "set");
    check(QProcess::execute(trunePath(prefix), {"schedule", "disable", volume}) == 0, "disable");
    check(runUntil([&] { return w.schedules.policy(uuid) && w.schedules.policy(uuid)->retentionCount(SnapshotCadence::daily) == 3; },
                   10000),
          "stored schedule shown");
    std::printf("stored-before=%s\n", storedState(w.client, uuid).c_str());

    if (!check(askTheTest(root, "stop-helper", "helper-stopped"), "helper stopped")) return check.rc;
    const bool unknown = runUntil([&] { return cardState(card) == "unknown next:hidden"; }, 10000);
    std::printf("away-card=%s%s\n", cardState(card).c_str(), unknown ? "" : " (late)");
    card->openSettings();
    auto* sheet = card->settings();
    std::printf("away-sheet=%s\n", sheetState(sheet).c_str());
    shoot(&detail, "schedule-helper-away.png");

    if (!check(askTheTest(root, "start-helper", "helper-started"), "helper started")) return check.rc;
    if (!check(sheet != nullptr, "sheet open")) return check.rc;
    QPointer<ScheduleSettingsSheet> open(sheet);
    // The first save may come before the new helper takes calls: pressed
    // again, as a user would, until the sheet closes.
    runUntil([&] {
        if (open && !open->saving()) open->saveButton()->click();
        return !open || !open->isVisible();
    }, 30000);
    std::printf("saved=%s\n", open && open->isVisible() ? open->lastError().toStdString().c_str() : "yes");
    std::printf("stored-after=%s\n", storedState(w.client, uuid).c_str());
    return check.rc;
}

// Presses Save until the sheet closes (the first press may come before a
// restarted helper takes calls); "yes", or the sheet's error.
std::string saveSheet(ScheduleSettingsSheet* sheet) {
    QPointer<ScheduleSettingsSheet> open(sheet);
    runUntil([&] {
        if (open && open->isVisible() && !open->saving()) open->saveButton()->click();
        return !open || !open->isVisible();
    }, 30000);
    return open && open->isVisible() ? open->lastError().toStdString() : "yes";
}

// The schedule sheet while the stored schedule changes under it: opened
// before the first read, it follows that read; open, it follows a schedule
// switched on with trune, and Save after one count changed keeps it on; a
// count changed both here and with trune is named before anything is saved;
// across a helper restart the sheet still follows and Save keeps what trune
// stored; Save keeps a change by trune whose push it has not read yet; a
// count trune stores as the user's and then changes stays the user's.
int lostUpdateMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
                   const std::string& root, const std::string& prefix) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    const QString volume = QString::fromStdString(uuid);
    auto trune = [&](QStringList args) {
        args.insert(1, volume);
        args.prepend("schedule");
        return QProcess::execute(trunePath(prefix), args);
    };
    check(trune({"set", "--daily=3"}) == 0 && trune({"disable"}) == 0, "stored off, daily 3");

    // Opened while the first read of the schedule runs.
    connectAsTheApplication(w);
    controller.refreshVolumes(false);
    std::optional<volumes::APFSVolume> listed;
    runUntil([&] {
        for (const auto& v : host.volumes())
            if (v.id == uuid) listed = v;
        return listed.has_value();
    });
    if (!check(listed.has_value(), "listed")) return check.rc;
    auto* early = new ScheduleSettingsSheet(*listed, w.schedules.editablePolicy(uuid), w.schedules, {}, &detail);
    early->setAttribute(Qt::WA_DeleteOnClose);
    early->open();
    std::printf("early-sheet-before=%s\n", sheetState(early).c_str());
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    runUntil([&] { return sheetState(early) != "unread"; }, 10000);
    std::printf("early-sheet=%s\n", sheetState(early).c_str());
    early->reject();
    auto* card = detail.automaticCard();
    check(runUntil([&] { return w.schedules.knowledge(uuid) == ScheduleStore::Knowledge::known; }), "schedule read");

    // Switched on with trune while the sheet shows off.
    card->openSettings();
    QPointer<ScheduleSettingsSheet> sheet(card->settings());
    if (!check(sheet != nullptr, "sheet")) return check.rc;
    std::printf("sheet-opened=%s\n", sheetState(sheet).c_str());
    check(trune({"enable"}) == 0, "enable");
    runUntil([&] { return cardState(card) == "on next:shown"; }, 10000);
    runUntil([&] { return sheetState(sheet) == "enabled:on daily:3"; }, 10000);
    std::printf("sheet-followed=%s\n", sheetState(sheet).c_str());
    sheet->row(SnapshotCadence::daily).stepper->setValue(5);
    std::printf("saved-after-enable=%s\n", saveSheet(sheet).c_str());
    std::printf("stored-after-enable=%s\n", storedState(w.client, uuid).c_str());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The same count changed here and with trune.
    runUntil([&] { return w.schedules.policy(uuid) && w.schedules.policy(uuid)->retentionCount(SnapshotCadence::daily) == 5; }, 10000);
    card->openSettings();
    sheet = card->settings();
    if (!check(sheet != nullptr, "second sheet")) return check.rc;
    sheet->row(SnapshotCadence::daily).stepper->setValue(4);
    check(trune({"set", "--daily=2"}) == 0, "set daily 2");
    const bool noticed = runUntil([&] { return sheet->changedNotice()->isVisible(); }, 10000);
    std::printf("conflict-notice=%s\n", noticed ? sheet->changedNotice()->text().toStdString().c_str() : "none");
    std::printf("stored-while-noticed=%s\n", storedState(w.client, uuid).c_str());
    std::printf("sheet-while-noticed=%s\n", sheetState(sheet).c_str());
    shoot(sheet, "schedule-sheet-changed-elsewhere.png");
    std::printf("saved-after-notice=%s\n", saveSheet(sheet).c_str());
    std::printf("stored-after-notice=%s\n", storedState(w.client, uuid).c_str());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A helper restart between opening and saving.
    card->openSettings();
    sheet = card->settings();
    if (!check(sheet != nullptr, "third sheet")) return check.rc;
    std::printf("sheet-before-restart=%s\n", sheetState(sheet).c_str());
    if (!check(askTheTest(root, "stop-helper", "helper-stopped"), "helper stopped")) return check.rc;
    if (!check(askTheTest(root, "start-helper", "helper-started"), "helper started")) return check.rc;
    // The first call may come before the new helper takes calls.
    runUntil([&] { return trune({"disable"}) == 0; }, 20000);
    runUntil([&] { return cardState(card) == "off next:hidden"; }, 15000);
    runUntil([&] { return sheetState(sheet) == "enabled:off daily:4"; }, 10000);
    std::printf("sheet-after-restart=%s\n", sheetState(sheet).c_str());
    sheet->row(SnapshotCadence::daily).stepper->setValue(6);
    std::printf("saved-after-restart=%s\n", saveSheet(sheet).c_str());
    std::printf("stored-after-restart=%s\n", storedState(w.client, uuid).c_str());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Switched on with trune just before Save: its push still waits in the
    // queue (trune runs with no event served), as a late or lost one would.
    card->openSettings();
    sheet = card->settings();
    if (!check(sheet != nullptr, "fourth sheet")) return check.rc;
    sheet->row(SnapshotCadence::daily).stepper->setValue(3);
    check(trune({"enable"}) == 0, "enable, push unread");
    std::printf("saved-over-unread-push=%s\n", saveSheet(sheet).c_str());
    std::printf("stored-over-unread-push=%s\n", storedState(w.client, uuid).c_str());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // trune stores the count the user set here, then another: the field
    // stays the user's and the second is named.
    card->openSettings();
    sheet = card->settings();
    if (!check(sheet != nullptr, "fifth sheet")) return check.rc;
    sheet->row(SnapshotCadence::daily).stepper->setValue(6);
    check(trune({"set", "--daily=6"}) == 0, "set daily 6, as in the sheet");
    check(runUntil([&] {
              return w.schedules.policy(uuid) && w.schedules.policy(uuid)->retentionCount(SnapshotCadence::daily) == 6;
          }, 10000),
          "daily 6 read");
    check(trune({"set", "--daily=2"}) == 0, "set daily 2 after 6");
    const bool named = runUntil([&] { return sheet->changedNotice()->isVisible(); }, 10000);
    std::printf("met-notice=%s\n", named ? sheet->changedNotice()->text().toStdString().c_str() : "none");
    std::printf("sheet-after-met=%s\n", sheetState(sheet).c_str());
    std::printf("saved-after-met=%s\n", saveSheet(sheet).c_str());
    std::printf("stored-after-met=%s\n", storedState(w.client, uuid).c_str());
    return check.rc;
}

// The low-space line of the pane's notice: "active", "off" (the volume's
// schedule does not prune), "other" (another sentence about pruning) or
// "none" (nothing said about pruning); "hidden" without a notice.
std::string pruningLine(VolumeDetailView& detail) {
    auto* banner = detail.lowSpaceNotice();
    if (!banner->isVisible()) return "hidden";
    QString all;
    for (auto* label : banner->findChildren<QLabel*>()) all += label->text() + "|";
    if (all.contains("Automatic pruning is active.")) return "active";
    if (all.contains("Automatic deletion on low space is off")) return "off";
    if (all.contains("No snapshot is deleted")) return "other";
    return "none";
}

// `trune schedule show`'s pruning line: "on" or "off".
std::string trunePruning(const std::string& prefix, const std::string& uuid) {
    QProcess trune;
    trune.start(trunePath(prefix), {"schedule", "show", QString::fromStdString(uuid)});
    trune.waitForFinished(30000);
    for (const auto& line : QString::fromUtf8(trune.readAllStandardOutput()).split('\n'))
        if (line.contains("Prune on low space:")) return line.contains(":  on") ? "on" : "off";
    return "missing";
}

// A volume never configured, filled below the helper's threshold: the
// helper does not prune it, and the banner, the card, the sheet and trune
// say so; Save with nothing changed keeps it so. Pruning switched on with
// trune, the banner says it is active; with the helper stopped it says
// nothing about pruning.
int unstoredMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
                 const std::string& root, const std::string& prefix) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    QCursor::setPos(detail.mapToGlobal(QPoint(-1000, -1000)));
    AutomaticSnapshotCard* card = nullptr;
    if (!openScheduleCard(check, w, controller, host, detail, uuid, card)) return check.rc;
    controller.loadHelperSettings();
    check(runUntil([&] { return controller.helperSettingsLoaded(); }), "helper settings read");
    std::optional<protocol::VolumeFreeSpaceState> report;
    runUntil([&] {
        if (auto states = freeSpaceStates(w.client))
            for (const auto& s : *states)
                if (lowerCased(s.volumeUUID) == lowerCased(uuid)) report = s;
        return report.has_value();
    });
    if (!check(report.has_value(), "helper's report")) return check.rc;
    std::printf("report-low=%s\n", report->isLow() ? "yes" : "no");
    std::printf("helper-prunes=%s\n", report->nextPruneCheckAt ? "yes" : "no");
    FreeSpaceTracker::shared().update({*report});
    runUntil([&] { return pruningLine(detail) != "hidden"; }, 10000);
    std::printf("banner=%s\n", pruningLine(detail).c_str());
    std::printf("card=%s pruning-label:%s\n", cardState(card).c_str(),
                card->status()->isVisible() ? card->status()->text().toStdString().c_str() : "none");
    card->openSettings();
    auto* sheet = card->settings();
    if (!check(sheet != nullptr, "sheet")) return check.rc;
    std::printf("sheet-prune=%s\n", sheet->pruneCheck()->isChecked() ? "on" : "off");
    std::printf("trune-prune=%s\n", trunePruning(prefix, uuid).c_str());
    shoot(&detail, "schedule-unstored-low.png");
    std::printf("saved=%s\n", saveSheet(sheet).c_str());
    runUntil([&] { return pruningLine(detail) == "active"; }, 5000);
    std::printf("banner-after-save=%s\n", pruningLine(detail).c_str());
    std::printf("trune-prune-after-save=%s\n", trunePruning(prefix, uuid).c_str());

    check(QProcess::execute(trunePath(prefix), {"schedule", "set", QString::fromStdString(uuid),
                                                "--prune-on-low-space=on"}) == 0,
          "prune on");
    runUntil([&] { return pruningLine(detail) == "active"; }, 10000);
    std::printf("banner-pruning-on=%s\n", pruningLine(detail).c_str());
    if (!check(askTheTest(root, "stop-helper", "helper-stopped"), "helper stopped")) return check.rc;
    runUntil([&] { return cardState(card) == "unknown next:hidden"; }, 10000);
    std::printf("banner-away=%s card-away=%s\n", pruningLine(detail).c_str(), cardState(card).c_str());
    shoot(&detail, "schedule-unknown-low.png");
    return check.rc;
}

// A snapshot of the selected volume and one of the file system's other
// volume made one right after the other, in each order: the pushes come
// within the 400 ms wait, and the selected volume's table lists its new
// snapshot within 5 s whichever came last.
int crossMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
              const std::string& prefix) {
    Checks check;
    // Its subscriptions, the pushed list changes among them.
    controller.bootstrap();
    connectAsTheApplication(w);
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    std::optional<APFSVolume> other;
    for (const auto& v : host.volumes())
        if (v.id != uuid && v.supportsSnapshots()) other = v;
    if (!check(other.has_value() && host.selected()->mountPath, "another volume")) return check.rc;
    const std::string selectedPath = *host.selected()->mountPath, otherPath = *other->mountPath;
    struct Order {
        const char* name;
        bool selectedFirst;
    };
    for (const Order order : {Order{"selected-then-other", true}, Order{"other-then-selected", false}}) {
        const std::string label = std::string("cross-") + (order.selectedFirst ? "a" : "b");
        const std::vector<std::string> first = {order.selectedFirst ? selectedPath : otherPath,
                                                order.selectedFirst ? otherPath : selectedPath};
        QElapsedTimer between;
        for (const auto& path : first) {
            between.start();
            check(QProcess::execute(trunePath(prefix), {"snapshot", QString::fromStdString(path + "@" + label)}) == 0,
                  "snapshot");
        }
        std::printf("%s-gap-ms=%lld\n", order.name, static_cast<long long>(between.elapsed()));
        const bool listed = runUntil(
            [&] {
                for (const auto& s : host.snapshots())
                    if (s.name.size() > label.size() && s.name.compare(s.name.size() - label.size(), label.size(), label) == 0)
                        return true;
                return false;
            },
            5000);
        std::printf("%s=%s\n", order.name, listed ? "listed" : "stale");
    }
    return check.rc;
}

// The helper restarted too quickly for the 5 s ping to see, between two
// pings: a schedule switched on with trune then shows within 10 s, and an
// idle minute after that leaves no more client lines in the helper's log
// than the idle minute before the restart.
int restartMode(ProbeWiring& w, AppController& controller, AppControllerVolumeHost& host, const std::string& uuid,
                const std::string& root, const std::string& prefix) {
    Checks check;
    ProbePane pane(w, host, 1200, 640);
    VolumeDetailView& detail = pane.detail;
    connectAsTheApplication(w);
    if (!check(selectWithPolling(controller, host, uuid), "selected")) return check.rc;
    auto* card = detail.automaticCard();
    check(runUntil([&] { return w.schedules.knowledge(uuid) == ScheduleStore::Knowledge::known; }), "schedule read");
    settle();
    const std::string log = root + "/var/log/com.brambleoak.tessarune.helper.log";
    std::streamoff start = fileSize(log);
    runUntil([] { return false; }, 60000);
    std::printf("idle-client-lines-before=%d\n", clientLines(log, start));

    bool pingSawOffline = false;
    int pings = 0;
    auto watch = QObject::connect(&w.helperManager, &HelperManager::connectionChanged, &w.helperManager, [&] {
        ++pings;
        if (!w.helperManager.connection().isOnline()) pingSawOffline = true;
    });
    // Just after a ping: the next one comes 5 s later.
    const int seen = pings;
    check(runUntil([&] { return pings > seen; }, 15000), "ping");
    if (!check(askTheTest(root, "restart-helper", "helper-restarted"), "helper restarted")) return check.rc;
    check(QProcess::execute(trunePath(prefix), {"schedule", "enable", QString::fromStdString(uuid)}) == 0, "enable");
    const bool followed = runUntil([&] { return cardState(card) == "on next:shown"; }, 10000);
    std::printf("after-restart=%s%s\n", cardState(card).c_str(), followed ? "" : " (late)");
    std::printf("ping-saw-restart=%s\n", pingSawOffline ? "yes" : "no");
    QObject::disconnect(watch);

    settle();
    start = fileSize(log);
    runUntil([] { return false; }, 60000);
    std::printf("idle-client-lines-after=%d\n", clientLines(log, start));
    std::printf("idle-schedule-calls-after=%d\n", scheduleCallLines(log, start));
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
    auto services = w.services(table);
    // Pushed list changes relist the selected volume, as in the application.
    if (mode == "cross") services.listChanges = &SnapshotListChangeTracker::shared();
    AppController controller(services);
    AppControllerVolumeHost host(controller);
    w.followSchedules(host);
    controller.followSchedules(w.schedules);
    w.helperManager.refreshInstallState();
    w.helperManager.refreshConnection(5);
    EndQueuedWork end{w.client};
    int rc = 64;
    if (mode == "settings" || mode == "refused") rc = settingsMode(w, controller, mode == "refused");
    else if (mode == "figures") rc = figuresMode(w, controller, host, uuid);
    else if (mode == "cannot-hold") rc = cannotHoldMode(w, controller, host, uuid);
    else if (mode == "hung") rc = hungMode(w, controller, host, uuid, root, argv[8]);
    else if (mode == "slow") rc = slowMode(controller, host, table, uuid);
    else if (mode == "banner") rc = bannerMode(w, controller, host, uuid);
    else if (mode == "df") rc = dfMode(w, controller, host, uuid);
    else if (mode == "deleted") rc = deletedMode(w, controller, host, uuid);
    else if (mode == "legend") rc = legendMode(w, controller, host, uuid);
    else if (mode == "cross") rc = crossMode(w, controller, host, uuid, argv[8]);
    else if (mode == "schedule")
        rc = scheduleMode(w, controller, host, uuid, argv[8], argc > 10 ? pid_t(std::atoi(argv[10])) : -1);
    else if (mode == "idle") rc = idleMode(w, controller, host, uuid, root, argv[8]);
    else if (mode == "away") rc = awayMode(w, controller, host, uuid, root, argv[8]);
    else if (mode == "events") rc = eventsMode(w, controller, host, uuid, root);
    else if (mode == "restart") rc = restartMode(w, controller, host, uuid, root, argv[8]);
    else if (mode == "lost-update") rc = lostUpdateMode(w, controller, host, uuid, root, argv[8]);
    else if (mode == "unstored") rc = unstoredMode(w, controller, host, uuid, root, argv[8]);
    std::fflush(stdout);
    return rc;
}
