// The scheduler in the helper's environment: made once at the first start,
// its timers stopped by the drain and started again by a second start.
#include <filesystem>

#include <gtest/gtest.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/scheduler/SchedulerStart.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::scheduler {
namespace {

TEST(SchedulerStart, OneSchedulerTimersFollowStopAndResume) {
    tr::testing::TempDir root("tessarune-scheduler-start");
    paths::setRootForTesting(root.path());
    auto& environment = daemon::HelperEnvironment::shared();
    installScheduler(environment, {});
    EXPECT_FALSE(runningScheduler());
    EXPECT_EQ(environment.health.persistenceHealth().scheduler.state, protocol::HelperSubsystemState::unavailable);

    environment.startScheduler();
    auto first = runningScheduler();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->timersRunning());
    EXPECT_EQ(environment.health.persistenceHealth().scheduler.state, protocol::HelperSubsystemState::healthy);

    environment.stop();
    EXPECT_FALSE(first->timersRunning());
    environment.startScheduler();  // after an interrupted drain
    EXPECT_EQ(runningScheduler(), first);
    EXPECT_TRUE(first->timersRunning());

    environment.stop();
    apfs::APFSManager::setSnapshotIdentityMigrator(nullptr);
    paths::setRootForTesting("");
}

}  // namespace
}  // namespace tr::scheduler
