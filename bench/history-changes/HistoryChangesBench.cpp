// A volume's history built through the store's own calls (baseline, then a
// delta per snapshot with 0.5% of the files rewritten, 0.1% renamed, deleted
// and created, a folder moved every 10 snapshots), then read and compacted.
//
// Reports database bytes per entry, name search per query class in both
// forms (the name indexes alone, and narrowed by the trigram candidates),
// the union of "/" and of a deep folder, a one-step net change, the state at
// the head, the deletion of baseline, middle and head snapshots with and
// without a concurrent reader, and peak resident memory.
//
// Size: TESSARUNE_HISTORY_BENCH_FILES (default 100000) files and
// TESSARUNE_HISTORY_BENCH_SNAPSHOTS (default 24) snapshots.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "bench/support/ResidentMemory.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/core/Paths.hpp"

namespace {

using namespace tr::history;
using tr::SnapshotIndex::Entry;
using tr::SnapshotIndex::EntryType;
using tr::SnapshotIndex::ShardedEntries;
using Store = SnapshotHistoryStore;

constexpr const char* kVolume = "0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f";

size_t envSize(const char* name, size_t fallback) {
    // The fallback stands in only when the variable is unset. Text that does not start with a
    // number reads as 0.
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}
using tr::bench::peakMiB;
// A file that cannot be read by stat counts as 0 bytes. Only the named file is measured, so
// whatever still sits in the database's write-ahead log is left out.
double fileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0;
}

const char* kWords[] = {"report", "draft", "photo",  "invoice", "notes", "backup", "data",   "image", "scan",
                        "letter", "budget", "plan",  "song",    "video", "thesis", "chapter", "figure", "table",
                        "slide",  "sketch", "model", "config",  "log",   "cache",  "index"};
const char* kExts[] = {".txt", ".md", ".jpg", ".png", ".pdf", ".docx", ".json", ".csv", ".c", ".h", ".py", ".mp3", ""};

// One instance is shared by all the benchmarks. `xids` runs from the oldest snapshot to the head
// and has to match what the store holds, so BM_Delete removes from both. `state` and `names` are
// not updated after the build.
struct History {
    std::string root;
    std::unique_ptr<Store> store;
    std::map<std::string, Entry> state;  // the head's state while building
    std::vector<uint64_t> xids;
    std::vector<std::string> names;      // sample of existing names
    std::string deepFolder;
    // Paths in the state after the last snapshot, not a sum over the snapshots.
    size_t entries = 0;
    double buildSeconds = 0;
};

// The first caller pays for the whole build; later calls return the same object. The generator's
// seed is fixed, so the same build of the program with the same sizes gets the same tree and the
// same changes.
History& history() {
    static History h = [] {
        History h;
        const size_t files = envSize("TESSARUNE_HISTORY_BENCH_FILES", 100000);
        const size_t snapshots = envSize("TESSARUNE_HISTORY_BENCH_SNAPSHOTS", 24);
        char dir[] = "/var/tmp/tessarune-history-changes-bench-XXXXXX";
        // mkdtemp writes the final name into `dir` itself, so that has to be a writable array. The
        // root is set before the store opens, which keeps the database inside the folder main
        // removes.
        h.root = ::mkdtemp(dir);
        tr::paths::setRootForTesting(h.root);
        h.store = Store::openDatabase();
        std::mt19937_64 rng(1);
        auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
        uint64_t inode = 256;
        uint64_t serial = 0;
        // Joins one to three words, then a serial number and an ending, such as
        // "draft-scan-17.txt". The serial keeps generated file names distinct from each other.
        auto fileName = [&] {
            std::string n = word();
            for (size_t k = rng() % 3; k > 0; --k) n += "-" + word();
            return n + "-" + std::to_string(serial++) + kExts[rng() % std::size(kExts)];
        };
        const int64_t t = 1'767'225'600'000'000'000;
        h.state["/"] = {EntryType::directory, "/", inode++, 0, 0, t, 0x1ed, 0};
        std::vector<std::string> dirs{"/"};
        for (size_t d = 0; d < std::max<size_t>(1, files / 100); ++d) {
            // `parent` refers into `dirs`, so it must not be used after the push_back below, which
            // may move the vector's elements.
            const std::string& parent = dirs[rng() % dirs.size()];
            // The root is replaced by nothing so that its children do not begin with two slashes:
            // "/" gives "/draft-scan-0", and that folder gives "/draft-scan-0/plan-log-1".
            std::string p = (parent == "/" ? "" : parent) + "/" + word() + "-" + word() + "-" + std::to_string(d);
            h.state[p] = {EntryType::directory, p, inode++, h.state[parent].inode, 0, t, 0x1ed, 0};
            dirs.push_back(p);
            // Depth is the number of slashes. The comparison is strict, so the first of several
            // equally deep folders is kept. The path is not changed if a later step moves that
            // folder.
            if (std::count(p.begin(), p.end(), '/') > std::count(h.deepFolder.begin(), h.deepFolder.end(), '/'))
                h.deepFolder = p;
        }
        std::vector<std::string> filePaths;
        auto addFile = [&] {
            const std::string& parent = dirs[rng() % dirs.size()];
            std::string p = (parent == "/" ? "" : parent) + "/" + fileName();
            h.state[p] = {EntryType::file, p, inode++, h.state[parent].inode, int64_t(rng() % 65536), t, 0x1a4, 1};
            filePaths.push_back(p);
        };
        for (size_t i = 0; i < files; ++i) addFile();
        // Making the first tree in memory is not timed. The changes to the state between snapshots
        // are, along with the store's calls.
        const auto start = std::chrono::steady_clock::now();
        for (size_t s = 0; s < snapshots; ++s) {
            const uint64_t xid = 1000 + s;
            h.store->registerPendingSnapshot(kVolume, xid, "s", tr::Date::fromUnix(int64_t(xid)));
            if (s == 0) {
                std::vector<Entry> all;
                for (auto& [p, e] : h.state) all.push_back(e);
                h.store->writeBaseline(kVolume, xid, all);
            } else {
                // `filePaths` may still list files that were renamed, deleted or moved. A stale
                // path is dropped only when it is drawn: the last element takes its place and the
                // vector shrinks, which avoids shifting the rest. At least one listed file must
                // still exist, or the draw has nothing to choose from.
                auto pickFile = [&]() -> std::string {
                    for (;;) {
                        size_t i = rng() % filePaths.size();
                        if (h.state.contains(filePaths[i])) return filePaths[i];
                        filePaths[i] = filePaths.back();
                        filePaths.pop_back();
                    }
                };
                // Integer division: 100000 files give 500 rewrites per snapshot, and fewer than
                // 200 give none. A file drawn twice is still one changed path in the delta.
                for (size_t k = 0; k < files / 200; ++k) {  // 0.5% rewritten
                    Entry& e = h.state[pickFile()];
                    e.size += 1;
                    e.mtimeNS += 1;
                    e.generation += 1;
                }
                for (size_t k = 0; k < files / 1000; ++k) {  // 0.1% renamed, deleted, created
                    // This has to be a copy, because the erase below destroys the map's own entry
                    // while its path is still needed. The inode stays the same under the new path,
                    // which is what makes it a rename.
                    Entry e = h.state[pickFile()];
                    h.state.erase(e.path);
                    e.path += ".renamed";
                    h.state[e.path] = e;
                    filePaths.push_back(e.path);
                    h.state.erase(pickFile());
                    addFile();
                }
                // Snapshot 0 took the baseline branch, so 24 snapshots see moves at 10 and 20.
                if (s % 10 == 0) {  // a folder moved, with its subtree
                    // Index 0 is "/", which cannot be moved, so the draw starts at 1. At least one
                    // other folder was made above, so the range is not empty.
                    const std::string from = dirs[1 + rng() % (dirs.size() - 1)];
                    if (h.state.contains(from)) {
                        const std::string to = from + "-moved";
                        std::vector<Entry> moved;
                        for (auto it = h.state.lower_bound(from); it != h.state.end() &&
                                                                   (it->first == from || it->first.starts_with(from + "/"));) {
                            Entry e = it->second;
                            // Only the leading folder changes: with "/plan-log-1" moved,
                            // "/plan-log-1/a.txt" becomes "/plan-log-1-moved/a.txt". The new paths
                            // are not added to `filePaths`, so moved files are not drawn again by
                            // pickFile.
                            e.path = to + e.path.substr(from.size());
                            moved.push_back(e);
                            it = h.state.erase(it);
                        }
                        for (auto& e : moved) h.state[e.path] = e;
                    }
                }
                ShardedEntries scanned;
                for (auto& [p, e] : h.state) scanned.insert(e);
                // The delta is the whole new state compared with the store's head, so it must be
                // taken before the commit. `xids.back()` is still the previous snapshot there,
                // since the new one is appended only afterwards.
                const ChangeMap delta = h.store->headChanges(kVolume, scanned);
                h.store->commitSnapshotDelta(kVolume, {xid, "s", {}, "pending"}, h.xids.back(), delta);
            }
            h.xids.push_back(xid);
        }
        h.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        h.entries = h.state.size();
        // Keeps about one file in 50 and only the part after the last slash, as the searches ask
        // for names and not paths.
        for (auto& [p, e] : h.state)
            if (e.type == EntryType::file && rng() % 50 == 0) h.names.push_back(p.substr(p.rfind('/') + 1));
        {
            // Brings the write-ahead log into the main file and empties it, so that the size
            // BM_Build reads covers the whole history.
            std::lock_guard g(h.store->lock());
            h.store->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        return h;
    }();
    return h;
}

// The loop measures nothing; the results are the counters. It has to run before BM_Delete, which
// changes both the database and the number of snapshots.
void BM_Build(benchmark::State& state) {
    History& h = history();
    for (auto _ : state) benchmark::DoNotOptimize(h.entries);
    const double bytes = fileBytes(tr::paths::historyDatabase());
    state.counters["build_s"] = h.buildSeconds;
    state.counters["db_MiB"] = bytes / (1024.0 * 1024.0);
    // For example, 240,000,000 bytes over 100,000 head entries and 24 snapshots come to 100.
    state.counters["bytes_per_entry_and_snapshot"] = bytes / double(h.entries) / double(h.xids.size());
    state.counters["peak_rss_MiB"] = peakMiB();
}
BENCHMARK(BM_Build)->Iterations(1)->Unit(benchmark::kMillisecond);

// Query classes: 0 whole names, 1 pieces of 4-8 characters, 2 fixture
// words, 3 one or two characters, 4 no match. Form: 0 reference, 1 candidates.
void BM_Search(benchmark::State& state) {
    History& h = history();
    const int kind = int(state.range(0));
    // This setting outlives the call, so it is put back after the loop for the benchmarks that
    // follow.
    tr::history::testing::setNameCandidatesDisabled(state.range(1) == 0);
    // The same seed for each run gives both forms of a class the same queries, so their times can
    // be compared.
    std::mt19937_64 rng(7);
    std::vector<double> ms;
    for (auto _ : state) {
        std::string q;
        const std::string& n = h.names[rng() % h.names.size()];
        switch (kind) {
            case 0: q = n; break;
            case 1: {
                // Takes 4 to 8 characters, or the whole name if it is shorter. The start is drawn
                // so that the piece fits: 8 characters of a 10-character name start at 0, 1 or 2.
                const size_t len = std::min<size_t>(n.size(), 4 + rng() % 5);
                q = n.substr(rng() % (n.size() - len + 1), len);
                break;
            }
            case 2: q = kWords[rng() % std::size(kWords)]; break;
            case 3: q = std::string(1 + rng() % 2, "aeiost"[rng() % 6]); break;
            // No fixture word or ending contains "qzxv", so these queries find nothing.
            default: q = "qzxv" + std::to_string(rng() % 1000); break;
        }
        // Timed by hand to leave out the choice of the query and to get percentiles. A search that
        // throws HistoryStoreError still adds its time.
        const auto start = std::chrono::steady_clock::now();
        try {
            auto r = h.store->withConsistentRead(nullptr, [&](sqlite3* c) {
                return h.store->searchAllVersions(c, kVolume, q, 2000, nullptr);
            });
            benchmark::DoNotOptimize(r.items.size());
        } catch (const HistoryStoreError&) {
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    tr::history::testing::setNameCandidatesDisabled(false);
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With the 20 iterations set below, the index is 20 * 95 / 100 = 19, the last sample, so this
    // equals the maximum.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_Search)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Union(benchmark::State& state) {
    History& h = history();
    const std::string folder = state.range(0) == 0 ? "/" : h.deepFolder;
    for (auto _ : state) {
        auto items = h.store->withConsistentRead(nullptr, [&](sqlite3* c) { return h.store->unionChildren(c, kVolume, folder); });
        benchmark::DoNotOptimize(items.size());
    }
}
BENCHMARK(BM_Union)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NetChangeOneStep(benchmark::State& state) {
    History& h = history();
    // Needs at least two snapshots. They are neighbours, so the net change spans a single delta.
    const uint64_t to = h.xids.back(), from = h.xids[h.xids.size() - 2];
    size_t rows = 0;
    for (auto _ : state) {
        auto net = h.store->withConsistentRead(nullptr, [&](sqlite3* c) { return h.store->netChange(c, kVolume, from, to); });
        rows = net.before.size() + net.after.size();
    }
    state.counters["paths"] = double(rows);
}
BENCHMARK(BM_NetChangeOneStep)->Unit(benchmark::kMillisecond);

void BM_ReconstructHead(benchmark::State& state) {
    History& h = history();
    for (auto _ : state) {
        auto e = h.store->withConsistentRead(nullptr, [&](sqlite3* c) { return h.store->reconstructEntries(c, kVolume, h.xids.back()); });
        benchmark::DoNotOptimize(e.count());
    }
}
BENCHMARK(BM_ReconstructHead)->Unit(benchmark::kMillisecond);

// Deletes the baseline, a middle snapshot and the head, in that order; with
// a reader holding a read transaction open when the argument is 1.
void BM_Delete(benchmark::State& state) {
    History& h = history();
    const bool reader = state.range(1) == 1;
    for (auto _ : state) {
        uint64_t xid = 0;
        switch (state.range(0)) {
            case 0: xid = h.xids.front(); h.xids.erase(h.xids.begin()); break;
            // With 23 snapshots left the middle is index 11. The xid is read before the erase
            // shifts the later ones down.
            case 1: xid = h.xids[h.xids.size() / 2]; h.xids.erase(h.xids.begin() + long(h.xids.size() / 2)); break;
            default: xid = h.xids.back(); h.xids.pop_back(); break;
        }
        sqlite3* c = reader ? h.store->checkoutReadConnection() : nullptr;
        // BEGIN alone takes no read lock in SQLite; the SELECT makes the transaction hold its view
        // of the database during the deletion.
        if (c) sqlite3_exec(c, "BEGIN; SELECT count(*) FROM volumes;", nullptr, nullptr, nullptr);
        const auto start = std::chrono::steady_clock::now();
        h.store->deleteSnapshot(kVolume, xid);
        // Only the deletion is reported; opening and ending the reader's transaction stay outside
        // the manual time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (c) {
            // The transaction ends before the connection goes back, or its next user would inherit
            // the old view.
            sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
            h.store->returnReadConnection(c);
        }
    }
    state.counters["peak_rss_MiB"] = peakMiB();
}
// Registered last because it shrinks the history that the benchmarks above read.
BENCHMARK(BM_Delete)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!history().root.empty()) {
        // The store is closed before its folder is deleted, so that no open database loses its
        // files.
        history().store.reset();
        std::filesystem::remove_all(history().root);
    }
    return 0;
}
