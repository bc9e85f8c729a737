// One store of the volumes' schedules: every change lands on the latest
// stored policy, one write per volume at a time, and nothing is written over
// a schedule that could not be read.
#include <gtest/gtest.h>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/volumes/tests/FakeVolumeHost.hpp"
#include "shared/protocol/ScheduleEvents.hpp"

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
    // One write at a time, each after its own read.
    for (int turn = 0; turn < 8 && helper.held(); ++turn) {
        EXPECT_LE(helper.held(), 1u);
        helper.release();
        pump();
    }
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
    while (helper.held()) {  // the write's own read, then the write
        helper.release();
        pump();
    }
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
    EXPECT_EQ(helper.reads, readsBefore + 2);  // the write's own read, then one after the failure
    EXPECT_TRUE(store.policy(kVolume)->enabled);
}

// The sheet starts from what the card shows: a volume the helper stores no
// schedule for is off in both, though getSchedule answers enabled defaults
// for it.
TEST_F(ScheduleStoreTest, TheEditablePolicyIsSwitchedAsTheCardShowsIt) {
    EXPECT_FALSE(store.editablePolicy(kVolume)) << "nothing read yet";
    store.load(kVolume);
    store.loadListed(kVolume);
    pump();
    auto editable = store.editablePolicy(kVolume);
    ASSERT_TRUE(editable);
    ASSERT_TRUE(store.policy(kVolume)->enabled);
    EXPECT_FALSE(editable->enabled);
    EXPECT_FALSE(store.isOn(kVolume));
    EXPECT_EQ(editable->enabledCadences, SchedulePolicy::defaults().enabledCadences);

    helper.stored[kVolume] = SchedulePolicy::defaults().normalized();
    store.load(kVolume);
    store.loadListed(kVolume);
    pump();
    EXPECT_TRUE(store.editablePolicy(kVolume)->enabled);
    EXPECT_TRUE(store.isOn(kVolume));
}

volumes::APFSVolume listedVolume(const std::string& id) {
    volumes::APFSVolume v;
    v.id = id;
    v.name = id;
    v.fileSystemKind = "btrfs";
    return v;
}

// A store followed as the application follows it, for the volumes the
// sidebar lists.
class FollowedScheduleStoreTest : public ScheduleStoreTest {
protected:
    FollowedScheduleStoreTest() {
        host.volumes_ = {listedVolume(kVolume)};
        followed.follow(clock, ScheduleStore::kFollowInterval, events, host);
    }
    void read(const std::string& volume) {
        followed.load(volume);
        followed.loadListed(volume);
        pump();
    }
    void pushStored(const std::string& volume) {
        events.append(lowerCased(volume), "", std::string(protocol::kScheduleChangedEvent), "");
    }
    void waitOneInterval() {
        clock.advance(ScheduleStore::kFollowInterval);
        pump();
    }
    runtime::FakeClock clock;  // outlives the store that follows it
    ScheduleEventLog events;
    testing::FakeVolumeHost host;
    ScheduleStore followed{helper};
};

// A schedule changed elsewhere (the CLI, another user's application) reaches
// a followed store by the helper's push and, were the push lost, by the slow
// list; views redraw only where an answer differs.
TEST_F(FollowedScheduleStoreTest, SchedulesChangedElsewhereArePushedOrListed) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabled = false;
    helper.stored[kVolume] = stored;
    read(kVolume);
    ASSERT_FALSE(followed.isOn(kVolume));
    int redraws = 0;
    QObject::connect(&followed, &ScheduleStore::policyChanged, [&] { ++redraws; });
    waitOneInterval();
    EXPECT_EQ(redraws, 0) << "nothing changed";

    struct Step {
        const char* name;
        bool enabled;
        bool pushed;  // else found by the list
    };
    for (const auto& step : {Step{"on, pushed", true, true}, Step{"off, listed", false, false},
                             Step{"on, listed", true, false}, Step{"off, pushed", false, true}}) {
        SCOPED_TRACE(step.name);
        helper.stored[kVolume].enabled = step.enabled;
        redraws = 0;
        if (step.pushed) pushStored(kVolume);
        else clock.advance(ScheduleStore::kFollowInterval);
        pump();
        EXPECT_EQ(followed.isOn(kVolume), step.enabled);
        EXPECT_GT(redraws, 0);
    }
}

// An idle window asks the helper only for the stored list, a call the helper
// does not log; the other scheduler events, the volumes the sidebar no
// longer lists and those that cannot hold snapshots (whose identifiers the
// helper refuses) read nothing. A read every 5 s wrote a helper log line
// each.
TEST_F(FollowedScheduleStoreTest, AnIdleStoreReadsNoPolicyAndOnlyTheListedVolumes) {
    helper.stored[kVolume] = SchedulePolicy::defaults().normalized();
    helper.stored["GONE-VOL"] = SchedulePolicy::defaults().normalized();
    auto plain = listedVolume("ABCD-1234");
    plain.fileSystemKind = "vfat";
    read(kVolume);
    read("GONE-VOL");
    helper.readFailures = {Error{"test", 1001, "The volume identifier is malformed."}};
    read(plain.id);
    host.volumes_ = {listedVolume(kVolume), plain};
    const int reads = helper.reads, lists = helper.lists;
    for (int i = 0; i < 10; ++i) waitOneInterval();
    EXPECT_EQ(helper.reads, reads);
    EXPECT_EQ(helper.lists, lists + 10);

    events.append(lowerCased(kVolume), "hourly", "create_failed", "Could not create the hourly snapshot.");
    helper.stored["GONE-VOL"].enabled = false;
    pushStored("GONE-VOL");
    waitOneInterval();
    EXPECT_EQ(helper.reads, reads);

    pushStored(kVolume);
    pump();
    EXPECT_EQ(helper.reads, reads + 1);
}

// The helper away: the policy last read stays (the sheet starts from it) but
// whether the schedule runs is unknown, not off; back, it is known again.
TEST_F(FollowedScheduleStoreTest, WithTheHelperAwayTheScheduleIsUnknownAndThePolicyReadStays) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabledCadences = {SnapshotCadence::daily};
    stored.retention[SnapshotCadence::daily] = 3;
    helper.stored[kVolume] = stored;
    read(kVolume);
    ASSERT_EQ(followed.knowledge(kVolume), ScheduleStore::Knowledge::known);
    const Error down{"test", 1, "helper down"};
    struct Case {
        const char* name;
        std::function<void()> away, back;
    };
    const Case cases[] = {
        {"a read fails",
         [&] {
             helper.readFailures = {down};
             followed.load(kVolume);
         },
         [&] { clock.advance(ScheduleStore::kRetryInterval); }},
        {"the list fails",
         [&] {
             helper.listFailure = down;
             clock.advance(ScheduleStore::kFollowInterval);
         },
         [&] {  // retried soon, not after a whole interval
             helper.listFailure.reset();
             clock.advance(ScheduleStore::kRetryInterval);
         }},
        {"the connection drops",
         [&] {
             followed.helperConnectionChanged(true);
             followed.helperConnectionChanged(false);
         },
         [&] { followed.helperConnectionChanged(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.away();
        pump();
        EXPECT_EQ(followed.knowledge(kVolume), ScheduleStore::Knowledge::unreadable);
        EXPECT_FALSE(followed.isOn(kVolume));
        EXPECT_EQ(followed.policy(kVolume), stored);
        EXPECT_EQ(followed.editablePolicy(kVolume), stored);
        c.back();
        pump();
        EXPECT_EQ(followed.knowledge(kVolume), ScheduleStore::Knowledge::known);
        EXPECT_TRUE(followed.isOn(kVolume));
    }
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

// A schedule switched on elsewhere (its push not read yet) while an edit is
// saved: the edit reads the policy and the stored list in its own turn. A
// list asked after the edit's (on the push) still on its way left the older
// list, with the schedule off, to decide what was in force, and the edit
// wrote the schedule off again.
TEST_F(ScheduleStoreTest, AnEditGoesByTheListReadInItsOwnTurn) {
    SchedulePolicy off = SchedulePolicy::defaults().normalized();
    off.enabled = false;
    helper.stored[kVolume] = off;
    store.load(kVolume);
    store.loadListed(kVolume);
    pump();
    ASSERT_TRUE(store.editablePolicy(kVolume));
    ASSERT_FALSE(store.editablePolicy(kVolume)->enabled);

    helper.stored[kVolume].enabled = true;  // switched on elsewhere
    helper.hold = true;
    bool saved = false;
    store.edit(
        kVolume,
        [](SchedulePolicy& p) -> std::optional<Error> {
            p.retention[SnapshotCadence::daily] = 3;
            return std::nullopt;
        },
        [&](Result<SchedulePolicy> r) { saved = r.ok(); });
    pump();
    ASSERT_EQ(helper.held(), 1u);  // the edit's read of the policy
    helper.releaseOne();
    pump();
    ASSERT_EQ(helper.held(), 1u);  // the edit's read of the list
    store.loadListed(kVolume);     // as the push asks, after the edit's list
    pump();
    ASSERT_EQ(helper.held(), 2u);
    helper.releaseOne();  // the edit's list answers first
    pump();
    for (int turn = 0; turn < 8 && helper.held(); ++turn) {
        helper.release();
        pump();
    }
    EXPECT_TRUE(saved);
    ASSERT_FALSE(helper.writes.empty());
    EXPECT_TRUE(helper.writes.back().second.enabled) << "the edit wrote the schedule off";
    EXPECT_TRUE(helper.stored[kVolume].enabled);
    EXPECT_EQ(helper.stored[kVolume].retentionCount(SnapshotCadence::daily), 3);
}

}  // namespace
}  // namespace tr::app
