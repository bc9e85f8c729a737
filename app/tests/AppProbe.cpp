// An installed gui-class client for the end-to-end tests: runs the
// application's own objects against the installed helper and prints what
// they saw.
//   manager <socket> <helper> <prefix>      the helper manager goes online
//   snapshot <socket> <helper> <volumeUUID> <dataDir>
//                                           a created snapshot reaches the
//                                           tracker and the activity store
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <string>

#include "app/core/ActivityStore.hpp"
#include "app/core/HelperManager.hpp"
#include "app/core/HelperStatusBridge.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/BuildInfo.hpp"

using namespace tr;
using namespace tr::app;

namespace {

// Runs the event loop until `done` holds or 30 seconds passed.
bool runUntil(const std::function<bool()>& done) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(30000);
    while (!done() && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return done();
}

int manager(client::HelperClient& client, const std::string& prefix) {
    SystemdServiceManager::Options options;
    options.systemd = false;
    options.prefix = prefix;
    options.asRoot = true;
    SystemdServiceManager service(options);
    ClientHelperEndpoint endpoint(QCoreApplication::instance(), client);
    Preferences preferences("/nonexistent-preferences");
    InMemoryNotificationInbox inbox;
    bool probed = false;
    HelperManager helper({service, endpoint, preferences, inbox, runtime::Clock::system(), HelperCalls::shared(),
                          nullptr, build::kVersion, build::kBuildNumber, [&](bool, const std::string& line) {
                              std::printf("log=%s\n", line.c_str());
                              if (line.find("health") != std::string::npos) probed = true;
                          }});
    helper.startMonitoring();
    // A helper without the health report answers the probe with an error,
    // which the manager logs; either way the probe ran.
    bool ok = runUntil([&] { return helper.connection().isOnline() && (helper.health() || probed); });
    if (helper.health() || probed) std::printf("probed=yes\n");
    std::printf("state=%s\n", helper.state().kind == InstallState::Kind::enabled ? "enabled" : "other");
    std::printf("connection=%s %s\n", helper.connection().isOnline() ? "online" : "not-online",
                helper.connection().text.c_str());
    std::printf("app=%s\n", build::kVersion);
    if (helper.health()) std::printf("health=%s\n", std::string(protocol::rawValue(helper.health()->overall())).c_str());
    return ok ? 0 : 1;
}

int snapshot(client::HelperClient& client, const std::string& volume, const std::string& dataDir) {
    auto& tracker = SnapshotListChangeTracker::shared();
    client.warmUpEventChannel();
    auto created = client.createSnapshot(volume, "app");
    if (!created) {
        std::printf("error=%s\n", created.error().description.c_str());
        return 1;
    }
    std::printf("created=%s\n", created->c_str());
    // The helper pushes the UUID in its own case.
    bool ok = runUntil([&] { return tracker.latest() && lowerCased(tracker.latest()->volumeUUID) == lowerCased(volume); });
    if (tracker.latest()) std::printf("changed=%s\n", lowerCased(tracker.latest()->volumeUUID).c_str());
    ActivityStore store(dataDir);
    auto ingested = store.ingestBlocking();
    if (!ingested) std::printf("ingest-error=%s\n", ingested.error().description.c_str());
    for (const auto& e : store.newest(50))
        std::printf("activity=%s %s %s\n", std::string(rawValue(e.kind)).c_str(), e.succeeded ? "ok" : "failed",
                    e.snapshotName.value_or("").c_str());
    return ok && ingested ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s manager|snapshot <socket> <helper> ...\n", argv[0]);
        return 64;
    }
    const std::string mode = argv[1];
    auto targets = std::make_shared<HelperEventTargets>();
    targets->context = &app;
    client::HelperClient::setEventReceiverFactory([targets] { return std::make_shared<HelperStatusBridge>(targets); });
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    int rc = 64;
    if (mode == "manager") rc = manager(client, argv[4]);
    if (mode == "snapshot" && argc == 6) rc = snapshot(client, argv[4], argv[5]);
    std::fflush(stdout);
    return rc;
}
