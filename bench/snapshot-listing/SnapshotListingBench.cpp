// Time per snapshot listing of a real btrfs volume with 1, 100 and 1,000
// snapshots: the kernel inventory alone, a listing answered by the XID
// cache, and a cold listing that resolves every XID through diskutil.
// Needs root (loop device, mounts).
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/SnapshotXIDResolutionCache.hpp"
#include "platform/btrfs/SnapshotCalls.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace {

using namespace tr;

std::string diskutilBesideBuild() {
    if (const char* build = std::getenv("TESSARUNE_BUILD_DIR")) return std::string(build) + "/platform/diskutil/diskutil";
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // <build>/bench/snapshot-listing/<binary>
    for (int i = 0; i < 3; ++i) exe = exe.substr(0, exe.rfind('/'));
    return exe + "/platform/diskutil/diskutil";
}

// One volume per snapshot count, made once and kept for the whole run.
struct Volume {
    testing::BtrfsFixture fixture;
    apfs::VolumeInfo info;
    explicit Volume(int snapshots) {
        auto v = apfs::APFSManager::volumeInfo(fixture.subvolumeUUID());
        if (!v) throw std::runtime_error(v.error().description);
        info = *v;
        UniqueFd fd(::open(info.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
        for (int i = 0; i < snapshots; ++i) {
            std::string name = "com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z.bench-" + std::to_string(i);
            if (platform::fs_snapshot_create(fd.get(), name.c_str(), 0) != 0) throw std::runtime_error("create failed");
        }
    }
};

Volume& volumeWith(int snapshots) {
    static testing::TempDir root("tessarune-bench-root");
    static bool once = [] {
        paths::setRootForTesting(root.path());
        apfs::APFSManager::setDiskutilPath(diskutilBesideBuild());
        return true;
    }();
    (void)once;
    static std::map<int, std::unique_ptr<Volume>> volumes;
    auto& v = volumes[snapshots];
    if (!v) v = std::make_unique<Volume>(snapshots);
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

void BM_ListFromCache(benchmark::State& state) {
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

}  // namespace

BENCHMARK(BM_KernelInventory)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFromCache)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListResolvingThroughDiskutil)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
