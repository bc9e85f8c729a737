// libexec/tessarune-findersync: the file-manager extension's host, started
// by the session bus on the shim's first call. A second start exits.
#include <random>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include "app/platform/FreedesktopNotifier.hpp"
#include "findersync/host/ApplicationLink.hpp"
#include "findersync/host/BadgeBus.hpp"
#include "findersync/host/BadgeService.hpp"
#include "findersync/host/FinderSyncBus.hpp"
#include "findersync/host/FinderSyncHost.hpp"
#include "platform/diskevents/DiskEventMonitor.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/InstallationState.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/TerminationSignals.hpp"

using namespace tr;
using namespace tr::findersync;

namespace {

// SIGTERM and SIGINT end the event loop, so the badge socket is removed on
// the way out.
void quitOnTermination(QCoreApplication& application) {
    const int termination = runtime::installTerminationPipe(true);
    if (termination < 0) return;
    auto* notifier = new QSocketNotifier(termination, QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] { QCoreApplication::quit(); });
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    quitOnTermination(application);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A host still running after a by-hand uninstall writes no diagnostics.
    const InstallationState installation = InstallationState::ofRunningProgram();
    FinderDiagnostics diagnostics({.installation = &installation});
    auto helperQueue = runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.findersync.helper");
    auto& client = client::HelperClient::shared();
    const std::string prefix = paths::installPrefix();
    app::FreedesktopNotifier notifier(bus);

    FinderHostServices services{
        [&client] { return client.finderSyncRoots(); },
        [&client](const std::string& action, const std::string& payload) {
            return client.issueFinderActionTicket(action, payload);
        },
        [bus, prefix, &notifier](const std::string& link, bool activates,
                                 const std::optional<SessionEnvironment>& session) {
            return openInApplication(bus, link, activates, prefix, session,
                                     [&notifier](StartFailure failure, const std::string& why) {
                                         // The user chose an action and would otherwise see nothing happen.
                                         oslog::write("com.brambleoak.tessarune.findersync", "sync",
                                                      oslog::Level::error, why);
                                         notifier.notify(kFailedStartTitle, failedStartBody(failure), std::nullopt);
                                     });
        },
        [helperQueue](std::function<void()> call) { helperQueue->async(std::move(call)); },
        [] {
            std::random_device device;
            std::uniform_int_distribution<uint64_t> draw(0, uint64_t(1) << 53);
            uint64_t r = draw(device);
            return r == (uint64_t(1) << 53) ? 1.0 : double(r) * 0x1p-53;
        },
        {},
    };
    FinderSyncHost host(services, diagnostics, runtime::Clock::system());
    FinderSyncBus service(host, bus);
    if (!service.claim()) return 0;

    // Badge lookups: 12 at a time plus the two gate questions. A folder asks
    // file after file, so the workers linger rather than start per file, and
    // for the first millisecond watch for the next file instead of sleeping:
    // it comes a bus round trip after the answer, and waking a sleeping
    // thread for it, the worker or the badge reader, costs about as much
    // again. So the worker reads it from the connection itself.
    auto badgeQueue = runtime::DispatchQueue::concurrentLingering(
        "com.brambleoak.tessarune.findersync.badges", runtime::QoS::userInitiated, std::chrono::seconds(5), 16,
        std::chrono::milliseconds(1), [] { BadgeBus::serveAnsweredConnection(); });
    // A lookup's worker reads its helper reply itself, on a connection of
    // its own (at most one per permit): no reader thread to wake it and no
    // watchdog timer to arm, the cost of a cold answer beyond the call.
    client::HelperClient::Configuration lookupClientConfiguration;
    lookupClientConfiguration.callerReads = true;
    // Never destroyed, like the shared client: a worker may still ask at exit.
    auto& lookupClient = *new client::HelperClient(lookupClientConfiguration);
    BadgeHelperCalls badgeCalls{
        [&client] { return badgesShown(client.getHelperSettings()); },
        [&client](const std::string& uuid) { return client.indexedXIDs(uuid); },
        [&lookupClient](const std::string& uuid, const std::string& path, const std::function<void()>& meanwhile) {
            return lookupClient.fileVersions(uuid, path, meanwhile);
        },
        // The item's context holds its path already resolved.
        [](const std::string& resolvedPath) { return volumes::FinderLiveMetadata::readResolved(resolvedPath); },
        // The worker that has the answer gives it: a hop to the event loop
        // would cost more than the host's own work on a lookup.
        [badgeQueue](std::function<void()> work, std::function<void()> done) {
            badgeQueue->async([work = std::move(work), done = std::move(done)] {
                work();
                done();
            });
        },
    };
    BadgeService badges(badgeCalls, host.roots(), diagnostics, runtime::Clock::system());
    host.onObservationEnded([&badges](const std::string& folder) { badges.endObserving(folder); });
    service.serveBadges(badges);
    // Stopped before the service it serves goes.
    BadgeBus badgeBus(badges);
    if (std::string why; !badgeBus.claim(&why))
        oslog::write("com.brambleoak.tessarune.findersync", "sync", oslog::Level::error,
                     "badges not served: " + why);

    diskevents::DiskEventMonitor::Options options;
    options.isSnapshotMount = [](const MountEntry& e) { return TessaruneXPC::isSnapshotMount(e.mountPoint, e.fsType); };
    auto monitor = diskevents::DiskEventMonitor::start(std::move(options), [&host](const diskevents::DiskEvent& e) {
        // Snapshot mounts come and go with browsing; they change no root.
        if (e.snapshotMount || e.kind == diskevents::DiskEventKind::changed || e.mountPoint.empty()) return;
        const char* trigger = e.kind == diskevents::DiskEventKind::appeared ? "mount" : "unmount";
        QMetaObject::invokeMethod(&host, [&host, trigger] { host.mountEvent(trigger); }, Qt::QueuedConnection);
    });
    host.start();
    int status = application.exec();
    monitor.reset();
    return status;
}
