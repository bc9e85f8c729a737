// Recursive watches over a tree, then a burst of files created, written and
// deleted in one folder of it. Prints one line:
//   watches=<n> setup_s=<s> burst_files=<n> events=<n> events_per_s=<r>
//   overflows=<n> batches=<n> batch_max=<n> batch_mean=<r> peak_rss_mib=<r>
//   moves=<n> moves_cpu_s=<s>
// then MOVES renames of one folder back and forth inside the tree: each
// drops the watches under the old name and adds them under the new one, so
// its cost should follow the folder, not the number of watches.
// Usage: tr_change_monitor_bench TREE --burst N --moves N
#include <fcntl.h>
#include <sys/resource.h>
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

double cpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Waits until the watch has read no event for half a second; answers when
// the last one came.
Clock::time_point settle(const tr::inotify::TreeWatch& watch) {
    uint64_t last = watch.eventsRead();
    auto lastMove = Clock::now();
    while (Clock::now() - lastMove < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (const uint64_t now = watch.eventsRead(); now != last) {
            last = now;
            lastMove = Clock::now();
        }
    }
    return lastMove;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TREE [--burst N]\n", argv[0]);
        return 2;
    }
    const std::string tree = argv[1];
    size_t burst = 100000;
    size_t moves = 5000;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--burst") == 0) burst = std::stoul(argv[i + 1]);
        if (std::strcmp(argv[i], "--moves") == 0) moves = std::stoul(argv[i + 1]);
    }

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
    const auto lastMove = settle(watch);
    const uint64_t events = watch.eventsRead() - before;
    const double burstSeconds = seconds(lastMove - burstStart);

    const std::string a = tree + "/moved-a", b = tree + "/moved-b";
    ::mkdir(a.c_str(), 0755);
    ::mkdir((a + "/inner").c_str(), 0755);
    (void)settle(watch);
    const double cpuBefore = cpuSeconds();
    for (size_t i = 0; i < moves; ++i) {
        if (::rename((i % 2 ? b : a).c_str(), (i % 2 ? a : b).c_str()) != 0) return 1;
    }
    (void)settle(watch);
    // The half second of waiting costs next to nothing.
    const double movesCPU = cpuSeconds() - cpuBefore;
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the last batch is handed on

    std::lock_guard lock(mutex);
    const size_t maxBatch = batches.empty() ? 0 : *std::max_element(batches.begin(), batches.end());
    double mean = 0;
    for (size_t b : batches) mean += double(b);
    if (!batches.empty()) mean /= double(batches.size());
    std::printf(
        "watches=%zu setup_s=%.3f burst_files=%zu events=%llu events_per_s=%.0f overflows=%llu batches=%zu "
        "batch_max=%zu batch_mean=%.1f peak_rss_mib=%.1f moves=%zu moves_cpu_s=%.3f\n",
        watch.watchCount(), setup, burst, static_cast<unsigned long long>(events),
        burstSeconds > 0 ? double(events) / burstSeconds : 0.0, static_cast<unsigned long long>(watch.overflows()),
        batches.size(), maxBatch, mean, tr::bench::peakMiB(), moves, movesCPU);
    ::rmdir(folder.c_str());
    const std::string& last = moves % 2 ? b : a;
    ::rmdir((last + "/inner").c_str());
    ::rmdir(last.c_str());
    return 0;
}
