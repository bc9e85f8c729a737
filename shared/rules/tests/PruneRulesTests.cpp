/*
 * Checks the rules that choose snapshots to delete, estimate when one will go, and select those to
 * hold on an alarm. Snapshots are built by own and foreign at hours counted from a fixed instant,
 * so tables can state creation times and expiries as small numbers. Each test feeds such snapshots
 * and a policy to one rule, mostly comparing transaction ids in order. Nothing reads the clock:
 * the current time is passed in where a rule needs it.
 */
#include <gtest/gtest.h>

#include "shared/rules/PruneRules.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr {
namespace {

using namespace PruneRules;
using C = SnapshotCadence;
using SnapshotNameInfo::Kind;

// Seconds, the unit in which Date::adding counts.
constexpr double H = 3600, D = 86400;
const Date T0 = Date::fromUnix(1735689600);  // 2025-01-01 00:00 UTC

// Negative values lie before T0 and fractions are allowed: 9.5 is 09:30.
Date hour(double h) { return T0.adding(h * H); }

// The name is composed from the same kind and instant as the creation date, and the last field
// marks the snapshot as ours.
Snap own(Kind kind, double atHour, uint64_t xid, bool isProtected = false) {
    return Snap{SnapshotNameInfo::compose(kind, "", hour(atHour)), xid, hour(atHour), isProtected, true};
}
// The last field alone makes it foreign, so a name composed exactly like one of ours can be used
// to show that the name does not decide ownership.
Snap foreign(const std::string& name, double atHour, uint64_t xid, bool isProtected = false) {
    return Snap{name, xid, hour(atHour), isProtected, false};
}
const Kind hourly = Kind::automatic(C::hourly);
const Kind daily = Kind::automatic(C::daily);

// Only hourly is enabled. Snapshots of other cadences are then outside the count rotation and go
// by their lifespan.
SchedulePolicy hourlyPolicy(int64_t count) {
    SchedulePolicy p = SchedulePolicy::defaults();
    p.enabledCadences = {C::hourly};
    p.retention[C::hourly] = count;
    return p;
}

// Keeps the order, so comparing the ids also checks how a rule sorts its result.
std::vector<uint64_t> xids(const std::vector<Snap>& snaps) {
    std::vector<uint64_t> out;
    for (const auto& s : snaps) out.push_back(s.xid);
    return out;
}

TEST(PruneRulesTest, CountRotation) {
    using X = std::vector<uint64_t>;
    SchedulePolicy disabled = hourlyPolicy(2);
    disabled.enabled = false;
    SchedulePolicy both = hourlyPolicy(1);
    both.enabledCadences.insert(C::daily);
    both.retention[C::daily] = 1;
    // With count 2 and snapshots at hours 8, 9 and 10, the one at 8 goes. Protected ones take no
    // place in the count: of ids 1 to 4 with 1 and 3 protected, 4 fills the single place and 2
    // goes. In the last case ids 3 and 5 are kept as the newest of their cadences, and 1, 2 and 4
    // follow by age (hours 0, 1, 30), not grouped by cadence.
    struct Case {
        const char* what;
        std::vector<Snap> snaps;
        SchedulePolicy policy;
        X victims;
    };
    const std::vector<Case> cases = {
        {"beyond the count", {own(hourly, 10, 3), own(hourly, 8, 1), own(hourly, 9, 2)}, hourlyPolicy(2), {1}},
        {"count 0 keeps one", {own(hourly, 8, 1), own(hourly, 9, 2)}, hourlyPolicy(0), {1}},
        {"equal instants: higher xid is newer", {own(hourly, 8, 7), own(hourly, 8, 6)}, hourlyPolicy(1), {6}},
        {"protected neither counted nor taken",
         {own(hourly, 7, 1, true), own(hourly, 8, 2), own(hourly, 9, 3, true), own(hourly, 10, 4)}, hourlyPolicy(1),
         {2}},
        {"foreign, manual and safety untouched",
         {foreign(SnapshotNameInfo::compose(hourly, "", hour(1)), 1, 1), own(Kind::manual(), 2, 2),
          own(Kind::safety(), 3, 3), own(hourly, 4, 4)},
         hourlyPolicy(1), {}},
        {"cadence not enabled goes by lifespan", {own(daily, 1, 1), own(daily, 2, 2)}, hourlyPolicy(1), {}},
        {"schedule off", {own(hourly, 1, 1), own(hourly, 2, 2), own(hourly, 3, 3)}, disabled, {}},
        {"victims oldest first over cadences",
         {own(daily, 0, 1), own(hourly, 1, 2), own(daily, 24, 3), own(hourly, 30, 4), own(hourly, 31, 5)}, both,
         {1, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(xids(countPruneVictims(c.snaps, c.policy)), c.victims);
    }
}

TEST(PruneRulesTest, Lifespans) {
    SchedulePolicy monthlyOff = SchedulePolicy::defaults();
    // The stamp concerns monthly alone; hourly still rotates under this policy, which the case
    // "rotation active" relies on.
    monthlyOff.cadenceDisabledAt = std::map<SnapshotCadence, Date>{{C::monthly, *parseISO8601("2024-03-01T00:00:00Z")}};
    SchedulePolicy scheduleOff = SchedulePolicy::defaults();
    scheduleOff.enabled = false;
    scheduleOff.scheduleDisabledAt = hour(-1000);
    const Date june = *parseISO8601("2024-06-01T00:00:00Z");
    // Created in January, rotation stopped in March, first seen in June: the lifespan of 365 days
    // (31536000 seconds) starts at the latest of the three.
    const Snap monthly{SnapshotNameInfo::compose(Kind::automatic(C::monthly), "", june), 9,
                       *parseISO8601("2024-01-01T00:00:00Z"), false, true};
    const Date firstSeen = hour(0);
    // Far enough back that the day of grace after first sight is over in each case that uses it,
    // leaving creation or the stop to decide.
    const Date longAgo = hour(-10000);

    // An expiry never falls within a day of first sight. A safety snapshot of hour 5 kept for 1
    // hour would end at hour 6, but is lifted to hour 24 when first seen at hour 0; without a
    // first sight it stays at 6. One created at hour -50 and kept for 30 hours counts from first
    // sight, giving hour 30. No value means that no lifespan applies.
    struct Case {
        const char* what;
        Snap snap;
        const SchedulePolicy* policy;
        std::optional<Date> firstSeenAt;
        int64_t hours;
        std::optional<Date> expiry;
    };
    const std::vector<Case> cases = {
        {"monthly: latest of creation, discovery, stop", monthly, &monthlyOff, june, 24, june.adding(31536000)},
        {"daily after the grace", own(daily, 1, 1), &scheduleOff, firstSeen, 24, hour(1).adding(7 * D)},
        {"freq within the grace", own(Kind::automatic(C::freq), 1, 1), &scheduleOff, firstSeen, 24, firstSeen.adding(D)},
        {"stop later than creation", own(hourly, -2000, 1), &scheduleOff, longAgo, 24, hour(-1000).adding(D)},
        {"no policy: lifespan from creation", own(hourly, 5, 1), nullptr, longAgo, 24, hour(5).adding(D)},
        {"rotation active: none", own(hourly, 5, 1), &monthlyOff, longAgo, 24, std::nullopt},
        {"safety", own(Kind::safety(), 5, 1), nullptr, longAgo, 24, hour(29)},
        {"safety without discovery: no floor", own(Kind::safety(), 5, 1), nullptr, std::nullopt, 1, hour(6)},
        {"safety within the grace", own(Kind::safety(), 5, 1), nullptr, firstSeen, 1, firstSeen.adding(D)},
        {"safety before discovery", own(Kind::safety(), -50, 1), nullptr, firstSeen, 30, firstSeen.adding(30 * H)},
        {"manual", own(Kind::manual(), 5, 1), &scheduleOff, longAgo, 24, std::nullopt},
        {"protected", own(Kind::safety(), 5, 1, true), nullptr, longAgo, 24, std::nullopt},
        {"foreign", foreign(SnapshotNameInfo::compose(Kind::safety(), "", hour(5)), 5, 1), nullptr, longAgo, 24,
         std::nullopt},
        {"our prefix, unreadable", Snap{std::string(SnapshotNameInfo::prefix) + "x", 1, hour(5), false, true},
         &scheduleOff, longAgo, 24, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lifespanExpiry(c.snap, c.policy, c.firstSeenAt, c.hours), c.expiry);
    }
}

TEST(PruneRulesTest, LifespanExpiredInExpiryOrder) {
    const std::vector<Snap> snaps = {
        own(Kind::safety(), 10, 5),     // expires at hour 34
        own(Kind::safety(), 0, 4),      // hour 24
        own(Kind::safety(), 0, 2),      // hour 24, lower xid first
        own(Kind::safety(), 30, 1),     // hour 54: not yet
        own(Kind::safety(), 0, 3, true),
        own(Kind::manual(), -100, 6),
    };
    // Sorted by expiry, then by id: 2 and 4 end at hour 24, 5 at hour 34. The protected and the
    // manual snapshot have no expiry and never appear.
    EXPECT_EQ(xids(lifespanExpired(snaps, nullptr, hour(-1000), 24, hour(40))), (std::vector<uint64_t>{2, 4, 5}));
    // A snapshot whose expiry equals the current instant already counts as expired.
    EXPECT_EQ(xids(lifespanExpired(snaps, nullptr, hour(-1000), 24, hour(24))), (std::vector<uint64_t>{2, 4}));
}

TEST(PruneRulesTest, EstimatedExpiry) {
    const SchedulePolicy rotating = hourlyPolicy(2);
    // With foreign protection off, a foreign snapshot may go when space runs low, unless it is
    // protected itself.
    SchedulePolicy open = SchedulePolicy::defaults();
    open.protectForeignSnapshots = false;
    SchedulePolicy keepManual = SchedulePolicy::defaults();
    // Without low-space pruning nothing is left that would remove a manual snapshot, so its
    // estimate turns from whenSpaceLow to never.
    keepManual.pruneOnLowSpace = false;
    const Date now = hour(20);
    const Snap s8 = own(hourly, 8, 1), s9 = own(hourly, 9, 2), s10 = own(hourly, 10, 3);
    // The protected snapshot at hour 11 must not count as the newest; otherwise the estimates
    // below would each move an hour later.
    const std::vector<Snap> among = {s8, s9, s10, own(hourly, 11, 4, true)};

    // The estimate is the newest counted creation plus one interval for each place left in the
    // window. With count 2 and the newest at hour 10, that snapshot gets 10 + 2 = 12 and the one
    // at 9 gets 10 + 1 = 11. One missing from the group is treated as the newest place, hence 12
    // again, and an empty group counts from the snapshot itself: 8 + 2 = 10. These hours are not
    // raised to now, which is 20; only a snapshot beyond the window gets now.
    struct Case {
        const char* what;
        Snap snap;
        std::vector<Snap> among;
        const SchedulePolicy* policy;
        Expiry expected;
    };
    const std::vector<Case> cases = {
        {"newest of the window", s10, among, &rotating, Expiry::at(hour(12))},
        {"second of the window", s9, among, &rotating, Expiry::at(hour(11))},
        {"beyond the window", s8, among, &rotating, Expiry::at(now)},
        {"not among its group", own(hourly, 5, 99), among, &rotating, Expiry::at(hour(12))},
        {"empty group", s8, {}, &rotating, Expiry::at(hour(10))},
        {"rotation stopped", own(daily, 8, 1), among, &rotating, Expiry::at(hour(8).adding(7 * D))},
        {"automatic without policy", s8, among, nullptr, Expiry::unknown()},
        {"protected", own(hourly, 8, 1, true), among, &rotating, Expiry::never()},
        {"manual", own(Kind::manual(), 1, 1), among, &rotating, Expiry::whenSpaceLow()},
        {"manual, no low-space pruning", own(Kind::manual(), 1, 1), among, &keepManual, Expiry::never()},
        {"manual without policy", own(Kind::manual(), 1, 1), among, nullptr, Expiry::unknown()},
        {"safety", own(Kind::safety(), 1, 1), among, nullptr, Expiry::at(hour(25))},
        {"foreign, protected by policy", foreign("@daily", 1, 1), among, &rotating, Expiry::external()},
        {"foreign, open policy", foreign("@daily", 1, 1), among, &open, Expiry::whenSpaceLow()},
        {"foreign, protected itself", foreign("@daily", 1, 1, true), among, &open, Expiry::external()},
        {"foreign without policy", foreign("@daily", 1, 1), among, nullptr, Expiry::external()},
        {"our prefix, unreadable", Snap{std::string(SnapshotNameInfo::prefix) + "x.y", 1, hour(1), false, true}, among,
         &rotating, Expiry::whenSpaceLow()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // First sight at hour -1000 keeps the grace out of the estimates, and 24 is the safety
        // retention: hour 1 gives hour 25.
        const Expiry e = estimatedExpiry(c.snap, c.among, c.policy, hour(-1000), 24, now);
        EXPECT_EQ(e.kind, c.expected.kind);
        // The kind alone would not tell now from hour 12. ISO text makes a failure readable.
        EXPECT_EQ(formatISO8601(e.date), formatISO8601(c.expected.date));
    }
}

TEST(PruneRulesTest, NewestPerCadenceNames) {
    // The protected hourly snapshot at hour 40 and the foreign daily one at hour 50 are newer than
    // h2 and d2, yet must not push them out; the manual one belongs to no cadence.
    const Snap h1 = own(hourly, 1, 1), h2 = own(hourly, 2, 2), d1 = own(daily, 0, 3), d2 = own(daily, 24, 4);
    const std::vector<Snap> snaps = {h1, h2, d1, d2, own(Kind::manual(), 30, 5), own(hourly, 40, 6, true),
                                     foreign(SnapshotNameInfo::compose(daily, "", hour(50)), 50, 7)};
    using S = std::set<std::string>;
    EXPECT_EQ(newestPerCadenceNames(snaps, 1), (S{h2.name, d2.name}));
    EXPECT_EQ(newestPerCadenceNames(snaps, 5), (S{h1.name, h2.name, d1.name, d2.name}));
    // Here 0 really means none, unlike countPruneVictims, which keeps one at count 0.
    EXPECT_EQ(newestPerCadenceNames(snaps, 0), S{});
}

TEST(PruneRulesTest, AlarmHoldTargets) {
    const Snap checkpoint = own(Kind::safety(), 10, 10);
    const std::vector<Snap> snaps = {
        own(hourly, 5, 1), own(Kind::manual(), 7, 2, true), own(daily, 9, 3), checkpoint,
        own(hourly, 11, 4),                               // after the checkpoint
        foreign("@daily", 9.5, 5),                       // not ours
    };
    // A known checkpoint comes first, followed by priorCount of our snapshots before it, newest
    // first; protected ones are included, as id 2 shows. If the name is not found, the newest
    // before now are taken instead, so id 4 at hour 11 comes in. A negative count acts as 0, which
    // still leaves the checkpoint itself.
    struct Case {
        const char* what;
        std::string checkpointName;
        int64_t priorCount;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"checkpoint and two before it", checkpoint.name, 2, {10, 3, 2}},
        {"no checkpoint: newest before now", "no-such-name", 3, {4, 10, 3}},
        {"empty name", "", 1, {4}},
        {"negative count", checkpoint.name, -1, {10}},
        {"negative count, no checkpoint", "none", -1, {}},
        {"more than there are", checkpoint.name, 10, {10, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(xids(alarmHoldTargets(snaps, c.checkpointName, c.priorCount, hour(12))), c.expected);
    }
}

TEST(PruneRulesTest, RotationStoppedAt) {
    SchedulePolicy p = SchedulePolicy::defaults();
    // Without a policy no stop is known, and lifespanExpiry then counts from creation.
    EXPECT_EQ(rotationStoppedAt(nullptr, C::hourly), std::nullopt);
    EXPECT_EQ(rotationStoppedAt(&p, C::weekly), std::nullopt);  // no stamps
    p.cadenceDisabledAt = std::map<SnapshotCadence, Date>{{C::weekly, Date{7}}};
    EXPECT_EQ(rotationStoppedAt(&p, C::weekly), Date{7});
    EXPECT_EQ(rotationStoppedAt(&p, C::hourly), std::nullopt);  // enabled
    p.enabled = false;
    // While the whole schedule is off, a cadence's own stamp is ignored, even if the schedule has
    // none.
    EXPECT_EQ(rotationStoppedAt(&p, C::weekly), std::nullopt);  // the schedule's stamp rules
    p.scheduleDisabledAt = Date{9};
    // The schedule's stamp also answers for hourly, which is still enabled as a cadence.
    EXPECT_EQ(rotationStoppedAt(&p, C::hourly), Date{9});
}

}  // namespace
}  // namespace tr
