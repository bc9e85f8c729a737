// One store of the volumes' schedules: every change lands on the latest
// stored policy, one write per volume at a time, and nothing is written over
// a schedule that could not be read.
#include <gtest/gtest.h>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/tests/QtTestSupport.hpp"

namespace tr::app {
namespace {

using testing::pump;

constexpr const char* kVolume = "5A1E-VOL";

class ScheduleStoreTest : public ::testing::Test {
protected:
    ScheduleStoreTest() { testing::ensureApplication(); }
    testing::FakeVolumeEndpoint helper;
    ScheduleStore store{helper};

    static void trackingOff(SchedulePolicy& p) {
        p.tracked = false;
        p.enabled = false;
    }
};

// Tracking off, then the automatic switch while the first write is still
// under way against a slow helper: both changes are stored. Views that each
// wrote their own copy whole wrote `tracked` back to true.
TEST_F(ScheduleStoreTest, TwoViewsChangingOneVolumeKeepBothChanges) {
    SchedulePolicy start = SchedulePolicy::defaults().normalized();
    start.enabled = false;
    helper.stored[kVolume] = start;
    store.load(kVolume);
    pump();
    ASSERT_TRUE(store.policy(kVolume));

    helper.hold = true;
    int answered = 0;
    store.change(kVolume, trackingOff, [&](Result<SchedulePolicy> r) { answered += r.ok(); });
    store.change(kVolume, [](SchedulePolicy& p) { p.enabled = true; }, [&](Result<SchedulePolicy> r) { answered += r.ok(); });
    pump();
    EXPECT_EQ(helper.writes.size(), 1u);  // one write at a time
    helper.release();
    pump();
    helper.release();
    pump();
    EXPECT_EQ(answered, 2);
    ASSERT_EQ(helper.writes.size(), 2u);
    EXPECT_EQ(helper.stored[kVolume].tracked, false);
    EXPECT_TRUE(helper.stored[kVolume].enabled);
    EXPECT_EQ(store.policy(kVolume), helper.stored[kVolume]);
}

// A read that fails leaves nothing to write from: the next change reads
// again and, when that fails too, fails with the read's error. Defaults are
// never written over the stored schedule.
TEST_F(ScheduleStoreTest, AFailedReadIsNeverFollowedByAWriteOfDefaults) {
    SchedulePolicy custom = SchedulePolicy::defaults().normalized();
    custom.enabledCadences = {SnapshotCadence::weekly};
    custom.lowSpaceBytes = 80'000'000'000;
    helper.stored[kVolume] = custom;
    helper.readFailures.push_back(testing::failure("Schedule store is degraded."));
    store.load(kVolume);
    pump();
    EXPECT_FALSE(store.policy(kVolume));
    EXPECT_EQ(store.shownPolicy(kVolume), SchedulePolicy::defaults());

    helper.readFailures.push_back(testing::failure("Schedule store is degraded."));
    std::optional<Error> error;
    store.change(kVolume, trackingOff, [&](Result<SchedulePolicy> r) {
        if (!r.ok()) error = r.error();
    });
    pump();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Schedule store is degraded.");
    EXPECT_TRUE(helper.writes.empty());

    // Once the helper answers, the change applies to what it stores.
    store.change(kVolume, trackingOff);
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_EQ(helper.writes[0].second.enabledCadences, custom.enabledCadences);
    EXPECT_EQ(helper.writes[0].second.lowSpaceBytes, 80'000'000'000);
    EXPECT_EQ(helper.writes[0].second.tracked, false);
}

TEST_F(ScheduleStoreTest, LoadsApplyToTheirOwnVolumeAndNeverOverAWrite) {
    SchedulePolicy a = SchedulePolicy::defaults().normalized();
    SchedulePolicy b = a;
    b.enabled = false;
    helper.stored["A"] = a;
    helper.stored["B"] = b;
    helper.hold = true;
    store.load("A");
    store.load("B");
    helper.release();
    pump();
    EXPECT_EQ(store.policy("A"), a);
    EXPECT_EQ(store.policy("b"), b);  // keyed by the UUID in lower case

    // A read issued before a write answers after it: the write's reply wins.
    store.load("A");
    store.change("A", [](SchedulePolicy& p) { p.protectForeignSnapshots = false; });
    helper.releaseOne();  // the stale read
    pump();
    helper.release();
    pump();
    EXPECT_FALSE(store.policy("A")->protectForeignSnapshots);

    // Every view of a volume hears of its changes.
    std::vector<QString> heard;
    QObject::connect(&store, &ScheduleStore::policyChanged, [&](const QString& v) { heard.push_back(v); });
    helper.hold = false;
    store.change("B", [](SchedulePolicy& p) { p.enabled = true; });
    pump();
    EXPECT_EQ(heard, (std::vector<QString>{"b"}));
}

TEST_F(ScheduleStoreTest, AFailedWriteReadsWhatTheHelperHolds) {
    helper.stored[kVolume] = SchedulePolicy::defaults().normalized();
    store.load(kVolume);
    pump();
    helper.writeFailures.push_back(testing::failure("Helper socket call timed out after 15s. "));
    std::optional<Error> error;
    const int readsBefore = helper.reads;
    store.change(kVolume, [](SchedulePolicy& p) { p.enabled = false; }, [&](Result<SchedulePolicy> r) {
        if (!r.ok()) error = r.error();
    });
    pump();
    ASSERT_TRUE(error);
    EXPECT_EQ(helper.reads, readsBefore + 1);
    EXPECT_TRUE(store.policy(kVolume)->enabled);
}

// A schedule changed elsewhere (the CLI, another user's application, the
// helper's own passes) reaches a followed store on its poll and on the
// helper's schedule events, both ways; views redraw only where an answer
// differs. With the helper down the store promises no schedule.
TEST_F(ScheduleStoreTest, AFollowedStoreLearnsOfSchedulesChangedElsewhere) {
    // The clock outlives the store that follows it.
    runtime::FakeClock clock;
    ScheduleEventLog events;
    ScheduleStore followed{helper};
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabled = false;
    helper.stored[kVolume] = stored;
    followed.follow(clock, ScheduleStore::kFollowInterval, events);
    followed.load(kVolume);
    followed.loadListed(kVolume);
    pump();
    ASSERT_FALSE(followed.isOn(kVolume));
    int redraws = 0;
    QObject::connect(&followed, &ScheduleStore::policyChanged, [&] { ++redraws; });

    clock.advance(ScheduleStore::kFollowInterval);
    pump();
    EXPECT_EQ(redraws, 0) << "nothing changed";

    struct Step {
        const char* name;
        bool enabled;
        bool byEvent;  // else by the poll
    };
    for (const auto& step : {Step{"switched on by the poll", true, false}, Step{"off by an event", false, true},
                             Step{"on by an event", true, true}, Step{"off by the poll", false, false}}) {
        SCOPED_TRACE(step.name);
        helper.stored[kVolume].enabled = step.enabled;
        redraws = 0;
        if (step.byEvent)
            events.append(kVolume, "hourly", "snapshot_created", "");
        else
            clock.advance(ScheduleStore::kFollowInterval);
        pump();
        EXPECT_EQ(followed.isOn(kVolume), step.enabled);
        EXPECT_GT(redraws, 0);
    }

    // The helper down: no read answers, nothing is promised; back, the
    // schedule shows again.
    helper.stored[kVolume].enabled = true;
    clock.advance(ScheduleStore::kFollowInterval);
    pump();
    ASSERT_TRUE(followed.isOn(kVolume));
    helper.readFailures = {Error{"test", 1, "helper down"}};
    helper.listFailure = Error{"test", 1, "helper down"};
    clock.advance(ScheduleStore::kFollowInterval);
    pump();
    EXPECT_FALSE(followed.isOn(kVolume));
    EXPECT_FALSE(followed.prunesOnLowSpace(kVolume));
    helper.listFailure.reset();
    clock.advance(ScheduleStore::kFollowInterval);
    pump();
    EXPECT_TRUE(followed.isOn(kVolume));
}

// Pruning on low space runs only for a stored, tracked policy that asks
// for it.
TEST_F(ScheduleStoreTest, PruningOnLowSpaceFollowsTheStoredPolicy) {
    struct Case {
        const char* name;
        bool stored, tracked, prune, expected;
    };
    const Case cases[] = {
        {"stored, pruning", true, true, true, true},
        {"pruning off", true, true, false, false},
        {"not tracked", true, false, true, false},
        {"nothing stored", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.stored.clear();
        SchedulePolicy p = SchedulePolicy::defaults().normalized();
        p.tracked = c.tracked;
        p.pruneOnLowSpace = c.prune;
        if (c.stored) helper.stored[kVolume] = p;
        store.load(kVolume);
        store.loadListed(kVolume);
        pump();
        EXPECT_EQ(store.prunesOnLowSpace(kVolume), c.expected);
    }
}

}  // namespace
}  // namespace tr::app
