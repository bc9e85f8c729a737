// bin/Tessarune: one instance per desktop session (a second start hands its
// links to the first and exits), then the application's objects on the GUI
// thread, the helper client's event receiver and audit-warning reporter
// before the controller exists, the windows by identifier, the menus and
// the delegate; the start-up itself belongs to the controller.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QMenuBar>
#include <QStringDecoder>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/shell/ActivityStore.hpp"
#include "app/core/shell/AppLaunchDate.hpp"
#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/helper/EventChannel.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/core/comparison/ComparisonReveal.hpp"
#include "app/core/versions/RestoreEndpoint.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/core/controller/AppController.hpp"
#include "app/core/controller/AppLocationGuard.hpp"
#include "app/core/inbox/AuditWarningNotice.hpp"
#include "app/core/shell/DeepLinks.hpp"
#include "app/core/helper/HelperUninstall.hpp"
#include "shared/core/InstallationState.hpp"
#include "app/core/inbox/NotificationStore.hpp"
#include "app/core/inbox/StorageAdvisor.hpp"
#include "app/core/inbox/EmailSettingsModel.hpp"
#include "app/core/update/UpdateController.hpp"
#include "app/core/update/Updater.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/extension/FinderExtensionReconciler.hpp"
#include "app/core/helper/HelperCalls.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/controller/HelperStatusBridge.hpp"
#include "app/core/inbox/NotificationAuthorization.hpp"
#include "app/core/shell/MenuBarPanelModel.hpp"
#include "app/core/shell/StartupMark.hpp"
#include "app/core/volumes/VolumeChangeMonitor.hpp"
#include "app/platform/FreedesktopNotifier.hpp"
#include "app/platform/FreedesktopShell.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/LinuxExtensionRegistry.hpp"
#include "app/platform/LogindPowerEvents.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/platform/GnomeSearchProvider.hpp"
#include "app/platform/SingleInstance.hpp"
#include "app/platform/SqliteDeletedFilesIndex.hpp"
#include "app/platform/X11TemporalHotKey.hpp"
#include "app/core/search/SpotlightIndexer.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/platform/XdgLoginItem.hpp"
#include "app/ui/shell/AboutWindow.hpp"
#include "app/ui/shell/ActivityWindow.hpp"
#include "app/ui/shell/AppDelegate.hpp"
#include "app/ui/shell/AppMenus.hpp"
#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/comparison/SnapshotDiffView.hpp"
#include "app/core/inbox/RemainsMountedNotice.hpp"
#include "app/core/comparison/ComparisonActions.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/health/DiskActivityViews.hpp"
#include "app/ui/health/SpaceHeldSheet.hpp"
#include "app/ui/inbox/NotificationViews.hpp"
#include "app/ui/versions/VersionControlView.hpp"
#include "app/ui/versions/VersionSheets.hpp"
#include "app/ui/versions/VersionRestoreActions.hpp"
#include "app/ui/search/TemporalSearchWindow.hpp"
#include "app/ui/shell/MainWindow.hpp"
#include "app/ui/shell/MenuBarPanel.hpp"
#include "app/ui/settings/SettingsView.hpp"
#include "app/ui/shell/WindowRegistry.hpp"
#include "app/ui/extension/FinderSnapshotQuestion.hpp"
#include "app/ui/widgets/MessageBoxPrompter.hpp"
#include "app/ui/onboarding/OnboardingView.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "platform/diskevents/DiskEventMonitor.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/FinderProtocol.hpp"
#include "shared/volumes/VolumeService.hpp"

using namespace tr;
using namespace tr::app;

namespace {

void logLine(const std::string& line) { oslog::write("com.brambleoak.tessarune", "app", oslog::Level::notice, line); }

// The file-manager host's hand-off, kept off the command line. Taken out
// of the environment before any other thread exists (unsetenv races every
// getenv), so the programs this one starts do not inherit it.
std::optional<std::string> takeHandedLink() {
    const char* handed = std::getenv(protocol::kOpenLinkVariable);
    if (!handed) return std::nullopt;
    std::string link = handed;
    ::unsetenv(protocol::kOpenLinkVariable);
    return link;
}

// The links a start was given (the desktop file passes one as %u). Bytes
// that are not UTF-8 are dropped here with one line, as the dispatcher
// would drop them.
QStringList startLinks(int argc, char** argv, const std::optional<std::string>& handed) {
    QStringList links;
    for (int i = 1; i < argc; ++i) {
        QStringDecoder utf8(QStringDecoder::Utf8);
        QString link = utf8.decode(QByteArray(argv[i]));
        if (utf8.hasError()) {
            logLine("Ignored a start argument that is not UTF-8 text");
            continue;
        }
        links << link;
    }
    if (handed) {
        QStringDecoder utf8(QStringDecoder::Utf8);
        QString link = utf8.decode(QByteArray::fromStdString(*handed));
        if (utf8.hasError()) logLine("Ignored a handed-over link that is not UTF-8 text");
        else if (!link.isEmpty()) links << link;
    }
    return links;
}

}  // namespace

int main(int argc, char** argv) {
    // First read: the launch instant is this moment, not a later use.
    (void)appLaunchDate();
    const auto handedLink = takeHandedLink();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Tessarune");
    QApplication::setApplicationVersion(build::kVersion);
    QApplication::setDesktopFileName("com.brambleoak.tessarune");
    // The delegate decides what the last window's close means.
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList links = startLinks(argc, argv, handedLink);
    SingleInstance instance;
    const auto claim = instance.claim();
    switch (claim) {
    case SingleInstance::Claim::secondary:
        if (instance.forward(links)) return 0;
        logLine("Another Tessarune holds the session name but did not answer; starting on its own");
        break;
    case SingleInstance::Claim::noBus:
        logLine("No session bus: this start does not look for another Tessarune");
        break;
    case SingleInstance::Claim::primary:
        break;
    }

    // The installation's own program: removed by hand, it ends every write
    // to this user's folders, as the application's own uninstall does.
    InstallationState installation = InstallationState::ofRunningProgram();
    Preferences preferences;
    preferences.setInstallation(&installation);
    ActivityStore activity({}, &installation);
    auto& client = client::HelperClient::shared();
    NotificationAuthorization* alerts = nullptr;  // made below, before any event arrives
    NotificationStore::Options inboxOptions;
    inboxOptions.forward = [&client, &application](const HelperNotification& record, std::function<void(Status)> done) {
        HelperCalls::shared().call<Status>(
            &application, [&client, record] { return client.forwardNotification(record); }, std::move(done));
    };
    inboxOptions.alert = [&alerts](const std::string& title, const std::string& body,
                                   const std::optional<std::string>& link) {
        if (alerts) alerts->post(title, body, link);
    };
    NotificationStore inbox(std::move(inboxOptions));

    // Before the controller exists, so no connection is made without them.
    auto targets = std::make_shared<HelperEventTargets>();
    targets->context = &application;
    targets->inbox = &inbox;
    targets->ingestActivity = [&activity] { activity.ingestNow(false); };
    client::HelperClient::setEventReceiverFactory(
        [targets] { return std::make_shared<HelperStatusBridge>(targets); });
    client::HelperClient::setAuditWarningHandler(auditWarningReporter(&application, inbox));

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
    alerts = &authorization;
    LoginItemManager loginItems(loginItem, preferences);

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
    // A hung mount shows as late in the window instead of holding up the list.
    volumeService.setSpaceReadingDeadline(volumes::VolumeService::kSpaceReadingDeadlineSeconds);
    AppController::Services services{client, helper, preferences, inbox, access, fileManager, broadcaster,
                                     runtime::Clock::system(), HelperCalls::shared(), volumeScans,
                                     [&volumeService](bool detailed, bool force) {
                                         return volumeService.listVolumes(detailed, force);
                                     },
                                     paths::installPrefix() + "/share/Tessarune/EULA.txt",
                                     &SnapshotListChangeTracker::shared(), &SnapshotSizesTracker::shared()};
    services.freeSpace = &FreeSpaceTracker::shared();
    services.checkLocation = [&guard] { return guard.checkLocation(); };
    services.refreshLoginItem = [&loginItems] { loginItems.refresh(); };
    services.ingestActivity = [&activity](bool userInitiated) { activity.ingestNow(userInitiated); };
    services.syncWithHelper = [&inbox] { inbox.syncWithHelper(); };
    // The desktop search's index of deleted files, fed after each new volume list.
    SqliteDeletedFilesIndex deletedFiles(&application, [] {
        return DeletedFilesDatabase::openInDataFolder(paths::userDataDirectory(QDir::homePath().toStdString()));
    });
    SpotlightIndexer spotlight(
        {deletedFiles, preferences, runtime::Clock::system(),
         [&client, &application](const std::string& id, int64_t limit, SpotlightIndexer::CatalogAnswer answer) {
             HelperCalls::shared().call<Result<std::vector<protocol::DeletedFileEntry>>>(
                 &application, [&client, id, limit] { return client.deletedFilesCatalog(id, limit); },
                 std::move(answer));
         },
         [](const std::string& line) {
             oslog::write("com.brambleoak.tessarune", "search-index", oslog::Level::notice, line);
         },
         &installation});
    // Removed by hand while running: the gate says so and nothing heals.
    services.installation = &installation;
    services.syncSpotlight = [&spotlight](const std::vector<volumes::APFSVolume>& v) { spotlight.refresh(v); };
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
    // A quit asked for over the bus is answered before the process ends.
    services.exitProcess = [&instance] {
        instance.leaveBus();
        _exit(0);
    };
    ClientStorageAdvisorEndpoint advisorEndpoint(&application, client);
    StorageAdvisor advisor(advisorEndpoint, inbox, runtime::Clock::system());
    AppController* advised = nullptr;  // set below; bootstrap runs once the window shows
    services.startStorageAdvisor = [&advisor, &advised] {
        if (advised) advisor.start(*advised);
    };
    AppController controller(services);
    advised = &controller;

    AppControllerVolumeHost volumeHost(controller);
    ClientVolumeEndpoint volumeEndpoint(&application, client);
    // One store of schedules for every view of the application.
    ScheduleStore schedules(volumeEndpoint);
    schedules.follow(runtime::Clock::system(), ScheduleStore::kFollowInterval, ScheduleEventLog::shared(), volumeHost);
    controller.followSchedules(schedules);
    // Pushes stop when the helper restarts, even too briefly for the ping to see.
    EventChannel events(runtime::Clock::system(), HelperCalls::shared(), [&client] { return client.warmUpEventChannel(); });
    QObject::connect(&events, &EventChannel::reopened, &schedules, &ScheduleStore::eventChannelReopened);
    QObject::connect(&events, &EventChannel::reopened, &controller, &AppController::eventChannelReopened);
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
    ClientVersionControlEndpoint versionEndpoint(&application, client);
    // Every window reveals the same way: the file manager asked off the GUI
    // thread, the folder opened by the desktop's handler when none answers.
    const RevealSteps desktopReveal{
        [&fileManager](const std::string& item) { return fileManager.showItemAndWait(item); },
        [](const std::string& folder) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
        }};
    VersionControlServices versionServices{
        versionEndpoint, runtime::Clock::system(),
        revealInFileManager(HelperCalls::shared(), &application, desktopReveal),
        // A window's leases (dragged-out versions among them) go when it does.
        [](const std::string& holder) { SnapshotMountLeases::shared().release(holder); }};
    versionServices.open = versionOpenServices(SnapshotMountLeases::shared(), client, versionServices.showInFileManager);
    ClientRestoreEndpoint restoreEndpoint(&application, client);
    VersionRestoreServices restoreServices{restoreEndpoint, SnapshotMountLeases::shared()};
    versionServices.restore = &restoreServices;
    volumeViews.factories.versionControl = [&versionServices](QWidget* parent) {
        return new VersionControlTab(versionServices, parent);
    };

    // Created with the application: starts the updater at once.
    UpdateController updater(std::make_unique<PackagedSoftwareUpdater>(),
                             {endpoint, runtime::Clock::system(), {}});
    HelperUninstall uninstall(
        {helper, service, loginItem, prompter, preferences, HelperCalls::shared(),
         [&volumeService] { return volumeService.listVolumes(false, false); },
         [&client](const std::string& volume) { return client.listSnapshots(volume, false, false); },
         [&client](const HelperUninstall::DeleteSpecs& specs, const std::string& volume) {
             return client.deleteSnapshots(specs, volume);
         },
         {}, {}, {}, [] { QCoreApplication::quit(); }, &installation, {},
         [&client](const std::vector<std::string>& paths) { return client.unmountSnapshots(paths); }});
    // A notice's own-scheme link goes straight to the dispatcher (made
    // below): handing it to the desktop would start a second process.
    std::function<void(const std::string&)> openLink;
    X11TemporalHotKey hotKey([&openLink] { openLink(kTemporalSearchLink); });

    WindowRegistry windows;
    // Nothing is usable before the licence is accepted: a window asked for
    // from outside the main window (the desktop's actions, the tray panel,
    // a critical notice) waits for the acceptance, as links do, and the
    // sheet's Quit drops it. The main window carries the sheet itself.
    auto openOnceLicensed = [&controller, &windows](std::string id, std::function<void()> then = {}) {
        if (id == kMainWindowID) {
            windows.open(id);
            return;
        }
        controller.afterEULAAccepted([&windows, id, then] {
            windows.open(id);
            if (then) then();
        });
    };
    // Opening a window first brings the application forward.
    std::function<void()> makeRegular = [] {};
    volumeViews.openWindow = [&windows](const std::string& id, const std::string& value) { windows.open(id, value); };
    ContentServices content{controller, inbox, volumeViews, runtime::Clock::system()};
    content.openLoginItems = [&service] { service.openLoginItemsSettings(); };
    content.openWindow = [&windows](const std::string& id) { windows.open(id); };

    SceneFactories scenes = placeholderScenes();
    // Comparison windows filter and build their trees on a queue of their
    // own, so a long pass never waits behind a helper call.
    QueueOffloader comparisons(
        runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.comparison", runtime::QoS::userInitiated));
    ComparisonServices comparisonServices{diffFilters, IndexProgressTracker::shared(), runtime::Clock::system(),
                                          comparisons, clientDiffRunner(&application, client, HelperCalls::shared())};
    // Their mount calls answer through the application: a mount made for a
    // window that closed meanwhile still goes, and the releaser outlives
    // every window. Copies out of snapshots run on a queue of their own.
    ClientMountCalls comparisonMountCalls(&application, client);
    MountReleaser comparisonReleaser(comparisonMountCalls, runtime::Clock::system());
    QueueOffloader restores(
        runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.restores", runtime::QoS::userInitiated));
    ComparisonActionServices comparisonActions{
        comparisonMountCalls, comparisonReleaser, comparisons, restores, desktopReveal.showItem,
        desktopReveal.openFolder,
        [&inbox, &authorization](const std::vector<std::string>& paths) {
            postSnapshotRemainsMountedNotice(paths, inbox, [&authorization](const std::string& t, const std::string& b) {
                authorization.post(t, b);
            });
        }};
    comparisonServices.actions = &comparisonActions;
    comparisonServices.preview = [](const QString& path, std::function<void(const QString&)> reveal,
                                    QWidget* parent) -> SteppingPreviewSheet* {
        return new PreviewSheet(path, std::move(reveal), parent, true);
    };
    scenes.snapshotDiffHost = [&comparisonServices](const std::optional<std::string>& key) {
        return makeSnapshotDiffHost(key, comparisonServices);
    };
    // The activity card and the Disk Health window.
    ProcDiskIOCounters diskCounters;
    ClientSmartReportEndpoint smartEndpoint(&application, client);
    DiskActivityServices diskActivity{runtime::Clock::system(), diskCounters, smartEndpoint,
                                      [&windows](const std::string& id, const std::string& value) {
                                          windows.open(id, value);
                                      }};
    volumeViews.factories.volumeActivity = volumeActivityFactory(diskActivity);
    volumeViews.factories.spaceAnalysis = [&client, &application](const volumes::APFSVolume& volume, uint64_t xid,
                                                                 const std::optional<std::string>& name,
                                                                 QWidget* parent) -> QWidget* {
        auto fetch = [&client, &application](const std::string& uuid, uint64_t snapshot,
                                             std::function<void(Result<protocol::HostageReport>)> done) {
            HelperCalls::shared().call<Result<protocol::HostageReport>>(
                &application, [&client, uuid, snapshot] { return client.spaceHostageReport(uuid, snapshot); },
                std::move(done));
        };
        return new SpaceHeldSheet(volume, xid, name, fetch, parent);
    };
    scenes.diskHealthWindow = [diskActivity](const std::string& value) {
        return makeDiskHealthWindow(value, diskActivity);
    };
    auto openNotifications = [&windows, &makeRegular] {
        makeRegular();
        windows.open(kNotificationsWindowID);
    };
    scenes.notificationsWindow = [&inbox, &openLink] {
        return static_cast<QWidget*>(new NotificationsWindow(
            inbox, [] { return Date::now(); }, [&openLink](const std::string& link) { openLink(link); }));
    };
    scenes.notificationBell = [&inbox, openNotifications](QWidget* parent) {
        return static_cast<QWidget*>(new NotificationBell(inbox, openNotifications, parent));
    };
    scenes.menuBarNotifications = [&inbox, openNotifications](QWidget* parent) {
        return static_cast<QWidget*>(new MenuBarNotifications(inbox, openNotifications, parent));
    };
    RootServices root;
    root.notificationBell = [&scenes](QWidget* parent) { return scenes.notificationBell(parent); };
    // The setup assistant, made afresh for each showing of its sheet. The
    // extension probe blocks on a queue of its own, never on the helper calls'.
    QueueOffloader probes(
        runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.probes", runtime::QoS::userInitiated));
    OnboardingContext onboardingContext{controller, loginItems, schedules, volumeEndpoint, extensions,
                                        runtime::Clock::system(), probes,
                                        [&service] { service.openLoginItemsSettings(); },
                                        [&authorization] { authorization.ensureAuthorized([](bool) {}); }};
    root.onboardingView = [&onboardingContext](AppController&, QWidget* parent) -> QWidget* {
        return makeOnboardingView(onboardingContext, parent);
    };
    MainWindow window(content, root);
    scenes.activityWindow = [&activity] { return static_cast<QWidget*>(new ActivityWindow(activity)); };
    scenes.aboutWindow = [] { return static_cast<QWidget*>(new AboutWindow); };
    ClientEmailSettingsEndpoint emailEndpoint(&application, client);
    EmailSettingsModel emailSettings(emailEndpoint, runtime::Clock::system());
    scenes.versionControlWindow = [&versionServices](const std::optional<VersionControlRequest>& request) {
        return static_cast<QWidget*>(new VersionControlWindow(versionServices, request));
    };
    scenes.settingsWindow = [&] {
        return static_cast<QWidget*>(new SettingsView(
            {controller, updater, preferences, loginItems, notificationSettings, hotKey, &emailSettings}));
    };
    // Temporal Search reveals through the same path as the timeline.
    auto revealFile = versionServices.showInFileManager;
    scenes.temporalSearchWindow = [&, revealFile] {
        TemporalSearchServices search{versionEndpoint, restoreEndpoint, SnapshotMountLeases::shared(),
                                      runtime::Clock::system(), [&controller] { return controller.volumes(); },
                                      [&](const VersionControlRequest& request) {
                                          makeRegular();
                                          windows.open(kVersionControlWindowID, request.key());
                                      },
                                      revealFile};
        return static_cast<QWidget*>(new TemporalSearchWindow(
            search, [revealFile](const QString& path) { revealFile(path.toStdString()); }));
    };
    registerScenes(windows, &window, scenes);
    QObject::connect(&windows, &WindowRegistry::aboutToOpen, &windows, [&](const QString& id) {
        makeRegular();
        if (id == kActivityWindowID) QTimer::singleShot(0, &activity, [&activity] { activity.ingestNow(true); });
    });

    ClientFinderLinkEndpoint finderEndpoint(&application, client, HelperCalls::shared());
    FinderSnapshotRequests finderRequests({finderEndpoint, inbox, [&controller] { return controller.volumes(); },
                                           [](std::function<void(bool)> answer) {
                                               askToAllowSnapshot(nullptr, std::move(answer));
                                           },
                                           [](const std::string& line) { logLine(line); }});
    // What a link opens or asks for waits for the licence to be accepted.
    DeepLinkDispatcher dispatcher({[&windows] { windows.open(kTemporalSearchWindowID); },
                                   [&windows](const VersionControlRequest& request, bool) {
                                       windows.open(kVersionControlWindowID, request.key());
                                   },
                                   [&controller] { return controller.volumes(); },
                                   {},
                                   [&finderRequests](const FinderSnapshotRequest& r) { finderRequests.handle(r); },
                                   [&finderRequests] { finderRequests.rejectInvalidBatch(); },
                                   [&controller, &windows](const volumes::APFSVolume& volume, bool activates) {
                                       controller.setSelected(volume);
                                       if (activates)
                                           windows.open(kMainWindowID);
                                       else if (auto* main = windows.window(kMainWindowID); main && !main->isVisible())
                                           main->show();  // shown, not raised over the user's work
                                   },
                                   [&versionEndpoint](const std::string& volume, std::function<void(Result<bool>)> done) {
                                       versionEndpoint.hasIndexedSnapshot(volume, std::move(done));
                                   },
                                   &inbox,
                                   &runtime::Clock::system(),
                                   [&controller](std::function<void()> go) {
                                       controller.afterEULAAccepted(std::move(go));
                                   }});
    openLink = [&dispatcher](const std::string& link) {
        const QUrl url(QString::fromStdString(link));
        if (url.scheme().compare("tessarune", Qt::CaseInsensitive) == 0)
            dispatcher.dispatch(link);
        else
            QDesktopServices::openUrl(url);
    };
    AppDelegate delegate({preferences, hotKey, notifier, dispatcher, [] { return MenuBarExtra::trayAvailable(); }, {},
                          [&windows] { windows.open(kMainWindowID); }});
    makeRegular = [&delegate] { delegate.makeRegular(); };
    // The desktop shell's search, while this instance holds the session name.
    GnomeSearchProvider searchProvider(
        deletedFiles, {[&delegate](const std::string& identifier) {
                           delegate.continueUserActivity(kSearchItemActivityType, identifier);
                       },
                       [&windows, &controller] {
                           controller.afterEULAAccepted([&windows] { windows.open(kTemporalSearchWindowID); });
                       }});
    if (claim == SingleInstance::Claim::primary && !searchProvider.registerOn(QDBusConnection::sessionBus()))
        logLine("The desktop search provider could not be registered");

    MenuServices menuServices{controller, updater, windows};
    menuServices.openSettings = [&windows] { windows.open(kSettingsWindowID); };
    menuServices.quit = [] { QCoreApplication::quit(); };
    menuServices.openLoginItems = [&service] { service.openLoginItemsSettings(); };
    menuServices.uninstall = [&uninstall] { uninstall.confirmUninstall(); };
    auto menus = installAppMenus(window.menuBar(), menuServices);

    // The tray icon and its panel, for the whole run.
    MenuBarPanelModel::Shell panelShell;
    panelShell.makeRegular = [&delegate] { delegate.makeRegular(); };
    panelShell.openWindow = [&openOnceLicensed](const std::string& id) { openOnceLicensed(id); };  // raises and activates
    panelShell.openSettings = [&openOnceLicensed] {
        openOnceLicensed(kSettingsWindowID, [] { focusSettingsWindow(runtime::Clock::system(), 20); });
    };
    panelShell.quit = [] { QCoreApplication::quit(); };
    MenuBarPanelModel panelModel(controller, FreeSpaceTracker::shared(), panelShell);
    MenuBarPanel panel(panelModel, scenes.menuBarNotifications);
    QIcon trayIcon = installedMenuBarIcon();
    MenuBarExtra extra(panel, trayIcon.isNull() ? scenes.menuBarLabel() : trayIcon);
    // The icon again on each change of the inbox: a red dot while a critical notice is unread.
    auto retintTray = [&extra, &inbox, trayIcon] {
        extra.trayIcon()->setIcon(badgedIcon(trayIcon, inbox.unreadCriticalCount() > 0, paletteIsDark()));
    };
    QObject::connect(&inbox, &NotificationStore::itemsChanged, &extra, retintTray);
    retintTray();
    // A critical notice brings the application forward when alerts are on.
    QObject::connect(&inbox, &NotificationStore::attentionSeqChanged, &extra, [&] {
        if (!notificationSettings.alertsEnabled()) return;
        delegate.makeRegular();
        openOnceLicensed(kNotificationsWindowID);
    });
    QObject::connect(&inbox, &NotificationStore::persistenceMessageChanged, window.content(),
                     [&window] { window.content()->refreshStorageNotice(); });
    // Its snapshot shortcut works from every window, the panel closed too.
    auto shared = menus.all;
    shared.append(panel.snapshotAction());
    window.addAction(panel.snapshotAction());
    panel.addAction(menus.quit);  // Ctrl+Q in the panel too, as the one Quit action
    windows.setSharedActions(shared);

    QObject::connect(&instance, &SingleInstance::activateRequested, &delegate, [&delegate] { delegate.reopen(); });
    QObject::connect(&instance, &SingleInstance::openRequested, &instance,
                     [&dispatcher](const QString& link, bool activates) {
                         dispatcher.dispatch(link.toStdString(), activates);
                     });
    QObject::connect(&instance, &SingleInstance::actionRequested, &delegate, [&](const QString& name) {
        static const std::map<QString, const char*> kActions = {{"main", kMainWindowID},
                                                                {"about", kAboutWindowID},
                                                                {"search", kTemporalSearchWindowID},
                                                                {"settings", kSettingsWindowID}};
        // The application's own Quit, for whatever ends it from outside
        // (the README's uninstall by hand): as the Quit menu does, or with
        // the licence or set-up sheet up, whose window refuses to close, as
        // the sheet's Quit does.
        if (name == "quit") {
            if (controller.showEULASheet() || controller.showOnboarding()) return controller.quitApplication();
            return QCoreApplication::quit();
        }
        auto it = kActions.find(name);
        if (it != kActions.end())
            openOnceLicensed(it->second);
        else
            logLine("Ignored an unknown action: " + name.left(80).toStdString());
    });
    QObject::connect(&helper, &HelperManager::connectionChanged, &activity, [&] {
        if (helper.connection().isOnline()) activity.ingestNow(false);
    });
    delegate.applicationDidFinishLaunching();
    reportStartupWhenReady(controller, [&window] { return window.isVisible(); });
    window.show();
    // The start's own links, once the window is up.
    QTimer::singleShot(0, &instance, [&dispatcher, links] {
        for (const auto& link : links) dispatcher.dispatch(link.toStdString());
    });
    // Showing the window started the controller's start-up.
    int status = application.exec();
    // A quit from a set-up sheet ends here at once: preferences are on disk,
    // and no destructor races the helper client's threads.
    if (controller.isQuitting()) {
        instance.leaveBus();
        _exit(0);
    }
    // Calls and scans still on their queues borrow the objects of this
    // function; they go only once that work has ended. Dropping the
    // connections ends calls that wait for an answer. A preview's read uses
    // Qt's process-wide objects, which the end of the process destroys.
    // Work that outlasts the wait ends with the process instead of running
    // on freed objects.
    client.invalidateAllConnections();
    if (!waitForQueuedWork(std::chrono::seconds(40), {&volumeScans, &comparisons, &restores, &probes})) {
        instance.leaveBus();
        _exit(status);
    }
    return status;
}
