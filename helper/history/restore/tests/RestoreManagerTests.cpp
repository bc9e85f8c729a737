// The manager's restore operations on a manager of its own, with the state
// folder under a temporary root: the staging sets and their file, and the
// job table as callers see it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/daemon/tests/LogCapture.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/restore/RestoreExecution.hpp"
#include "helper/history/restore/RestoreJob.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::history;
using tr::daemon::testing::LogCapture;
using tr::testing::TempDir;
using tr::testing::readFile;
using tr::testing::writeFile;
namespace fs = std::filesystem;

namespace {

class RestoreManager : public ::testing::Test {
protected:
    void SetUp() override {
        paths::setRootForTesting(root.path());
        ASSERT_TRUE(stores::ensurePrivateStateDirectory().ok());
        SnapshotHistoryManager::Options options;
        options.clock = &clock;
        options.listVolumes = [] { return std::vector<SnapshotHistoryManager::InventoryVolume>{}; };
        auto made = SnapshotHistoryManager::create(apfs::APFSManager(), options);
        ASSERT_TRUE(made.ok()) << made.error().description;
        manager = *made;
        manager->setRestoreHooks(manager->standardRestoreHooks());
    }
    void TearDown() override {
        manager.reset();
        paths::setRootForTesting("");
    }
    std::string registry() const { return stores::stateFilePath(stores::kRestoreOrphansFile); }
    ino_t registryInode() const {
        struct stat st {};
        return ::stat(registry().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    nlohmann::json recorded() const { return nlohmann::json::parse(readFile(registry()), nullptr, false); }

    TempDir root, volume;
    runtime::FakeClock clock;
    std::shared_ptr<SnapshotHistoryManager> manager;
};

TEST_F(RestoreManager, TrackingRecordsOnceAndRefusesInvalidPaths) {
    const std::string path = volume.file(".tessarune-restore-A");
    ASSERT_TRUE(manager->trackRestoreOrphan(path, true).ok());
    const ino_t written = registryInode();
    ASSERT_NE(written, 0u);
    ASSERT_TRUE(manager->trackRestoreOrphan(path, true).ok());
    EXPECT_EQ(registryInode(), written);  // a second track writes nothing
    EXPECT_EQ(recorded(), nlohmann::json::array({path}));

    auto refused = manager->trackRestoreOrphan("relative/.tessarune-restore-B", true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description, "Refused to track an invalid restore cleanup path");
    EXPECT_EQ(refused.error().code, 20);

    manager->untrackRestoreOrphan(path);
    EXPECT_EQ(recorded(), nlohmann::json::array());
}

// A staging path is removed once: what that removal left is reported and
// forgotten, so no later sweep deletes what comes to lie there.
TEST_F(RestoreManager, ASweepSparesActiveStagingAndRemovesEachPathOnce) {
    const std::string active = volume.file(".tessarune-restore-ACTIVE");
    const std::string stuck = volume.file(".tessarune-restore-STUCK");
    fs::create_directories(active);
    fs::create_directories(stuck);
    writeFile(stuck + "/locked", "x");
    ASSERT_EQ(std::system(("chattr +i '" + stuck + "/locked'").c_str()), 0);
    ASSERT_TRUE(manager->trackRestoreOrphan(active, true).ok());
    ASSERT_TRUE(manager->trackRestoreOrphan(stuck, false).ok());
    LogCapture log;
    for (int pass = 0; pass < 2; ++pass) manager->sweepRestoreOrphans();
    EXPECT_TRUE(fs::exists(active));
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_EQ(log.count("restore cleanup retry failed for " + stuck), 1u);
    EXPECT_EQ(recorded(), nlohmann::json::array({active}));
    {
        std::lock_guard lock(manager->restoreOrphanLock);
        EXPECT_EQ(manager->restoreCleanupPending.size(), 1u);
        EXPECT_TRUE(manager->restoreCleanupPending.contains(stuck));
    }
    ASSERT_EQ(std::system(("chattr -i '" + stuck + "/locked'").c_str()), 0);
    writeFile(stuck + "/new", "put there later");
    manager->sweepRestoreOrphans();
    EXPECT_EQ(readFile(stuck + "/new"), "put there later");

    // A run's own clean-up that left something forgets the path the same way.
    const std::string left = volume.file(".tessarune-restore-LEFT");
    ASSERT_TRUE(manager->trackRestoreOrphan(left, true).ok());
    manager->markRestoreCleanupPending(left);
    EXPECT_EQ(recorded(), nlohmann::json::array({active}));
}

TEST_F(RestoreManager, JobsAreSeenOnlyByTheirUserAndRootAndFinishedOnesLeaveTheActiveList) {
    // Without the helper's checks a job fails at once, which is all this needs.
    RestoreRequest request;
    request.path = "/x";
    request.peerUID = 501;
    const std::string job = manager->startRestore(request).value();
    EXPECT_EQ(job.size(), 36u);
    for (int i = 0; i < 200 && manager->activeRestoreJobs(0).size() > 0; ++i) usleep(10000);
    EXPECT_TRUE(manager->activeRestoreJobs(0).empty());
    EXPECT_TRUE(manager->activeRestoreJobs(501).empty());
    ASSERT_TRUE(manager->restoreJobStatus(job, 501).has_value());
    EXPECT_EQ(manager->restoreJobStatus(job, 501)->phase, RestorePhase::failed);
    EXPECT_TRUE(manager->restoreJobStatus(job, 0).has_value());
    EXPECT_FALSE(manager->restoreJobStatus(job, 502).has_value());
    EXPECT_FALSE(manager->restoreJobStatus(job, std::nullopt).has_value());
    manager->cancelRestoreJob(job, 502);
    manager->cancelRestoreJob("NO-SUCH-JOB", 0);

    // Ten minutes after it finished, the next start drops it.
    clock.advance(std::chrono::seconds(601));
    ASSERT_TRUE(manager->startRestore(request).ok());
    EXPECT_FALSE(manager->restoreJobStatus(job, 0).has_value());
}

// A run that throws ends its job failed with the internal error, and leaves
// the restore group, so that the drain at shutdown does not wait for ever.
TEST_F(RestoreManager, AJobWhoseRunThrowsEndsFailedAndTheDrainGoesOn) {
    auto checks = std::make_shared<RestoreChecks>();
    checks->prepareRun = [](RestoreChecks&) { throw std::runtime_error("the run broke"); };
    manager->setRestoreChecks(checks);
    RestoreRequest request;
    request.path = "/x";
    request.peerUID = 501;
    LogCapture log;
    const std::string job = manager->startRestore(request).value();
    ASSERT_TRUE(manager->restoreGroup.wait(std::chrono::seconds(20))) << "the group was never left";
    auto status = manager->restoreJobStatus(job, 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->phase, RestorePhase::failed);
    EXPECT_EQ(status->error, "the run broke");
    EXPECT_TRUE(manager->activeRestoreJobs(0).empty());
    EXPECT_EQ(log.count("a restore job ended with an exception: the run broke"), 1u);
}

}  // namespace
