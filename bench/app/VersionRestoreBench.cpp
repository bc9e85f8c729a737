// A version restore as the timeline runs it: RestoreMonitor starts the job
// through the installed helper and follows it until the card says "Restore
// complete". Anchor in the same run: the same restore through
// HelperClient::startFileRestore with restoreJobStatus asked back to back
// (target: the monitor's time at most 1.1x the anchor's; it adds at most one
// 0.5 s pause), and `cp -a --reflink=always` of the same folder. Also: a
// replace with a safety snapshot, and the delay from the job's end (seen by
// a second client asking back to back) to the card's (p50, p95); a drag's
// press to ready (the drag handed its data) with the lease held and with a
// mount, against the helper's mountSnapshot alone.
// Needs root (loop device, mounts).
//
//   tr_app_version_restore_bench [--files N] [--runs R] [--image-gib G]
//   (default 10,000 files of bench/fixtures/make-history-fixture, 3 runs;
//   CI runs 200 files once)
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/versions/RestoreMonitor.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/VersionRestore.hpp"
#include "app/ui/versions/VersionDragHandle.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/client/HelperClient.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace {

using namespace tr;
using namespace tr::app;
using Clock = std::chrono::steady_clock;
using Phase = RestoreJobStatus::Phase;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string selfPath() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length. A failed
    // call gives an empty string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper of the two middle values: four runs give index 2. No
    // values give 0.
    return v.empty() ? 0 : v[v.size() / 2];
}

// Nearest rank, with p scaled to the last index and rounded. For three values, 0.5 gives 0.5 * 2 +
// 0.5 = 1.5, so index 1, and 0.95 gives 2.4, so index 2. With the default three runs the p95 is
// therefore the largest value.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

// What to restore from. The command line supplies the uuid; measure() fills in xid and
// snapshotName from the helper's listing.
struct Setup {
    std::string uuid, volume;
    uint64_t xid = 0;
    std::string snapshotName;
};

// The anchor: start, then statuses back to back until the job ends.
std::optional<double> anchorRun(client::HelperClient& client, const Setup& s, std::string& restored) {
    const auto start = Clock::now();
    auto job = client.startFileRestore(s.uuid, "/home", s.xid, false, false, std::nullopt, "/home");
    if (!job) {
        std::cerr << "start failed: " << job.error().description << "\n";
        return std::nullopt;
    }
    for (;;) {
        // No pause between asks, so the end is noticed within about one status call and the anchor
        // carries no polling interval of its own.
        auto status = client.restoreJobStatus(*job);
        if (!status) {
            std::cerr << "status failed: " << status.error().description << "\n";
            return std::nullopt;
        }
        if (status->isTerminal()) {
            // A job that ended in another phase yields no time, so a failed restore can't enter
            // the median.
            if (status->phase != Phase::done) return std::nullopt;
            // Handed out so that the caller can delete the copy before the next restore.
            restored = status->restoredPath.value_or("");
            return seconds(Clock::now() - start);
        }
    }
}

// Result of one monitored restore. The delay is 0 if the watcher was stopped before it saw the
// end, and can fall below zero if its last answer arrives after the card's.
struct MonitorRun {
    double seconds = 0;  // from the start to the card's "Restore complete"
    double delay = 0;    // from the job's end, as a second client saw it, to the card's
    std::string restored;
};

// Through the timeline's monitor on the real clock, the event loop running.
std::optional<MonitorRun> monitorRun(client::HelperClient& client, client::HelperClient& watcher, const Setup& s,
                                     bool replace) {
    QObject context;
    ClientRestoreEndpoint endpoint(&context, client);
    RestoreMonitor monitor({endpoint, runtime::Clock::system(), [](const std::string&) {}, {}});
    QEventLoop loop;
    std::optional<Clock::time_point> cardDone;
    bool failed = false;
    std::string restored;
    QObject::connect(&monitor, &RestoreMonitor::activeJobChanged, &loop, [&] {
        const auto& job = monitor.activeJob();
        // The signal can come with no job or with one still running. The first terminal state
        // decides the run, and later signals leave its time alone.
        if (!job || !job->isTerminal() || cardDone || failed) return;
        // Compares the text the card shows rather than the phase, so the clock stops at what the
        // user would read.
        if (restorePhaseText(job->phase) == "Restore complete") {
            cardDone = Clock::now();
            restored = job->restoredPath.value_or("");
        } else {
            failed = true;
            std::cerr << "job ended " << restorePhaseText(job->phase).toStdString() << ": " << job->error.value_or("")
                      << "\n";
        }
        loop.quit();
    });
    // A second client watches the job back to back, to see when it ends.
    std::atomic<bool> stop{false};
    // Written by the watching thread without a lock. That holds because this thread reads it after
    // the join below.
    std::optional<Clock::time_point> jobEnded;
    std::string jobID;
    std::thread watch;
    QObject::connect(&monitor, &RestoreMonitor::activeJobChanged, &loop, [&] {
        // The first signal that carries a job starts the thread; joinable() then keeps later
        // signals from assigning over a running one, which would terminate the process.
        if (watch.joinable() || !monitor.activeJob()) return;
        jobID = monitor.activeJob()->jobID;
        // The id is copied into the thread's closure, so the thread doesn't share a string with
        // the GUI thread. A failed status call is simply asked again until stop is set.
        watch = std::thread([&, id = jobID] {
            while (!stop) {
                auto status = watcher.restoreJobStatus(id);
                if (status && status->isTerminal()) {
                    jobEnded = Clock::now();
                    return;
                }
            }
        });
    });
    // A start that is refused leaves no job, so the slots above would have nothing to act on and
    // the loop would run on to its 30-minute limit.
    QObject::connect(&monitor, &RestoreMonitor::restoreErrorChanged, &loop, [&] {
        if (monitor.restoreError() && !monitor.jobIsRunning() && !monitor.activeJob()) {
            std::cerr << "restore refused: " << monitor.restoreError()->toStdString() << "\n";
            failed = true;
            loop.quit();
        }
    });
    const auto start = Clock::now();
    // Both flags follow `replace`: false, false matches the anchor's call, while true, true is the
    // replace with a safety snapshot.
    monitor.startRestore(RestoreStart{s.uuid, "/home", s.xid, replace, replace, "/home"});
    // Upper bound for a job that doesn't finish. cardDone is then still empty and the run counts
    // as failed.
    QTimer::singleShot(std::chrono::minutes(30), &loop, &QEventLoop::quit);
    loop.exec();
    // The thread holds references to this function's locals, so it must be stopped and joined
    // before any return.
    stop = true;
    if (watch.joinable()) watch.join();
    monitor.hide();
    if (!cardDone || failed) return std::nullopt;
    MonitorRun run{seconds(*cardDone - start), jobEnded ? seconds(*cardDone - *jobEnded) : 0, restored};
    return run;
}

void sendDragMouse(QWidget* w, QEvent::Type type, QPoint at) {
    // In Qt a move event names no button as its cause; the left button appears only in the set of
    // held buttons.
    const auto button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, w->mapToGlobal(at), button, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

// Runs the event loop while asking `done` every millisecond, for up to two minutes. A condition
// that already holds returns without entering the loop. The polling step doesn't blur the drag
// times, since those are taken in the drag callback itself.
bool waitUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(std::chrono::minutes(2), &loop, &QEventLoop::quit);
    if (!done()) loop.exec();
    return done();
}

// Samples in seconds, one of each per round; they are turned into milliseconds when printed.
struct DragTimes {
    std::vector<double> held, mounted, mountAlone;
};

// A drag's press to ready: the handle asks for the lease once the press
// moves, and hands its data over once the lease answers.
bool dragRuns(client::HelperClient& client, const Setup& s, int runs, DragTimes& times) {
    QObject context;
    ClientMountLeaseEndpoint endpoint(&context, client);
    SnapshotMountLeases leases(endpoint, runtime::Clock::system(), [](const std::string&) {});
    std::optional<Clock::time_point> ready;
    // Called in place of a real drag, which would need a user to drop it. It notes the time, frees
    // the data it was handed and reports that nothing was dropped.
    DragOutServices services{leases, runtime::Clock::system(), [&](QMimeData* data, const QPixmap&) {
                                 ready = Clock::now();
                                 delete data;
                                 return Qt::IgnoreAction;
                             }};
    const SnapshotMountLeases::Request request{s.uuid, "vol", s.xid, s.snapshotName};
    std::string mountPath;
    auto drag = [&]() -> std::optional<double> {
        VersionDragHandle handle(services, {request, "/home", DiffResult::EntryType::directory},
                                 [] { return std::string("bench-window"); });
        handle.resize(48, 48);
        ready.reset();
        sendDragMouse(&handle, QEvent::MouseButtonPress, {4, 4});
        const auto start = Clock::now();
        // The clock starts after the press and before this move. 36 pixels is well past Qt's
        // default drag distance of 10.
        sendDragMouse(&handle, QEvent::MouseMove, {40, 4});
        if (!waitUntil([&] { return ready.has_value(); })) return std::nullopt;
        return seconds(*ready - start);
    };
    auto unmounted = [&] {
        return waitUntil([&] { return mountPath.empty() || !MountTable::isMountPoint(mountPath); });
    };
    // The order within a round matters: the first drag finds no mount and has to wait for one, the
    // second reuses its lease, and the bare mountSnapshot call is timed once that mount is gone.
    for (int i = 0; i < runs; ++i) {
        auto withMount = drag();
        if (!withMount) return false;
        times.mounted.push_back(*withMount);
        // Read while the lease is still held, so that unmounted() knows which path to watch after
        // the release.
        mountPath = leases.leasedPath(request.key()).value_or("");
        auto held = drag();
        if (!held) return false;
        times.held.push_back(*held);
        leases.release("bench-window");
        if (!unmounted()) return false;
        const auto start = Clock::now();
        auto path = client.mountSnapshot(s.snapshotName, s.uuid, s.xid);
        if (!path) return false;
        mountPath = *path;
        times.mountAlone.push_back(seconds(Clock::now() - start));
        (void)client.unmountSnapshots({*path});
        // The next round's first drag must again start without a mount, so the mount table is
        // asked rather than the unmount call's result.
        if (!unmounted()) return false;
    }
    return true;
}

void removeCopy(const std::string& path) {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

int measure(int runs, const std::string& socket, const std::string& helperExe, const Setup& setup) {
    // QApplication keeps references to argc and argv, so both are locals that outlive it.
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    // Must be set before the QApplication is built, as Qt picks its platform plugin there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    client::HelperClient client({socket, client::HelperRequirement{0, helperExe}, nullptr});
    client::HelperClient watcher({socket, client::HelperRequirement{0, helperExe}, nullptr});
    Setup s = setup;
    auto listed = client.listSnapshots(s.uuid, false, false);
    if (!listed || listed->empty()) {
        std::cerr << "no snapshot listed\n";
        return 1;
    }
    // Picks the snapshot with the highest xid, keeping its name with it: xids 12, 30 and 21 give
    // 30.
    for (const auto& r : *listed)
        if (r.xid > s.xid) {
            s.xid = r.xid;
            s.snapshotName = r.name;
        }

    std::vector<double> anchors, monitored, delays, replaces;
    // Anchor and monitor alternate within a round, so a change in machine load affects both.
    // Copies are deleted outside the timed parts.
    for (int i = 0; i < runs; ++i) {
        std::string restored;
        auto a = anchorRun(client, s, restored);
        removeCopy(restored);
        auto m = monitorRun(client, watcher, s, false);
        if (!a || !m) return 1;
        removeCopy(m->restored);
        anchors.push_back(*a);
        monitored.push_back(m->seconds);
        delays.push_back(m->delay);
    }
    for (int i = 0; i < runs; ++i) {
        auto r = monitorRun(client, watcher, s, true);
        if (!r) return 1;
        replaces.push_back(r->seconds);
    }
    const double anchor = median(anchors), pane = median(monitored);
    // At 5 s, one 0.5 s pause alone gives 5.5 / 5 = 1.1, the whole allowance; a shorter anchor can
    // miss the target through the pause alone.
    std::printf("anchor startFileRestore + statuses s  %.3f%s\n", anchor,
                anchor < 5 ? "  (under 5 s: the 0.5 s pause weighs more than in the target's setting)" : "");
    std::printf("monitor until \"Restore complete\" s    %.3f  (monitor/anchor %.3f; target <= 1.1)\n", pane,
                anchor > 0 ? pane / anchor : 0);
    std::printf("job end to card s                     p50 %.3f  p95 %.3f\n", percentile(delays, 0.5),
                percentile(delays, 0.95));
    std::printf("replace with a safety snapshot s      %.3f\n", median(replaces));
    DragTimes drags;
    // At least five rounds, even when a single restore run was asked for.
    if (!dragRuns(client, s, std::max(runs, 5), drags)) {
        std::cerr << "drag runs failed\n";
        return 1;
    }
    std::printf("drag press to ready, lease held ms    %.3f\n", median(drags.held) * 1000);
    std::printf("drag press to ready, with a mount ms  %.1f  (mountSnapshot alone %.1f)\n",
                median(drags.mounted) * 1000, median(drags.mountAlone) * 1000);
    return 0;
}

}  // namespace

// Runs in two roles. Without --socket it builds the fixture, times cp and launches its installed
// copy as a client of the helper; with --socket it is that client and does the measuring.
int main(int argc, char** argv) {
    int files = 10000, runs = 3;
    uint64_t imageGiB = 2;
    std::string socket, helperExe;
    Setup setup;
    // Each argument is tested against the one after it, and the bound guarantees that a value
    // exists. Unknown options are ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files") files = std::atoi(argv[i + 1]);
        if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--image-gib") imageGiB = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--socket") socket = argv[i + 1];
        if (a == "--helper") helperExe = argv[i + 1];
        if (a == "--uuid") setup.uuid = argv[i + 1];
    }
    if (!socket.empty()) return measure(runs, socket, helperExe, setup);

    if (!std::getenv("TESSARUNE_BUILD_DIR")) ::setenv("TESSARUNE_BUILD_DIR", TESSARUNE_BENCH_BUILD_DIR, 1);
    auto& build = testing::InstalledBuild::shared();
    const std::string installed = build.addTestClient("gui", selfPath());
    testing::BtrfsFixture volume(testing::BtrfsFixture::Options{.imageBytes = imageGiB << 30});
    auto made = testing::run({"python3", std::string(TESSARUNE_BENCH_SOURCE_DIR) + "/bench/fixtures/make-history-fixture",
                              volume.volume(), "--files", std::to_string(files), "--snapshots", "1"});
    if (made.status != 0) {
        std::cerr << made.err;
        return 1;
    }
    // The fixture script's output starts with the snapshot's path, ended by a space.
    const std::string snapshot = made.out.substr(0, made.out.find(' '));
    testing::InstalledHelper helper;
    // cp -a of the same folder from the same snapshot, median of the runs.
    std::vector<double> cps;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto cp = testing::run({"cp", "-a", "--reflink=always", snapshot + "/home", volume.volume() + "/cp-anchor"});
        cps.push_back(seconds(Clock::now() - start));
        // Removed after the time is taken. If the folder stayed, the next cp would copy into it as
        // cp-anchor/home instead of creating it.
        testing::run({"rm", "-rf", volume.volume() + "/cp-anchor"});
        if (cp.status != 0) std::cerr << cp.err;
    }
    std::printf("fixture: %d files under /home\n", files);
    std::printf("cp -a --reflink=always s              %.3f\n", median(cps));
    // --files isn't passed on, since the fixture is already built; the client's exit status
    // becomes this process's own.
    auto result = helper.runClient({installed, "--runs", std::to_string(runs), "--socket", helper.socketPath(),
                                    "--helper", build.helperExecutable(), "--uuid", volume.subvolumeUUID()});
    std::cout << result.out;
    std::cerr << result.err;
    return result.status;
}
