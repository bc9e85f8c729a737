// bin/Tessarune: builds the application's objects on the GUI thread, hooks
// the helper client's event receiver before the first connection, and keeps
// the helper registered and answering.
#include <QApplication>

#include <memory>

#include "app/core/ActivityStore.hpp"
#include "app/core/ApplicationPreferences.hpp"
#include "app/core/FinderExtensionReconciler.hpp"
#include "app/core/HelperCalls.hpp"
#include "app/core/HelperManager.hpp"
#include "app/core/HelperStatusBridge.hpp"
#include "app/core/NotificationAuthorization.hpp"
#include "app/core/VolumeChangeMonitor.hpp"
#include "app/platform/FreedesktopNotifier.hpp"
#include "app/platform/LinuxExtensionRegistry.hpp"
#include "app/platform/LogindPowerEvents.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/platform/XdgLoginItem.hpp"
#include "app/ui/ActivityWindow.hpp"
#include "app/ui/MainWindow.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Paths.hpp"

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

    MainWindow window(helper);
    std::unique_ptr<ActivityWindow> activityWindow;
    // Made on first open, raised afterwards.
    QObject::connect(&window, &MainWindow::activityRequested, &window, [&] {
        if (!activityWindow) activityWindow = std::make_unique<ActivityWindow>(activity);
        activityWindow->show();
        activityWindow->raise();
        activityWindow->activateWindow();
        activity.ingestNow(true);
    });
    window.show();

    // The volume views come later; until then a change is only logged.
    VolumeChangeMonitor::shared().start(&application, [] {
        oslog::write("com.brambleoak.tessarune", "volumes", oslog::Level::info, "volumes changed");
    });
    QObject::connect(&helper, &HelperManager::connectionChanged, &activity, [&] {
        if (helper.connection().isOnline()) activity.ingestNow(false);
    });

    LinuxExtensionRegistry extensions;
    FinderExtensionReconciler reconciler({extensions, preferences, inbox, runtime::Clock::system(),
                                          HelperCalls::shared(), build::kBuildNumber, {}});
    reconciler.reconcileIfNeeded(preferences.boolValue("setup.onboardingCompleted"));

    helper.reconcileAfterAppUpdate();
    helper.startMonitoring();
    // The history connection exists from the start so pushed events arrive.
    HelperCalls::shared().run([&client] { client.warmUpEventChannel(); });
    return application.exec();
}
