// An installed gui-class client that walks the setup assistant against the
// installed helper, opened from the main window's "Open Setup Assistant…"
// over the application's own controller, and prints what it saw.
//   tessarune-assistant-probe <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix>
// It stores an automatic schedule that is off with weekly snapshots for the
// fixture volume, walks the full walk (every page shot), turns the volume's
// switch on and presses Done; then walks the repair walk. The volume list is
// the mount table cut to the fixture's device.
//   tessarune-assistant-probe ... <prefix> first-start
// A first start instead: no licence accepted and no set-up done before; it
// accepts the licence on its sheet, reads what the assistant then shows on
// each page and chooses "Check for Updates…" with the application's own
// update driver.
#include <chrono>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QDialog>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/AppControllerOnboardingHost.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/onboarding/OnboardingModel.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/platform/FileManager.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/LinuxExtensionRegistry.hpp"
#include "app/platform/SettingsBroadcaster.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/platform/XdgLoginItem.hpp"
#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/update/SoftwareUpdater.hpp"
#include "app/core/update/UpdateController.hpp"
#include "app/core/update/Updater.hpp"
#include "app/ui/shell/EULAView.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/ui/shell/AppMenus.hpp"
#include "app/ui/shell/MainWindow.hpp"
#include "app/ui/onboarding/OnboardingView.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/shell/WindowRegistry.hpp"
#include "shared/client/HelperClient.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/tests/ProbeViews.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "shared/volumes/VolumeService.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;

namespace {

// The walk kind the controller would pick for a user who finished before.
class RepairHost final : public AppControllerOnboardingHost {
public:
    using AppControllerOnboardingHost::AppControllerOnboardingHost;
    bool isRepairWalk() const override { return true; }
};

std::string artifactsDir;

void shoot(QWidget* w, const std::string& name) {
    settle();
    const QString file = QString::fromStdString(artifactsDir + "/" + name);
    std::printf("screenshot=%s %s\n", name.c_str(), w->grab().save(file) ? "saved" : "failed");
}

const char* pageName(OnboardingPageKind k) {
    switch (k) {
    case OnboardingPageKind::welcome: return "welcome";
    case OnboardingPageKind::helper: return "helper";
    case OnboardingPageKind::fullDiskAccess: return "access";
    case OnboardingPageKind::finder: return "extension";
    case OnboardingPageKind::allSet: return "all-set";
    }
    return "page";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 9) {
        std::fprintf(stderr, "usage: %s <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix>\n",
                     argv[0]);
        return 64;
    }
    const std::string device = argv[3], uuid = argv[4], root = argv[5];
    const bool firstStart = argc > 9 && std::string(argv[9]) == "first-start";
    // Done with every switch off, on a volume that has no stored schedule.
    const bool allOff = argc > 9 && std::string(argv[9]) == "done-all-off";
    artifactsDir = argv[6];
    QDir().mkpath(QString::fromStdString(artifactsDir));
    ProbeWiring w(&app, argv, root + "/assistant-preferences");
    CutMountTable table(device, root + "/assistant-mountinfo", argv[7]);
    AppController::Services services = w.services(table);
    services.homeMount = [] { return std::optional<std::string>("/"); };
    services.eulaPath = root + "/EULA.txt";
    AppController controller(services);
    XdgLoginItem loginService({root + "/assistant-config"}, std::string(argv[8]) + "/bin/Tessarune", [] {});
    LoginItemManager loginItem(loginService, w.preferences);
    // The machine's own file-manager folder (and any link a set-up made there) stays out of the probe.
    LinuxExtensionRegistry extensions({.prefix = argv[8], .extensionFolder = root + "/no-file-manager-extensions"});
    QueueOffloader probes(runtime::DispatchQueue::concurrent("tests.assistant.probes"));
    // Probe work borrows `extensions` and the objects above it: every way
    // out waits for it, once the window and its assistant are gone.
    EndQueuedWork end{w.client, {&probes}};
    w.helperManager.refreshInstallState();
    w.helperManager.refreshConnection(5);

    Checks check;

    // A stored schedule that is off and keeps weekly snapshots.
    SchedulePolicy stored = SchedulePolicy::defaults();
    stored.enabled = false;
    stored.enabledCadences.insert(SnapshotCadence::weekly);
    if (!allOff) check(w.client.setSchedule(uuid, stored).ok(), "store the starting schedule");

    // The licence accepted before, so the window opens on its content.
    {
        QFile eula(QString::fromStdString(root + "/EULA.txt"));
        eula.open(QIODevice::WriteOnly);
        eula.write("Licence of the test installation.\n");
    }
    if (auto digest = controller.eulaDigest(); digest && !firstStart) {
        w.preferences.setString(AppController::kEULAVersionKey, AppController::kEULAVersion);
        w.preferences.setString(AppController::kEULAHashKey, *digest);
    }

    AppControllerVolumeHost volumeHost(controller);
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext views = probeViewsContext(w, volumeHost, reclaimable);
    ContentServices content{controller, w.inbox, views, runtime::Clock::system()};
    bool repairWalk = false;
    OnboardingModel* model = nullptr;
    RootServices rootServices;
    rootServices.onboardingView = [&](AppController& c, QWidget* parent) -> QWidget* {
        OnboardingHost* host = repairWalk ? new RepairHost(c) : new AppControllerOnboardingHost(c);
        model = new OnboardingModel({*host, loginItem, w.schedules, w.endpoint, extensions, runtime::Clock::system(), probes,
                                     {}, {}, {}, {}},
                                    host);
        auto* view = new OnboardingView(*model, parent);
        host->setParent(view);
        return view;
    };
    MainWindow window(content, rootServices);
    // A first start runs with the application's own update driver.
    std::unique_ptr<Updater> updater;
    if (firstStart)
        updater = std::make_unique<UpdateController>(std::make_unique<PackagedSoftwareUpdater>(),
                                                     HelperDrain::Dependencies{w.helperEndpoint, runtime::Clock::system(), {}});
    else
        updater = std::make_unique<UnavailableUpdater>();
    WindowRegistry windows;
    auto menus = installAppMenus(window.menuBar(), MenuServices{controller, *updater, windows});
    window.show();
    check(runUntil([&] {
              for (const auto& v : controller.volumes())
                  if (v.id == uuid) return true;
              return false;
          }),
          "fixture volume listed");
    check(runUntil([&] { return w.helperManager.connection().isOnline(); }), "helper online");
    if (firstStart) {
        QDialog* licence = nullptr;
        check(runUntil([&] { return (licence = window.eulaSheet()) != nullptr; }), "licence sheet shown");
        auto* eulaView = licence ? licence->findChild<EULAView*>() : nullptr;
        if (!check(eulaView != nullptr, "licence view in the sheet")) return check.rc;
        check(window.onboardingSheet() == nullptr, "no assistant under the licence");
        shoot(licence, "first-start-1-licence.png");
        eulaView->acceptButton()->click();
        // With the set-up ready at that moment the controller closes the
        // sheet and shows nothing more; the user then opens the assistant.
        QDialog* sheet = nullptr;
        const bool byItself = runUntil([&] { return (sheet = window.onboardingSheet()) != nullptr; }, 3000);
        std::printf("first-assistant-by-itself=%d\nfirst-setup-ready=%d\n", byItself ? 1 : 0,
                    controller.isSetupReady() ? 1 : 0);
        if (!byItself) menus.setupAssistant->trigger();
        check(runUntil([&] { return (sheet = window.onboardingSheet()) != nullptr; }), "assistant after the licence");
        auto* assistant = sheet ? sheet->findChild<OnboardingView*>() : nullptr;
        if (!check(assistant != nullptr && model != nullptr, "assistant in the sheet")) return check.rc;
        std::printf("first-licence-accepted=%d\n", controller.isEULAAccepted() ? 1 : 0);
        settle();
        for (int i = 0;; ++i) {
            const auto kind = model->currentPage();
            runUntil([&] { return model->isLastPage() || assistant->nextButton()->isEnabled(); }, 20000);
            if (kind == OnboardingPageKind::helper) {
                runUntil([&] { return assistant->helperCard().status->text().contains("unning"); }, 20000);
                std::printf("first-helper=%s\n", assistant->helperCard().status->text().toStdString().c_str());
            } else if (kind == OnboardingPageKind::fullDiskAccess) {
                std::printf("first-access=%s\n", assistant->accessCard().granted->isVisible()
                                                        ? assistant->accessCard().granted->text().toStdString().c_str()
                                                        : "hidden");
            } else if (kind == OnboardingPageKind::finder) {
                std::printf("first-extension=%s\n", assistant->extensionStateLabel()->text().toStdString().c_str());
            } else if (kind == OnboardingPageKind::allSet) {
                int switches = 0;
                for (const auto& v : controller.volumes()) {
                    auto* row = assistant->volumeList()->findChild<QWidget*>(QString::fromStdString("volume:" + v.id));
                    if (row && row->findChild<QCheckBox*>("autoSnapshot")) ++switches;
                }
                std::printf("first-volumes=%zu\nfirst-switches=%d\n", controller.volumes().size(), switches);
            }
            shoot(sheet, "first-start-" + std::to_string(i + 2) + "-" + pageName(kind) + ".png");
            if (model->isLastPage()) break;
            if (!check(assistant->nextButton()->isEnabled(), "next enabled")) break;
            assistant->nextButton()->click();
            settle();
        }
        // The check must start nothing.
        menus.checkForUpdates->trigger();
        settle();
        std::printf("first-update-check=%d\n", updater->isCheckingForUpdates() ? 1 : 0);
        std::fflush(stdout);
        return check.rc;
    }
    check(runUntil([&] { return controller.hasBootstrapped() && !controller.showEULASheet(); }), "licence accepted");

    auto walk = [&](const std::string& label, const std::function<void(OnboardingView&)>& onLast) {
        QDialog* sheet = nullptr;
        check(runUntil([&] { return (sheet = window.onboardingSheet()) != nullptr; }), "sheet shown");
        auto* assistant = sheet ? sheet->findChild<OnboardingView*>() : nullptr;
        if (!check(assistant != nullptr && model != nullptr, "assistant in the sheet")) return;
        settle();
        std::printf("%s-pages=%zu\n", label.c_str(), model->pages().size());
        for (int i = 0;; ++i) {
            const auto kind = model->currentPage();
            runUntil([&] { return model->isLastPage() || assistant->nextButton()->isEnabled(); }, 20000);
            shoot(sheet, "assistant-" + label + "-" + std::to_string(i + 1) + "-" + pageName(kind) + ".png");
            std::printf("%s-page=%s\n", label.c_str(), assistant->titleLabel()->text().toStdString().c_str());
            if (model->isLastPage()) break;
            if (!check(assistant->nextButton()->isEnabled(), "next enabled")) break;
            assistant->nextButton()->click();
            settle();
        }
        onLast(*assistant);
        check(runUntil([&] { return !controller.showOnboarding() && window.onboardingSheet() == nullptr; }),
              "done closes the sheet");
    };

    if (allOff) {
        menus.setupAssistant->trigger();
        walk("all-off", [&](OnboardingView& assistant) {
            const auto toggles = assistant.volumeList()->findChildren<QCheckBox*>("autoSnapshot");
            for (auto* toggle : toggles)
                if (toggle->isChecked()) toggle->click();
            int on = 0;
            for (auto* toggle : toggles) on += toggle->isChecked() ? 1 : 0;
            std::printf("switches=%zu\nswitches-on=%d\n", static_cast<size_t>(toggles.size()), on);
            assistant.doneButton()->click();
        });
        auto listed = w.client.listSchedules();
        if (check(listed.ok(), "list back")) std::printf("on-after=%d\n", scheduleIsOn(listed.value(), uuid) ? 1 : 0);
        std::fflush(stdout);
        return check.rc;
    }

    // Assistant, Open Setup Assistant…
    menus.setupAssistant->trigger();
    walk("full", [&](OnboardingView& assistant) {
        auto* row = assistant.volumeList()->findChild<QWidget*>(QString::fromStdString("volume:" + uuid));
        if (!check(row != nullptr, "fixture volume row")) return;
        auto* toggle = row->findChild<QCheckBox*>("autoSnapshot");
        std::printf("switch-before=%d\n", toggle->isChecked() ? 1 : 0);
        if (!toggle->isChecked()) toggle->click();
        shoot(window.onboardingSheet(), "assistant-full-5-all-set-on.png");
        assistant.doneButton()->click();
    });
    auto after = w.client.getSchedule(uuid);
    if (check(after.ok(), "read back"))
        std::printf("schedule-after=enabled:%d weekly:%d monthly:%lld\n", after->enabled ? 1 : 0,
                    after->enabledCadences.count(SnapshotCadence::weekly) ? 1 : 0,
                    static_cast<long long>(after->retentionCount(SnapshotCadence::monthly)));

    // The repair walk, as the controller opens it for a user who finished before.
    repairWalk = true;
    controller.setShowOnboarding(true);
    walk("repair", [&](OnboardingView& assistant) {
        check(assistant.doneButton()->isVisible() && assistant.doneButton()->isEnabled(), "repair done enabled");
        assistant.doneButton()->click();
    });
    std::fflush(stdout);
    return check.rc;
}
