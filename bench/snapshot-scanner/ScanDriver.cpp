// Times whole scans of one tree and measures memory in the same process:
// the resident size the returned entries hold against the peak of the scan.
// Usage: tr_snapshot_scanner_bench ROOT [--workers K] [--no-content-versions] [--runs R]
//        [--expect N]   (the entry count the caller expects)
// Prints one line: key=value pairs, times in seconds (medians; cpu_s is
// user plus system time of all threads).
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helper/history/scanner/SnapshotScanner.hpp"

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
    return -1;
}

// User and system time of the whole process so far.
double cpuSeconds() {
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [--workers K] [--no-content-versions] [--runs R]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    tr::history::ScanOptions options;
    int runs = 3;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--workers" && i + 1 < argc) options.workerCount = std::stoul(argv[++i]);
        else if (a == "--no-content-versions") options.contentVersions = false;
        else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
        else if (a == "--expect" && i + 1 < argc) options.expectedEntries = std::stoul(argv[++i]);
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    options.parallel = options.workerCount != 1;
    const size_t workers = options.parallel ? (options.workerCount ? options.workerCount
                                                                   : tr::history::SnapshotScanner::parallelWorkerCount())
                                            : 1;
    const tr::history::SnapshotScanner scanner;
    std::vector<double> seconds, cpu;
    size_t entries = 0;
    long rssBefore = 0, rssHeld = 0, peak = 0;
    size_t heapBefore = 0, heapHeld = 0;
    for (int r = 0; r < runs; ++r) {
        malloc_trim(0);
        rssBefore = statusKiB("VmRSS:");
        heapBefore = mallinfo2().uordblks;
        const double c0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        auto result = scanner.scan(root, options);
        const auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(cpuSeconds() - c0);
        if (!result.ok()) {
            std::fprintf(stderr, "%s\n", result.error().description.c_str());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        entries = result->count();
        if (r == 0) {
            // The entries alive, the scan's own buffers gone.
            malloc_trim(0);
            rssHeld = statusKiB("VmRSS:");
            heapHeld = mallinfo2().uordblks;
            peak = statusKiB("VmHWM:");
        }
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu.begin(), cpu.end());
    const double entriesMiB = double(rssHeld - rssBefore) / 1024.0;
    std::printf("workers=%zu content_versions=%d entries=%zu median_s=%.3f min_s=%.3f max_s=%.3f cpu_s=%.3f "
                "peak_rss_mib=%.1f entries_rss_mib=%.1f entries_heap_mib=%.1f peak_over_entries=%.2f\n",
                workers, options.contentVersions ? 1 : 0, entries, seconds[seconds.size() / 2], seconds.front(),
                seconds.back(), cpu[cpu.size() / 2], double(peak) / 1024.0, entriesMiB, double(heapHeld - heapBefore) / 1048576.0,
                entriesMiB > 0 ? double(peak) / 1024.0 / entriesMiB : 0.0);
    return 0;
}
