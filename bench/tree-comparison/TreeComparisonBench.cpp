// An indexed comparison with the tree, as the comparison window asks it:
// a baseline of FILES files in FILES/100 folders and one snapshot with 1% of
// the files changed (rewritten, renamed, deleted and created in equal parts).
// Both ways are measured: the walk of both states side by side (what
// comparisons use) and the two whole states held as maps (what they fall
// back to past the row cap), each with the artifact encoded as the helper
// writes it (into a sink that only counts). Reports the tree's entries, the
// artifact's size, the peak resident memory the call adds and the process's
// peak (VmHWM).
//
// Size: TESSARUNE_TREE_BENCH_FILES (default 100000).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "bench/support/ResidentMemory.hpp"
#include "helper/history/manager/IndexedComparison.hpp"
#include "shared/core/Paths.hpp"
#include "shared/diff/DiffResultCoding.hpp"

namespace {

using namespace tr::history;
using tr::SnapshotIndex::Entry;
using tr::SnapshotIndex::EntryType;
using Store = SnapshotHistoryStore;

constexpr const char* kVolume = "0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f";
constexpr uint64_t kXidA = 1000, kXidB = 1001;

struct Fixture {
    std::string root;
    std::unique_ptr<Store> store;
    ~Fixture() {
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    if (!f.store) {
        const char* env = std::getenv("TESSARUNE_TREE_BENCH_FILES");
        const size_t files = env ? std::strtoull(env, nullptr, 10) : 100000;
        char dir[] = "/var/tmp/tessarune-tree-comparison-bench-XXXXXX";
        f.root = ::mkdtemp(dir);
        tr::paths::setRootForTesting(f.root);
        f.store = Store::openDatabase();
        std::mt19937_64 rng(1);
        const int64_t t = 1'767'225'600'000'000'000;
        uint64_t inode = 256;
        std::map<std::string, Entry> state;
        state["/"] = {EntryType::directory, "/", inode++, 0, 0, t, 0x1ed, 0};
        std::vector<std::string> dirs;
        for (size_t d = 0; d < std::max<size_t>(1, files / 100); ++d) {
            std::string p = "/home/user/folder-" + std::to_string(d);
            state[p] = {EntryType::directory, p, inode++, 256, 0, t, 0x1ed, 0};
            dirs.push_back(p);
        }
        std::vector<std::string> paths;
        auto addFile = [&] {
            const std::string& parent = dirs[rng() % dirs.size()];
            std::string p = parent + "/document-" + std::to_string(inode) + ".txt";
            state[p] = {EntryType::file, p, inode++, 0, int64_t(rng() % 65536), t, 0x1a4, 1};
            paths.push_back(p);
        };
        for (size_t i = 0; i < files; ++i) addFile();
        auto all = [&] {
            std::vector<Entry> out;
            out.reserve(state.size());
            for (auto& [p, e] : state) out.push_back(e);
            return out;
        };
        f.store->registerPendingSnapshot(kVolume, kXidA, "a", tr::Date::fromUnix(1));
        f.store->writeBaseline(kVolume, kXidA, all());
        std::shuffle(paths.begin(), paths.end(), rng);
        const size_t quarter = std::max<size_t>(1, files / 400);
        for (size_t k = 0; k < quarter; ++k) {
            Entry& rewritten = state[paths[4 * k]];
            rewritten.size += 1;
            rewritten.mtimeNS += 1;
            rewritten.generation += 1;
            Entry renamed = state[paths[4 * k + 1]];
            state.erase(renamed.path);
            renamed.path += ".renamed";
            state[renamed.path] = renamed;
            state.erase(paths[4 * k + 2]);
            addFile();
        }
        f.store->registerPendingSnapshot(kVolume, kXidB, "b", tr::Date::fromUnix(2));
        tr::SnapshotIndex::ShardedEntries scanned;
        for (auto& e : all()) scanned.insert(std::move(e));
        const ChangeMap changes = f.store->headChanges(kVolume, scanned);
        f.store->commitSnapshotDelta(kVolume, Store::StoredSnapshot{kXidB, "b", {}, "pending"}, kXidA, changes);
    }
    return f;
}

struct CountingSink final : tr::plist::ByteSink {
    bool write(std::string_view bytes) override {
        written += bytes.size();
        return true;
    }
    size_t written = 0;
};

template <class Compare>
void measure(benchmark::State& state, Compare compare) {
    auto& store = *fixture().store;
    size_t entries = 0, rows = 0, artifactBytes = 0;
    tr::bench::resetPeak();
    const double before = tr::bench::residentMiB();
    for (auto _ : state) {
        auto answer = compare(store, kVolume, kXidA, kXidB);
        if (!answer || !answer->combinedEntries) {
            state.SkipWithError("no answer");
            break;
        }
        entries = answer->combinedEntries->size();
        rows = size_t(answer->output.changeCount());
        const auto result = tr::DiffResult::from(answer->output, {}, kVolume, kXidA, kXidB);
        const std::vector<bool> allShown;
        const tr::DiffTreeSource tree{*answer->combinedEntries, allShown};
        CountingSink sink;
        if (!tr::encodeDiffResultPlist(result, sink, &tree).ok()) state.SkipWithError("not encoded");
        artifactBytes = sink.written;
        benchmark::DoNotOptimize(answer);
    }
    state.counters["entries"] = double(entries);
    state.counters["rows"] = double(rows);
    state.counters["artifact_MB"] = double(artifactBytes) / 1e6;
    state.counters["peak_added_MiB"] = tr::bench::peakMiB() - before;
    state.counters["peak_MiB"] = tr::bench::peakMiB();
}

void BM_TreeByWalk(benchmark::State& state) { measure(state, indexedTreeComparison); }
void BM_TreeFromWholeStates(benchmark::State& state) { measure(state, fullStateTreeComparison); }

// The walk first: the peak of the whole states would hide its own.
BENCHMARK(BM_TreeByWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeFromWholeStates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
