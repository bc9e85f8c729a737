/*
 * Exercises the snapshot cadence type, the schedule policy built on it, and the lookups that
 * decide what a volume's schedule does. Most tests take a default policy, change a few fields and
 * compare what a call returns. normalized() brings counts and the byte limit into range,
 * stampingDisableTransitions() works out switch-off times from the previous policy, and the JSON
 * functions write and read a policy without normalizing it. The last two tests look up a volume's
 * id in a map of stored policies, since a volume without an entry is treated differently from one
 * that stores the defaults.
 */
#include <gtest/gtest.h>

#include "shared/rules/SchedulePolicy.hpp"
#include "shared/rules/PolicyInForce.hpp"

namespace tr {
namespace {

using C = SnapshotCadence;
using Counts = std::map<SnapshotCadence, int64_t>;

// Raw names match exactly: a capital letter or a trailing space gives no cadence instead of a near
// match.
TEST(SnapshotCadenceTest, RawValuesAreExact) {
    const std::vector<std::pair<std::string, std::optional<SnapshotCadence>>> cases = {
        {"freq", C::freq}, {"hourly", C::hourly}, {"daily", C::daily}, {"weekly", C::weekly},
        {"monthly", C::monthly}, {"Hourly", std::nullopt}, {"", std::nullopt}, {"hourly ", std::nullopt},
    };
    for (const auto& [raw, cadence] : cases) EXPECT_EQ(SnapshotCadence::fromRaw(raw), cadence) << raw;
    // Runs over the type's own list, so a cadence missing from the table above still has to
    // survive the trip through rawValue() and back.
    for (auto c : SnapshotCadence::allCases()) EXPECT_EQ(SnapshotCadence::fromRaw(c.rawValue()), c);
}

// A default of 0 under a minimum of 1 means that a default policy is not yet a normalized one:
// normalized() turns its monthly count from 0 into 1. The two lifespans are 30 × 86400 and 365 ×
// 86400.
TEST(SnapshotCadenceTest, MonthlyDefaultLiesBelowItsRange) {
    EXPECT_EQ(SnapshotCadence(C::monthly).defaultRetentionCount(), 0);
    EXPECT_EQ(SnapshotCadence(C::monthly).retentionMin(), 1);
    EXPECT_EQ(SnapshotCadence(C::monthly).retentionMax(), 12);
    EXPECT_EQ(SnapshotCadence(C::weekly).naturalLifespan(), 2592000);
    EXPECT_EQ(SnapshotCadence(C::monthly).naturalLifespan(), 31536000);
}

// A missing count is filled from the cadence's default and then held to its range, which is why an
// absent monthly count ends at 1 although its default is 0. A count that is present moves to the
// nearest bound and is not reset: daily -3 becomes 1, not the default 7.
TEST(SchedulePolicyTest, Normalization) {
    struct Case {
        const char* what;
        Counts retention;
        int64_t lowSpaceBytes;
        Counts expected;
        int64_t expectedBytes;
    };
    // In the second row hourly 100 drops to 24 and 0 bytes rises to the floor of 5'000'000'000.
    // The third row's 5'000'000'001 sits one above that floor and stays, while freq 0 rises to 1
    // and monthly 13 drops to 12.
    const std::vector<Case> cases = {
        {"defaults", SchedulePolicy::defaults().retention, 30'000'000'000,
         {{C::freq, 4}, {C::hourly, 24}, {C::daily, 7}, {C::weekly, 4}, {C::monthly, 1}}, 30'000'000'000},
        {"out of range and missing", {{C::hourly, 100}, {C::daily, -3}}, 0,
         {{C::freq, 4}, {C::hourly, 24}, {C::daily, 1}, {C::weekly, 4}, {C::monthly, 1}}, 5'000'000'000},
        {"zeros and maxima", {{C::freq, 0}, {C::monthly, 13}, {C::weekly, 4}}, 5'000'000'001,
         {{C::freq, 1}, {C::hourly, 24}, {C::daily, 7}, {C::weekly, 4}, {C::monthly, 12}}, 5'000'000'001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SchedulePolicy p = SchedulePolicy::defaults();
        p.retention = c.retention;
        p.lowSpaceBytes = c.lowSpaceBytes;
        // These fields differ from the defaults, so a normalized() that built its result from a
        // fresh policy instead of a copy would fail the comparisons below.
        p.enabledCadences = {C::weekly};
        p.tracked = false;
        p.scheduleDisabledAt = Date{5};
        const SchedulePolicy n = p.normalized();
        EXPECT_EQ(n.retention, c.expected);
        EXPECT_EQ(n.lowSpaceBytes, c.expectedBytes);
        // Nothing else changes.
        EXPECT_EQ(n.enabledCadences, p.enabledCadences);
        EXPECT_EQ(n.tracked, p.tracked);
        EXPECT_EQ(n.scheduleDisabledAt, p.scheduleDisabledAt);
        // Normalizing twice must equal normalizing once, or the result would depend on how often
        // callers apply it.
        EXPECT_EQ(n.normalized(), n);
    }
}

// Only enabled cadences count: the defaults enable freq, hourly and daily, so 4 + 24 + 7 = 35, and
// the weekly 4 is left out.
TEST(SchedulePolicyTest, TotalRetentionTarget) {
    SchedulePolicy p = SchedulePolicy::defaults();
    EXPECT_EQ(p.totalRetentionTarget(), 35);
    p.enabledCadences = {C::monthly};
    // With its count erased, monthly adds 0; the sum does not raise it to the minimum. Normalizing
    // first puts a 1 in the map, and the total follows.
    p.retention.erase(C::monthly);
    EXPECT_EQ(p.totalRetentionTarget(), 0);
    EXPECT_EQ(p.normalized().totalRetentionTarget(), 1);
    p.enabledCadences.clear();
    EXPECT_EQ(p.totalRetentionTarget(), 0);
    p.enabledCadences = {C::hourly};
    p.retention[C::hourly] = 100;  // summed as stored
    // normalized() would cut this count to 24; the sum does not apply the range itself.
    EXPECT_EQ(p.totalRetentionTarget(), 100);
}

// A stamp records when something was switched off. The rule is the same for the whole schedule and
// for a single cadence: on means no stamp, off before with a stamp keeps the old one, and off
// otherwise gets now. The time comes in as an argument, so results can be compared exactly.
TEST(SchedulePolicyTest, StampingDisableTransitions) {
    const Date now{1000}, earlier{100}, weeklyStamp{50};
    auto policy = [](bool enabled, std::set<SnapshotCadence> cadences) {
        SchedulePolicy p = SchedulePolicy::defaults();
        p.enabled = enabled;
        p.enabledCadences = std::move(cadences);
        return p;
    };
    using Stamps = std::optional<std::map<SnapshotCadence, Date>>;
    struct Case {
        const char* what;
        SchedulePolicy next;
        // Empty when no policy came before; whatever is off is then stamped with now.
        std::optional<SchedulePolicy> previous;
        std::optional<Date> scheduleStamp;
        Stamps cadenceStamps;
    };
    // One policy is off with a stamp and the next is off without one, to separate keeping an old
    // time from having none to keep.
    SchedulePolicy offSince = policy(false, {C::freq, C::hourly, C::daily});
    offSince.scheduleDisabledAt = earlier;
    SchedulePolicy offUnstamped = policy(false, {C::freq, C::hourly, C::daily});
    SchedulePolicy onWithStamps = policy(true, {C::freq, C::hourly, C::daily});
    onWithStamps.cadenceDisabledAt = std::map<SnapshotCadence, Date>{{C::weekly, weeklyStamp}};
    // Carries stamps although everything is on; they must not survive into the result.
    SchedulePolicy forged = policy(true, {C::freq, C::hourly, C::daily, C::weekly, C::monthly});
    forged.scheduleDisabledAt = earlier;
    forged.cadenceDisabledAt = std::map<SnapshotCadence, Date>{{C::daily, earlier}};

    // In the row where daily goes off, the previous policy ran freq, hourly and daily and had
    // weekly stamped at 50. Daily was on, so it gets 1000; weekly keeps 50; monthly was off
    // without a stamp, so it gets 1000 too. With every cadence on, the map itself is absent, not
    // empty.
    const std::vector<Case> cases = {
        {"first policy, off", policy(false, {C::hourly}), std::nullopt, now,
         Stamps{{{C::freq, now}, {C::daily, now}, {C::weekly, now}, {C::monthly, now}}}},
        {"still off keeps its stamp", policy(false, {C::freq, C::hourly, C::daily}), offSince, earlier,
         Stamps{{{C::weekly, now}, {C::monthly, now}}}},
        {"still off without a stamp", policy(false, {C::freq, C::hourly, C::daily}), offUnstamped, now,
         Stamps{{{C::weekly, now}, {C::monthly, now}}}},
        {"switched off now", policy(false, {C::freq, C::hourly, C::daily}), SchedulePolicy::defaults(), now,
         Stamps{{{C::weekly, now}, {C::monthly, now}}}},
        {"daily switched off", policy(true, {C::freq, C::hourly}), onWithStamps, std::nullopt,
         Stamps{{{C::daily, now}, {C::weekly, weeklyStamp}, {C::monthly, now}}}},
        {"all enabled, forged stamps dropped", forged, SchedulePolicy::defaults(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SchedulePolicy s = c.next.stampingDisableTransitions(c.previous, now);
        EXPECT_EQ(s.scheduleDisabledAt, c.scheduleStamp);
        EXPECT_EQ(s.cadenceDisabledAt, c.cadenceStamps);
        // Stamping records a change and must not alter which cadences run.
        EXPECT_EQ(s.enabledCadences, c.next.enabledCadences);
    }
}

TEST(SchedulePolicyTest, JSONRoundTripAndKeyOrder) {
    SchedulePolicy p = SchedulePolicy::defaults();
    // Comparing the dumped text makes the key order part of the test. Retention is one flat array
    // of alternating name and count, in cadence order. The keys for tracking and for both kinds of
    // stamp do not appear for a default policy.
    EXPECT_EQ(toJSON(p).dump(),
              R"({"enabled":true,"retention":["freq",4,"hourly",24,"daily",7,"weekly",4,"monthly",0],)"
              R"("enabledCadences":["freq","hourly","daily"],"pruneOnLowSpace":true,"lowSpaceBytes":30000000000,)"
              R"("protectForeignSnapshots":true})");
    p.scheduleDisabledAt = Date{12.5};
    p.cadenceDisabledAt = std::map<SnapshotCadence, Date>{{C::weekly, Date{3}}};
    p.tracked = false;
    const auto j = toJSON(p);
    // Times are written as plain numbers that keep their fraction, and a whole one stays floating
    // point, as 3.0 shows.
    EXPECT_EQ(j["scheduleDisabledAt"], 12.5);
    EXPECT_EQ(j["cadenceDisabledAt"].dump(), R"(["weekly",3.0])");
    // A plain nlohmann::json sorts its keys by name, so this conversion drops the written order
    // and shows that reading does not rely on it.
    auto back = schedulePolicyFromJSON(nlohmann::json(j));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);
}

TEST(SchedulePolicyTest, JSONDecoding) {
    // Lacks the braces and the keys enabled and protectForeignSnapshots, so a row can add or leave
    // out either required key. The repeated hourly and daily are examined after the loop.
    const std::string base =
        R"("retention":["hourly",2,"daily",3,"hourly",5],"enabledCadences":["daily","daily"],)"
        R"("pruneOnLowSpace":false,"lowSpaceBytes":1)";
    struct Case {
        const char* what;
        std::string json;
        bool ok;
    };
    // Optional keys may be absent or null, but one wrong element refuses the whole policy: nothing
    // is rounded or converted, so a count of 2.5, a count in quotes and a 1 in place of true all
    // fail. Arrays of pairs need an even length.
    const std::vector<Case> cases = {
        {"complete", "{\"enabled\":true," + base + ",\"protectForeignSnapshots\":true}", true},
        {"nulls", "{\"enabled\":true," + base +
                      R"(,"protectForeignSnapshots":true,"tracked":null,"scheduleDisabledAt":null,"cadenceDisabledAt":null})",
         true},
        {"unknown keys ignored", "{\"enabled\":true," + base + ",\"protectForeignSnapshots\":true,\"x\":1}", true},
        {"no protectForeignSnapshots", "{\"enabled\":true," + base + "}", false},
        {"no enabled", "{" + base + ",\"protectForeignSnapshots\":true}", false},
        {"retention as an object",
         R"({"enabled":true,"retention":{"hourly":2},"enabledCadences":[],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true})",
         false},
        {"odd retention",
         R"({"enabled":true,"retention":["hourly"],"enabledCadences":[],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true})",
         false},
        {"unknown cadence key",
         R"({"enabled":true,"retention":["yearly",1],"enabledCadences":[],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true})",
         false},
        {"count not an integer",
         R"({"enabled":true,"retention":["hourly","2"],"enabledCadences":[],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true})",
         false},
        {"fractional count",
         R"({"enabled":true,"retention":["hourly",2.5],"enabledCadences":[],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true})",
         false},
        {"unknown enabled cadence",
         R"({"enabled":true,"retention":[],"enabledCadences":["Daily"],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true})",
         false},
        {"Boolean as number",
         R"({"enabled":1,"retention":[],"enabledCadences":[],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true})",
         false},
        {"odd stamps",
         R"({"enabled":true,"retention":[],"enabledCadences":[],"pruneOnLowSpace":true,"lowSpaceBytes":1,"protectForeignSnapshots":true,"cadenceDisabledAt":["daily"]})",
         false},
        {"not an object", "[]", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A std::string converts to both string_view and nlohmann::json, so the explicit view
        // picks the overload that parses text. Broken JSON must come back as a failed result; an
        // exception would fail the test.
        auto p = schedulePolicyFromJSON(std::string_view(c.json));
        EXPECT_EQ(p.ok(), c.ok);
    }
    // Repeats: the later count wins, cadences merge; no normalizing.
    auto p = schedulePolicyFromJSON(std::string_view(cases[0].json));
    // Stops on failure, because the lines below dereference the result.
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->retention, (Counts{{C::hourly, 5}, {C::daily, 3}}));
    EXPECT_EQ(p->enabledCadences, std::set<SnapshotCadence>{C::daily});
    // normalized() would lift this to 5'000'000'000; a caller that needs values in range has to
    // ask for it.
    EXPECT_EQ(p->lowSpaceBytes, 1);
    // A policy written without the tracked key reads as tracked.
    EXPECT_TRUE(p->isTracked());
    EXPECT_EQ(p->cadenceDisabledAt, std::nullopt);
}

// One answer for whether a volume's schedule runs: only a stored policy is
// worked, whatever getSchedule's defaults say.
TEST(SchedulePolicyTest, ScheduleIsOnOnlyWhenStoredEnabledAndTracked) {
    // A default-constructed policy is enabled and tracked. Each variant turns off one of the two,
    // which shows that either is enough to stop the schedule.
    SchedulePolicy off;
    off.enabled = false;
    SchedulePolicy untracked;
    untracked.tracked = false;
    const std::map<std::string, SchedulePolicy> stored = {
        {"aaaa-on", SchedulePolicy{}}, {"bbbb-off", off}, {"cccc-untracked", untracked}};
    struct Case {
        const char* uuid;
        bool on;
    };
    // Stored ids are in lower case and the lookup accepts capitals, but the whole id must match:
    // aaaa-o is only the start of a stored one and finds nothing.
    for (const auto& c : {Case{"AAAA-ON", true}, Case{"aaaa-on", true}, Case{"BBBB-OFF", false},
                          Case{"CCCC-UNTRACKED", false}, Case{"DDDD-NOT-STORED", false}, Case{"aaaa-o", false}}) {
        SCOPED_TRACE(c.uuid);
        EXPECT_EQ(scheduleIsOn(stored, c.uuid), c.on);
    }
}

// What the scheduler works: a volume without a stored policy neither takes
// snapshots nor prunes, though getSchedule answers the defaults, which do
// both; the rest of the answer stays as the base an edit starts from.
TEST(SchedulePolicyTest, ThePolicyInForceOfAVolumeWithoutAStoredOneIsOffAndDoesNotPrune) {
    SchedulePolicy quiet;
    quiet.pruneOnLowSpace = false;
    SchedulePolicy untracked;
    untracked.tracked = false;
    const std::map<std::string, SchedulePolicy> stored = {
        {"aaaa-on", SchedulePolicy{}}, {"bbbb-quiet", quiet}, {"cccc-untracked", untracked}};
    struct Case {
        const char* uuid;
        SchedulePolicy read;
        bool enabled, prunes;
    };
    // Untracking stops the schedule but leaves pruning as stored, so the third row still prunes.
    // The volume without a stored policy loses both, even though the policy passed in has both
    // switched on.
    for (const auto& c : {Case{"AAAA-ON", SchedulePolicy{}, true, true}, Case{"bbbb-quiet", quiet, true, false},
                          Case{"CCCC-UNTRACKED", untracked, false, true},
                          Case{"DDDD-NOT-STORED", SchedulePolicy::defaults(), false, false}}) {
        SCOPED_TRACE(c.uuid);
        // The first argument supplies the fields, and the map tells whether the volume really has
        // a policy of its own.
        const auto inForce = policyInForce(c.read, stored, c.uuid);
        EXPECT_EQ(inForce.enabled, c.enabled);
        EXPECT_EQ(inForce.pruneOnLowSpace, c.prunes);
        EXPECT_EQ(inForce.retention, c.read.retention);
        EXPECT_EQ(inForce.enabledCadences, c.read.enabledCadences);
    }
}

}  // namespace
}  // namespace tr
