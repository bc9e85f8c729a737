// The history store at volume scale: the baseline write of a whole volume and
// the delta of a new scan against its head, on a synthetic tree shaped like
// a home volume (1,000,000 files in 10,000 folders, long deep paths).
//
// Reports time, CPU, peak resident memory, database bytes per entry, the
// write-ahead log's peak, the head read's query plan, and the head read
// against a plain table scan of the same rows.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "bench/support/ResidentMemory.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/core/Paths.hpp"

namespace {

using namespace tr::history;
using tr::SnapshotIndex::Entry;
using tr::SnapshotIndex::EntryType;
using tr::SnapshotIndex::ShardedEntries;

constexpr const char* kVolume = "0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f";
constexpr uint64_t kBaselineXID = 1'000'001;
constexpr size_t kMaxDepth = 15;  // folders; files one deeper

using tr::bench::peakMiB;
using tr::bench::resetPeak;
using tr::bench::residentMiB;
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double fileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0;
}

// The root and two folders, then folders and files in the proportions of
// the fixture (1 folder per 100 files), paths up to 16 components deep and
// about 174 bytes long.
std::vector<Entry> makeVolume(size_t total) {
    static const char* words[] = {"report", "draft",  "photo",  "invoice", "notes",  "backup", "data",
                                  "image",  "scan",   "letter", "budget",  "plan",   "song",   "video",
                                  "thesis", "chapter", "figure", "table",  "slide",  "sketch", "model",
                                  "config", "log",    "cache",  "index"};
    static const char* exts[] = {".txt", ".md", ".jpg", ".png", ".pdf", ".docx", ".json", ".csv", ".c", ".h", ".py",
                                 ".mp3", ""};
    std::mt19937_64 rng(1);
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    auto name = [&](size_t i) {
        std::string n = word();
        for (size_t k = rng() % 3; k > 0; --k) n += "-" + word();
        return n + "-" + std::to_string(i) + exts[rng() % std::size(exts)];
    };
    auto folderName = [&](size_t d) {
        std::string n = word() + "-" + word();
        if (rng() % 4 != 0) n += "-" + word();
        return n + "-" + std::to_string(d);
    };
    const size_t folders = std::max<size_t>(1, (total - 3) / 101);
    const size_t files = total - 3 - folders;
    std::vector<Entry> out;
    out.reserve(total);
    uint64_t inode = 256;
    const int64_t t = 1'767'225'600'000'000'000;
    out.push_back({EntryType::directory, "/", inode++, 0, 0, t, 0x1ed, 0});
    out.push_back({EntryType::directory, "/home", inode++, 256, 0, t, 0x1ed, 0});
    out.push_back({EntryType::directory, "/home/user", inode++, 257, 0, t, 0x1ed, 0});
    // Folders by depth (components below the root), 3 to 15, each under a
    // random folder one level up.
    std::vector<std::vector<size_t>> byDepth(kMaxDepth + 1);
    byDepth[2].push_back(2);
    std::vector<size_t> dirs{2};  // indexes into out
    for (size_t d = 0; d < folders; ++d) {
        size_t depth = 3 + rng() % (kMaxDepth - 2);
        while (byDepth[depth - 1].empty()) --depth;
        const auto& parents = byDepth[depth - 1];
        const Entry& p = out[parents[rng() % parents.size()]];
        out.push_back({EntryType::directory, p.path + "/" + folderName(d), inode++,
                       p.inode, 0, t + int64_t(d), 0x1ed, 0});
        dirs.push_back(out.size() - 1);
        byDepth[depth].push_back(out.size() - 1);
    }
    for (size_t i = 0; i < files; ++i) {
        const Entry& p = out[dirs[rng() % dirs.size()]];
        const uint64_t id = inode++;
        out.push_back({EntryType::file, p.path + "/" + name(i), id, p.inode, int64_t(rng() % 65536), t + int64_t(i),
                       0x1a4, int64_t(id * 2654435761u)});
    }
    return out;
}

// The same tree a snapshot later: 1% of the files changed, in equal parts
// rewritten, deleted and added.
ShardedEntries makeScan(const std::vector<Entry>& volume) {
    std::vector<std::vector<Entry>> buckets(ShardedEntries::shardCount);
    std::mt19937_64 rng(2);
    const size_t step = 100;
    size_t k = 0;
    for (const Entry& e : volume) {
        Entry copy = e;
        if (e.type == EntryType::file && (k++ % step) == 0) {
            switch ((k / step) % 3) {
                case 0: copy.size += 1; copy.mtimeNS += 1; copy.generation += 1; break;
                case 1: continue;  // deleted
                default: {
                    Entry added = e;
                    added.path += ".new";
                    added.inode += 50'000'000;
                    buckets[ShardedEntries::shardIndex(added.path)].push_back(std::move(added));
                }
            }
        }
        buckets[ShardedEntries::shardIndex(copy.path)].push_back(std::move(copy));
    }
    return ShardedEntries(std::move(buckets));
}

// One database per size, written by the baseline benchmark and read by the
// delta benchmark.
struct Volume {
    std::string root;
    std::vector<Entry> entries;
    std::unique_ptr<SnapshotHistoryStore> store;
};
std::map<int64_t, Volume>& volumes() {
    static std::map<int64_t, Volume> v;
    return v;
}

Volume& freshVolume(int64_t size) {
    Volume& v = volumes()[size];
    v.store.reset();
    if (!v.root.empty()) std::filesystem::remove_all(v.root);
    char dir[] = "/var/tmp/tessarune-history-bench-XXXXXX";
    v.root = ::mkdtemp(dir);
    tr::paths::setRootForTesting(v.root);
    if (v.entries.empty()) v.entries = makeVolume(size_t(size));
    v.store = SnapshotHistoryStore::openDatabase();
    v.store->registerPendingSnapshot(kVolume, kBaselineXID, "baseline", tr::Date::fromUnix(1'767'225'600));
    return v;
}

std::string headPlan(SnapshotHistoryStore& store) {
    std::lock_guard g(store.lock());
    Statement plan = store.prepare(std::string("EXPLAIN QUERY PLAN ") + SnapshotHistoryStore::kHeadRowsStatement);
    std::string out;
    while (sqlite3_step(plan.get()) == SQLITE_ROW) out += (out.empty() ? "" : "; ") + columnText(plan.get(), 3);
    return out;
}

void BM_WriteBaseline(benchmark::State& state) {
    double walPeak = 0, dbBytes = 0, pathBytes = 0, depth = 0, peak = 0, rssBefore = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Volume& v = freshVolume(state.range(0));
        for (const Entry& e : v.entries) {
            pathBytes += double(e.path.size());
            depth = std::max(depth, double(std::count(e.path.begin(), e.path.end(), '/')));
        }
        pathBytes /= double(v.entries.size());
        resetPeak();
        rssBefore = residentMiB();
        state.ResumeTiming();

        v.store->writeBaseline(kVolume, kBaselineXID, v.entries);

        state.PauseTiming();
        peak = peakMiB();
        // The log only shrinks at a checkpoint, so its size now is its peak.
        walPeak = fileBytes(tr::paths::historyDatabase() + "-wal");
        {
            std::lock_guard g(v.store->lock());
            v.store->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        dbBytes = fileBytes(tr::paths::historyDatabase());
        state.ResumeTiming();
    }
    const double n = double(state.range(0));
    state.counters["entries"] = n;
    state.counters["avg_path_bytes"] = pathBytes;
    state.counters["max_depth"] = depth;
    state.counters["db_MiB"] = dbBytes / (1024.0 * 1024.0);
    state.counters["db_bytes_per_entry"] = dbBytes / n;
    state.counters["wal_peak_MiB"] = walPeak / (1024.0 * 1024.0);
    state.counters["peak_RSS_MiB"] = peak;
    state.counters["write_RSS_MiB"] = peak - rssBefore;
}
BENCHMARK(BM_WriteBaseline)
    ->Arg(1'010'003)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// CPU seconds to step every row of `sql` on a read connection.
double readAllRows(SnapshotHistoryStore& store, const char* sql, bool bindVolume) {
    const double start = cpuSeconds();
    int64_t sum = 0;
    store.withConsistentRead(nullptr, [&](sqlite3* c) {
        Statement s = store.prepare(sql, c);
        if (bindVolume) bindText(s.get(), 1, kVolume);
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            sum += sqlite3_column_bytes(s.get(), 0);
            for (int i = 1; i < 8; ++i) sum += sqlite3_column_int64(s.get(), i);
        }
    });
    benchmark::DoNotOptimize(sum);
    return cpuSeconds() - start;
}

void BM_HeadChanges(benchmark::State& state) {
    Volume& v = volumes()[state.range(0)];
    if (!v.store) {
        state.SkipWithError("run BM_WriteBaseline of the same size first");
        return;
    }
    // The root is the process's: each size's baseline set its own, and the
    // readers this opens must find this size's database, not the last one.
    tr::paths::setRootForTesting(v.root);
    double scanMiB = 0, peakOverBase = 0, headCPU = 0, headStatementCPU = 0, plainCPU = 0, changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const double base = residentMiB();
        ShardedEntries scanned = makeScan(v.entries);
        scanMiB = residentMiB() - base;
        resetPeak();
        const double cpu0 = cpuSeconds();
        state.ResumeTiming();

        ChangeMap delta = v.store->headChanges(kVolume, scanned);

        state.PauseTiming();
        headCPU = cpuSeconds() - cpu0;
        peakOverBase = peakMiB() - base;
        changes = double(delta.size());
        delta = {};
        scanned = ShardedEntries();
        malloc_trim(0);

        // The head statement alone against the same rows read by a plain
        // table scan, every column touched; interleaved, the best of three.
        headStatementCPU = plainCPU = 1e9;
        for (int round = 0; round < 3; ++round) {
            headStatementCPU =
                std::min(headStatementCPU, readAllRows(*v.store, SnapshotHistoryStore::kHeadRowsStatement, true));
            plainCPU = std::min(
                plainCPU,
                readAllRows(*v.store,
                            "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM head_nodes",
                            false));
        }
        state.ResumeTiming();
    }
    state.SetLabel(headPlan(*v.store));
    state.counters["changes"] = changes;
    state.counters["scan_index_MiB"] = scanMiB;
    state.counters["peak_over_scan_index"] = scanMiB > 0 ? peakOverBase / scanMiB : 0;
    state.counters["head_changes_cpu_s"] = headCPU;
    state.counters["head_statement_cpu_s"] = headStatementCPU;
    state.counters["plain_scan_cpu_s"] = plainCPU;
    // The target: the head statement within 1.5x of the plain scan.
    state.counters["statement_vs_plain"] = plainCPU > 0 ? headStatementCPU / plainCPU : 0;
    state.counters["head_changes_vs_plain"] = plainCPU > 0 ? headCPU / plainCPU : 0;
}
BENCHMARK(BM_HeadChanges)
    ->Arg(1'010'003)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [size, v] : volumes()) {
        v.store.reset();
        if (!v.root.empty()) std::filesystem::remove_all(v.root);
    }
    return 0;
}
