// Writes and reads a diff artifact of 250,000 rows through the real artifact
// code (SafeFS streaming write, our property-list encoder and decoder).
// Peak memory is the process's maximum resident size; run one benchmark per
// process (--benchmark_filter) to see each phase's own peak.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "shared/core/Paths.hpp"
#include "bench/support/DiffRows.hpp"
#include "shared/diff/DiffResult.hpp"

namespace {

constexpr size_t kRows = 250000;

// Linux gives ru_maxrss in KiB, hence the division by 1024. The figure is a high-water mark for
// the whole process and does not fall when memory is freed, so a later reading covers everything
// that ran before it.
double peakRSSMiB() {
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

tr::DiffResult makeResult() { return tr::bench::makeDiffResult(kRows); }

struct Root {
    Root() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tessarune-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        tr::paths::setRootForTesting(path);
    }
    ~Root() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

void BM_WriteArtifact250k(benchmark::State& state) {
    Root root;
    auto result = makeResult();
    // Taken with the rows built and nothing written yet, so the gap between rss_rows_MiB and
    // peak_rss_MiB is what writing added to the peak.
    double baseline = peakRSSMiB();
    std::string path;
    for (auto _ : state) {
        auto written = tr::DiffResult::writeTemporaryArtifact(result, false, false, 0);
        if (!written) {
            state.SkipWithError(written.error().description.c_str());
            return;
        }
        path = *written;
    }
    struct stat st{};
    ::stat(path.c_str(), &st);
    state.counters["rows"] = kRows;
    state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1 << 20);
    state.counters["rss_rows_MiB"] = baseline;
    state.counters["peak_rss_MiB"] = peakRSSMiB();
}

void BM_ReadArtifact250k(benchmark::State& state) {
    Root root;
    std::string path;
    {
        // The rows live in an inner block and are freed before the timed loop, so they do not sit
        // in memory beside the rows read back.
        auto result = makeResult();
        auto written = tr::DiffResult::writeTemporaryArtifact(result, false, false, 0);
        if (!written) {
            state.SkipWithError(written.error().description.c_str());
            return;
        }
        path = *written;
    }
    for (auto _ : state) {
        auto read = tr::DiffResult::readTemporaryArtifact(path);
        // A short result counts as a failure too, so a time is reported only for reads that gave
        // back every row.
        if (!read || read->rows.size() != kRows) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(read->rows.data());
    }
    state.counters["rows"] = kRows;
    state.counters["peak_rss_MiB"] = peakRSSMiB();
}

void BM_FromAndSort250k(benchmark::State& state) {
    namespace SI = tr::SnapshotIndex;
    SI::DiffOutput output;
    for (size_t i = 0; i < kRows; ++i) {
        SI::Entry e;
        // 7919 shares no factor with 250000, so each number comes up exactly once but out of
        // order: i = 31 gives 245489, i = 32 wraps to 3408. Every fiftieth path ends in an e
        // followed by a combining accent (two UTF-8 bytes), so the input is not pure ASCII. Those
        // i are even, so these paths all land in deleted.
        e.path = "/p" + std::to_string((i * 7919) % kRows) + (i % 50 == 0 ? "/cafe\xCC\x81" : "/x");
        e.size = static_cast<int64_t>(i);
        (i % 2 ? output.added : output.deleted).push_back(std::move(e));
    }
    for (auto _ : state) {
        auto result = tr::DiffResult::from(output, {}, "v", 1, 2);
        benchmark::DoNotOptimize(result.rows.data());
    }
    state.counters["peak_rss_MiB"] = peakRSSMiB();
}

}  // namespace

BENCHMARK(BM_WriteArtifact250k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadArtifact250k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FromAndSort250k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
