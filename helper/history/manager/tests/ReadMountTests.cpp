// Read-only views of snapshots: which existing mount is reused, what counts
// as occupied, and how an index mount shared by two readers is released.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "helper/history/manager/tests/ManagerTestSupport.hpp"
#include "helper/service/ServicePinRegistry.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::history::testing {
namespace {

class ReadMounts : public ManagerTest {
public:
    bool mounted(const std::string& path) { return MountTable::isMountPoint(path); }
    void mountAt(const SnapshotRecord& s, const std::string& path) {
        ASSERT_TRUE(layer.mountSnapshot(volume, s.name, path).ok()) << path;
    }
};

TEST_F(ReadMounts, ReuseTheUsersMountOrALeftOverOneAndLeaveThemMounted) {
    const auto s = snapshot("a");
    const std::string user = SnapshotHistoryManager::userMountPath(volume, s.xid);
    const std::string index = SnapshotHistoryManager::indexMountPath(volume, s.xid);
    struct Case {
        const char* name;
        std::string premounted;
        std::string expectedPath;
        bool pinned;
    };
    // Another user's mount sits in that user's folder, off the place the
    // helper's own uid would use: it is pinned all the same.
    const std::string alices =
        TessaruneXPC::mountPathInFolder("alice", volume.name, volume.uuid, s.xid);
    for (const Case& c : {Case{"the user's mount", user, user, true}, Case{"a left-over index mount", index, index, false},
                          Case{"a mount in a user's folder", alices, alices, true}}) {
        SCOPED_TRACE(c.name);
        mountAt(s, c.premounted);
        auto m = manager->mountSnapshotForReading(volume, s.name, s.xid);
        ASSERT_TRUE(m.ok()) << m.error().description;
        EXPECT_EQ(m->path, c.expectedPath);
        EXPECT_FALSE(m->mountedHere);
        EXPECT_EQ(m->pinToken.has_value(), c.pinned);
        if (c.pinned) {
            EXPECT_EQ(service::MountPinRegistry::shared().pinReason(c.expectedPath),
                      std::optional<std::string>("a restore or comparison scan is reading from it"));
        }
        manager->releaseReadMount(*m);
        EXPECT_FALSE(service::MountPinRegistry::shared().pinReason(c.expectedPath));
        EXPECT_TRUE(mounted(c.premounted)) << "never unmounted by the reader";
        ASSERT_TRUE(layer.unmountSnapshot(c.premounted, true).ok());
    }
}

TEST_F(ReadMounts, AFolderAtTheUserPathDoesNotBlockAndTheIndexMountIsReadOnly) {
    const auto s = snapshot("a");
    std::filesystem::create_directories(SnapshotHistoryManager::userMountPath(volume, s.xid));
    auto m = manager->mountSnapshotForReading(volume, s.name, s.xid);
    ASSERT_TRUE(m.ok()) << m.error().description;
    EXPECT_EQ(m->path, SnapshotHistoryManager::indexMountPath(volume, s.xid));
    EXPECT_TRUE(m->mountedHere);
    auto entry = MountTable::entryAt(m->path);
    ASSERT_TRUE(entry);
    for (const char* option : {"ro", "nosuid", "nodev"})
        EXPECT_TRUE(hasMountOption(entry->mountOptions, option)) << option << " in " << entry->mountOptions;
    manager->releaseReadMount(*m);
    EXPECT_FALSE(mounted(m->path));
}

TEST_F(ReadMounts, ASnapshotMountedElsewhereIsReadFromThere) {
    const auto s = snapshot("a");
    const std::string elsewhere = root_.path() + "/elsewhere";
    mountAt(s, elsewhere);
    auto m = manager->mountSnapshotForReading(volume, s.name, s.xid);
    ASSERT_TRUE(m.ok()) << m.error().description;
    EXPECT_EQ(m->path, elsewhere);
    EXPECT_FALSE(m->registered);
    EXPECT_EQ(logCount("history: " + s.name + " is already mounted at " + elsewhere + "; reading from there"), 1u);
    manager->releaseReadMount(*m);
    EXPECT_TRUE(mounted(elsewhere));
    EXPECT_TRUE(manager->activeIndexMountPaths().empty());
}

TEST_F(ReadMounts, PathsHoldingAnotherSnapshotAreOccupied) {
    const auto s = snapshot("a");
    const auto other = snapshot("b");
    for (const std::string& path : {SnapshotHistoryManager::userMountPath(volume, s.xid),
                                    SnapshotHistoryManager::indexMountPath(volume, s.xid)}) {
        SCOPED_TRACE(path);
        mountAt(other, path);
        auto m = manager->mountSnapshotForReading(volume, s.name, s.xid);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().description, "Snapshot mount path " + path + " is occupied by another volume or snapshot");
        EXPECT_EQ(m.error().code, 20);
        EXPECT_TRUE(manager->activeIndexMountPaths().empty()) << "a refused reader is not counted";
        ASSERT_TRUE(layer.unmountSnapshot(path, true).ok());
    }
}

// A restore reads without the scan lock: a second reader of the same index
// mount must keep it until its own release.
TEST_F(ReadMounts, AnIndexMountStaysUntilItsLastReaderReleasesIt) {
    const auto s = snapshot("a");
    auto first = manager->mountSnapshotForReading(volume, s.name, s.xid);
    auto second = manager->mountSnapshotForReading(volume, s.name, s.xid);
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(first->path, second->path);
    EXPECT_EQ(manager->indexMountReaders(first->path), 2);

    manager->releaseReadMount(*first);
    EXPECT_TRUE(mounted(second->path)) << "the second reader still reads";
    EXPECT_TRUE(manager->activeIndexMountPaths().contains(second->path)) << "the sweep must spare it";
    manager->apfs.removeStaleIndexingMounts(manager->activeIndexMountPaths());
    EXPECT_TRUE(mounted(second->path));

    manager->releaseReadMount(*second);
    EXPECT_FALSE(mounted(second->path));
    EXPECT_TRUE(manager->activeIndexMountPaths().empty());
}

// A reader that comes while the reconcile sweeps left-over index mounts
// waits for the sweep and then has a mount of its own; it never gets one
// the sweep is about to pull.
TEST_F(ReadMounts, AReaderArrivingDuringTheStaleMountSweepKeepsItsMount) {
    using namespace std::chrono_literals;
    const auto s = snapshot("a");
    const std::string index = SnapshotHistoryManager::indexMountPath(volume, s.xid);
    mountAt(s, index);  // left over from an earlier run
    std::future<Result<SnapshotReadMount>> reader;
    beforeStaleMountSweep = [&] {
        reader = std::async(std::launch::async, [&] { return manager->mountSnapshotForReading(volume, s.name, s.xid); });
        (void)reader.wait_for(500ms);
    };
    manager->sweepStaleIndexMounts();
    auto m = reader.get();
    ASSERT_TRUE(m.ok()) << m.error().description;
    EXPECT_EQ(m->path, index);
    EXPECT_TRUE(mounted(m->path)) << "the sweep unmounted a mount in use";
    EXPECT_EQ(manager->indexMountReaders(m->path), 1);
    manager->releaseReadMount(*m);
}

// A deletion's withdrawal keeps new readers off the snapshot until it goes;
// a user's mount waits until the index mount's last reader has let go and
// the mount is gone, and then mounts.
TEST_F(ReadMounts, UserRequestsWaitForTheIndexMountAndAWithdrawalKeepsReadersOff) {
    using namespace std::chrono_literals;
    const auto s = snapshot("a");
    {
        auto withdrawal = manager->withdrawFromIndexing(volume, s.xid);
        auto refused = manager->mountSnapshotForReading(volume, s.name, s.xid);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().description, "The operation was cancelled.");
        EXPECT_TRUE(manager->activeIndexMountPaths().empty());
        EXPECT_FALSE(mounted(SnapshotHistoryManager::indexMountPath(volume, s.xid)));
    }
    auto reader = manager->mountSnapshotForReading(volume, s.name, s.xid);
    ASSERT_TRUE(reader.ok()) << "readers come back once the withdrawal is gone";
    std::thread releasing([&] {
        std::this_thread::sleep_for(300ms);
        manager->releaseReadMount(*reader);
    });
    EXPECT_TRUE(manager->waitForIndexMountRelease(volume, s.xid));
    releasing.join();
    EXPECT_FALSE(mounted(reader->path));
    const std::string user = SnapshotHistoryManager::userMountPath(volume, s.xid);
    EXPECT_TRUE(layer.mountSnapshot(volume, s.name, user).ok());
    ASSERT_TRUE(layer.unmountSnapshot(user, true).ok());
}

// An index run that wants the snapshot in the moment between the release
// and the user's mount must not take it first (the user's mount would then
// answer "already mounted"): it waits and reads through the user's mount.
TEST_F(ReadMounts, AReaderArrivingBeforeTheUsersMountReadsThroughIt) {
    using namespace std::chrono_literals;
    const auto s = snapshot("a");
    const std::string user = SnapshotHistoryManager::userMountPath(volume, s.xid);
    std::future<Result<SnapshotReadMount>> reader;
    bool userMounted = false;
    ASSERT_TRUE(manager->waitForIndexMountRelease(volume, s.xid, [&] {
        reader = std::async(std::launch::async, [&] { return manager->mountSnapshotForReading(volume, s.name, s.xid); });
        EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "a reader mounted before the user";
        userMounted = layer.mountSnapshot(volume, s.name, user).ok();
    }));
    EXPECT_TRUE(userMounted);
    auto m = reader.get();
    ASSERT_TRUE(m.ok()) << m.error().description;
    EXPECT_EQ(m->path, user);
    EXPECT_FALSE(m->mountedHere);
    manager->releaseReadMount(*m);
    ASSERT_TRUE(layer.unmountSnapshot(user, true).ok());
}

}  // namespace
}  // namespace tr::history::testing
