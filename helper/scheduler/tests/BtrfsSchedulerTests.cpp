// The scheduler's deletions on a real btrfs volume through the real snapshot layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <sys/xattr.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/SnapshotXIDResolutionCache.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/scheduler/Scheduler.hpp"
#include "helper/scheduler/tests/SchedulerTestSupport.hpp"
#include "helper/service/SnapshotMutationScope.hpp"
#include "helper/service/SnapshotsChangedPushes.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/volumes/VolumeService.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::scheduler::testing {
namespace {

using namespace std::chrono_literals;
using tr::testing::BtrfsFixture;
using tr::testing::TempDir;

// Reports go nowhere; the rotation's closing push goes to the coalesced pushes.
class PushingNotifier final : public ScheduleEventNotifier {
public:
    explicit PushingNotifier(service::SnapshotsChangedPushes& pushes) : pushes_(pushes) {}
    void broadcastScheduleEvent(const std::string&, const std::string&, const std::string&, const std::string&) override {}
    void notifyScheduleEvent(ScheduleEventKind, const std::string&, const std::string&) override {}
    void broadcastFreeSpaceStates(const std::string&) override {}
    void evaluateFreeSpace(const std::vector<protocol::VolumeFreeSpaceState>&, const std::set<std::string>&,
                           const std::vector<volumes::APFSVolume>&) override {}
    // Shares the pushes object with the snapshot-set hook, so a test counts both sources in one
    // list.
    void scheduleSnapshotsChanged(const std::string& uuid) override { pushes_.schedule(uuid); }

private:
    service::SnapshotsChangedPushes& pushes_;
};

// Runs the real scheduler and layer on a btrfs fixture volume, with the helper's state under a
// temporary root. The members' order matters: they are destroyed in reverse, so whatever is
// pointed to is declared before its user.
class BtrfsSchedulerTest : public ::testing::Test {
public:
    void SetUp() override {
        // The root is switched before the state directory is hardened, so that call works on the
        // temporary folder.
        paths::setRootForTesting(root.path());
        stores::hardenStateDirectory();
        ActivityLog::resetForTesting();
        apfs::SnapshotXIDResolutionCache::shared().resetForTesting();
        // The helper's one snapshot-set hook: the generation and the coalesced push.
        apfs::APFSManager::setSnapshotsChangedHandler([this](const std::string& uuid) {
            // The generation rises for changes inside a batch too. The pointer is tested because
            // this handler is installed before the scheduler exists.
            if (scheduler) scheduler->bumpSetGeneration(uuid);
            // Inside a batch single changes push nothing; the closing push comes through the
            // notifier.
            if (service::SnapshotMutationScope::shared().isActive(uuid)) return;
            pushes.schedule(uuid);
        });
        // Parts not named here, such as the history and the clock, keep their defaults.
        scheduler = Scheduler::make(SchedulerParts{
            .persistence = &schedules,
            .settings = &settings,
            .protection = &protection,
            .clocks = &clocks,
            .names = &names,
            .volumes = &queues,
            .snapshots = &layer,
            .clientNotifier = &notifier,
            .volumeListProvider = [] { return std::vector<volumes::APFSVolume>{}; },
            .healthBlocksAutomaticDeletion = [] { return false; },
            .beginMutation = [](const std::string& uuid) { service::SnapshotMutationScope::shared().begin(uuid); },
            .endMutation = [](const std::string& uuid) { return service::SnapshotMutationScope::shared().end(uuid); },
        });
        auto found = layer.volumeInfo(fx.subvolumeUUID());
        ASSERT_TRUE(found.ok()) << found.error().description;
        volume = *found;
    }
    void TearDown() override {
        scheduler.reset();
        // The handler captures this fixture, so it must be removed before the fixture is
        // destroyed.
        apfs::APFSManager::setSnapshotsChangedHandler(nullptr);
        // Mounts a test made are undone while the volume still exists.
        for (const auto& m : mounted) (void)apfs::APFSManager().unmountSnapshot(m, true);
        fx.forget(root.path());
        apfs::SnapshotXIDResolutionCache::shared().resetForTesting();
        ActivityLog::resetForTesting();
        paths::setRootForTesting("");
    }
    // Only the stamp is set back, by 3600 s an hour: createHourly(3) is stamped 10800 s ago though
    // made now. On failure the test is marked failed and gets an empty name.
    std::string createHourly(int hoursAgo) {
        auto r = layer.createSnapshot(volume, SnapshotNameInfo::Kind::automatic(SnapshotCadence::hourly),
                                      Date::now().adding(-3600.0 * hoursAgo), nullptr);
        EXPECT_TRUE(r.ok()) << r.error().description;
        return r.ok() ? *r : std::string();
    }
    // A listing that fails gives an empty list, not a test failure, so callers compare against
    // names they expect.
    std::vector<std::string> names_() {
        std::vector<std::string> out;
        if (auto r = layer.listSnapshots(volume); r.ok())
            for (const auto& s : *r) out.push_back(s.name);
        return out;
    }
    uint64_t xidOf(const std::string& name) {
        if (auto r = layer.listSnapshots(volume); r.ok())
            for (const auto& s : *r)
                if (s.name == name) return s.xid;
        // Not fatal: the test goes on with 0, which the failure message explains.
        ADD_FAILURE() << "no snapshot " << name;
        return 0;
    }
    // With a retention of one, rotation should leave just the newest hourly snapshot that it may
    // delete around.
    SchedulePolicy keepOneHourly() {
        SchedulePolicy p;
        p.enabledCadences = {SnapshotCadence::hourly};
        p.retention[SnapshotCadence::hourly] = 1;
        return p;
    }
    std::vector<std::string> pushedSoFar() {
        // Drained before the lock is taken, because the push callback takes the same lock.
        pushes.drainForTesting();
        std::lock_guard g(pushedLock);
        return pushed;
    }

    TempDir root{"tessarune-scheduler-btrfs"};
    BtrfsFixture fx;
    SystemSnapshotLayer layer;
    apfs::VolumeInfo volume;
    std::mutex pushedLock;
    std::vector<std::string> pushed;
    // Declared after the lock and the list its callback uses, so both outlive it.
    service::SnapshotsChangedPushes pushes{[this](const std::string& key) {
        std::lock_guard g(pushedLock);
        pushed.push_back(key);
    }};
    PushingNotifier notifier{pushes};
    stores::SchedulePersistence schedules;
    stores::HelperSettingsPersistence settings;
    stores::VolumeProtectionStore protection;
    stores::VolumeClockPersistence clocks;
    stores::SnapshotNamePersistence names;
    stores::VolumeQueueRegistry queues;
    // Declared after the stores, the layer and the notifier whose addresses it is given.
    std::shared_ptr<Scheduler> scheduler;
    std::vector<std::string> mounted;
};

// Four snapshots aged 4, 3, 2 and 1 hours with one to keep make three deletions. Each calls the
// snapshot-set hook, but the batch mark holds those pushes back and one closing push remains.
TEST_F(BtrfsSchedulerTest, RotationDeletingThreeSendsOnePush) {
    for (int h = 4; h >= 1; --h) createHourly(h);
    std::this_thread::sleep_for(400ms);  // the creations' own pushes go out first
    // The creations pushed too, so the rotation is judged by the growth of the list from this
    // count.
    const auto before = pushedSoFar().size();
    EXPECT_TRUE(scheduler->rotateByCount(keepOneHourly(), volume, volume.uuid));
    EXPECT_EQ(names_().size(), 1u);
    std::this_thread::sleep_for(400ms);
    const auto after = pushedSoFar();
    // Fatal, because the next line reads the last element.
    ASSERT_EQ(after.size(), before + 1);
    // Pushes are keyed by the lower-case UUID.
    EXPECT_EQ(after.back(), toLower(volume.uuid));
}

// Of the snapshots aged 3, 2 and 1 hours, the first two are due to go. The oldest is mounted and
// stays, the middle one is deleted, so the oldest and the newest are left.
TEST_F(BtrfsSchedulerTest, VictimMountedAtItsUserMountPathIsSkipped) {
    const auto oldest = createHourly(3);
    createHourly(2);
    createHourly(1);
    // The path has to be the one the helper gives user mounts, with the snapshot's xid at its end,
    // as the scheduler looks for mounts there.
    const std::string path = paths::userMountsDirectory() + "/" +
                             TessaruneXPC::snapshotMountComponent(volume.name, volume.uuid) + "@snap-" +
                             std::to_string(xidOf(oldest));
    std::filesystem::create_directories(path);
    auto m = apfs::APFSManager().mountSnapshot(volume, oldest, path);
    ASSERT_TRUE(m.ok()) << m.error().description;
    // Noted only after the mount succeeded, for TearDown to undo.
    mounted.push_back(path);
    // False although one snapshot was deleted, since a victim had to be left in place.
    EXPECT_FALSE(scheduler->rotateByCount(keepOneHourly(), volume, volume.uuid));
    const auto left = names_();
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.front(), oldest);
}

TEST_F(BtrfsSchedulerTest, TrustedAttributeProtects) {
    const auto name = createHourly(1);
    const auto xid = xidOf(name);
    // The callback supplies the snapshot's xid as a known value, so protection is set for exactly
    // this one.
    auto set = protection.setProtected(true, volume.uuid, volume.mountPoint,
                                       [xid]() -> Result<std::optional<uint64_t>> { return std::optional<uint64_t>(xid); });
    ASSERT_TRUE(set.ok()) << set.error().description;
    char buffer[256];
    // Shows that the protection is really written on the volume as an extended attribute, not
    // merely held in the store.
    ASSERT_GT(::getxattr(volume.mountPoint.c_str(), stores::kProtectionXattrName, buffer, sizeof buffer), 0);
    // Name and xid both match an existing snapshot, so the refusal can come only from its
    // protection.
    EXPECT_FALSE(scheduler->deletePruneCandidate(name, xid, volume, volume.uuid, "test"));
    EXPECT_EQ(names_(), std::vector<std::string>{name});
}

// btrfs shows the space a deleted snapshot held only after the cleaner ran
// and a commit followed (about 30 s on its own); the settle step makes the
// next measure show it.
TEST_F(BtrfsSchedulerTest, SettleMakesFreedSpaceVisible) {
    const std::string file = volume.mountPoint + "/payload";
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string chunk(1 << 20, 'x');
        // 64 chunks of 1 MiB. The letters shift by one per chunk: the first starts with a, the
        // second with b.
        for (int i = 0; i < 64; ++i) {
            for (auto& c : chunk) c = static_cast<char>('a' + (i + (&c - chunk.data())) % 26);
            ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        }
        ::fsync(fd);
        ::close(fd);
    }
    // Taken after the data was written and synced, so the snapshot shares the file's extents.
    const auto name = createHourly(1);
    ASSERT_EQ(::unlink(file.c_str()), 0);  // the snapshot alone holds the 64 MiB now
    // Space still pending from the unlink or earlier work is settled first, so it cannot count as
    // freed by the deletion below.
    layer.settleDeletions(volume.mountPoint, 3s);
    const auto before = layer.measure(volume.mountPoint);
    ASSERT_TRUE(before);
    ASSERT_TRUE(layer.deleteSnapshot(volume, name).ok());
    layer.settleDeletions(volume.mountPoint, 3s);
    const auto after = layer.measure(volume.mountPoint);
    ASSERT_TRUE(after);
    // 60 MiB of the 64 must show up; the remaining 4 MiB allow for other changes in the volume's
    // use.
    EXPECT_GE(after->freeBytes - before->freeBytes, 60ll << 20);
}

// The helper judges low space by the figures the volume listings show:
// the size and what unprivileged users may write (f_bavail, which on btrfs
// also leaves out the metadata reserve), not the size less df's used.
TEST_F(BtrfsSchedulerTest, MeasureIsTheListingsSpace) {
    ::sync();
    // Read right after the sync, with the other two figures following at once, so pending writes
    // do not shift them apart.
    const auto measured = layer.measure(volume.mountPoint);
    const auto listed = volumes::VolumeService::spaceFigures(volume.mountPoint);
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(volume.mountPoint.c_str(), &sv), 0);
    ASSERT_TRUE(measured);
    ASSERT_TRUE(listed);
    EXPECT_EQ(measured->totalBytes, listed->totalBytes);
    EXPECT_EQ(measured->freeBytes, listed->availableBytes);
    // f_bavail counts units of f_frsize bytes, hence the product.
    EXPECT_EQ(measured->freeBytes, static_cast<int64_t>(sv.f_bavail * sv.f_frsize));
    // A path that does not exist gives no measure, not one of zero bytes.
    EXPECT_FALSE(layer.measure(volume.mountPoint + "/no-such-folder"));
}

}  // namespace
}  // namespace tr::scheduler::testing
