// Start-up of bin/Tessarune under X: from process start to the main window
// showing the fixture volume and its snapshots, listed by the installed
// helper on a btrfs fixture (the application reports the moment with
// TESSARUNE_STARTUP_MARK). Anchors in the same run: an empty Qt Widgets
// window (start to first paint) and `trune list -t snapshot` of the fixture
// volume against the same helper. Both windows get a session bus of the
// run's own. Reports medians of wall time and peak resident memory (wait4)
// and the ratios against the targets: time at most 3 x empty window + trune
// list; peak memory at most 3 x the empty window's.
// Needs root (loop device, mounts) and a display (run it under xvfb-run).
//
//   tr_app_startup_bench [--runs N] [--snapshots N]   (default 5 and 20; CI 1 and 1)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/SessionBus.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sample {
    bool ok = false;
    double ms = 0;
    double peakMiB = 0;
    std::string failure;
};

std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv; the clock stops at the line `mark` on standard output (then
// the process is ended) or, with no mark, when the process exits.
Sample launch(std::vector<std::string> argv, std::vector<std::string> env, const std::string& mark,
              std::chrono::seconds timeout = 60s) {
    Sample s;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {false, 0, 0, "pipe"};
    auto argvC = cStrings(argv);
    auto envC = cStrings(env);
    // Standard error goes to an unlinked file: read back only when the start fails.
    char errName[] = "/tmp/tessarune-startup-stderr-XXXXXX";
    int err = ::mkostemp(errName, O_CLOEXEC);
    if (err < 0) return {false, 0, 0, "mkostemp"};
    ::unlink(errName);
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return {false, 0, 0, "fork"};
    if (pid == 0) {
        ::setpgid(0, 0);  // ended as a group, with whatever it started
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::execve(argvC[0], argvC.data(), envC.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    bool marked = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout - Clock::now());
        if (left <= 0ms) break;
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
        if (!mark.empty() && seen.find(mark + "\n") != std::string::npos) {
            marked = true;
            break;
        }
    }
    const auto end = Clock::now();
    if (!mark.empty()) ::kill(-pid, SIGTERM);
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    s.ms = std::chrono::duration<double, std::milli>(end - start).count();
    s.peakMiB = double(usage.ru_maxrss) / 1024.0;
    s.ok = mark.empty() ? (WIFEXITED(status) && WEXITSTATUS(status) == 0) : marked;
    if (!s.ok) {
        s.failure = argv[0] + ": " + (mark.empty() ? "exit status " + std::to_string(status) : "no \"" + mark + "\" in time");
        char text[4096];
        ssize_t n = ::pread(err, text, sizeof text, 0);
        if (n > 0) s.failure += "\n" + std::string(text, static_cast<size_t>(n));
    }
    ::close(err);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
    std::vector<double> ms, peak;
    void add(const Sample& s) {
        ms.push_back(s.ms);
        peak.push_back(s.peakMiB);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, snapshots = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--snapshots") snapshots = std::max(1, std::atoi(argv[i + 1]));
    }
    const char* display = std::getenv("DISPLAY");
    if (!display) {
        std::fprintf(stderr, "no DISPLAY: run under xvfb-run\n");
        return 2;
    }
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    tr::testing::TempDir home("startup-bench-home");
    tr::testing::ProgramFolders programFolders;
    const auto& build = tr::testing::InstalledBuild::shared();
    const std::string trune = build.prefix() + "/bin/trune";
    for (int i = 0; i < snapshots; ++i) {
        auto r = helper.runClient({trune, "snapshot", fixture.volume()});
        if (r.status != 0) {
            std::fprintf(stderr, "snapshot failed: %s\n", r.err.c_str());
            return 1;
        }
    }
    // The application sees only the fixture's mount, never the machine's volumes.
    const std::string table = home.path() + "/mountinfo";
    {
        std::ifstream in("/proc/self/mountinfo");
        std::ofstream cut(table);
        for (std::string l; std::getline(in, l);) {
            std::istringstream fields(l);
            std::string id, parent, devno, root, mountPoint;
            fields >> id >> parent >> devno >> root >> mountPoint;
            if (mountPoint == fixture.volume()) cut << l << "\n";
        }
    }
    // A session bus of the run's own, as a desktop session has: without one
    // each start would try to launch a bus of its own.
    const std::string busPath = home.path() + "/bus";
    struct Bus {
        pid_t pid = -1;
        ~Bus() {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } bus;
    {
        std::vector<std::string> argvBus = {"/usr/bin/dbus-daemon", "--config-file=" + tr::testing::sessionBusConfig(), "--nofork", "--nopidfile",
                                            "--address=unix:path=" + busPath};
        std::vector<std::string> envBus = {"PATH=/usr/bin:/bin"};
        auto a = cStrings(argvBus);
        auto e = cStrings(envBus);
        bus.pid = ::fork();
        if (bus.pid == 0) {
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        for (int i = 0; i < 100 && ::access(busPath.c_str(), F_OK) != 0; ++i) ::usleep(50'000);
        if (::access(busPath.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "no session bus\n");
            return 1;
        }
    }
    std::vector<std::string> x = {std::string("DISPLAY=") + display, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath, "QT_QPA_PLATFORM=xcb", "PATH=/usr/bin:/bin",
                                  "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                                  "XDG_DATA_HOME=" + home.path() + "/data"};
    if (const char* xa = std::getenv("XAUTHORITY")) x.push_back(std::string("XAUTHORITY=") + xa);
    for (auto& variable : programFolders.environment()) x.push_back(variable);
    auto appEnv = x;
    appEnv.insert(appEnv.end(), {"TESSARUNE_ROOT=" + helper.root(), "TESSARUNE_MOUNTINFO=" + table,
                                 "TESSARUNE_STARTUP_MARK=1"});
    const std::vector<std::string> cliEnv = {"TESSARUNE_ROOT=" + helper.root(), "PATH=/usr/bin:/bin"};

    Series empty, cli, app;
    // One start of each first: files read for the first time do not count.
    for (int round = 0; round <= runs; ++round) {
        auto e = launch({TESSARUNE_EMPTY_WINDOW}, x, "ready");
        auto c = launch({trune, "list", "-t", "snapshot", fixture.volume()}, cliEnv, "");
        auto a = launch({build.prefix() + "/bin/Tessarune"}, appEnv, "startup-ready");
        for (const auto* s : {&e, &c, &a})
            if (!s->ok) {
                std::fprintf(stderr, "a start failed: %s\n%s\n", s->failure.c_str(), helper.log().c_str());
                return 1;
            }
        // The application adopts the running helper; one it stopped and
        // replaced would make the next start measure a helper's start-up.
        if (auto ended = helper.waitForExit(std::chrono::milliseconds(0))) {
            std::fprintf(stderr, "the application ended the running helper (status %d)\n%s\n", *ended,
                         helper.log().c_str());
            return 1;
        }
        if (round == 0) continue;
        empty.add(e);
        cli.add(c);
        app.add(a);
    }

    const double emptyMs = median(empty.ms), cliMs = median(cli.ms), appMs = median(app.ms);
    const double emptyPeak = median(empty.peak), cliPeak = median(cli.peak), appPeak = median(app.peak);
    std::printf("start-up, median of %d runs, %d snapshots on the fixture volume\n", runs, snapshots);
    std::printf("  %-40s %9.1f ms  %7.1f MiB peak\n", "empty Qt Widgets window", emptyMs, emptyPeak);
    std::printf("  %-40s %9.1f ms  %7.1f MiB peak\n", "trune list -t snapshot <volume>", cliMs, cliPeak);
    std::printf("  %-40s %9.1f ms  %7.1f MiB peak\n", "Tessarune: volumes and snapshots shown", appMs, appPeak);
    const double timeTarget = 3 * emptyMs + cliMs, memoryTarget = 3 * emptyPeak;
    std::printf("time:   %.1f ms against a target of %.1f ms (3 x empty + trune list): %.2f of it, %s\n", appMs,
                timeTarget, appMs / timeTarget, appMs <= timeTarget ? "met" : "missed");
    std::printf("memory: %.1f MiB against a target of %.1f MiB (3 x empty): %.2f of it, %s\n", appPeak, memoryTarget,
                appPeak / memoryTarget, appPeak <= memoryTarget ? "met" : "missed");
    std::printf("ratios: time %.2f x empty window, memory %.2f x empty window\n", appMs / emptyMs, appPeak / emptyPeak);
    return 0;
}
