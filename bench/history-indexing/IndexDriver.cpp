// Indexing benchmark driver, as root, on a volume that already holds
// snapshots: the median of RUNS runs of scanSnapshot of the first snapshot
// through its read mount, and of the delta index of the second one on top
// of the first as baseline: from the tree's change records (read, commit),
// and as the full scan and head comparison would take it (plus the same
// commit), checking that both give the same changes; apart, the maintenance
// that closes an indexing run (with the log's checkpoint the commit leaves
// to it). `first-index` instead runs only the first index of both snapshots
// through the indexing chain as the helper runs it, on a fresh database in a
// process that did nothing before it (what the other phases leave in the
// heap is no part of a helper's run): the process's idle resident memory,
// the run's peak and the resident memory AFTER_S seconds after it ended.
// Prints one line of key=value figures. State (database, mounts) lives under
// a temporary root.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/ResidentMemory.hpp"
#include "helper/apfs/APFSManager.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/scanner/TakenEntries.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/HeapSettings.hpp"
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


// Samples the process's resident memory while a run goes on: the peak of
// its anonymous and of its file-backed part (pages of the database and of
// the sorter's files mapped), each with when it was reached.
class ResidentSampler {
public:
    // With TR_BENCH_RSS_TIMELINE set, every quarter second goes to that
    // file as "seconds anonymous-MiB file-MiB sqlite-heap-MiB", for profiling.
    ResidentSampler() : start_(Clock::now()) {
        if (const char* path = std::getenv("TR_BENCH_RSS_TIMELINE")) timeline_ = std::fopen(path, "w");
        thread_ = std::thread([this] { sample(); });
    }
    ~ResidentSampler() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (timeline_) std::fclose(timeline_);
        timeline_ = nullptr;
    }
    std::string summary() const {
        char text[160];
        std::snprintf(text, sizeof text, "anonymous peak %.1f MiB at %.1f s, file-backed peak %.1f MiB at %.1f s",
                      anonPeak_, anonAt_, filePeak_, fileAt_);
        return text;
    }

private:
    void sample() {
        while (!stopping_) {
            const double anon = statusMiB("RssAnon"), file = statusMiB("RssFile");
            const double at = seconds(start_);
            if (anon > anonPeak_) anonPeak_ = anon, anonAt_ = at;
            if (file > filePeak_) filePeak_ = file, fileAt_ = at;
            if (timeline_ && at >= nextLine_) {
                sqlite3_int64 used = 0, highest = 0;
                sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0);
                std::fprintf(timeline_, "%.2f %.1f %.1f %.1f\n", at, anon, file, double(used) / (1024.0 * 1024.0));
                nextLine_ = at + 0.25;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Clock::time_point start_;
    std::atomic<bool> stopping_{false};
    double anonPeak_ = 0, anonAt_ = 0, filePeak_ = 0, fileAt_ = 0;
    std::FILE* timeline_ = nullptr;
    double nextLine_ = 0;
    std::thread thread_;
};

// The volume and its snapshots, with a line on stderr when it is not there
// or holds fewer than two.
std::optional<std::pair<apfs::VolumeInfo, std::vector<protocol::SnapshotRecord>>> volumeWithTwoSnapshots(
    const std::string& uuid, const apfs::APFSManager& layer) {
    auto volume = apfs::APFSManager::volumeInfo(uuid);
    if (!volume.ok()) {
        std::fprintf(stderr, "volume: %s\n", volume.error().description.c_str());
        return std::nullopt;
    }
    auto listed = layer.listSnapshots(*volume);
    if (!listed.ok() || listed->size() < 2) {
        std::fprintf(stderr, "the volume needs two snapshots: %s\n",
                     listed.ok() ? (std::to_string(listed->size()) + " listed").c_str()
                                 : listed.error().description.c_str());
        return std::nullopt;
    }
    return std::make_pair(*volume, *listed);
}

// A history manager on a new, empty database; null, with a line on stderr,
// when the store cannot be made.
std::shared_ptr<history::SnapshotHistoryManager> managerOnAFreshDatabase(const apfs::APFSManager& layer) {
    removeDatabase();
    auto made = history::SnapshotHistoryManager::create(layer);
    if (!made.ok()) {
        std::fprintf(stderr, "store: %s\n", made.error().description.c_str());
        return nullptr;
    }
    return *made;
}

// The first index of the volume's first two snapshots through the indexing
// chain, in a process that did nothing before it, as a helper that starts
// with no history would: the resident memory once the store is open and its
// readers have closed for idleness (the process's idle), the run's peak and
// the resident memory AFTER_S seconds after the run ended.
int firstIndexOnly(const std::string& uuid, const std::string& stateRoot, int afterSeconds) {
    paths::setRootForTesting(stateRoot);
    apfs::APFSManager layer;
    auto found = volumeWithTwoSnapshots(uuid, layer);
    if (!found) return 1;
    const auto volume = &found->first;
    const auto listed = &found->second;
    auto manager = managerOnAFreshDatabase(layer);
    if (!manager) return 1;
    for (size_t i = 0; i < 2; ++i)
        manager->store().registerPendingSnapshot(volume->uuid, (*listed)[i].xid, (*listed)[i].name,
                                                 (*listed)[i].createdAt);
    // Idle as the helper sits between runs: its readers closed after their
    // idle bound, the threads that opened the store ended.
    std::this_thread::sleep_for(history::SnapshotHistoryStore::kReadIdleClose + std::chrono::seconds(2));
    const double idle = bench::residentMiB();
    std::fprintf(stderr, "idle: %.1f MiB (anonymous %.1f, file %.1f), %zu readers open\n", idle,
                 statusMiB("RssAnon"), statusMiB("RssFile"), manager->store().openReadConnectionCount());
    std::ofstream("/proc/self/clear_refs") << "5";
    ResidentSampler sampler;
    const auto start = Clock::now();
    auto indexed = manager->indexOnVolumeQueue(*volume, true);
    const double took = seconds(start);
    sampler.stop();
    const double peak = bench::peakMiB();
    if (!indexed.ok()) {
        std::fprintf(stderr, "index run: %s\n", indexed.error().description.c_str());
        return 1;
    }
    std::fprintf(stderr, "index run: %.2f s, peak %.1f MiB (%s); at its end %.1f MiB (anonymous %.1f, file %.1f)",
                 took, peak, sampler.summary().c_str(), bench::residentMiB(), statusMiB("RssAnon"),
                 statusMiB("RssFile"));
    std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
    const double after = bench::residentMiB();
    std::fprintf(stderr, ", %d s later %.1f MiB (anonymous %.1f, file %.1f), %zu readers open\n", afterSeconds,
                 after, statusMiB("RssAnon"), statusMiB("RssFile"), manager->store().openReadConnectionCount());
    std::printf("first_index_s=%.3f first_index_peak_rss_mib=%.1f rss_idle_mib=%.1f rss_after_index_mib=%.1f\n", took,
                peak, idle, after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the helper sets it before any thread starts.
    runtime::configureProcessHeap();
    if (argc >= 4 && std::strcmp(argv[1], "first-index") == 0)
        return firstIndexOnly(argv[2], argv[3], argc > 4 ? std::max(0, std::atoi(argv[4])) : 10);
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s VOLUME_UUID STATE_ROOT RUNS\n"
                     "       %s first-index VOLUME_UUID STATE_ROOT [AFTER_S]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string uuid = argv[1];
    paths::setRootForTesting(argv[2]);
    const int runs = std::max(1, std::atoi(argv[3]));

    apfs::APFSManager layer;
    auto found = volumeWithTwoSnapshots(uuid, layer);
    if (!found) return 1;
    const auto volume = &found->first;
    const auto listed = &found->second;
    const auto first = (*listed)[0];
    const auto second = (*listed)[1];

    bench::resetPeak();
    std::vector<double> scans, deltas, fullDeltas, baselines, closings;
    bool same = true;
    size_t entries = 0, changed = 0;
    int64_t databaseBytes = 0;
    for (int run = 0; run < runs; ++run) {
        // A fresh database each run: the baseline, then the delta on top.
        auto manager = managerOnAFreshDatabase(layer);
        if (!manager) return 1;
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
    const double runsPeak = bench::peakMiB();
    const double scan = median(scans), delta = median(deltas), fullDelta = median(fullDeltas);
    const double baseline = median(baselines), closing = median(closings);
    std::printf("entries=%zu changed=%zu scan_s=%.3f delta_s=%.3f full_scan_delta_s=%.3f same_changes=%d "
                "baseline_write_s=%.3f scan_entries_per_s=%.0f peak_rss_mib=%.1f db_bytes_per_entry=%.1f "
                "run_end_maintenance_s=%.3f\n",
                entries, changed, scan, delta, fullDelta, same ? 1 : 0, baseline, scan > 0 ? double(entries) / scan : 0, runsPeak,
                entries ? double(databaseBytes) / double(entries) : 0, closing);
    return 0;
}
