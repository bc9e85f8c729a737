// The one automatic deletion and the soft ceiling.
#include "helper/scheduler/tests/SchedulerTestSupport.hpp"

namespace tr::scheduler::testing {
namespace {

using namespace std::chrono_literals;
// Kept at namespace scope so that the c_str() pointers stored in the case table stay valid for the
// whole test.
const std::string kOwn = "com.brambleoak.Tessarune.manual.2026-01-01T00-00-00Z";
// Handed in as the reason for the deletion. It comes back alone as the record's detail on success,
// and after "Prune failed. " on failure.
const std::string kReason = "Pruned for the test.";

class DeletionTest : public SchedulerTest {};

TEST_F(DeletionTest, RefusalsAndFailures) {
    struct Case {
        const char* name;
        // Runs after the snapshot is planted and before the deletion. The XID comes by reference,
        // so a case can ask for an XID that differs from the planted one.
        std::function<void(DeletionTest&, uint64_t& xid)> arrange;
        const char* snapshot;
        std::optional<std::string> expectError;  // nothing: no record at all (gate)
    };
    const std::vector<Case> cases = {
        {"gate: automatic deletion off", [](DeletionTest& t, uint64_t&) { t.setAutomaticDeletion(false); }, kOwn.c_str(),
         std::nullopt},
        {"gate: a store degraded", [](DeletionTest& t, uint64_t&) { t.healthBlocks = true; }, kOwn.c_str(),
         std::nullopt},
        {"vanished", [](DeletionTest& t, uint64_t&) { t.layer.volume(kVolume).snapshots.clear(); }, kOwn.c_str(),
         "Snapshot no longer exists"},
        {"identity changed", [](DeletionTest&, uint64_t& xid) { xid += 1; }, kOwn.c_str(),
         "Snapshot identity changed before deletion"},
        {"protected by the attribute only", [](DeletionTest& t, uint64_t& xid) { t.protect(xid); }, kOwn.c_str(),
         TessaruneError::kProtectedSnapshot},
        {"protected by the local file only",
         [](DeletionTest& t, uint64_t& xid) {
             // While the attribute refuses writes, the mark can only land in the local file. The
             // refusal is lifted again before the deletion, so the attribute reads normally and
             // only the file speaks for the snapshot.
             t.xattrRefuses = true;
             t.protect(xid);
             t.xattrRefuses = false;
         },
         kOwn.c_str(), TessaruneError::kProtectedSnapshot},
        {"foreign while foreign snapshots are protected", [](DeletionTest&, uint64_t&) {}, "other-tool:snap-1",
         TessaruneError::kProtectedSnapshot},
        {"the layer refuses", [](DeletionTest& t, uint64_t&) { t.layer.volume(kVolume).deleteErrors[kOwn] = "busy"; },
         kOwn.c_str(), "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and the checks below use absolute counts. Without the reset,
        // the switched-off deletion of the first case would gate the ones after it.
        resetVolume();
        uint64_t xid = layer.plant(kVolume, c.snapshot, Date{1000});
        c.arrange(*this, xid);
        EXPECT_FALSE(scheduler->deletePruneCandidate(c.snapshot, xid, info(), kVolume, kReason));
        // Stays 0 even where the layer itself refuses with "busy", so the counter stands for
        // snapshots really removed, not for attempts.
        EXPECT_EQ(layer.deletions, 0);
        const auto records = activity();
        if (!c.expectError) {
            EXPECT_TRUE(records.empty());
            // A gate refusal shows up only in the helper log. There is no activity record to look
            // at, hence the early continue.
            EXPECT_NE(helperLog().find("Automatic deletion blocked by the global safety/health gate for volume " + kVolume),
                      std::string::npos);
            continue;
        }
        // An assertion that ends the test, because records[0] is read right after it.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_FALSE(records[0].succeeded);
        EXPECT_EQ(records[0].kind, HelperEvent::Kind::deleteSnapshot);
        EXPECT_EQ(records[0].detail, "Prune failed. " + kReason);
        EXPECT_EQ(records[0].errorMessage, *c.expectError);
    }
}

TEST_F(DeletionTest, ForeignSnapshotGoesWhenForeignProtectionIsOff) {
    // The same foreign name is refused in the table above while foreign protection is on; here
    // only that one setting is changed.
    SchedulePolicy policy;
    policy.protectForeignSnapshots = false;
    storePolicy(policy);
    const auto xid = layer.plant(kVolume, "other-tool:snap-1", Date{1000});
    EXPECT_TRUE(scheduler->deletePruneCandidate("other-tool:snap-1", xid, info(), kVolume, kReason));
}

TEST_F(DeletionTest, SuccessClearsEveryTraceAndRecordsOnce) {
    withHistory = true;
    const auto xid = layer.plant(kVolume, kOwn, Date{1000});
    // A second, protected snapshot that must survive, to show that the clean-up touches nothing
    // but the deleted XID.
    const auto keep = layer.plant(kVolume, "com.brambleoak.Tessarune.manual.2026-01-02T00-00-00Z", Date{2000});
    // Gives the snapshot a display name, so that the lookup after the deletion would find
    // something if it were left behind.
    ASSERT_TRUE(names.record(kOwn, "Before the upgrade", kVolume).ok());
    protectInAttribute({keep});
    EXPECT_TRUE(scheduler->deletePruneCandidate(kOwn, xid, info(), kVolume, kReason));
    EXPECT_EQ(layer.names(kVolume), std::vector<std::string>{"com.brambleoak.Tessarune.manual.2026-01-02T00-00-00Z"});
    EXPECT_FALSE(names.displayName(kOwn, kVolume));
    // Comparing with a one-element vector, here and for the artifacts and the history, checks both
    // that the right XID was cleaned up and that it happened once.
    EXPECT_EQ(tagsRemoved, std::vector<uint64_t>{xid});
    EXPECT_EQ(artifactsRemoved, std::vector<uint64_t>{xid});
    EXPECT_EQ(history.deleted, std::vector<uint64_t>{xid});
    auto stillProtected = protection.protectedXIDs(kVolume, info().mountPoint);
    ASSERT_TRUE(stillProtected.ok());
    // The whole set is compared: the clean-up after the deletion must not drop the protection of
    // the other snapshot.
    EXPECT_EQ(*stillProtected, std::set<uint64_t>{keep});
    const auto records = activity();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].succeeded);
    EXPECT_EQ(records[0].client, HelperEvent::Client::helper);
    EXPECT_EQ(records[0].detail, kReason);
    EXPECT_EQ(records[0].snapshotName, kOwn);
}

// The listing made under the protection lock may re-map XIDs through the
// same store; the lock is recursive, so the deletion goes on.
TEST_F(DeletionTest, ListingThatRemapsUnderTheLockDoesNotDeadlock) {
    const auto xid = layer.plant(kVolume, kOwn, Date{1000});
    int remaps = 0;
    layer.onList = [&](const apfs::VolumeInfo& v) {
        // ASSERT_TRUE returns from the lambda only, so a failed remap also skips the increment and
        // shows in the count below.
        ASSERT_TRUE(protection.remapXIDs({{1, 2}}, v.uuid, v.mountPoint).ok());
        ++remaps;
    };
    EXPECT_TRUE(scheduler->deletePruneCandidate(kOwn, xid, info(), kVolume, kReason));
    // The hook runs once per listing, so this also states that one deletion lists the volume
    // exactly once.
    EXPECT_EQ(remaps, 1);
}

TEST_F(DeletionTest, SoftCeiling) {
    struct Step {
        int64_t count;
        // Counted from the step before, as the clock is advanced ahead of each call.
        std::chrono::hours after;
        bool expectReport;
    };
    // 64 is the limit itself and gives no report; 65 is the first count above it and does. 70 an
    // hour later is silent, although higher. 23 hours after that, a full day since the report, 65
    // is reported again.
    const std::vector<Step> steps = {{64, 0h, false}, {65, 0h, true}, {70, 1h, false}, {65, 23h, true}};
    for (const auto& s : steps) {
        clock.advance(s.after);
        // Reports pile up over the steps, so each step is judged by the difference.
        const auto before = notifier.reports.size();
        scheduler->notifySoftCeiling(s.count, kVolume);
        EXPECT_EQ(notifier.reports.size() - before, s.expectReport ? 1u : 0u) << s.count;
    }
    ASSERT_EQ(notifier.reports.size(), 2u);
    EXPECT_EQ(notifier.reports[0].message, "Volume has 65 Tessarune snapshots (soft limit 64).");
    EXPECT_EQ(notifier.reports[0].eventRaw, "soft_ceiling_exceeded");
    EXPECT_EQ(notifier.reports[0].cadenceRaw, "");
    EXPECT_EQ(notifier.notices[0].kind, ScheduleEventKind::softCeilingExceeded);
}

}  // namespace
}  // namespace tr::scheduler::testing
