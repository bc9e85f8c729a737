// Count rotation.
#include "helper/scheduler/tests/SchedulerTestSupport.hpp"

namespace tr::scheduler::testing {
namespace {

// Plants automatic snapshots one hour apart on the fake volume, runs one count rotation directly,
// then checks which snapshots are left and what the call answers. The answer matters as much as
// the deletions: true means rotation has nothing left to retry, false means a victim was in use or
// the state could not be read. Snapshots are planted oldest first, so a low index is an early
// victim and the last one is the newest.
class RotationTest : public SchedulerTest {
public:
    // `count` automatic snapshots of a cadence, an hour apart, oldest first; answers their XIDs.
    std::vector<uint64_t> plantAuto(SnapshotCadence c, int count) {
        std::vector<uint64_t> xids;
        for (int i = 0; i < count; ++i) {
            // The name's stamp and the creation date are the same value, so both give the same age
            // order. Index 2, for instance, gets 800007200.
            const Date d{800000000.0 + 3600.0 * i};
            xids.push_back(layer.plant(kVolume, autoName(c, d), d));
        }
        return xids;
    }
};

TEST_F(RotationTest, KeepsTheNewestOfEachCadence) {
    struct Case {
        const char* name;
        SnapshotCadence cadence;
        int planted;
        std::optional<int64_t> retention;  // absent: no entry for the cadence
        bool enabled;
        size_t protectedCount;  // the oldest ones
        size_t expectRemaining;
    };
    // In the protected case 4 are planted and the oldest is protected. Retention 2 keeps the two
    // newest of the other three, so one goes and 3 remain.
    const std::vector<Case> cases = {
        {"26 hourly, retention 24", SnapshotCadence::hourly, 26, 24, true, 0, 24},
        {"24 hourly, retention 24", SnapshotCadence::hourly, 24, 24, true, 0, 24},
        {"retention 0 keeps one", SnapshotCadence::hourly, 3, 0, true, 0, 1},
        {"monthly without a retention entry keeps one", SnapshotCadence::monthly, 3, std::nullopt, true, 0, 1},
        {"protected ones neither go nor count", SnapshotCadence::hourly, 4, 2, true, 1, 3},
        {"disabled policy has no victims", SnapshotCadence::hourly, 5, 1, false, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scheduler and its deletion counter carry over between rows, so the checks compare
        // the names left and not the number of deletions.
        layer.volume(kVolume).snapshots.clear();
        xattrs.clear();
        const auto xids = plantAuto(c.cadence, c.planted);
        protectInAttribute(std::set<uint64_t>(xids.begin(), xids.begin() + static_cast<long>(c.protectedCount)));
        SchedulePolicy policy;
        policy.enabled = c.enabled;
        policy.enabledCadences = {c.cadence};
        if (c.retention) policy.retention[c.cadence] = *c.retention;
        else policy.retention.erase(c.cadence);
        // A disabled policy answers true as well: having no victims counts as complete.
        EXPECT_TRUE(scheduler->rotateByCount(policy, info(), kVolume));
        const auto names = layer.names(kVolume);
        EXPECT_EQ(names.size(), c.expectRemaining);
        // The newest always stays.
        EXPECT_EQ(names.back(), autoName(c.cadence, Date{800000000.0 + 3600.0 * (c.planted - 1)}));
        // Protected snapshots are the oldest, so if they survive they still hold the first
        // positions in the volume's list.
        for (size_t i = 0; i < c.protectedCount; ++i) EXPECT_EQ(layer.volume(kVolume).snapshots[i].record.xid, xids[i]);
    }
}

TEST_F(RotationTest, MountedVictimIsSkippedOthersGoAndOnePushFollows) {
    const auto xids = plantAuto(SnapshotCadence::hourly, 5);
    const std::string component = TessaruneXPC::snapshotMountComponent("Data", kVolume);
    // With retention 1 the victims are indexes 0 to 3. Index 1 is mounted, so three go, and
    // indexes 1 and 4 stay.
    layer.setMounted(paths::userMountsDirectory() + "/" + component + "@snap-" + std::to_string(xids[1]), true);
    SchedulePolicy policy;
    policy.enabledCadences = {SnapshotCadence::hourly};
    policy.retention[SnapshotCadence::hourly] = 1;
    EXPECT_FALSE(scheduler->rotateByCount(policy, info(), kVolume));
    EXPECT_EQ(layer.deletions, 3);
    EXPECT_EQ(layer.names(kVolume).size(), 2u);
    // Zero shows that every begun mutation was also ended, although one victim was skipped.
    EXPECT_EQ(mutationDepth, 0);
    EXPECT_EQ(notifier.snapshotsChanged, std::vector<std::string>{kVolume});
    // Each deletion was a pruned record with the rotation's reason.
    const auto records = activity();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].detail,
              "Pruned by count rotation: the schedule keeps only the newest hourly snapshots on this volume; this "
              "snapshot fell out of that window.");
    // A mount in a user's own folder and the index mount count as in use too.
    for (const std::string& mounted :
         {paths::userMountsDirectory() + "/alice/" + component + "@snap-" + std::to_string(xids[1]),
          paths::helperMountsDirectory() + "/.index-" + component + "-" + std::to_string(xids[1])}) {
        // The first mount must be cleared, or it would keep the snapshot in use and hide whether
        // the other path is recognised.
        layer.setMounted(paths::userMountsDirectory() + "/" + component + "@snap-" + std::to_string(xids[1]), false);
        layer.setMounted(mounted, true);
        EXPECT_FALSE(scheduler->rotateByCount(policy, info(), kVolume)) << mounted;
        // The mounted snapshot is the only victim left, so an unchanged count proves this path
        // alone protected it.
        EXPECT_EQ(layer.deletions, 3) << mounted;
        layer.setMounted(mounted, false);
    }
}

TEST_F(RotationTest, AutomaticDeletionOffCountsAsComplete) {
    plantAuto(SnapshotCadence::hourly, 5);
    setAutomaticDeletion(false);
    SchedulePolicy policy;
    policy.enabledCadences = {SnapshotCadence::hourly};
    policy.retention[SnapshotCadence::hourly] = 1;
    // Four snapshots exceed the retention, yet the answer is true: with deletion switched off
    // there is nothing a retry could do.
    EXPECT_TRUE(scheduler->rotateByCount(policy, info(), kVolume));
    EXPECT_EQ(layer.deletions, 0);
    EXPECT_TRUE(activity().empty());
}

TEST_F(RotationTest, UnreadableProtectionOrListingLeavesRotationIncomplete) {
    plantAuto(SnapshotCadence::hourly, 3);
    SchedulePolicy policy;
    policy.enabledCadences = {SnapshotCadence::hourly};
    policy.retention[SnapshotCadence::hourly] = 1;
    // The value does not parse, so the protected XIDs are unknown and rotation must not delete on
    // a guess.
    xattrs[info().mountPoint] = "{broken";
    EXPECT_FALSE(scheduler->rotateByCount(policy, info(), kVolume));
    // Removing the broken value leaves the failed listing as the only cause of the second false.
    xattrs.clear();
    layer.volume(kVolume).listFails = true;
    EXPECT_FALSE(scheduler->rotateByCount(policy, info(), kVolume));
    EXPECT_EQ(layer.deletions, 0);
}

}  // namespace
}  // namespace tr::scheduler::testing
