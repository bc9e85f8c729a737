// Due cadences and automatic creation, in a zone with a clock change.
#include "helper/scheduler/tests/SchedulerTestSupport.hpp"

namespace tr::scheduler::testing {
namespace {

using namespace std::chrono_literals;
using SnapshotNameInfo::Kind;

// Pins the local zone to Berlin, so the hour and day marks in these tests fall the same on every
// machine and cross real clock changes.
class CreationTest : public SchedulerTest {
public:
    ScopedZone zone{"Europe/Berlin"};
    // Sets no retention, so these policies differ only in their cadences and in whether low space
    // counts.
    SchedulePolicy policyFor(std::set<SnapshotCadence> cadences, bool lowSpace = false) {
        SchedulePolicy p;
        p.enabledCadences = std::move(cadences);
        p.pruneOnLowSpace = lowSpace;
        return p;
    }
    // Dereferences the result unchecked: for tests in which the inventory must succeed.
    std::vector<ParsedSnapshot> inventoryNow() { return *scheduler->inventory(info()); }
    // One per-volume pass at the current time.
    void pass(const SchedulePolicy& p) { scheduler->runVolumePass(kKey, info(), p, now()); }
};

// An occurrence is due when no automatic snapshot of its cadence was made since the latest mark.
// Made at 10:00:20, a snapshot covers the 10:00 mark until 10:59; at 11:00 the mark moves on and
// 11:00 is due.
TEST_F(CreationTest, DueOccurrences) {
    struct Case {
        const char* name;
        SnapshotCadence cadence;
        std::vector<std::pair<Kind, Date>> existing;  // kind, creation
        Date now;
        std::optional<Date> due;
    };
    // The 0.2 s put the check just past a mark, as a timer would; the due date is the mark itself,
    // without the fraction.
    const std::vector<Case> cases = {
        {"hourly made at 10:00:20 is not due at 10:59", SnapshotCadence::hourly,
         {{Kind::automatic(SnapshotCadence::hourly), localDate(2026, 6, 10, 10, 0, 20)}},
         localDate(2026, 6, 10, 10, 59), std::nullopt},
        {"hourly due again at 11:00", SnapshotCadence::hourly,
         {{Kind::automatic(SnapshotCadence::hourly), localDate(2026, 6, 10, 10, 0, 20)}},
         localDate(2026, 6, 10, 11, 0, 0.2), localDate(2026, 6, 10, 11, 0)},
        {"daily due at local midnight", SnapshotCadence::daily,
         {{Kind::automatic(SnapshotCadence::daily), localDate(2026, 6, 9, 0, 0)}}, localDate(2026, 6, 10, 0, 0, 0.2),
         localDate(2026, 6, 10, 0, 0)},
        {"manual and safety snapshots after the mark do not count", SnapshotCadence::hourly,
         {{Kind::manual(), localDate(2026, 6, 10, 10, 5)}, {Kind::safety(), localDate(2026, 6, 10, 10, 6)}},
         localDate(2026, 6, 10, 10, 30), localDate(2026, 6, 10, 10, 0)},
        {"another cadence does not count", SnapshotCadence::daily,
         {{Kind::automatic(SnapshotCadence::hourly), localDate(2026, 6, 10, 0, 0)}}, localDate(2026, 6, 10, 8, 0),
         localDate(2026, 6, 10, 0, 0)},
        // 02:00 does not exist on 2026-03-29 in Berlin: 03:00 CEST follows 01:59 CET.
        {"the hour after the clock change", SnapshotCadence::hourly,
         {{Kind::automatic(SnapshotCadence::hourly), localDate(2026, 3, 29, 1, 0)}}, localDate(2026, 3, 29, 3, 0, 0.2),
         localDate(2026, 3, 29, 3, 0)},
        {"the midnight after the clock change", SnapshotCadence::daily,
         {{Kind::automatic(SnapshotCadence::daily), localDate(2026, 3, 29, 0, 0)}}, localDate(2026, 3, 30, 0, 0, 0.2),
         localDate(2026, 3, 30, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ParsedSnapshot> inventory;
        uint64_t xid = 1;
        // Name, creation date and kind agree as in a real listing, and each snapshot gets its own
        // xid.
        for (const auto& [kind, created] : c.existing)
            inventory.push_back({SnapshotNameInfo::compose(kind, "", created), xid++, created, kind});
        // One scheduler serves all these cases, since none has a snapshot dated after its own
        // present time.
        EXPECT_EQ(scheduler->dueOccurrence(c.cadence, kKey, inventory, c.now), c.due);
    }
}

// The wall clock jumps a year either way: a snapshot made while it ran ahead
// carries a future date and counts as made when it was first seen so, so the
// cadence goes on instead of waiting a year; a clock set ahead catches up
// with one occurrence.
TEST_F(CreationTest, DueOccurrencesAcrossAYearsJump) {
    const auto hourly = Kind::automatic(SnapshotCadence::hourly);
    const auto daily = Kind::automatic(SnapshotCadence::daily);
    // The steps of a case run in order on one scheduler, because the first look at a future-dated
    // snapshot decides the later answers.
    struct Step {
        Date now;
        std::optional<Date> due;
    };
    struct Case {
        const char* name;
        SnapshotCadence cadence;
        Kind kind;
        Date made;
        std::vector<Step> steps;
    };
    // In the first case the snapshot from 2027 is first seen at 10:30, so it counts for the 10:00
    // mark: nothing is due at 10:59, and 11:00 is due at its time. In the last, 02:30 is an hour
    // that occurs twice that night, yet the due date is still the one midnight.
    const std::vector<Case> cases = {
        {"hourly made a year ahead, clock set back", SnapshotCadence::hourly, hourly, localDate(2027, 6, 10, 10, 0),
         {{localDate(2026, 6, 10, 10, 30), std::nullopt},
          {localDate(2026, 6, 10, 10, 59), std::nullopt},
          {localDate(2026, 6, 10, 11, 0, 0.2), localDate(2026, 6, 10, 11, 0)}}},
        {"daily made a year ahead, clock set back on a clock-change night", SnapshotCadence::daily, daily,
         localDate(2027, 3, 29, 0, 0),
         {{localDate(2026, 3, 29, 1, 30), std::nullopt},
          {localDate(2026, 3, 29, 23, 59), std::nullopt},
          {localDate(2026, 3, 30, 0, 0, 0.2), localDate(2026, 3, 30, 0, 0)}}},
        {"hourly made now, clock set a year ahead", SnapshotCadence::hourly, hourly, localDate(2026, 6, 10, 10, 0),
         {{localDate(2027, 6, 10, 10, 30), localDate(2027, 6, 10, 10, 0)}}},
        {"daily made now, clock set ahead over a clock-change night", SnapshotCadence::daily, daily,
         localDate(2026, 10, 24, 0, 0),
         {{localDate(2027, 10, 31, 2, 30), localDate(2027, 10, 31, 0, 0)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scheduler for each case: all of them use the same volume key and xid 1, so a
        // remembered first sight would leak into the next.
        makeScheduler();
        const std::vector<ParsedSnapshot> inventory = {
            {SnapshotNameInfo::compose(c.kind, "", c.made), 1, c.made, c.kind}};
        for (const auto& step : c.steps)
            EXPECT_EQ(scheduler->dueOccurrence(c.cadence, kKey, inventory, step.now), step.due)
                << formatISO8601(step.now);
    }
}

// The planted snapshot covers 9 June, which leaves the midnight of 10 June as the first one
// missing.
TEST_F(CreationTest, StampAndDetailOnTimeAndAfterSleep) {
    listVolume();
    layer.plant(kVolume, autoName(SnapshotCadence::daily, localDate(2026, 6, 9, 0, 0)), localDate(2026, 6, 9, 0, 0));
    // On time: stamped with the occurrence.
    setNow(localDate(2026, 6, 10, 0, 0, 0.2));
    pass(policyFor({SnapshotCadence::daily}));
    auto records = activity();
    ASSERT_EQ(records.size(), 1u);
    // The name carries midnight itself, not the 0.2 s by which the pass came later.
    EXPECT_EQ(records[0].snapshotName, autoName(SnapshotCadence::daily, localDate(2026, 6, 10, 0, 0)));
    EXPECT_EQ(records[0].detail, "scheduled daily");
    EXPECT_TRUE(records[0].succeeded);
    EXPECT_EQ(records[0].client, HelperEvent::Client::helper);
    // Asleep through the next midnight until 07:30: one catch-up stamped now.
    setNow(localDate(2026, 6, 11, 7, 30, 0.2));
    pass(policyFor({SnapshotCadence::daily}));
    records = activity();
    ASSERT_EQ(records.size(), 2u);
    // Seven and a half hours late, the name carries the actual time, so it does not claim a state
    // from midnight.
    EXPECT_EQ(records[1].snapshotName, autoName(SnapshotCadence::daily, localDate(2026, 6, 11, 7, 30, 0.2)));
    // rfind from position 0 tests for a prefix. The date's exact format is left open; only the
    // year and the 00:00 of the missed mark are looked for.
    EXPECT_EQ(records[1].detail.rfind("scheduled daily (catch-up for missed ", 0), 0u) << records[1].detail;
    EXPECT_NE(records[1].detail.find("00:00 occurrence)"), std::string::npos) << records[1].detail;
    EXPECT_NE(records[1].detail.find("2026"), std::string::npos) << records[1].detail;
}

// The first try fails at 10:00 and the next comes at 10:10, though a pass runs each minute. Both
// stand in the activity log, while the user hears of it once in the hour.
TEST_F(CreationTest, FailedCreationRetriesAfterTenMinutesAndReportsOnceAnHour) {
    listVolume();
    layer.volume(kVolume).createError = "No space left on device";
    setNow(localDate(2026, 6, 10, 10, 0, 0.2));
    const auto policy = policyFor({SnapshotCadence::hourly});
    pass(policy);
    std::vector<int> triedAt;
    for (int minute = 1; minute <= 10; ++minute) {
        setNow(localDate(2026, 6, 10, 10, minute, 0.2));
        const auto before = activity().size();
        pass(policy);
        // An attempt shows as a new activity record, so growth of the log marks the minutes in
        // which creation was tried.
        if (activity().size() > before) triedAt.push_back(minute);
    }
    // The tenth minute falls exactly 600 s after the failure, so the wait ends at ten minutes, not
    // after them.
    EXPECT_EQ(triedAt, std::vector<int>{10});
    const auto records = activity();
    // One record from 10:00 and one from 10:10.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].detail, "scheduled hourly failed");
    EXPECT_EQ(records[0].errorMessage, "No space left on device");
    // Two failures, one report and one notice within the hour.
    ASSERT_EQ(notifier.reports.size(), 1u);
    EXPECT_EQ(notifier.reports[0].eventRaw, "create_failed");
    EXPECT_EQ(notifier.reports[0].cadenceRaw, "hourly");
    EXPECT_EQ(notifier.reports[0].volumeUUID, kKey);
    EXPECT_EQ(notifier.reports[0].message, "Failed to create hourly snapshot: No space left on device");
    ASSERT_EQ(notifier.notices.size(), 1u);
    EXPECT_EQ(notifier.notices[0].kind, ScheduleEventKind::createFailed);
    // Once creation works again the next retry succeeds.
    layer.volume(kVolume).createError.reset();
    // Ten minutes after the second failure, and still within the hour of the 10:00 occurrence.
    setNow(localDate(2026, 6, 10, 10, 20, 0.2));
    pass(policy);
    EXPECT_TRUE(activity().back().succeeded);
    // Neither failed attempt left a snapshot behind.
    EXPECT_EQ(layer.names(kVolume).size(), 1u);
}

TEST_F(CreationTest, LowSpaceSkipsAnOccurrenceOnceAndForGood) {
    listVolume();
    // A reference, so later changes to the free space reach the layer's own volume.
    auto& v = layer.volume(kVolume);
    v.freeBytes = 4'000'000'000;  // below the 5 GB floor of every policy
    const auto policy = policyFor({SnapshotCadence::hourly}, true);
    storePolicy(policy);
    setNow(localDate(2026, 6, 10, 10, 0, 0.2));
    pass(policy);
    EXPECT_TRUE(layer.names(kVolume).empty());
    auto records = activity();
    // The skip is written to the log although nothing was made, so the gap in the snapshots can be
    // explained.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].detail, "scheduled hourly skipped (low space)");
    EXPECT_TRUE(records[0].skipped) << "a skip, not a failure";
    EXPECT_FALSE(records[0].succeeded);
    // The figure in force: the 30 GB default is bounded to a fifth of the 100 GB volume.
    // The volume by its name ("Data"), never by its device ("loop9s256").
    EXPECT_EQ(records[0].errorMessage, "Skipped hourly snapshot on Data: free 4 GB is below minimum 20 GB");
    EXPECT_EQ(records[0].volumeName, "Data");
    ASSERT_EQ(notifier.reports.size(), 1u);
    EXPECT_EQ(notifier.reports[0].eventRaw, "skipped_low_space");
    // The report and the log carry the same text, so the two cannot disagree on the figures.
    EXPECT_EQ(notifier.reports[0].message, *records[0].errorMessage);
    // Space comes back within the hour: the skipped occurrence stays skipped.
    v.freeBytes = 60'000'000'000;
    // 60 GB is well above the 20 GB minimum, so only the remembered skip can keep the 10:00
    // occurrence from being made now.
    setNow(localDate(2026, 6, 10, 10, 30));
    pass(policy);
    EXPECT_TRUE(layer.names(kVolume).empty());
    // The next occurrence is judged anew.
    setNow(localDate(2026, 6, 10, 11, 0, 0.2));
    // The 11:00 mark is a new occurrence, and the skip of 10:00 does not carry over to it.
    pass(policy);
    EXPECT_EQ(layer.names(kVolume).size(), 1u);
    // Without low-space pruning a full volume still gets its snapshot.
    v.freeBytes = 1;
    setNow(localDate(2026, 6, 10, 12, 0, 0.2));
    // The minimum belongs to low-space pruning: with that off, even one free byte does not hold
    // creation back.
    pass(policyFor({SnapshotCadence::hourly}, false));
    EXPECT_EQ(layer.names(kVolume).size(), 2u);
}

// At midnight the hourly and the daily mark coincide. Neither snapshot stands in for the other, so
// both are made, with the same stamp but different names.
TEST_F(CreationTest, TwoCadencesDueInOneTickMakeTwoSnapshotsAndRegisterThem) {
    listVolume();
    withHistory = true;
    setNow(localDate(2026, 6, 10, 0, 0, 0.2));
    pass(policyFor({SnapshotCadence::hourly, SnapshotCadence::daily}));
    const auto names = layer.names(kVolume);
    ASSERT_EQ(names.size(), 2u);
    // Hourly comes before daily, and the history below receives them in the same order.
    EXPECT_EQ(names[0], autoName(SnapshotCadence::hourly, localDate(2026, 6, 10, 0, 0)));
    EXPECT_EQ(names[1], autoName(SnapshotCadence::daily, localDate(2026, 6, 10, 0, 0)));
    ASSERT_EQ(history.registered.size(), 2u);
    EXPECT_EQ(history.registered[1].first, names[1]);
    EXPECT_EQ(activity().size(), 2u);
    // Successful creations are logged but not reported.
    EXPECT_TRUE(notifier.reports.empty());
}

}  // namespace
}  // namespace tr::scheduler::testing
