// The e-mail outbox at its bound (500 pending items): the time to persist it
// (encode plus atomic write), against SafeFS::writeFile of the same bytes,
// and the time to build one 100-item digest (selection, subject, body and
// the finished message). Reports peak resident memory.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bench/support/ResidentMemory.hpp"
#include "helper/notify/EmailOutbox.hpp"
#include "helper/smtp/SMTPClient.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/email/EmailDigest.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace {

using namespace tr;

using tr::bench::peakMiB;

// The static is initialised on the first call, which also points the paths at the new directory;
// later calls only return the name. A benchmark that touches state files therefore calls this
// before it asks for any path.
const std::string& root() {
    static const std::string path = [] {
        char dir[] = "/tmp/tessarune-outbox-bench-XXXXXX";
        std::string made = ::mkdtemp(dir);
        paths::setRootForTesting(made);
        (void)stores::ensurePrivateStateDirectory();
        return made;
    }();
    return path;
}

// Notices and activities as the helper queues them, every fifth critical.
notify::EmailOutbox outbox(int64_t pending) {
    notify::EmailOutbox o;
    for (int64_t i = 0; i < pending; ++i) {
        EmailDigestItem item;
        item.id = makeUUIDString();
        // Dates lie one second apart, in queue order.
        item.date = Date::fromUnix(1765620000.0 + double(i));
        item.isActivity = i % 3 == 0;
        // Activities are never critical, so multiples of 15 drop out: items 5 and 10 are critical,
        // 0 and 15 are not. Of 500 items, 167 are activities and 66 are critical.
        item.isCritical = !item.isActivity && i % 5 == 0;
        item.title = item.isActivity ? "Create snapshot on Data" : "Tessarune snapshot failed";
        item.detail = "com.brambleoak.Tessarune.2026-12-13-101500\nThe daily snapshot of Data could not be made: "
                      "No space left on device.";
        item.volumeName = "Data";
        item.sourceID = makeUUIDString();
        // Only 40 different keys exist, so a long queue repeats them: items 1 and 41 share one.
        // Activities get none.
        if (!item.isActivity) item.dedupeKey = "snapshotFailed:" + std::to_string(i % 40);
        o.pending.push_back(std::move(item));
    }
    // Always 500 identifiers, whatever the pending count, so the encoded outbox has a fixed part
    // that is still there with 10 items pending.
    for (int i = 0; i < 500; ++i) o.sentSourceIDs.push_back(makeUUIDString());
    return o;
}

void BM_Persist(benchmark::State& state) {
    (void)root();
    const auto o = outbox(state.range(0));
    for (auto _ : state) {
        // The encoding is inside the loop, so each iteration pays for both the encoding and the
        // write.
        auto written = stores::writeStateFile(stores::kEmailOutboxFile, notify::encodeOutbox(o));
        if (!written.ok()) state.SkipWithError(written.error().description.c_str());
    }
    // Encoded once more after the loop, so that measuring the size adds nothing to the time.
    state.counters["bytes"] = double(notify::encodeOutbox(o).size());
    state.counters["peak_MiB"] = peakMiB();
}

// The encoding alone, to tell it from the write.
void BM_Encode(benchmark::State& state) {
    const auto o = outbox(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(notify::encodeOutbox(o));
}

void BM_WriteFileAnchor(benchmark::State& state) {
    (void)root();
    // Encoded before the loop, so only the write is timed. The bytes come from an outbox of the
    // same shape as in BM_Persist, which makes the two times comparable for equal arguments.
    const std::string bytes = notify::encodeOutbox(outbox(state.range(0)));
    auto directory = SafeFS::openDirectory(paths::stateDirectory());
    if (!directory.ok()) return state.SkipWithError("no state directory");
    for (auto _ : state) {
        auto written = SafeFS::writeFile(bytes, "anchor.json", *directory, 0600, 0, 0);
        if (!written.ok()) state.SkipWithError(written.error().description.c_str());
    }
    state.counters["peak_MiB"] = peakMiB();
}

void BM_Digest(benchmark::State& state) {
    const auto o = outbox(state.range(0));
    for (auto _ : state) {
        // The outbox is const, so every iteration selects from the same full queue and does the
        // same work.
        auto items = EmailDigest::selectForDelivery(o.pending);
        EmailMessage message{"helper@example.test", "Tessarune", {"ops@example.test"},
                             EmailDigest::subject(items, 3, "testbox"),
                             EmailDigest::body(items, 3, "testbox", "1.0"), Date::now(), "Tessarune"};
        auto text = SMTPClient::buildMessage(message, "0b4b1f1e-3d7c-4e55-9e0d-6f2b7a9c1d01");
        benchmark::DoNotOptimize(text);
    }
    state.counters["peak_MiB"] = peakMiB();
}

// The argument is the number of pending items, read back through state.range(0): a short queue and
// the full one.
BENCHMARK(BM_Persist)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFileAnchor)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Digest)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the last benchmark, since they all share this one directory. If the filter chose
    // none that needs it, this call creates the directory and removes it again.
    std::filesystem::remove_all(root());
    return 0;
}
