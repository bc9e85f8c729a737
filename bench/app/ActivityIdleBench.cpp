// The idle main window with a long history: the GUI thread's CPU time and
// its longest stall while the window sits with the volume pane's activity
// list, a snapshot table of --snapshots records and the application's own
// 5-second activity poll feeding the activity store. Anchor in the same
// run: the same window while the store holds 10 records; then the helper's
// log grows to --records records, the store takes them in one pass and the
// same interval is measured again.
// Targets: the GUI thread under 1 % of a core and no stall over 50 ms, in
// both phases; the program fails when either is missed. Run under Xvfb.
//
// With --stopped-helper the client's socket is a stand-in for a helper
// stopped by SIGSTOP: a process of this program that listened on it and
// then stopped itself, so a connection is made and no call is ever
// answered (the snapshot listing stays under way for the whole run).
//
//   tr_app_activity_idle_bench [--records N] [--snapshots N] [--seconds S] [--stopped-helper]
//   (default 10,000, 1,000 and 30 seconds a phase; CI runs 1,000, 100, 11)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/shell/ActivityStore.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/shell/MainWindow.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "bench/support/SyntheticSnapshots.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/logs/JSONLinesLog.hpp"

using namespace tr;
using namespace tr::app;

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Times every event the GUI thread handles from its loop: the longest is
// the longest stall (slots of queued calls, timers, layout and paint all
// arrive as events).
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_ > 0) return QApplication::notify(receiver, event);
        ++depth_;
        // Named before: handling may delete the receiver.
        std::string name = std::string(receiver->metaObject()->className()) + " event " + std::to_string(int(event->type()));
        const auto start = Clock::now();
        const double cpuStart = threadCpuSeconds();
        const bool handled = QApplication::notify(receiver, event);
        const double cpuMs = (threadCpuSeconds() - cpuStart) * 1000;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        --depth_;
        longestMs = std::max(longestMs, ms);
        longestCpuMs = std::max(longestCpuMs, cpuMs);
        auto& spent = byReceiver[name];
        spent.first += cpuMs;
        ++spent.second;
        return handled;
    }
    // Where the time went: the costliest receivers and event types.
    void printCostliest(size_t n) const {
        std::vector<std::pair<std::string, std::pair<double, int>>> all(byReceiver.begin(), byReceiver.end());
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
        for (size_t i = 0; i < std::min(n, all.size()); ++i)
            std::printf("  %8.1f ms in %6d events: %s\n", all[i].second.first, all[i].second.second, all[i].first.c_str());
    }
    double longestMs = 0;     // wall time, waits for a core included
    double longestCpuMs = 0;  // the GUI thread's own work
    std::map<std::string, std::pair<double, int>> byReceiver;

private:
    int depth_ = 0;
};

struct Phase {
    double cpuPercent = 0;
    double longestStallMs = 0;      // the GUI thread's CPU time in one event
    double longestWallStallMs = 0;  // the same with waits for a core
    int passes = 0;
};

Phase idle(TimedApplication& app, double seconds, const int& passes) {
    const int passesBefore = passes;
    app.longestMs = 0;
    app.longestCpuMs = 0;
    app.byReceiver.clear();
    const double before = threadCpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    Phase p{100.0 * (threadCpuSeconds() - before) / seconds, app.longestCpuMs, app.longestMs, passes - passesBefore};
    app.printCostliest(5);
    return p;
}

// The helper's log as it writes it, without a sync per record.
bool appendRecords(size_t from, size_t to) {
    const std::string path = ActivityLog::logPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    std::string bytes;
    for (size_t i = from; i < to; ++i) {
        HelperEvent e;
        e.id = makeUUIDString();
        e.timestamp = Date{800000000.0 + double(i) * 60};
        e.kind = i % 7 == 3 ? HelperEvent::Kind::deleteSnapshot : HelperEvent::Kind::createSnapshot;
        e.client = HelperEvent::Client::helper;
        e.volumeName = "Data";
        e.volumeUUID = "0a000000-0000-4000-8000-00000000000a";
        e.snapshotName = "com.brambleoak.Tessarune.scheduled.frequent." + std::to_string(i);
        e.detail = "scheduled frequent";
        e.succeeded = i % 11 != 5;
        if (!e.succeeded) e.errorMessage = "Snapshot failed: No space left on device";
        nlohmann::ordered_json j = e;
        bytes += encodeJSONLine(j);
        bytes += '\n';
    }
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    return ok;
}

// The helper's health as an online helper answers it, so the window is
// past its set-up gate; calls through the client find no helper.
class Healthy final : public HelperEndpoint {
public:
    void pingVersion(double, std::function<void(Result<std::string>)> done) override { done(std::string("1.0")); }
    void helperHealth(double, std::function<void(Result<protocol::HelperHealthStatus>)> done) override {
        done(protocol::HelperHealthStatus{});
    }
    void requestQuit(std::function<void(Result<bool>)>) override {}
    void invalidateAllConnections(std::function<void()> done) override { done(); }
};

// A helper stopped by SIGSTOP, as its clients see it: the socket takes
// connections (the kernel's backlog) and nothing ever answers. The stand-in
// is this program, so the client's check of the peer passes with
// {our uid, our executable}. It dies with us. Returns its pid, or -1.
pid_t startStoppedHelper(const std::string& socketPath) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        const bool listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(fd, 128) == 0;
        const char byte = listening ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        if (!listening) ::_exit(1);
        ::raise(SIGSTOP);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool up = ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);
    if (!up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    size_t records = 10000, snapshots = 1000;
    double seconds = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--records") == 0) records = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--snapshots") == 0) snapshots = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    bool stoppedHelper = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--stopped-helper") == 0) stoppedHelper = true;
    char dir[] = "/tmp/tessarune-activity-idle-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string root = dir;
    // The helper's logs under a root of this run.
    paths::setRootForTesting(root + "/root");
    // Before the application's threads: the stand-in is a fork of this program.
    pid_t stopped = -1;
    std::string socketPath = root + "/no-helper.sock";
    client::HelperRequirement requirement{0, "/nonexistent"};
    if (stoppedHelper) {
        socketPath = root + "/stopped-helper.sock";
        stopped = startStoppedHelper(socketPath);
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (stopped < 0 || n <= 0) {
            std::fprintf(stderr, "cannot start the stopped helper's stand-in\n");
            return 1;
        }
        requirement = {::geteuid(), std::string(self, size_t(n))};
    }
    auto endStoppedHelper = [&stopped] {
        if (stopped <= 0) return;
        ::kill(stopped, SIGKILL);
        ::waitpid(stopped, nullptr, 0);
        stopped = -1;
    };
    TimedApplication app(argc, argv);

    // The first record through the log's own writer makes its folder and file.
    HelperEvent first;
    first.id = makeUUIDString();
    first.timestamp = Date{800000000.0 - 60};
    first.kind = HelperEvent::Kind::createSnapshot;
    first.volumeName = "Data";
    first.succeeded = true;
    if (ActivityLog::append(first) || !appendRecords(1, std::min<size_t>(10, records))) {
        std::fprintf(stderr, "cannot write the activity log under %s\n", root.c_str());
        endStoppedHelper();
        return 1;
    }
    ActivityStore activity(root + "/data");
    int passes = 0;

    client::HelperClient client({socketPath, requirement, nullptr});
    fakes::FakeServiceManager service;
    service.current = ServiceStatus::enabled;
    Healthy helperEndpoint;
    Preferences preferences(root + "/preferences");
    preferences.setBool(AppController::kOnboardingCompletedKey, true);
    InMemoryNotificationInbox inbox;
    HelperManager helperManager({service, helperEndpoint, preferences, inbox, runtime::Clock::system(),
                                 HelperCalls::shared(), nullptr, {}, {}, [](bool, const std::string&) {}});
    LinuxFullDiskAccessProbe access;
    probe::NoFileManager fileManager;
    probe::NoBroadcast broadcaster;
    volumes::APFSVolume volume;
    volume.id = "0A000000-0000-4000-8000-00000000000A";
    volume.name = "Data";
    volume.mountPath = root;
    volume.fileSystemKind = "btrfs";
    volume.isAPFSData = true;
    AppController::Services services{client, helperManager, preferences, inbox, access, fileManager, broadcaster,
                                     runtime::Clock::system(), HelperCalls::shared(), HelperCalls::shared(),
                                     [&volume](bool, bool) { return std::vector<volumes::APFSVolume>{volume}; },
                                     root + "/EULA.txt"};
    // The application's poll and listings start passes as main() wires them.
    services.ingestActivity = [&activity, &passes](bool userInitiated) {
        activity.ingestNow(userInitiated, [&passes] { ++passes; });
    };
    AppController controller(services);
    AppControllerVolumeHost volumeHost(controller);
    ClientVolumeEndpoint volumeEndpoint(&app, client);
    ScheduleStore schedules(volumeEndpoint);
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext views{volumeHost,
                             volumeEndpoint,
                             schedules,
                             runtime::Clock::system(),
                             HelperCalls::shared(),
                             reclaimable,
                             FreeSpaceTracker::shared(),
                             IndexProgressTracker::shared(),
                             &activity};
    ContentServices content{controller, inbox, views, runtime::Clock::system()};
    // The licence accepted before, so no licence sheet is up.
    if (std::FILE* eula = std::fopen((root + "/EULA.txt").c_str(), "w")) {
        std::fputs("Licence of the benchmark.\n", eula);
        std::fclose(eula);
    }
    if (auto digest = controller.eulaDigest()) {
        preferences.setString(AppController::kEULAVersionKey, AppController::kEULAVersion);
        preferences.setString(AppController::kEULAHashKey, *digest);
    }
    RootServices rootServices;
    MainWindow window(content, rootServices);
    window.resize(1200, 640);
    window.show();
    controller.refreshVolumes(false);
    controller.setShowOnboarding(false);
    controller.startActivityPolling();
    activity.ingestNow(true, [&passes] { ++passes; });

    // The listing once the controller has the volume selected; its own
    // listing fails (no helper) and goes before this one.
    auto settle = [&app](double s) {
        QEventLoop loop;
        QTimer::singleShot(int(s * 1000), &loop, &QEventLoop::quit);
        loop.exec();
        (void)app;
    };
    settle(1.5);
    if (!controller.selected()) {
        std::fprintf(stderr, "no volume selected\n");
        endStoppedHelper();
        return 1;
    }
    controller.publishListing(*controller.selected(), bench::synthesizedSnapshots(snapshots));
    settle(1);

    const Phase shortHistory = idle(app, seconds, passes);
    const size_t shortShown = activity.recent().size();

    // The long history: the store takes it in one pass, then idles again.
    if (records > 10 && !appendRecords(10, records)) {
        endStoppedHelper();
        return 1;
    }
    const int before = passes;
    activity.ingestNow(false, [&passes] { ++passes; });
    while (passes == before) app.processEvents(QEventLoop::WaitForMoreEvents, 100);
    settle(1);
    const Phase longHistory = idle(app, seconds, passes);
    const size_t listed = controller.snapshots().size();
    const size_t longShown = activity.recent().size();

    // One new record, as after an operation: its row on top.
    app.longestMs = 0;
    app.longestCpuMs = 0;
    if (!appendRecords(records, records + 1)) {
        endStoppedHelper();
        return 1;
    }
    const int beforeNew = passes;
    activity.ingestNow(false, [&passes] { ++passes; });
    while (passes == beforeNew) app.processEvents(QEventLoop::WaitForMoreEvents, 100);
    settle(0.5);
    const double newRecordStallMs = app.longestCpuMs, newRecordWallMs = app.longestMs;

    std::printf("helper=%s interval_s=%.1f snapshots_listed=%zu loading=%s\n", stoppedHelper ? "stopped" : "none",
                seconds, listed, controller.isLoadingSnapshots() ? "yes" : "no");
    auto line = [](size_t n, size_t shown, const Phase& p) {
        std::printf("records=%-6zu shown=%zu passes=%d gui_cpu_percent=%.3f longest_stall_cpu_ms=%.1f "
                    "longest_stall_wall_ms=%.1f",
                    n, shown, p.passes, p.cpuPercent, p.longestStallMs, p.longestWallStallMs);
    };
    line(std::min<size_t>(10, records), shortShown, shortHistory);
    std::printf(" (anchor)\n");
    line(records, longShown, longHistory);
    std::printf(" (cpu ratio to anchor %.2f; targets: under 1 %%, no stall over 50 ms)\n",
                shortHistory.cpuPercent > 0 ? longHistory.cpuPercent / shortHistory.cpuPercent : 0);
    std::printf("one new record: longest_stall_cpu_ms=%.1f longest_stall_wall_ms=%.1f\n", newRecordStallMs,
                newRecordWallMs);
    std::fflush(stdout);

    // Stalls are judged by the GUI thread's own time: on a loaded machine
    // the wall time also counts waits for a core.
    bool met = newRecordStallMs <= 50;
    for (const Phase& p : {shortHistory, longHistory}) {
        if (p.cpuPercent >= 1.0 || p.longestStallMs > 50) met = false;
        if (p.passes < 1) met = false;  // the poll must have run
    }
    if (listed != snapshots || longShown != std::min<size_t>(records, ActivityStore::kRecentLimit)) met = false;
    // The stopped helper's state is the one measured: the listing it never
    // answers is still under way.
    if (stoppedHelper && !controller.isLoadingSnapshots()) met = false;
    if (!met) std::fprintf(stderr, "goal missed\n");
    endStoppedHelper();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    // The controller's queued helper work may still run: end here.
    std::_Exit(met ? 0 : 1);
}
