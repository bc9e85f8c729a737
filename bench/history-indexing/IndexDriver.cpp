// Indexing benchmark driver, as root, on a volume that already holds
// snapshots: the median of RUNS runs of scanSnapshot of the first snapshot
// through its read mount, and of the delta index of the second one on top
// of the first as baseline: from the tree's change records (read, commit),
// and as the full scan and head comparison would take it (plus the same
// commit), checking that both give the same changes; apart, the maintenance
// that closes an indexing run (with the log's checkpoint the commit leaves
// to it). Then, on a fresh database, the first index of both snapshots
// through the indexing chain as the helper runs it: the peak resident memory
// of that run and the resident memory AFTER_S seconds after it ended. Prints
// one line of key=value figures. State (database, mounts) lives under a temporary root.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ResidentMemory.hpp"
#include "helper/apfs/APFSManager.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/scanner/TakenEntries.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/ParkedThreads.hpp"

using namespace tr;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int64_t fileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// A field of /proc/self/status in MiB (RssAnon, RssFile, ...).
double statusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;  // kB
    return 0;
}

void removeDatabase() {
    std::remove(paths::historyDatabase().c_str());
    std::remove((paths::historyDatabase() + "-wal").c_str());
    std::remove((paths::historyDatabase() + "-shm").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s VOLUME_UUID STATE_ROOT RUNS [AFTER_S]\n", argv[0]);
        return 2;
    }
    // As the helper sets it before any thread starts.
    ::mallopt(M_ARENA_MAX, 2);
    const std::string uuid = argv[1];
    paths::setRootForTesting(argv[2]);
    const int runs = std::max(1, std::atoi(argv[3]));
    const int afterSeconds = argc > 4 ? std::max(0, std::atoi(argv[4])) : 10;

    auto volume = apfs::APFSManager::volumeInfo(uuid);
    if (!volume.ok()) {
        std::fprintf(stderr, "volume: %s\n", volume.error().description.c_str());
        return 1;
    }
    apfs::APFSManager layer;
    auto listed = layer.listSnapshots(*volume);
    if (!listed.ok() || listed->size() < 2) {
        std::fprintf(stderr, "the volume needs two snapshots: %s\n",
                     listed.ok() ? (std::to_string(listed->size()) + " listed").c_str()
                                 : listed.error().description.c_str());
        return 1;
    }
    const auto first = (*listed)[0];
    const auto second = (*listed)[1];

    bench::resetPeak();
    std::vector<double> scans, deltas, fullDeltas, baselines, closings;
    bool same = true;
    size_t entries = 0, changed = 0;
    int64_t databaseBytes = 0;
    for (int run = 0; run < runs; ++run) {
        // A fresh database each run: the baseline, then the delta on top.
        removeDatabase();
        auto made = history::SnapshotHistoryManager::create(layer);
        if (!made.ok()) {
            std::fprintf(stderr, "store: %s\n", made.error().description.c_str());
            return 1;
        }
        auto manager = *made;
        {
            // As the indexing chain does: the baseline's scan is gone before
            // the next one starts.
            auto start = Clock::now();
            std::optional<ExclusionRules> rules;
            auto scanned = manager->scanSnapshot(*volume, first.name, first.xid, "Full-scan index", false, &rules);
            scans.push_back(seconds(start));
            if (!scanned.ok()) {
                std::fprintf(stderr, "scan: %s\n", scanned.error().description.c_str());
                return 1;
            }
            entries = scanned->count();
            const double scanHeld = bench::residentMiB(), scanPeak = bench::peakMiB();
            manager->store().registerPendingSnapshot(volume->uuid, first.xid, first.name, first.createdAt);
            start = Clock::now();
            manager->store().writeBaseline(volume->uuid, first.xid, history::takeAllEntries(*scanned));
            baselines.push_back(seconds(start));
            // Where the first index's peak lies: the scan held whole, or its load.
            std::fprintf(stderr, "first index: scan holds %.1f MiB resident (peak %.1f), the load peaks at %.1f MiB\n",
                         scanHeld, scanPeak, bench::peakMiB());
            manager->noteIndexBasis(volume->uuid, first.xid, std::move(rules));
        }

        manager->store().registerPendingSnapshot(volume->uuid, second.xid, second.name, second.createdAt);
        auto pending = manager->store().pendingSnapshots(volume->uuid);
        auto start = Clock::now();
        std::optional<ExclusionRules> rules;
        auto read = manager->scanSnapshotChanges(*volume, second.name, second.xid, first.xid, rules);
        if (!read.ok() || !*read) {
            // Why: the error, or the helper log's line on the full scan.
            std::fprintf(stderr, "the delta from change records was refused: %s\n",
                         read.ok() ? ("see " + paths::helperLogFile()).c_str() : read.error().description.c_str());
            if (read.ok()) std::system(("grep 'full scan for' " + paths::helperLogFile() + " >&2").c_str());
            return 1;
        }
        const double readChanges = seconds(start);
        // Then today's full-scan path, without its commit: both share the
        // commit of the same rows. The change records go first, so they
        // meet the colder cache.
        start = Clock::now();
        auto next = manager->scanSnapshot(*volume, second.name, second.xid, "Full-scan index", false);
        if (!next.ok()) return 1;
        const double fullScanned = seconds(start);
        const auto fullChanges = manager->store().headChanges(volume->uuid, *next);
        const double fullCompared = seconds(start);
        next = SnapshotIndex::ShardedEntries{};
        // The full scan's workers end a few seconds after it, the last one
        // giving the freed heap back: that trim of a million entries held the
        // heap's lock and flushed every CPU's page tables through most of
        // the commit. The chain commits right after the change records, with
        // no full scan before it, so the commit waits for them here.
        const auto settle = Clock::now();
        while (runtime::ParkedThreads::parked() > 0 && seconds(settle) < 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::malloc_trim(0);  // waits on the heap's lock for the last one's trim

        const auto& changes = (*read)->changes;
        // As the indexing chain commits it: the log is left to the run's
        // closing maintenance, which checkpoints it and is timed apart.
        double commit = 0, closing = 0;
        {
            history::SnapshotHistoryStore::CheckpointDeferral deferral(manager->store());
            start = Clock::now();
            manager->store().commitSnapshotDelta(volume->uuid, pending.front(), first.xid, changes);
            commit = seconds(start);
            start = Clock::now();
            manager->store().compactPendingDeletions(volume->uuid);
            closing = seconds(start);
        }
        closings.push_back(closing);
        deltas.push_back(readChanges + commit);
        fullDeltas.push_back(fullCompared + commit);
        same = same && changes == fullChanges;
        // Where the delta's time goes, for profiling.
        std::fprintf(stderr,
                     "delta: change records %.3f s (%llu inodes, %llu folders; search %.3f, head %.3f, read %.3f, "
                     "compare %.3f), commit %.3f s; the run's closing maintenance %.3f s; full scan %.3f s, "
                     "head changes %.3f s\n",
                     readChanges, (unsigned long long)(*read)->changedInodes, (unsigned long long)(*read)->folders,
                     (*read)->searchSeconds, (*read)->headSeconds, (*read)->readSeconds, (*read)->compareSeconds,
                     commit, closing, fullScanned, fullCompared - fullScanned);
        changed = changes.size();
        databaseBytes = fileBytes(paths::historyDatabase()) + fileBytes(paths::historyDatabase() + "-wal");
    }
    // The first index as the helper runs it, memory included: what is left
    // resident after the run is what an idle helper carries until its next one.
    const double runsPeak = bench::peakMiB();
    double chainPeak = 0, chainAfter = 0, idle = 0;
    {
        removeDatabase();
        auto made = history::SnapshotHistoryManager::create(layer);
        if (!made.ok()) return 1;
        auto manager = *made;
        for (const auto& s : {first, second})
            manager->store().registerPendingSnapshot(volume->uuid, s.xid, s.name, s.createdAt);
        bench::resetPeak();
        idle = bench::residentMiB();
        auto indexed = manager->indexOnVolumeQueue(*volume, true);
        chainPeak = bench::peakMiB();
        if (!indexed.ok()) {
            std::fprintf(stderr, "index run: %s\n", indexed.error().description.c_str());
            return 1;
        }
        // Where what stays resident lies: the heap, or pages of the database mapped.
        std::fprintf(stderr, "index run: peak %.1f MiB; at its end %.1f MiB (anonymous %.1f, file %.1f)", chainPeak,
                     bench::residentMiB(), statusMiB("RssAnon"), statusMiB("RssFile"));
        std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
        chainAfter = bench::residentMiB();
        std::fprintf(stderr, ", %d s later %.1f MiB (anonymous %.1f, file %.1f)\n", afterSeconds, chainAfter,
                     statusMiB("RssAnon"), statusMiB("RssFile"));
    }
    const double scan = median(scans), delta = median(deltas), fullDelta = median(fullDeltas);
    const double baseline = median(baselines), closing = median(closings);
    std::printf("entries=%zu changed=%zu scan_s=%.3f delta_s=%.3f full_scan_delta_s=%.3f same_changes=%d "
                "baseline_write_s=%.3f scan_entries_per_s=%.0f peak_rss_mib=%.1f db_bytes_per_entry=%.1f "
                "first_index_peak_rss_mib=%.1f rss_idle_mib=%.1f rss_after_index_mib=%.1f run_end_maintenance_s=%.3f\n",
                entries, changed, scan, delta, fullDelta, same ? 1 : 0, baseline, scan > 0 ? double(entries) / scan : 0, runsPeak,
                entries ? double(databaseBytes) / double(entries) : 0, chainPeak, idle, chainAfter, closing);
    return 0;
}
