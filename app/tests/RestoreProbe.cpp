// An installed gui-class client that restores versions through the version
// timeline against the installed helper and prints what the card and the
// outcome lines showed.
//   follow <socket> <helper> <jobID>          follows a job the helper never ran
//   prepare <socket> <helper> <volumeUUID>    a snapshot of the volume, indexed
//   <action> <socket> <helper> <volumeUUID> <mountPath> <path> [<folder>]
//     the newest version of the item through the timeline's rows:
//     copy            "Restore a Copy", followed to its end and revealed
//     replace-safe    "Replace Original…", "Take Safety Snapshot and Replace"
//     replace-bare    "Replace Original…", "Replace Without Snapshot"
//     cancel          a copy, cancelled from the card once it copies
//     hide-show       a copy, the tab switched away while it copies and back
//     drag            the drag handle; the dropped URI copied with cp -a
//                     into <folder>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/versions/RestoreMonitor.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/core/versions/VersionRestore.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/versions/RestoreViews.hpp"
#include "app/ui/versions/VersionControlView.hpp"
#include "app/ui/versions/VersionRestoreActions.hpp"
#include "app/ui/versions/VersionTimelinePane.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/mounts/MountTable.hpp"

using namespace tr;
using namespace tr::app;
using probe::runUntil;

namespace {

// All three lines are printed whatever the outcome, with "none" or an empty value for what is
// absent, so a test can match "error=" as a whole line to prove that no error was shown.
void printLines(const RestoreMonitor& monitor) {
    const auto& job = monitor.activeJob();
    std::printf("card=%s\n", job ? restorePhaseText(job->phase).toStdString().c_str() : "none");
    std::printf("message=%s\n", monitor.restoreMessage().value_or("").toStdString().c_str());
    std::printf("error=%s\n", monitor.restoreError().value_or("").toStdString().c_str());
}

// Seeds the monitor with a status that holds only the job ID, so there is a card to clear, then
// polls until the monitor stops following. The result is 0 when following ends within 60 seconds,
// even if it ended with an error; the caller reads that from the printed lines.
int follow(RestoreEndpoint& endpoint, const std::string& jobID) {
    RestoreMonitor monitor({endpoint, runtime::Clock::system(), {}, {}});
    RestoreJobStatus shown;
    shown.jobID = jobID;
    monitor.setActiveJob(shown);
    monitor.startJobPolling(jobID, RestoreMode::copy);
    const bool ended = runUntil([&] { return !monitor.isFollowing(); }, 60000);
    printLines(monitor);
    monitor.hide();
    return ended ? 0 : 1;
}

// Status 1 covers a snapshot that failed and one not indexed within the default 90 seconds of
// snapshotIndexed. The timeline actions need this run first, since they pick a row of an existing
// version.
int prepare(client::HelperClient& client, const std::string& uuid) {
    const auto xid = probe::snapshotIndexed(client, uuid, "restore");
    std::printf("prepared=%s\n", xid ? std::to_string(*xid).c_str() : "no");
    return xid ? 0 : 1;
}

// Qt tells the button that caused an event from the buttons held during it: a press has left for
// both, a move has none and left, a release has left and none. sendEvent delivers at once and does
// not take ownership, so the event can live on the stack.
void sendMouse(QWidget* w, QEvent::Type type, QPoint at) {
    const auto button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const auto buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, w->mapToGlobal(at), button, Qt::MouseButtons(buttons), Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

// Expects volume UUID, mount path and item path in args, plus the target folder for a drag. A
// restore that ends in an error still returns 0, so a refused replacement is seen in the "error="
// line; 1 means that no row appeared or a wait ran out.
int throughThePane(client::HelperClient& client, const std::string& action, const std::vector<std::string>& args) {
    const std::string& uuid = args[0];
    const std::string& mount = args[1];
    const std::string& path = args[2];
    QObject context;
    ClientVersionControlEndpoint versions(&context, client);
    ClientRestoreEndpoint restores(&context, client);
    ClientMountLeaseEndpoint mounts(&context, client);
    SnapshotMountLeases leases(mounts, runtime::Clock::system(), [](const std::string& line) {
        std::printf("lease-log=%s\n", line.c_str());
    });
    // The drop: the file manager's part, a copy as this user.
    QString dropped;
    VersionRestoreServices restoreServices{restores, leases, {}, [&](QMimeData* data, const QPixmap&) {
                                               const QString uris = QString::fromUtf8(data->data("text/uri-list"));
                                               std::printf("dragged=%s\n", uris.trimmed().toStdString().c_str());
                                               dropped = data->urls().value(0).toLocalFile();
                                               delete data;
                                               // The file name is taken from the data before it is
                                               // deleted here. execute blocks until cp ends, so its
                                               // status decides the drop action that is returned.
                                               const int status = QProcess::execute(
                                                   "cp", {"-a", dropped, QString::fromStdString(args.at(3))});
                                               std::printf("cp=%d\n", status);
                                               return status == 0 ? Qt::CopyAction : Qt::IgnoreAction;
                                           }};
    // Revealing only prints the path, which lets a test count the reveals without a file manager.
    VersionControlServices services{versions, runtime::Clock::system(),
                                    [](const std::string& p) { std::printf("revealed-item=%s\n", p.c_str()); }};
    services.restore = &restoreServices;

    // Declared after the services, leases and endpoints, so the widget and the tab it owns are
    // destroyed before the objects they refer to.
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* tab = new VersionControlTab(services, &host);
    layout->addWidget(tab);
    tab->present({uuid, "vol", mount, path}, {});
    host.resize(900, 600);
    host.show();
    auto* pane = tab->view()->timelinePane();
    // Looks the buttons up afresh on each call, and gives an empty list while the pane has no
    // content, so it can serve as a wait condition.
    auto menus = [&] {
        return pane->timelineContent() ? pane->timelineContent()->findChildren<QToolButton*>("restoreMenu")
                                       : QList<QToolButton*>{};
    };
    if (!runUntil([&] { return !menus().isEmpty(); }, 60000)) {
        std::printf("versions=none %s\n", tab->view()->timeline().payloadError().value_or("").c_str());
        return 1;
    }
    auto& monitor = pane->restoreActions()->monitor();
    // The phase alone is not enough: with 0 files copied this is still false, so cancelling or
    // hiding happens in the middle of a copy.
    auto copying = [&] {
        const auto& job = monitor.activeJob();
        return job && job->phase == RestoreJobStatus::Phase::copying && job->filesCopied > 0;
    };
    if (action == "drag") {
        auto* handle = pane->timelineContent()->findChildren<VersionDragHandle*>().value(0);
        sendMouse(handle, QEvent::MouseButtonPress, {4, 4});
        // The pointer moves 36 pixels, from x = 4 to x = 40, well past Qt's default drag start
        // distance of 10.
        sendMouse(handle, QEvent::MouseMove, {40, 4});
        // Built before the event loop runs again, so the handle is not needed after the wait.
        const SnapshotMountLeases::Key key{uuid, handle->version().snapshot.xid};
        const bool dragged = runUntil([&] { return !dropped.isEmpty() || monitor.restoreError(); }, 60000);
        printLines(monitor);
        std::printf("holders=%zu\n", leases.holders(key).size());
        // Every holder lets go, so the mount goes with the probe.
        const auto mountPath = leases.leasedPath(key);
        for (const auto& holder : leases.holders(key)) leases.release(holder);
        // Without a leased path there is nothing to wait for. The result is not used, so a mount
        // that outlasts the 30 seconds leaves the exit status unchanged.
        runUntil([&] { return !mountPath || !MountTable::isMountPoint(*mountPath); }, 30000);
        return dragged ? 0 : 1;
    }
    if (action == "copy" || action == "cancel" || action == "hide-show") {
        menus()[0]->menu()->actions()[0]->trigger();
    } else {
        menus()[0]->menu()->actions()[1]->trigger();
        // The box is fetched after trigger returns, so the replace action must open it without
        // blocking in a loop of its own.
        QMessageBox* box = pane->restoreActions()->confirmation();
        const QString choice = action == "replace-safe" ? kTakeSafetySnapshotAndReplace : kReplaceWithoutSnapshot;
        // Button texts can carry an '&' that marks the keyboard shortcut, so it is removed before
        // comparing.
        for (auto* b : box->findChildren<QPushButton*>())
            if (b->text().remove('&') == choice) b->click();
    }
    if (action == "cancel") {
        if (!runUntil(copying, 60000)) return 1;
        pane->findChild<RestoreJobCard*>()->findChild<QPushButton*>()->click();
    } else if (action == "hide-show") {
        if (!runUntil(copying, 60000)) return 1;
        tab->hide();
        // Read after hiding, as the baseline: if it is 3 now and still 3 after a second of running
        // events, the line says "no".
        const auto seen = monitor.activeJob()->filesCopied;
        runUntil([] { return false; }, 1000);
        std::printf("hidden-card-moved=%s\n", monitor.activeJob()->filesCopied != seen ? "yes" : "no");
        tab->show();
    }
    // An error ends the wait too, since a refused restore may leave no job that reaches a terminal
    // phase.
    const bool ended = runUntil(
        [&] { return (monitor.activeJob() && monitor.activeJob()->isTerminal()) || monitor.restoreError(); }, 60000);
    if (!ended) std::printf("ended=no\n");
    if (monitor.activeJob()) std::printf("restored=%s\n", monitor.activeJob()->restoredPath.value_or("").c_str());
    printLines(monitor);
    // Each name is followed by a space, so a single snapshot gives a value whose first space is
    // its last character; the tests rely on this.
    std::string names;
    if (auto list = client.listSnapshots(uuid, false, false))
        for (const auto& s : *list) names += s.name + " ";
    std::printf("snapshots=%s\n", names.c_str());
    // The ended job leaves the card after its linger.
    runUntil([&] { return !monitor.activeJob(); }, 10000);
    std::printf("card-after=%s\n", monitor.activeJob() ? "shown" : "none");
    return ended ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s follow|prepare|<action> <socket> <helper> ...\n", argv[0]);
        return 64;
    }
    const std::string mode = argv[1];
    const bool pane = mode != "follow" && mode != "prepare";
    // Only the timeline actions need widgets; the other modes run without a display. Declared
    // before the client, so the application object outlives it.
    std::unique_ptr<QCoreApplication> app(pane ? new QApplication(argc, argv) : new QCoreApplication(argc, argv));
    // Fixes the language and formats, so the printed text does not follow the locale of the
    // machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    // Stays 64, the usage status, when the argument count does not fit the mode.
    int rc = 64;
    {
        // The inner scope makes this wait run while the client and application still exist. If
        // queued work outlasts the limit, the process exits with 3 instead of rc.
        probe::EndQueuedWork end{client};
        if (mode == "follow" && argc == 5) {
            ClientRestoreEndpoint endpoint(app.get(), client);
            rc = follow(endpoint, argv[4]);
        } else if (mode == "prepare" && argc == 5) {
            rc = prepare(client, argv[4]);
        } else if (pane && argc >= 7) {
            // args[0] is argv[4], the volume UUID; at least 7 arguments guarantee the mount and
            // item paths as well.
            rc = throughThePane(client, mode, std::vector<std::string>(argv + 4, argv + argc));
        }
    }
    std::fflush(stdout);
    return rc;
}
