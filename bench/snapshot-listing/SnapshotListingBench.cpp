// Time per snapshot listing of a real btrfs volume with 1, 100, 1,000 and
// 5,000 snapshots: the kernel inventory alone, a listing whose XIDs the
// cache answers, a cold listing that resolves every XID through diskutil,
// deleting and making one snapshot, and measuring every snapshot's size
// with quotas on. Needs root (loop device, mounts).
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <btrfsutil.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/apfs/SnapshotXIDResolutionCache.hpp"
#include "platform/btrfs/SnapshotCalls.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace {

using namespace tr;

std::string nameOf(int i) { return "com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z.bench-" + std::to_string(i); }

// One volume per snapshot count (and quota setting), made once and kept for
// the whole run. The first snapshot goes through the snapshot call, which
// makes the store; the rest straight into the store, so that building 5,000
// costs the kernel's work only.
struct Volume {
    testing::BtrfsFixture fixture;
    apfs::VolumeInfo info;
    Volume(int snapshots, bool quotas)
        : fixture(testing::BtrfsFixture::Options{.imageBytes = 2ull << 30, .enableQuotas = quotas}) {
        auto v = apfs::APFSManager::volumeInfo(fixture.subvolumeUUID());
        if (!v) throw std::runtime_error(v.error().description);
        info = *v;
        UniqueFd fd(::open(info.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
        if (snapshots == 0) return;
        if (platform::fs_snapshot_create(fd.get(), nameOf(0).c_str(), 0) != 0) throw std::runtime_error("create failed");
        UniqueFd store(::openat(fd.get(), ".tessarune-snapshots", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 1; i < snapshots; ++i) {
            if (btrfs_util_create_snapshot_fd2(fd.get(), store.get(), nameOf(i).c_str(),
                                               BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr, nullptr) != BTRFS_UTIL_OK)
                throw std::runtime_error("snapshot failed");
        }
        // Let the file system write out the new roots now rather than
        // during the first timings.
        ::syncfs(fd.get());
    }
};

Volume& volumeWith(int snapshots, bool quotas = false) {
    static testing::TempDir root("tessarune-bench-root");
    static bool once = [] {
        paths::setRootForTesting(root.path());
        return true;
    }();
    (void)once;
    static std::map<std::pair<int, bool>, std::unique_ptr<Volume>> volumes;
    auto& v = volumes[{snapshots, quotas}];
    if (!v) v = std::make_unique<Volume>(snapshots, quotas);
    return *v;
}

void BM_KernelInventory(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    apfs::APFSManager m;
    for (auto _ : state) {
        auto r = m.listSnapshotInventory(v.info);
        if (!r || r->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("inventory failed");
        benchmark::DoNotOptimize(r);
    }
}

void BM_ListWithXIDsFromCache(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    apfs::APFSManager m;
    if (!m.listSnapshots(v.info)) state.SkipWithError("first listing failed");  // fills the cache
    for (auto _ : state) {
        auto r = m.listSnapshots(v.info);
        if (!r) state.SkipWithError(r.error().description.c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_ListResolvingThroughDiskutil(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    apfs::APFSManager m;
    for (auto _ : state) {
        state.PauseTiming();
        apfs::SnapshotXIDResolutionCache::shared().resetForTesting();
        std::remove(apfs::SnapshotXIDResolutionCache::filePath(toLower(v.info.uuid)).c_str());
        state.ResumeTiming();
        auto r = m.listSnapshots(v.info);
        if (!r) state.SkipWithError(r.error().description.c_str());
        benchmark::DoNotOptimize(r);
    }
}

// Deleting the newest snapshot and making it again: what the snapshot calls
// cost at each size (the helper's resolution of the name is not included).
void BM_DeleteAndCreateOneSnapshot(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto& v = volumeWith(n);
    UniqueFd fd(::open(v.info.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string name = nameOf(n - 1);
    for (auto _ : state) {
        if (platform::fs_snapshot_delete(fd.get(), name.c_str(), 0) != 0) state.SkipWithError("delete failed");
        if (platform::fs_snapshot_create(fd.get(), name.c_str(), 0) != 0) state.SkipWithError("create failed");
    }
}

// Every snapshot's reclaimable size with quotas on, as one drain job
// measures them: the first listing's wait in the command-line tool.
void BM_MeasureEverySizeWithQuotas(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)), true);
    apfs::APFSManager m;
    auto listed = m.listSnapshots(v.info);
    if (!listed) state.SkipWithError(listed.error().description.c_str());
    for (auto _ : state) {
        auto measure = apfs::reclaimableBytesMeasurer(v.info);
        for (auto& r : *listed)
            if (!measure(v.info, r.xid, r.xid)) state.SkipWithError("no size");
    }
}

}  // namespace

BENCHMARK(BM_KernelInventory)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWithXIDsFromCache)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListResolvingThroughDiskutil)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteAndCreateOneSnapshot)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureEverySizeWithQuotas)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
