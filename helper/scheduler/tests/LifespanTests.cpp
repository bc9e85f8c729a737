// Lifespan and safety expiry, and the notice about snapshots from elsewhere.
#include "helper/scheduler/tests/SchedulerTestSupport.hpp"

namespace tr::scheduler::testing {
namespace {

using SnapshotNameInfo::Kind;
// Seconds in a day, as a double so that ages such as 0.5 or 0.01 days can be written.
constexpr double kDay = 86400;

// Holds the wall clock at a fixed time. Ages in these tests are set by dating snapshots and first
// sights back from now(), not by waiting.
class LifespanTest : public SchedulerTest {
public:
    void SetUp() override {
        SchedulerTest::SetUp();
        setNow(Date{800000000});
    }
    // First seen `daysAgo` days before now.
    void seen(double daysAgo) { clocks.firstSeenAt(kVolume, now().adding(-daysAgo * kDay)); }
    // The same date goes into the name and the creation time, so the two agree whichever the
    // scheduler reads. Snapshots of one kind need different ages to get different names. Returns
    // the XID.
    uint64_t plantKind(Kind kind, double ageDays) {
        const Date d = now().adding(-ageDays * kDay);
        return layer.plant(kVolume, SnapshotNameInfo::compose(kind, "", d), d);
    }
};

TEST_F(LifespanTest, ExpiryPasses) {
    struct Case {
        const char* name;
        int expiredHourlies;  // each 3 days old, no rotation covers them
        int manuals;
        double firstSeenDaysAgo;
        size_t expectDeleted;
    };
    // The first case has 13 snapshots, 12 of them expired, and stops at 8. The second would empty
    // the volume, so one of the two stays. In the third, first sight is 12 hours ago, and
    // three-day-old snapshots still wait. In the fourth, manual ones aged 40 days are left alone.
    const std::vector<Case> cases = {
        {"at most 8 per pass", 12, 1, 30, 8},
        {"never the last snapshot: two expired of two", 2, 0, 30, 1},
        {"nothing within 24 h of first sight", 3, 0, 0.5, 0},
        {"manual snapshots never expire", 0, 3, 30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A volume of its own per case: its own first sight and notice flag.
        const std::string uuid = makeUUIDString();
        auto& v = layer.addVolume(uuid, "V", root_.path() + "/" + uuid);
        for (int i = 0; i < c.expiredHourlies; ++i) {
            // 0.01 day is 864 seconds, which keeps dates and names apart: twelve snapshots run
            // from 3.00 to 3.11 days old.
            const Date d = now().adding(-(3 + i * 0.01) * kDay);
            layer.plant(uuid, autoName(SnapshotCadence::hourly, d), d);
        }
        for (int i = 0; i < c.manuals; ++i) {
            // Here i is in seconds, just enough to give each manual snapshot a name of its own.
            const Date d = now().adding(-40 * kDay + i);
            layer.plant(uuid, SnapshotNameInfo::compose(Kind::manual(), "", d), d);
        }
        clocks.firstSeenAt(uuid, now().adding(-c.firstSeenDaysAgo * kDay));
        // The layer counts deletions over all cases, so only the difference belongs to this one.
        const int before = layer.deletions;
        scheduler->pruneExpiredLifespans(v.info, uuid);
        EXPECT_EQ(static_cast<size_t>(layer.deletions - before), c.expectDeleted);
    }
}

// A wall clock stepped by more than an hour, either way, or an unsynchronised
// clock far past the last recorded tick at start: ages are not trusted, so
// nothing expires until a day of boot time has passed, and a notice says why.
TEST_F(LifespanTest, AWrongClockRestsExpiryForADay) {
    constexpr double kYear = 365 * kDay;
    struct Case {
        const char* name;
        double step;                      // seconds the wall clock is set by between two ticks
        bool unsynchronised = false;      // at start
        double lastTickDaysAgo = 0;       // recorded before the start; 0: none
        bool rests;
    };
    // The steps stand on both sides of the one-hour limit: 1800 s is accepted, 7200 s is not. At
    // start, an unsynchronised clock may be half a day past the last tick but not two days; a
    // synchronised one may be two days past it.
    const std::vector<Case> cases = {
        {"a year ahead", kYear, false, 0, true},
        {"a year back", -kYear, false, 0, true},
        {"two hours back", -2 * 3600, false, 0, true},
        {"half an hour ahead", 1800, false, 0, false},
        {"unsynchronised, two days past the last tick", 0, true, 2, true},
        {"unsynchronised, half a day past the last tick", 0, true, 0.5, false},
        {"synchronised, two days past the last tick", 0, false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a clock notice from an earlier case would satisfy the check in this one.
        notifier.notices.clear();
        clockUnsynchronised = c.unsynchronised;
        // The recorded tick is on disk and would outlive the scheduler made for the previous case.
        // Removing it makes lastTickDaysAgo = 0 really mean that none is recorded.
        std::remove(stores::stateFilePath(stores::kSchedulerClockFile).c_str());
        if (c.lastTickDaysAgo > 0) {
            const nlohmann::json stored = {{"lastTickAt", formatISO8601(now().adding(-c.lastTickDaysAgo * kDay))}};
            ASSERT_TRUE(stores::writeStateFileEnsuringDirectory(stores::kSchedulerClockFile, stored.dump()).ok());
        }
        // A new scheduler for each case, so that a rest begun in the one before is not carried
        // over in memory. The stored tick and the synchronisation flag have to be in place before
        // the check at start.
        makeScheduler();
        scheduler->checkClockAtStart();
        // This tick is the baseline for the next one. Between them boot time moves by 60 seconds
        // while the wall clock is also set by c.step, and that disagreement is what reveals a
        // changed clock.
        scheduler->tick();
        clock.advance(std::chrono::seconds(60));
        setNow(now().adding(c.step));
        scheduler->tick();

        // Expired by the clock as it reads now.
        const std::string uuid = makeUUIDString();
        auto& v = layer.addVolume(uuid, "V", root_.path() + "/" + uuid);
        // Planted after the step and dated by the new time, so all three are past their lifespan.
        // If nothing goes, it is the rest that holds them, not their age.
        for (int i = 0; i < 3; ++i) {
            const Date d = now().adding(-(3 + i * 0.01) * kDay);
            layer.plant(uuid, autoName(SnapshotCadence::hourly, d), d);
        }
        // Well past the 24 hours after first sight, so that this grace cannot be what stops the
        // deletion.
        clocks.firstSeenAt(uuid, now().adding(-30 * kDay));
        int before = layer.deletions;
        scheduler->pruneExpiredLifespans(v.info, uuid);
        // Two of three at most, because the last snapshot on a volume is kept.
        EXPECT_EQ(layer.deletions - before, c.rests ? 0 : 2);
        // Looks for the kind instead of counting notices, since an expiry pass can add a notice of
        // its own.
        const bool noticed = std::any_of(notifier.notices.begin(), notifier.notices.end(),
                                         [](const Notice& n) { return n.kind == ScheduleEventKind::clockChanged; });
        EXPECT_EQ(noticed, c.rests);

        // A day of boot time later expiry resumes.
        clock.advance(std::chrono::hours(24));
        before = layer.deletions;
        scheduler->pruneExpiredLifespans(v.info, uuid);
        // The cases that rested now delete their two. The others did so in the first pass and have
        // only the last snapshot left, so they delete nothing.
        EXPECT_EQ(layer.deletions - before, c.rests ? 2 : 0);
    }
}

TEST_F(LifespanTest, SafetyRetentionAndTheSixHourNotice) {
    seen(30);
    // Settles the discovery notice beforehand, so that the reports counted below come from pruning
    // alone.
    clocks.markDiscoveryNoticeSent(kVolume);
    plantKind(Kind::safety(), 2);                                   // past 24 h
    plantKind(Kind::safety(), 0.5);                                 // within 24 h
    plantKind(Kind::automatic(SnapshotCadence::hourly), 3);         // expired
    // Never expires, so the volume is not down to its last snapshot and that rule does not hold
    // back the expired ones.
    plantKind(Kind::manual(), 10);
    scheduler->pruneExpiredLifespans(info(), kVolume);
    EXPECT_EQ(layer.deletions, 2);
    const auto records = activity();
    ASSERT_EQ(records.size(), 2u);
    // A set, because the order in which the two were deleted is not part of what is tested.
    std::set<std::string> details{records[0].detail, records[1].detail};
    EXPECT_TRUE(details.count(
        "Expired safety snapshot: its 24h TTL (counted from creation or from this machine first seeing the volume, "
        "whichever is later) has passed."));
    // Only the automatic one is in the notice.
    ASSERT_EQ(notifier.reports.size(), 1u);
    EXPECT_EQ(notifier.reports[0].eventRaw, "prune_completed");
    EXPECT_EQ(notifier.reports[0].message,
              "Tessarune removed 1 automatic snapshot on Data whose natural lifespan ended (their schedule no longer "
              "rotates them). Protect a snapshot to keep it indefinitely.");
    ASSERT_EQ(notifier.notices.size(), 1u);
    EXPECT_EQ(notifier.notices[0].kind, ScheduleEventKind::pruned);
    // Another expiry within 6 hours deletes but sends no notice.
    plantKind(Kind::automatic(SnapshotCadence::hourly), 4);
    scheduler->pruneExpiredLifespans(info(), kVolume);
    // Two from the first pass and one from this pass.
    EXPECT_EQ(layer.deletions, 3);
    EXPECT_EQ(notifier.reports.size(), 1u);
    // Exactly six hours after the first notice is already enough for the next.
    clock.advance(std::chrono::hours(6));
    plantKind(Kind::automatic(SnapshotCadence::hourly), 4);
    scheduler->pruneExpiredLifespans(info(), kVolume);
    EXPECT_EQ(notifier.reports.size(), 2u);
}

TEST_F(LifespanTest, UnreadableProtectionDeletesNothingAndGivesNoNotice) {
    seen(30);
    // Older than the first sight 30 days ago, so it counts as coming from elsewhere. That gives
    // the check on the pending discovery notice its meaning.
    plantKind(Kind::automatic(SnapshotCadence::hourly), 40);
    plantKind(Kind::automatic(SnapshotCadence::hourly), 3);
    plantKind(Kind::automatic(SnapshotCadence::hourly), 2);
    // Not valid JSON, so the protected XIDs cannot be read. Any expired snapshot might then be a
    // protected one, and the pass must delete none.
    xattrs[info().mountPoint] = "{broken";
    scheduler->pruneExpiredLifespans(info(), kVolume);
    EXPECT_EQ(layer.deletions, 0);
    EXPECT_TRUE(notifier.reports.empty());
    // The notice is held back, not used up: it stays pending for a later pass that can read the
    // protection.
    EXPECT_TRUE(clocks.discoveryNoticePending(kVolume));
}

TEST_F(LifespanTest, DiscoveryNotice) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> snapshots;  // name kind, age in days at first sight
        std::optional<std::string> expectMessage;
    };
    // The age 30.0 / kDay is 30 seconds written in days. A snapshot made that shortly before first
    // sight is not taken as coming from elsewhere, so no message is expected.
    const std::vector<Case> cases = {
        {"three from last month",
         {{"auto", 30}, {"manual", 31}, {"safety", 32}},
         "Found 3 existing Tessarune snapshots on Data (from another machine or a previous install). They now follow their "
         "standard lifespans, so protect any you want to keep. Nothing is deleted within 24 hours of discovery."},
        {"a single one", {{"manual", 30}},
         "Found 1 existing Tessarune snapshot on Data (from another machine or a previous install). They now follow their "
         "standard lifespans, so protect any you want to keep. Nothing is deleted within 24 hours of discovery."},
        {"made less than a minute before first sight", {{"manual", 30.0 / kDay}}, std::nullopt},
        {"other software's snapshots never count", {{"foreign", 30}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = makeUUIDString();
        notifier.reports.clear();
        notifier.notices.clear();
        const Date firstSeen = now();
        clocks.firstSeenAt(uuid, firstSeen);
        // The list is built by hand and nothing is planted on the layer; the method judges the
        // snapshots it is given.
        std::vector<PruneRules::Snap> snaps;
        uint64_t xid = 1;
        for (const auto& [kind, age] : c.snapshots) {
            const Date created = firstSeen.adding(-age * kDay);
            const std::string name = kind == "foreign" ? "backup-tool-snap"
                                     : kind == "auto"  ? autoName(SnapshotCadence::daily, created)
                                     : kind == "safety"
                                         ? SnapshotNameInfo::compose(Kind::safety(), "", created)
                                         : SnapshotNameInfo::compose(Kind::manual(), "", created);
            // The last field is false only for the foreign name, and that keeps it out of the
            // count.
            snaps.push_back({name, xid++, created, false, kind != "foreign"});
        }
        scheduler->noticeSnapshotsFromElsewhere(info(), uuid, snaps, firstSeen);
        scheduler->noticeSnapshotsFromElsewhere(info(), uuid, snaps, firstSeen);  // once per volume
        // The question is settled even when no notice was sent, so a volume with nothing to report
        // is not looked at again.
        EXPECT_FALSE(clocks.discoveryNoticePending(uuid));
        if (c.expectMessage) {
            ASSERT_EQ(notifier.reports.size(), 1u);
            EXPECT_EQ(notifier.reports[0].eventRaw, "snapshots_discovered");
            EXPECT_EQ(notifier.reports[0].message, *c.expectMessage);
            ASSERT_EQ(notifier.notices.size(), 1u);
            EXPECT_EQ(notifier.notices[0].kind, ScheduleEventKind::snapshotsDiscovered);
        } else {
            EXPECT_TRUE(notifier.reports.empty());
        }
    }
}

}  // namespace
}  // namespace tr::scheduler::testing
