// An installed gui-class client that runs the timeline's restore monitor
// against the installed helper and prints what the card and the outcome
// lines showed.
//   follow <socket> <helper> <jobID>          follows a job the helper never ran
//   copy|cancel|hide-show <socket> <helper> <volumeUUID> <path>
//                                             a copy of the item from the
//                                             volume's newest snapshot, followed
//                                             to its end; cancelled once it
//                                             copies; or the timeline hidden
//                                             while it copies and shown again
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/core/versions/RestoreMonitor.hpp"
#include "app/core/versions/VersionRestore.hpp"
#include "shared/client/HelperClient.hpp"

using namespace tr;
using namespace tr::app;

namespace {

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(int(limit.count()));
    while (!done() && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

void printLines(const RestoreMonitor& monitor) {
    const auto& job = monitor.activeJob();
    std::printf("card=%s\n", job ? restorePhaseText(job->phase).toStdString().c_str() : "none");
    std::printf("message=%s\n", monitor.restoreMessage().value_or("").toStdString().c_str());
    std::printf("error=%s\n", monitor.restoreError().value_or("").toStdString().c_str());
}

int follow(RestoreMonitor& monitor, const std::string& jobID) {
    RestoreJobStatus shown;
    shown.jobID = jobID;
    monitor.setActiveJob(shown);
    monitor.startJobPolling(jobID, RestoreMode::copy);
    const bool ended = runUntil([&] { return !monitor.isFollowing(); });
    printLines(monitor);
    return ended ? 0 : 1;
}

int restore(client::HelperClient& client, RestoreMonitor& monitor, const std::string& mode, const std::string& volume,
            const std::string& path) {
    auto listed = client.listSnapshots(volume, false, false);
    if (!listed || listed->empty()) {
        std::printf("listing=failed\n");
        return 1;
    }
    uint64_t xid = 0;
    for (const auto& r : *listed) xid = std::max(xid, r.xid);
    monitor.startRestore(RestoreStart{volume, path, xid, false, false, path});
    auto copying = [&] {
        const auto& job = monitor.activeJob();
        return job && job->phase == RestoreJobStatus::Phase::copying && job->filesCopied > 0;
    };
    if (mode == "cancel") {
        if (!runUntil(copying)) return 1;
        monitor.cancelJob(monitor.activeJob()->jobID);
    } else if (mode == "hide-show") {
        if (!runUntil(copying)) return 1;
        monitor.hide();
        const auto seen = monitor.activeJob()->filesCopied;
        runUntil([] { return false; }, std::chrono::seconds(1));
        std::printf("hidden-card-moved=%s\n", monitor.activeJob()->filesCopied != seen ? "yes" : "no");
        monitor.show();
    }
    const bool ended = runUntil([&] { return monitor.activeJob() && monitor.activeJob()->isTerminal(); });
    if (!ended) std::printf("ended=no\n");
    if (monitor.activeJob()) std::printf("restored=%s\n", monitor.activeJob()->restoredPath.value_or("").c_str());
    printLines(monitor);
    // The ended job leaves the card after its linger.
    runUntil([&] { return !monitor.activeJob(); }, std::chrono::seconds(10));
    std::printf("card-after=%s\n", monitor.activeJob() ? "shown" : "none");
    return ended ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s follow|copy|cancel|hide-show <socket> <helper> ...\n", argv[0]);
        return 64;
    }
    const std::string mode = argv[1];
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    int rc = 64;
    {
        ClientRestoreEndpoint endpoint(&app, client);
        RestoreMonitor monitor({endpoint, runtime::Clock::system(),
                                [](const std::string& p) { std::printf("revealed=%s\n", p.c_str()); }, {}});
        if (mode == "follow" && argc == 5) rc = follow(monitor, argv[4]);
        if ((mode == "copy" || mode == "cancel" || mode == "hide-show") && argc == 6)
            rc = restore(client, monitor, mode, argv[4], argv[5]);
        monitor.hide();
    }
    // Calls still on the queue borrow the client.
    client.invalidateAllConnections();
    if (!HelperCalls::shared().waitUntilIdle(std::chrono::seconds(10))) rc = 3;
    std::fflush(stdout);
    return rc;
}
