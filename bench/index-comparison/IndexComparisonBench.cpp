// Compares two 1,000,000-entry states of one tree that differ in 1% of
// their entries (modified, added, deleted and renamed in equal parts), and
// reports the memory the states and the comparison take.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "bench/support/ResidentMemory.hpp"
#include "shared/rules/SnapshotDiff.hpp"

namespace {

using namespace tr::SnapshotIndex;

constexpr size_t kEntries = 1'000'000;
// With 10,000 changes, each kind gets 2,500. Keep this divisible by four: states() divides with
// integers, so a remainder would make the four kinds unequal.
constexpr size_t kChanges = kEntries / 100;

using tr::bench::peakMiB;
using tr::bench::resetPeak;
using tr::bench::residentMiB;

// A home-like tree: 1,000 folders of 999 files, paths of about 40 bytes.
std::vector<Entry> makeEntries() {
    std::vector<Entry> entries;
    entries.reserve(kEntries);
    uint64_t inode = 256;
    // The size check in both loops caps the total. A folder entry plus its 999 files makes 1,000
    // entries, so 1,000 passes reach exactly 1,000,000.
    for (size_t d = 0; entries.size() < kEntries; ++d) {
        const std::string folder = "/home/user/projects/folder" + std::to_string(d);
        entries.push_back(Entry{EntryType::directory, folder, inode++, 256, 0, 1'700'000'000'000'000'000, 0x1ed, 0});
        for (size_t f = 0; f < 999 && entries.size() < kEntries; ++f)
            entries.push_back(Entry{EntryType::file, folder + "/document-" + std::to_string(f) + ".txt", inode++,
                                    inode, int64_t(4096 + f), 1'700'000'000'000'000'000 + int64_t(f), 0x1a4,
                                    int64_t(inode * 2654435761u)});
    }
    return entries;
}

// Takes the list by value so a caller can keep its own by passing a copy, or give it up with
// std::move, as states() does for the second tree.
std::vector<std::vector<Entry>> bucketsOf(std::vector<Entry> entries) {
    std::vector<std::vector<Entry>> buckets(ShardedEntries::shardCount);
    for (auto& e : entries) buckets[ShardedEntries::shardIndex(e.path)].push_back(std::move(e));
    return buckets;
}

struct States {
    ShardedEntries a, b;
    double baselineMiB = 0;  // resident before the states were built
};

// Built on the first call and shared by the benchmarks that need two trees. The object is never
// deleted, so no time goes into freeing it at exit.
const States& states() {
    static const States* s = [] {
        auto* st = new States;
        st->baselineMiB = residentMiB();
        std::vector<Entry> entries = makeEntries();
        // Passes a copy, because the edits below turn this same list into the second state.
        st->a = ShardedEntries(bucketsOf(entries));
        // 1% changes: a quarter each modified, deleted, renamed, added.
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<size_t> pick(0, entries.size() - 1);
        std::vector<bool> touched(entries.size());
        std::vector<Entry> next;
        next.reserve(entries.size() + kChanges);
        size_t modified = 0, deleted = 0, renamed = 0;
        // Only accepted picks advance the counters, so the loop ends at 7,500 edits: the first
        // 2,500 modify, the next 2,500 delete and the last 2,500 rename.
        while (modified + deleted + renamed < 3 * kChanges / 4) {
            size_t i = pick(rng);
            // One edit per entry keeps the kinds disjoint, and skipping folders avoids removing or
            // renaming one while its files keep the old path.
            if (touched[i] || entries[i].type != EntryType::file) continue;
            touched[i] = true;
            if (modified < kChanges / 4) { ++modified; entries[i].size += 1; entries[i].mtimeNS += 1; }
            else if (deleted < kChanges / 4) { ++deleted; entries[i].path.clear(); }
            else { ++renamed; entries[i].path += ".renamed"; }
        }
        // An empty path marks a deletion, so those entries are left out here.
        for (auto& e : entries)
            if (!e.path.empty()) next.push_back(std::move(e));
        // Inodes from 90,000,000 up cannot meet those of makeEntries(), which end at 1,000,255.
        // The 2,500 additions offset the deletions, so both states hold 1,000,000 entries.
        for (size_t i = 0; i < kChanges / 4; ++i)
            next.push_back(Entry{EntryType::file, "/home/user/new/file-" + std::to_string(i), 90'000'000 + i, 5, 1, 1, 1, 0});
        entries = {};
        st->b = ShardedEntries(bucketsOf(std::move(next)));
        return st;
    }();
    return *s;
}

void BM_Diff(benchmark::State& state) {
    const States& s = states();
    const auto mode = static_cast<ComparisonMode>(state.range(0));
    // Has to come after states(), whose first call builds the trees through large temporary lists
    // that would otherwise count towards the peak.
    resetPeak();
    const double before = residentMiB();
    int64_t rows = 0;
    for (auto _ : state) {
        DiffOutput out = diff(s.a, s.b, mode);
        rows = out.changeCount();
        benchmark::DoNotOptimize(out);
    }
    state.counters["entries"] = double(s.a.count());
    state.counters["rows"] = double(rows);
    state.counters["states_MiB"] = before - s.baselineMiB;
    // Resident memory of the process at its highest during the comparisons,
    // and how far that lies above the two states already in memory.
    state.counters["peak_RSS_MiB"] = peakMiB();
    state.counters["diff_peak_MiB"] = peakMiB() - before;
}
BENCHMARK(BM_Diff)
    ->Arg(int(ComparisonMode::snapshotLineage))
    ->Arg(int(ComparisonMode::independentTrees))
    ->Arg(int(ComparisonMode::copyOnWriteTrees))
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()  // the comparison runs on 16 tasks
    ->UseRealTime();

// Times only the construction from filled buckets and, at the end of each pass, the release of the
// tree.
void BM_BuildFromBuckets(benchmark::State& state) {
    const std::vector<Entry> entries = makeEntries();
    for (auto _ : state) {
        state.PauseTiming();
        // The constructor consumes its buckets, so each pass needs a new set, copied while the
        // clock is stopped.
        auto buckets = bucketsOf(entries);
        state.ResumeTiming();
        ShardedEntries tree(std::move(buckets));
        benchmark::DoNotOptimize(tree);
    }
    state.counters["entries"] = double(entries.size());
}
BENCHMARK(BM_BuildFromBuckets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CombinedSorted(benchmark::State& state) {
    // Fetched before the loop, so a run of this benchmark alone does not time the building of the
    // states.
    const States& s = states();
    for (auto _ : state) {
        auto combined = s.a.combinedSorted(s.b);
        benchmark::DoNotOptimize(combined);
    }
}
BENCHMARK(BM_CombinedSorted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
