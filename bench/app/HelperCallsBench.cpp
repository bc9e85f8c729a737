// protocolVersionWithReply: round trips to the installed helper, straight
// through HelperClient and through HelperCalls (worker plus delivery to the
// GUI thread), and the GUI loop's latency idle and with 8 calls in flight.
// Like the transport benchmark it installs the build, names its installed
// copy as a gui client, starts the helper under a temporary root and runs
// the measurements from that copy.
//
//   tr_app_helper_calls_bench [--calls N]   (default 2000; CI runs 50)
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string selfPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The time queued GUI work waits before it runs, sampled `samples` times.
double guiLatencyP99Micros(int samples) {
    std::vector<double> waits;
    waits.reserve(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const auto posted = Clock::now();
        bool ran = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
                ran = true;
            },
            Qt::QueuedConnection);
        while (!ran) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    std::sort(waits.begin(), waits.end());
    return waits[static_cast<size_t>(0.99 * static_cast<double>(waits.size() - 1))];
}

int measure(int calls, const std::string& helperExe) {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    tr::client::HelperClient client({tr::paths::helperSocket(), tr::client::HelperRequirement{0, helperExe}, nullptr});
    if (!client.getProtocolVersion()) {
        std::cerr << "the helper does not answer\n";
        return 1;
    }

    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        if (!client.getProtocolVersion()) return 1;
    const double straight = calls / seconds(Clock::now() - start);

    // One call after another, each submitted when the previous one arrived.
    QObject context;
    auto& calls_ = tr::app::HelperCalls::shared();
    int done = 0;
    std::function<void()> next = [&] {
        calls_.call<tr::Result<int64_t>>(
            &context, [&client] { return client.getProtocolVersion(); },
            [&](tr::Result<int64_t>) {
                if (++done < calls) next();
            });
    };
    start = Clock::now();
    next();
    while (done < calls) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double throughCalls = calls / seconds(Clock::now() - start);

    // The same chain with nothing to call: the cost of the hop itself.
    done = 0;
    std::function<void()> hop = [&] {
        calls_.call<int>(&context, [] { return 0; }, [&](int) {
            if (++done < calls) hop();
        });
    };
    start = Clock::now();
    hop();
    while (done < calls) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double hops = calls / seconds(Clock::now() - start);

    const int samples = std::max(200, calls);
    const double idle = guiLatencyP99Micros(samples);
    // Eight calls in flight the whole time.
    bool stop = false;
    int inFlight = 0;
    std::function<void()> keep = [&] {
        ++inFlight;
        calls_.call<tr::Result<int64_t>>(
            &context, [&client] { return client.getProtocolVersion(); },
            [&](tr::Result<int64_t>) {
                --inFlight;
                if (!stop) keep();
            });
    };
    for (int i = 0; i < 8; ++i) keep();
    const double loaded = guiLatencyP99Micros(samples);
    stop = true;
    while (inFlight > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    std::printf("calls                         %d\n", calls);
    std::printf("straight HelperClient calls/s %.0f\n", straight);
    std::printf("HelperCalls calls/s           %.0f\n", throughCalls);
    std::printf("empty hops/s                  %.0f\n", hops);
    std::printf("throughput ratio              %.2f (target >= 0.5)\n", throughCalls / straight);
    std::printf("GUI p99 latency idle us       %.1f\n", idle);
    std::printf("GUI p99 latency 8 in flight us %.1f\n", loaded);
    std::printf("latency ratio                 %.2f (target <= 2)\n", loaded / idle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 2000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[i + 1]);
    if (std::getenv("TESSARUNE_ROOT") == nullptr) {
        if (!std::getenv("TESSARUNE_BUILD_DIR")) ::setenv("TESSARUNE_BUILD_DIR", TESSARUNE_BENCH_BUILD_DIR, 1);
        auto& build = tr::testing::InstalledBuild::shared();
        const std::string installed = build.addTestClient("gui", selfPath());
        tr::testing::InstalledHelper helper;
        auto result = helper.runClient({installed, "--calls", std::to_string(calls), "--helper", build.helperExecutable()});
        std::cout << result.out;
        std::cerr << result.err;
        return result.status;
    }
    std::string helperExe;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--helper") helperExe = argv[i + 1];
    return measure(calls, helperExe);
}
