// Recursive watches over a tree, then a burst of files created, written and
// deleted in one folder of it. Prints one line:
//   watches=<n> setup_s=<s> burst_files=<n> events=<n> events_per_s=<r>
//   overflows=<n> batches=<n> batch_max=<n> batch_mean=<r> peak_rss_mib=<r>
// Usage: tr_change_monitor_bench TREE --burst N
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ResidentMemory.hpp"
#include "platform/inotify/TreeWatch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TREE [--burst N]\n", argv[0]);
        return 2;
    }
    const std::string tree = argv[1];
    size_t burst = 100000;
    for (int i = 2; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--burst") == 0) burst = std::stoul(argv[i + 1]);

    std::mutex mutex;
    std::vector<size_t> batches;
    tr::bench::resetPeak();
    const auto setupStart = Clock::now();
    auto started = tr::inotify::TreeWatch::start({.roots = {tree}}, [&](std::vector<tr::inotify::ChangeEvent> batch) {
        std::lock_guard lock(mutex);
        batches.push_back(batch.size());
    });
    const double setup = seconds(Clock::now() - setupStart);
    if (!started.watch) {
        std::fprintf(stderr, "watch failed: %s\n", started.detail.c_str());
        return 1;
    }
    auto& watch = *started.watch;

    const std::string folder = tree + "/burst";
    ::mkdir(folder.c_str(), 0755);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its watch is in place
    const uint64_t before = watch.eventsRead();
    const auto burstStart = Clock::now();
    for (size_t i = 0; i < burst; ++i) {
        const std::string path = folder + "/f" + std::to_string(i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        (void)::write(fd, "x", 1);
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Drained once the count stops moving for a while.
    uint64_t last = watch.eventsRead();
    auto lastMove = Clock::now();
    while (Clock::now() - lastMove < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (const uint64_t now = watch.eventsRead(); now != last) {
            last = now;
            lastMove = Clock::now();
        }
    }
    const uint64_t events = last - before;
    const double burstSeconds = seconds(lastMove - burstStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the last batch is handed on

    std::lock_guard lock(mutex);
    const size_t maxBatch = batches.empty() ? 0 : *std::max_element(batches.begin(), batches.end());
    double mean = 0;
    for (size_t b : batches) mean += double(b);
    if (!batches.empty()) mean /= double(batches.size());
    std::printf(
        "watches=%zu setup_s=%.3f burst_files=%zu events=%llu events_per_s=%.0f overflows=%llu batches=%zu "
        "batch_max=%zu batch_mean=%.1f peak_rss_mib=%.1f\n",
        watch.watchCount(), setup, burst, static_cast<unsigned long long>(events),
        burstSeconds > 0 ? double(events) / burstSeconds : 0.0, static_cast<unsigned long long>(watch.overflows()),
        batches.size(), maxBatch, mean, tr::bench::peakMiB());
    ::rmdir(folder.c_str());
    return 0;
}
