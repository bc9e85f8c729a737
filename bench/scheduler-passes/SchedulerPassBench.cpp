// The scheduler's passes on real btrfs volumes with 10, 100 and 1,000 of
// its own snapshots, each beside its anchors of the same run: one cached
// listing of the same volume, and one raw libbtrfsutil deletion. Targets:
// every pass within 1.2 x the listing; one automatic deletion within
// 1.5 x (listing + raw deletion). Reports peak resident memory.
// Needs root (loop device, mounts).
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <btrfsutil.h>

#include "bench/support/ResidentMemory.hpp"
#include "helper/apfs/APFSManager.hpp"
#include "helper/scheduler/Scheduler.hpp"
#include "helper/stores/StateFiles.hpp"
#include "platform/btrfs/SnapshotCalls.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/rules/PruneRules.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace {

using namespace tr;

// Hourly snapshots an hour apart in name; the newest is a monthly one, so a
// policy of monthly snapshots finds nothing due.
std::string hourlyName(int i) {
    // The same i gives the same name every time: 0 is dated 700000000 and 2 is dated 700007200.
    // The deletion benchmarks rely on this to find snapshot 0 and to make it again under its old
    // name.
    return SnapshotNameInfo::compose(SnapshotNameInfo::Kind::automatic(SnapshotCadence::hourly), "",
                                     Date{700000000.0 + 3600.0 * i});
}

// Every notification is an empty override, so the passes run with no client to tell and no
// delivery cost in their times.
class Reports final : public scheduler::ScheduleEventNotifier {
public:
    void broadcastScheduleEvent(const std::string&, const std::string&, const std::string&, const std::string&) override {}
    void notifyScheduleEvent(scheduler::ScheduleEventKind, const std::string&, const std::string&) override {}
    void broadcastFreeSpaceStates(const std::string&) override {}
    void evaluateFreeSpace(const std::vector<protocol::VolumeFreeSpaceState>&, const std::set<std::string>&,
                           const std::vector<volumes::APFSVolume>&) override {}
    void scheduleSnapshotsChanged(const std::string&) override {}
};

// One set of stores serves the volumes of every size. Each scheduler keeps plain pointers into it,
// so it has to outlive them all.
struct Stores {
    stores::SchedulePersistence schedules;
    stores::HelperSettingsPersistence settings;
    stores::VolumeProtectionStore protection;
    stores::VolumeClockPersistence clocks;
    stores::SnapshotNamePersistence names;
    stores::VolumeQueueRegistry queues;
    scheduler::SystemSnapshotLayer layer;
    Reports reports;
};

// Builds the shared stores on first use. The temporary root must be set before the Stores object
// is constructed, so that its state lands there. The object is never deleted, which keeps the
// schedulers' pointers valid while the static volumes are torn down at exit.
Stores& stores_() {
    static testing::TempDir root("tessarune-bench-scheduler");
    static Stores* s = [] {
        paths::setRootForTesting(root.path());
        stores::hardenStateDirectory();
        ActivityLog::resetForTesting();
        return new Stores();
    }();
    return *s;
}

// A btrfs volume on a 1 GiB image with the requested number of snapshots and its own scheduler.
// Construction throws if a step fails, so a benchmark never runs on a half-filled volume.
struct Volume {
    testing::BtrfsFixture fixture;
    apfs::VolumeInfo info;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    explicit Volume(int snapshots) : fixture(testing::BtrfsFixture::Options{.imageBytes = 1ull << 30}) {
        auto& s = stores_();
        auto v = apfs::APFSManager::volumeInfo(fixture.subvolumeUUID());
        if (!v) throw std::runtime_error(v.error().description);
        info = *v;
        UniqueFd fd(::open(info.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
        // The first snapshot goes through the platform call, which also makes the store directory.
        // The openat below depends on that, so this has to come first.
        if (platform::fs_snapshot_create(fd.get(), hourlyName(0).c_str(), 0) != 0) throw std::runtime_error("create");
        UniqueFd store(::openat(fd.get(), ".tessarune-snapshots", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Snapshot 0 exists already, so the loop starts at 1. With 10 snapshots, 1 to 8 are hourly
        // and 9 is the monthly one, dated now.
        for (int i = 1; i < snapshots; ++i) {
            const std::string name = i == snapshots - 1
                                         ? SnapshotNameInfo::compose(SnapshotNameInfo::Kind::automatic(SnapshotCadence::monthly),
                                                                     "", Date::now())
                                         : hourlyName(i);
            // Created straight in the store directory, which skips the platform call's own work
            // for each of up to 999 snapshots.
            if (btrfs_util_create_snapshot_fd2(fd.get(), store.get(), name.c_str(), BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY,
                                               nullptr, nullptr) != BTRFS_UTIL_OK)
                throw std::runtime_error("snapshot");
        }
        // The parts point into the shared stores. Health is reported as never blocking, so the
        // automatic deletion benchmark is not refused on that ground.
        scheduler = scheduler::Scheduler::make(scheduler::SchedulerParts{
            .persistence = &s.schedules,
            .settings = &s.settings,
            .protection = &s.protection,
            .clocks = &s.clocks,
            .names = &s.names,
            .volumes = &s.queues,
            .snapshots = &s.layer,
            .clientNotifier = &s.reports,
            .volumeListProvider = [] { return std::vector<volumes::APFSVolume>{}; },
            .healthBlocksAutomaticDeletion = [] { return false; },
        });
        // Seen just now: nothing expires within a day of the first sight.
        s.clocks.firstSeenAt(info.uuid, Date::now());
        s.clocks.markDiscoveryNoticeSent(info.uuid);
    }
};

// Builds a volume on first request and keeps it for the rest of the process, since making 1,000
// snapshots is slow. Benchmarks of the same size therefore share one volume, and one that deletes
// a snapshot has to put it back. If construction throws, the entry stays null and the next request
// tries again.
Volume& volumeWith(int snapshots) {
    static std::map<int, std::unique_ptr<Volume>> volumes;
    auto& v = volumes[snapshots];
    if (!v) v = std::make_unique<Volume>(snapshots);
    return *v;
}

// The newest snapshot is monthly and dated at setup, so this policy has nothing to create. Pruning
// on low space is off, which keeps the small image's free space from influencing the pass.
SchedulePolicy monthlyOnly() {
    SchedulePolicy p;
    p.enabledCadences = {SnapshotCadence::monthly};
    p.pruneOnLowSpace = false;
    return p;
}

// The peak belongs to the whole process and is not reset between benchmarks, so a later figure can
// include memory that an earlier one reached.
void reportPeak(benchmark::State& state) { state.counters["peak_MiB"] = bench::peakMiB(); }

// Anchor: one listing whose XIDs the cache answers.
void BM_CachedListing(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    apfs::APFSManager m;
    (void)m.listSnapshots(v.info);
    // The listing above is untimed and fills the cache, so even the first iteration is answered
    // from it.
    for (auto _ : state) {
        auto r = m.listSnapshots(v.info);
        if (!r) state.SkipWithError(r.error().description.c_str());
        benchmark::DoNotOptimize(r);
    }
    reportPeak(state);
}

// The per-volume pass with nothing due and the set unchanged since rotation.
void BM_VolumePassNothingDue(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    const auto key = toLower(v.info.uuid);
    v.scheduler->runVolumePass(key, v.info, monthlyOnly(), Date::now());  // rotation completes once
    for (auto _ : state) v.scheduler->runVolumePass(key, v.info, monthlyOnly(), Date::now());
    // The generation must still be 0 after all the passes. Any other value means the set of
    // snapshots changed, and the times would then include that work.
    if (v.scheduler->currentSetGeneration(key) != 0) state.SkipWithError("something was created");
    reportPeak(state);
}

// Count rotation's choice of victims: inventory, protection, the rule.
void BM_RotationVictimSelection(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    auto& s = stores_();
    SchedulePolicy policy;
    policy.enabledCadences = {SnapshotCadence::hourly};
    // Inventory and protection are read again in every iteration, because the rotation pays for
    // them as well as for the rule.
    for (auto _ : state) {
        auto inventory = v.scheduler->inventory(v.info);
        auto protectedXIDs = s.protection.protectedXIDs(v.info.uuid, v.info.mountPoint);
        if (!inventory || !protectedXIDs) state.SkipWithError("inventory or protection failed");
        std::vector<PruneRules::Snap> view;
        // A snapshot counts as protected when its XID is in the set, whatever its name.
        for (const auto& p : *inventory) view.push_back({p.name, p.xid, p.createdAt, protectedXIDs->count(p.xid) > 0, true});
        // Only the choice is computed and nothing is deleted, so each iteration sees the same
        // snapshots.
        benchmark::DoNotOptimize(PruneRules::countPruneVictims(view, policy));
    }
    reportPeak(state);
}

// Times the choice of candidates under a default policy. The list is discarded, so the volume
// keeps its size from one iteration to the next.
void BM_LowSpaceCandidateSelection(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    SchedulePolicy policy;
    for (auto _ : state) benchmark::DoNotOptimize(v.scheduler->lowSpacePruneCandidates(v.info, v.info.uuid, policy));
    reportPeak(state);
}

// This pass may delete, but the first sight recorded when the volume was built keeps everything
// from expiring. Each iteration therefore examines the full set.
void BM_LifespanPassNothingExpired(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    for (auto _ : state) v.scheduler->pruneExpiredLifespans(v.info, v.info.uuid);
    reportPeak(state);
}

// One automatic deletion of the oldest snapshot, which is made again untimed.
void BM_OneAutomaticDeletion(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    UniqueFd fd(::open(v.info.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    apfs::APFSManager m;
    const std::string name = hourlyName(0);
    for (auto _ : state) {
        state.PauseTiming();
        // The XID is looked up afresh each time because the snapshot of this name was replaced in
        // the previous iteration. The lookup is a full listing, so it is kept out of the timing.
        // The value stays 0 if the name is not found.
        uint64_t xid = 0;
        if (auto r = m.listSnapshots(v.info))
            for (const auto& s : *r)
                if (s.name == name) xid = s.xid;
        state.ResumeTiming();
        if (!v.scheduler->deletePruneCandidate(name, xid, v.info, v.info.uuid, "bench")) state.SkipWithError("refused");
        state.PauseTiming();
        // Restores the count for the next iteration and for other benchmarks on this volume. The
        // old name carries the old date, so it is again the oldest by name.
        if (platform::fs_snapshot_create(fd.get(), name.c_str(), 0) != 0) state.SkipWithError("create failed");
        state.ResumeTiming();
    }
    reportPeak(state);
}

// Anchor: the same deletion straight through libbtrfsutil.
void BM_RawDeletion(benchmark::State& state) {
    auto& v = volumeWith(static_cast<int>(state.range(0)));
    UniqueFd fd(::open(v.info.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    // Deletion takes a name relative to the store directory. Opening it once here keeps the open
    // out of the timed loop.
    UniqueFd store(::openat(fd.get(), ".tessarune-snapshots", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = hourlyName(0);
    for (auto _ : state) {
        // With no flags, only this subvolume is deleted. btrfs reclaims the space later in the
        // background, so the time covers removing the snapshot, not freeing its extents.
        if (btrfs_util_delete_subvolume_fd(store.get(), name.c_str(), 0) != BTRFS_UTIL_OK) state.SkipWithError("delete");
        state.PauseTiming();
        if (platform::fs_snapshot_create(fd.get(), name.c_str(), 0) != 0) state.SkipWithError("create failed");
        state.ResumeTiming();
    }
    reportPeak(state);
}

}  // namespace

// Gives every benchmark the same three sizes and the same unit, so each pass can be set against
// the anchor row of equal size.
#define SIZES ->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)
// Benchmarks run in the order they are registered. The two that delete come last, so the others
// meet the volumes as they were built.
BENCHMARK(BM_CachedListing) SIZES;
BENCHMARK(BM_VolumePassNothingDue) SIZES;
BENCHMARK(BM_RotationVictimSelection) SIZES;
BENCHMARK(BM_LowSpaceCandidateSelection) SIZES;
BENCHMARK(BM_LifespanPassNothingExpired) SIZES;
BENCHMARK(BM_RawDeletion) SIZES;
BENCHMARK(BM_OneAutomaticDeletion) SIZES;
BENCHMARK_MAIN();
