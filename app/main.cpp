// bin/Tessarune: builds the application's objects on the GUI thread, hooks
// the helper client's event receiver before the first connection, and keeps
// the helper registered and answering.
#include <QApplication>

#include <memory>

#include "app/core/ApplicationPreferences.hpp"
#include "app/core/HelperCalls.hpp"
#include "app/core/HelperManager.hpp"
#include "app/core/HelperStatusBridge.hpp"
#include "app/core/NotificationAuthorization.hpp"
#include "app/platform/FreedesktopNotifier.hpp"
#include "app/platform/LogindPowerEvents.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/platform/XdgLoginItem.hpp"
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

    auto targets = std::make_shared<HelperEventTargets>();
    targets->context = &application;
    targets->inbox = &inbox;
    client::HelperClient::setEventReceiverFactory(
        [targets] { return std::make_shared<HelperStatusBridge>(targets); });
    client::HelperClient::setAuditWarningHandler([](const std::string& text) {
        oslog::write("com.brambleoak.tessarune", "helper", oslog::Level::error, text);
    });

    auto serviceOptions = SystemdServiceManager::defaultOptions();
    SystemdServiceManager service(serviceOptions);
    LogindPowerEvents power;
    FreedesktopNotifier notifier;
    XdgLoginItem loginItem({}, paths::installPrefix() + "/bin/" + paths::kApplicationName);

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
    window.show();

    helper.reconcileAfterAppUpdate();
    helper.startMonitoring();
    // The history connection exists from the start so pushed events arrive.
    HelperCalls::shared().run([&client] { client.warmUpEventChannel(); });
    return application.exec();
}
