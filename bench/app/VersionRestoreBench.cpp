// A version restore as the timeline runs it: RestoreMonitor starts the job
// through the installed helper and follows it until the card says "Restore
// complete". Anchor in the same run: the same restore through
// HelperClient::startFileRestore with restoreJobStatus asked back to back
// (target: the monitor's time at most 1.1x the anchor's; it adds at most one
// 0.5 s pause), and `cp -a --reflink=always` of the same folder. Also: a
// replace with a safety snapshot, and the delay from the job's end (seen by
// a second client asking back to back) to the card's (p50, p95).
// Needs root (loop device, mounts).
//
//   tr_app_version_restore_bench [--files N] [--runs R] [--image-gib G]
//   (default 10,000 files of bench/fixtures/make-history-fixture, 3 runs;
//   CI runs 200 files once)
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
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
#include "app/core/versions/VersionRestore.hpp"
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
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

struct Setup {
    std::string uuid, volume;
    uint64_t xid = 0;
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
        auto status = client.restoreJobStatus(*job);
        if (!status) {
            std::cerr << "status failed: " << status.error().description << "\n";
            return std::nullopt;
        }
        if (status->isTerminal()) {
            if (status->phase != Phase::done) return std::nullopt;
            restored = status->restoredPath.value_or("");
            return seconds(Clock::now() - start);
        }
    }
}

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
        if (!job || !job->isTerminal() || cardDone || failed) return;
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
    std::optional<Clock::time_point> jobEnded;
    std::string jobID;
    std::thread watch;
    QObject::connect(&monitor, &RestoreMonitor::activeJobChanged, &loop, [&] {
        if (watch.joinable() || !monitor.activeJob()) return;
        jobID = monitor.activeJob()->jobID;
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
    QObject::connect(&monitor, &RestoreMonitor::restoreErrorChanged, &loop, [&] {
        if (monitor.restoreError() && !monitor.jobIsRunning() && !monitor.activeJob()) {
            std::cerr << "restore refused: " << monitor.restoreError()->toStdString() << "\n";
            failed = true;
            loop.quit();
        }
    });
    const auto start = Clock::now();
    monitor.startRestore(RestoreStart{s.uuid, "/home", s.xid, replace, replace, "/home"});
    QTimer::singleShot(std::chrono::minutes(30), &loop, &QEventLoop::quit);
    loop.exec();
    stop = true;
    if (watch.joinable()) watch.join();
    monitor.hide();
    if (!cardDone || failed) return std::nullopt;
    MonitorRun run{seconds(*cardDone - start), jobEnded ? seconds(*cardDone - *jobEnded) : 0, restored};
    return run;
}

void removeCopy(const std::string& path) {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

int measure(int runs, const std::string& socket, const std::string& helperExe, const Setup& setup) {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    client::HelperClient client({socket, client::HelperRequirement{0, helperExe}, nullptr});
    client::HelperClient watcher({socket, client::HelperRequirement{0, helperExe}, nullptr});
    Setup s = setup;
    auto listed = client.listSnapshots(s.uuid, false, false);
    if (!listed || listed->empty()) {
        std::cerr << "no snapshot listed\n";
        return 1;
    }
    for (const auto& r : *listed) s.xid = std::max(s.xid, r.xid);

    std::vector<double> anchors, monitored, delays, replaces;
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
    std::printf("anchor startFileRestore + statuses s  %.3f%s\n", anchor,
                anchor < 5 ? "  (under 5 s: the 0.5 s pause weighs more than in the target's setting)" : "");
    std::printf("monitor until \"Restore complete\" s    %.3f  (monitor/anchor %.3f; target <= 1.1)\n", pane,
                anchor > 0 ? pane / anchor : 0);
    std::printf("job end to card s                     p50 %.3f  p95 %.3f\n", percentile(delays, 0.5),
                percentile(delays, 0.95));
    std::printf("replace with a safety snapshot s      %.3f\n", median(replaces));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000, runs = 3;
    uint64_t imageGiB = 2;
    std::string socket, helperExe;
    Setup setup;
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
    const std::string snapshot = made.out.substr(0, made.out.find(' '));
    testing::InstalledHelper helper;
    // cp -a of the same folder from the same snapshot, median of the runs.
    std::vector<double> cps;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto cp = testing::run({"cp", "-a", "--reflink=always", snapshot + "/home", volume.volume() + "/cp-anchor"});
        cps.push_back(seconds(Clock::now() - start));
        testing::run({"rm", "-rf", volume.volume() + "/cp-anchor"});
        if (cp.status != 0) std::cerr << cp.err;
    }
    std::printf("fixture: %d files under /home\n", files);
    std::printf("cp -a --reflink=always s              %.3f\n", median(cps));
    auto result = helper.runClient({installed, "--runs", std::to_string(runs), "--socket", helper.socketPath(),
                                    "--helper", build.helperExecutable(), "--uuid", volume.subvolumeUUID()});
    std::cout << result.out;
    std::cerr << result.err;
    return result.status;
}
