// bin/Tessarune: builds the application's objects on the GUI thread, hooks
// the helper client's event receiver before the first connection, and hands
// the start-up to the controller.
#include <QApplication>

#include <unistd.h>

#include <cstdlib>

#include <memory>

#include "app/core/ActivityStore.hpp"
#include "app/core/AppControllerVolumeHost.hpp"
#include "app/core/ScheduleStore.hpp"
#include "app/core/VolumeEndpoint.hpp"
#include "app/core/AppController.hpp"
#include "app/core/AppLocationGuard.hpp"
#include "app/core/HelperTrackers.hpp"
#include "app/core/ApplicationPreferences.hpp"
#include "app/core/FinderExtensionReconciler.hpp"
#include "app/core/HelperCalls.hpp"
#include "app/core/HelperManager.hpp"
#include "app/core/HelperStatusBridge.hpp"
#include "app/core/NotificationAuthorization.hpp"
#include "app/core/VolumeChangeMonitor.hpp"
#include "app/platform/FreedesktopNotifier.hpp"
#include "app/platform/FreedesktopShell.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/LinuxExtensionRegistry.hpp"
#include "app/platform/LogindPowerEvents.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/platform/XdgLoginItem.hpp"
#include "app/ui/ActivityWindow.hpp"
#include "app/ui/MainWindow.hpp"
#include "app/ui/MessageBoxPrompter.hpp"
#include "app/ui/OnboardingWindow.hpp"
#include "app/ui/VolumeViews.hpp"
#include "platform/diskevents/DiskEventMonitor.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Paths.hpp"
#include "shared/volumes/VolumeService.hpp"

using namespace tr;
using namespace tr::app;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Tessarune");
    QApplication::setApplicationVersion(build::kVersion);
    QApplication::setDesktopFileName("com.brambleoak.tessarune");
    QApplication::setQuitOnLastWindowClosed(true);

    Preferences preferences;
    InMemoryNotificationInbox inbox;
    ActivityStore activity;

    auto targets = std::make_shared<HelperEventTargets>();
    targets->context = &application;
    targets->inbox = &inbox;
    targets->ingestActivity = [&activity] { activity.ingestNow(false); };
    client::HelperClient::setEventReceiverFactory(
        [targets] { return std::make_shared<HelperStatusBridge>(targets); });
    client::HelperClient::setAuditWarningHandler([](const std::string& text) {
        oslog::write("com.brambleoak.tessarune", "helper", oslog::Level::error, text);
    });

    auto serviceOptions = SystemdServiceManager::defaultOptions();
    SystemdServiceManager service(serviceOptions);
    LogindPowerEvents power;
    FreedesktopNotifier notifier;
    XdgLoginItem loginItem({}, paths::installPrefix() + "/bin/" + paths::kApplicationName,
                           serviceOptions.openLoginItems);

    DiffFilterSettings diffFilters(preferences);
    NotificationSettings notificationSettings(preferences);
    NotificationAuthorization authorization(notifier, [&] { return notificationSettings.alertsEnabled(); });
    notificationSettings.setAuthorization(&authorization);
    LoginItemManager loginItems(loginItem, preferences);

    auto& client = client::HelperClient::shared();
    ClientHelperEndpoint endpoint(&application, client);
    HelperManager helper({service, endpoint, preferences, inbox, runtime::Clock::system(), HelperCalls::shared(), &power,
                          build::kVersion, build::kBuildNumber, {}});

    LinuxFullDiskAccessProbe access;
    FreedesktopFileManager fileManager;
    DBusSettingsBroadcaster broadcaster;
    MessageBoxPrompter prompter;
    AppLocationGuard guard({prompter, fileManager, [] { QCoreApplication::quit(); }, {}, {}});
    LinuxExtensionRegistry extensions;
    FinderExtensionReconciler reconciler({extensions, preferences, inbox, runtime::Clock::system(),
                                          HelperCalls::shared(), build::kBuildNumber, {}});
    QueueOffloader volumeScans(
        runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.volumes", runtime::QoS::userInitiated));
    std::unique_ptr<diskevents::DiskEventMonitor> mountEvents;

    // A test installation may show a cut mount table, so a test never lists
    // the machine's own volumes.
    std::unique_ptr<volumes::VolumeService> testVolumes;
    if (const char* table = std::getenv("TESSARUNE_MOUNTINFO"); table && table[0] == '/' && !paths::root().empty())
        testVolumes = std::make_unique<volumes::VolumeService>(
            paths::installPrefix() + "/libexec/" + paths::kDiskutilName, nullptr, table);
    auto& volumeService = testVolumes ? *testVolumes : volumes::VolumeService::shared();
    AppController::Services services{client, helper, preferences, inbox, access, fileManager, broadcaster,
                                     runtime::Clock::system(), HelperCalls::shared(), volumeScans,
                                     [&volumeService](bool detailed, bool force) {
                                         return volumeService.listVolumes(detailed, force);
                                     },
                                     paths::installPrefix() + "/share/Tessarune/EULA.txt",
                                     &SnapshotListChangeTracker::shared(), &SnapshotSizesTracker::shared()};
    services.checkLocation = [&guard] { return guard.checkLocation(); };
    services.refreshLoginItem = [&loginItems] { loginItems.refresh(); };
    services.ingestActivity = [&activity](bool userInitiated) { activity.ingestNow(userInitiated); };
    services.catchUpNotifications = [&inbox] { inbox.catchUpWithHelperLog(); };
    services.postSystemNotification = [&authorization](const std::string& title, const std::string& body) {
        authorization.post(title, body);
    };
    services.reconcileFinderExtension = [&reconciler](bool completed, std::function<void()> done) {
        reconciler.reconcileIfNeeded(completed, std::move(done));
    };
    services.startVolumeMonitor = [](QObject* context, std::function<void()> onChange) {
        VolumeChangeMonitor::shared().start(context, std::move(onChange));
    };
    // Mounts, unmounts and renames only tell views to re-read mount state.
    services.observeMounts = [&mountEvents](QObject* context, std::function<void()> onChange) {
        mountEvents = diskevents::DiskEventMonitor::start(
            {}, [context = QPointer<QObject>(context), onChange](const diskevents::DiskEvent& e) {
                if (e.mountPoint.empty() || !context) return;
                postToGui(context, onChange);
            });
    };
    services.terminate = [] { QCoreApplication::quit(); };
    AppController controller(services);

    AppControllerVolumeHost volumeHost(controller);
    ClientVolumeEndpoint volumeEndpoint(&application, client);
    // One store of schedules for every view of the application.
    ScheduleStore schedules(volumeEndpoint);
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext volumeViews{volumeHost,
                                   volumeEndpoint,
                                   schedules,
                                   runtime::Clock::system(),
                                   HelperCalls::shared(),
                                   reclaimable,
                                   FreeSpaceTracker::shared(),
                                   IndexProgressTracker::shared(),
                                   &activity};

    std::unique_ptr<ActivityWindow> activityWindow;
    // Made on first open, raised afterwards.
    auto openActivity = [&] {
        if (!activityWindow) activityWindow = std::make_unique<ActivityWindow>(activity);
        activityWindow->show();
        activityWindow->raise();
        activityWindow->activateWindow();
        activity.ingestNow(true);
    };
    ContentServices content{controller, inbox, volumeViews, runtime::Clock::system()};
    content.openLoginItems = [&service] { service.openLoginItemsSettings(); };
    content.openWindow = [&openActivity](const std::string& id) {
        if (id == "activity") openActivity();
    };
    MainWindow window(content);
    QObject::connect(&window, &MainWindow::activityRequested, &window, openActivity);

    // The setup assistant over the main window for as long as the controller
    // asks for it; each showing starts afresh. The extension probe blocks on
    // a queue of its own, never on the helper calls'.
    QueueOffloader probes(
        runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.probes", runtime::QoS::userInitiated));
    OnboardingContext onboardingContext{controller, loginItems, schedules, volumeEndpoint, extensions,
                                        runtime::Clock::system(), probes,
                                        [&service] { service.openLoginItemsSettings(); },
                                        [&authorization] { authorization.ensureAuthorized([](bool) {}); }};
    QPointer<OnboardingWindow> onboarding;
    QObject::connect(&controller, &AppController::showOnboardingChanged, &window, [&] {
        if (controller.showOnboarding()) {
            if (onboarding) return;
            onboarding = makeOnboardingWindow(onboardingContext, &window);
            onboarding->open();
        } else if (onboarding) {
            onboarding->done(QDialog::Accepted);
            onboarding->deleteLater();
        }
    });
    QObject::connect(&helper, &HelperManager::connectionChanged, &activity, [&] {
        if (helper.connection().isOnline()) activity.ingestNow(false);
    });
    window.show();
    // Showing the window started the controller's start-up.
    int status = application.exec();
    // A quit from a set-up sheet ends here at once: preferences are on disk,
    // and no destructor races the helper client's threads.
    if (controller.isQuitting()) _exit(0);
    return status;
}
