/*
 * Checks when scheduled marks fall, and what the planner and the reconciliation make of them.
 * ZoneTest switches the process's TZ so that the calendar works on real zone rules, and at() and
 * show() turn ISO text into dates and back. One table pins chosen instants, a sweep then tests
 * general properties around offset changes, and the last tests need no zone at all. TZ is state of
 * the whole process, so these tests must not run beside other threads that read local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "shared/rules/CadenceCalendar.hpp"

namespace tr {
namespace {

// Sets the process's zone for one test and restores it after.
class ZoneTest : public ::testing::Test {
protected:
    // The old value is copied before useZone() overwrites it, since the pointer from getenv may
    // not survive setenv.
    void SetUp() override {
        if (const char* tz = getenv("TZ")) saved_ = tz;
        useZone("Europe/Berlin");
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent is removed again.
        if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
        tzset();
    }
    // setenv alone changes just the environment; tzset makes the C library take up the new zone.
    static void useZone(const std::string& zone) {
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    // Empty when TZ was not set before the test.
    std::optional<std::string> saved_;
};

// A value-returning function cannot use ASSERT, so text that does not parse records a failure and
// the test goes on with a default date.
Date at(const char* iso) {
    auto d = parseISO8601(iso);
    EXPECT_TRUE(d.has_value()) << iso;
    return d.value_or(Date{});
}

std::string show(Date d) { return formatISO8601(d); }

using C = SnapshotCadence;

// For an instant `t`, the expected mark at or before it and the expected mark strictly after it.
// When `t` is itself a mark, it is its own most recent one: at 10:45:00 the quarter-hour row
// expects 10:45 and then 11:00.
struct MarkCase {
    const char* zone;
    SnapshotCadence cadence;
    const char* t;
    const char* mostRecent;
    const char* next;
};

// Weeks start on Monday: Sunday 9 March 2025 belongs to the mark of 3 March, while midnight on the
// 10th already starts the next. Offsets are written out in each row because the local time alone
// would be ambiguous in the repeated hour.
TEST_F(ZoneTest, MarksOfEachCadence) {
    const std::vector<MarkCase> cases = {
        {"Europe/Berlin", C::freq, "2025-03-07T10:44:59+01:00", "2025-03-07T10:30:00+01:00", "2025-03-07T10:45:00+01:00"},
        {"Europe/Berlin", C::freq, "2025-03-07T10:45:00+01:00", "2025-03-07T10:45:00+01:00", "2025-03-07T11:00:00+01:00"},
        {"Europe/Berlin", C::hourly, "2025-03-07T10:00:00.5+01:00", "2025-03-07T10:00:00+01:00", "2025-03-07T11:00:00+01:00"},
        {"Europe/Berlin", C::daily, "2025-03-07T23:59:59+01:00", "2025-03-07T00:00:00+01:00", "2025-03-08T00:00:00+01:00"},
        {"Europe/Berlin", C::weekly, "2025-03-09T12:00:00+01:00", "2025-03-03T00:00:00+01:00", "2025-03-10T00:00:00+01:00"},
        {"Europe/Berlin", C::weekly, "2025-03-10T00:00:00+01:00", "2025-03-10T00:00:00+01:00", "2025-03-17T00:00:00+01:00"},
        // Month ends, a leap day and the turn of the year.
        {"Europe/Berlin", C::monthly, "2025-01-31T23:59:00+01:00", "2025-01-01T00:00:00+01:00", "2025-02-01T00:00:00+01:00"},
        {"Europe/Berlin", C::monthly, "2024-02-29T12:00:00+01:00", "2024-02-01T00:00:00+01:00", "2024-03-01T00:00:00+01:00"},
        {"Europe/Berlin", C::monthly, "2025-12-31T23:59:59+01:00", "2025-12-01T00:00:00+01:00", "2026-01-01T00:00:00+01:00"},
        {"Europe/Berlin", C::daily, "2025-02-28T08:00:00+01:00", "2025-02-28T00:00:00+01:00", "2025-03-01T00:00:00+01:00"},
        {"Europe/Berlin", C::weekly, "2025-01-01T09:00:00+01:00", "2024-12-30T00:00:00+01:00", "2025-01-06T00:00:00+01:00"},
        // Spring forward (02:00 CET becomes 03:00 CEST on 30 March 2025):
        // a 23-hour day, and no 02:00 mark.
        {"Europe/Berlin", C::daily, "2025-03-30T12:00:00+02:00", "2025-03-30T00:00:00+01:00", "2025-03-31T00:00:00+02:00"},
        {"Europe/Berlin", C::daily, "2025-03-29T23:30:00+01:00", "2025-03-29T00:00:00+01:00", "2025-03-30T00:00:00+01:00"},
        {"Europe/Berlin", C::hourly, "2025-03-30T01:59:59+01:00", "2025-03-30T01:00:00+01:00", "2025-03-30T03:00:00+02:00"},
        {"Europe/Berlin", C::freq, "2025-03-30T01:50:00+01:00", "2025-03-30T01:45:00+01:00", "2025-03-30T03:00:00+02:00"},
        {"Europe/Berlin", C::hourly, "2025-03-30T03:10:00+02:00", "2025-03-30T03:00:00+02:00", "2025-03-30T04:00:00+02:00"},
        {"Europe/Berlin", C::weekly, "2025-03-30T12:00:00+02:00", "2025-03-24T00:00:00+01:00", "2025-03-31T00:00:00+02:00"},
        {"Europe/Berlin", C::monthly, "2025-03-31T12:00:00+02:00", "2025-03-01T00:00:00+01:00", "2025-04-01T00:00:00+02:00"},
        // Fall back (03:00 CEST becomes 02:00 CET on 26 October 2025): a
        // 25-hour day, and each pass through the repeated hour has its marks.
        {"Europe/Berlin", C::daily, "2025-10-26T12:00:00+01:00", "2025-10-26T00:00:00+02:00", "2025-10-27T00:00:00+01:00"},
        {"Europe/Berlin", C::hourly, "2025-10-26T02:30:00+02:00", "2025-10-26T02:00:00+02:00", "2025-10-26T02:00:00+01:00"},
        {"Europe/Berlin", C::hourly, "2025-10-26T02:30:00+01:00", "2025-10-26T02:00:00+01:00", "2025-10-26T03:00:00+01:00"},
        {"Europe/Berlin", C::freq, "2025-10-26T02:59:00+02:00", "2025-10-26T02:45:00+02:00", "2025-10-26T02:00:00+01:00"},
        {"Europe/Berlin", C::freq, "2025-10-26T02:59:00+01:00", "2025-10-26T02:45:00+01:00", "2025-10-26T03:00:00+01:00"},
        // Midnight skipped (Santiago, 8 September 2024): the day starts at 01:00.
        {"America/Santiago", C::daily, "2024-09-08T12:00:00-03:00", "2024-09-08T01:00:00-03:00", "2024-09-09T00:00:00-03:00"},
        {"America/Santiago", C::daily, "2024-09-07T12:00:00-04:00", "2024-09-07T00:00:00-04:00", "2024-09-08T01:00:00-03:00"},
        {"America/Santiago", C::weekly, "2024-09-10T12:00:00-03:00", "2024-09-09T00:00:00-03:00", "2024-09-16T00:00:00-03:00"},
        // The zone read at each call.
        {"UTC", C::daily, "2025-03-07T00:30:00+01:00", "2025-03-06T00:00:00Z", "2025-03-07T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.cadence.rawValue()) + " " + c.t);
        // Set anew for each row, since rows of different zones share one test.
        useZone(c.zone);
        // Both sides pass through show(), so the table may write an instant with any offset, and a
        // failure prints readable times.
        EXPECT_EQ(show(CadenceCalendar::mostRecentOccurrence(c.cadence, at(c.t))), show(at(c.mostRecent)));
        EXPECT_EQ(show(CadenceCalendar::nextOccurrence(c.cadence, at(c.t))), show(at(c.next)));
    }
}

// Around every change of offset, marks bracket the instant and are fixed
// points of the calendar, also where the offset moves by half an hour.
TEST_F(ZoneTest, MarksBracketEveryInstantAroundOffsetChanges) {
    const std::vector<std::pair<const char*, std::vector<const char*>>> zones = {
        {"Europe/Berlin", {"2025-03-30T01:00:00Z", "2025-10-26T01:00:00Z"}},
        {"America/Santiago", {"2024-09-08T04:00:00Z", "2024-04-07T03:00:00Z"}},
        {"Australia/Lord_Howe", {"2025-04-05T15:00:00Z", "2025-10-04T15:30:00Z"}},
    };
    for (const auto& [zone, changes] : zones) {
        useZone(zone);
        for (const char* change : changes) {
            const Date centre = at(change);
            // Thirty hours either way cover the whole local day around the change, even one of 25
            // hours. The step of 433 seconds shares no factor with the 900 of a quarter hour, so
            // the 499 instants fall at varying places between marks.
            for (double s = -30 * 3600; s <= 30 * 3600; s += 7 * 60 + 13) {
                const Date t = centre.adding(s);
                for (auto c : SnapshotCadence::allCases()) {
                    SCOPED_TRACE(std::string(zone) + " " + std::string(c.rawValue()) + " " + show(t));
                    const Date o = CadenceCalendar::mostRecentOccurrence(c, t);
                    const Date n = CadenceCalendar::nextOccurrence(c, t);
                    // ASSERT rather than EXPECT: one broken rule would otherwise fail at hundreds
                    // of instants. The earlier mark may equal `t`, the later one may not.
                    ASSERT_LE(o, t);
                    ASSERT_GT(n, t);
                    // A mark must map to itself, and so must the next mark. This catches a result
                    // that brackets `t` but is not on the calendar's grid.
                    ASSERT_EQ(show(CadenceCalendar::mostRecentOccurrence(c, o)), show(o));
                    ASSERT_EQ(show(CadenceCalendar::mostRecentOccurrence(c, n)), show(n));
                    // The widest gap is a month of 31 days in which the clock goes back an hour:
                    // 2,678,400 + 3,600 seconds.
                    ASSERT_LE(n.sinceReferenceDate - o.sinceReferenceDate, 31 * 86400 + 3600);
                }
            }
        }
    }
}

// The earliest next mark among the enabled cadences wins: at 10:20 the hourly 11:00 comes before
// the daily midnight. Without an enabled cadence, or with the policy switched off, there is no
// next mark.
TEST_F(ZoneTest, NextScheduled) {
    SchedulePolicy p = SchedulePolicy::defaults();
    p.enabledCadences = {C::daily, C::hourly};
    EXPECT_EQ(CadenceCalendar::nextScheduled(p, at("2025-03-07T10:20:00+01:00")), at("2025-03-07T11:00:00+01:00"));
    p.enabledCadences = {C::daily, C::monthly};
    // On the last day of a month the daily and the monthly mark coincide, and the shared instant
    // is returned.
    EXPECT_EQ(CadenceCalendar::nextScheduled(p, at("2025-03-31T10:20:00+02:00")), at("2025-04-01T00:00:00+02:00"));
    p.tracked = false;  // not consulted
    EXPECT_TRUE(CadenceCalendar::nextScheduled(p, at("2025-03-31T10:20:00+02:00")).has_value());
    p.enabled = false;
    EXPECT_EQ(CadenceCalendar::nextScheduled(p, at("2025-03-07T10:20:00+01:00")), std::nullopt);
    p.enabled = true;
    p.enabledCadences.clear();
    EXPECT_EQ(CadenceCalendar::nextScheduled(p, at("2025-03-07T10:20:00+01:00")), std::nullopt);
}

// A mark is due when the newest snapshot is older than the latest mark at or before now. A
// snapshot exactly on the mark satisfies it, one at 09:59:59 does not satisfy 10:00, and with no
// snapshot yet the latest mark is due at once.
TEST_F(ZoneTest, DueOccurrence) {
    struct Case {
        SnapshotCadence cadence;
        std::optional<const char*> newest;
        const char* now;
        std::optional<const char*> due;
    };
    const std::vector<Case> cases = {
        {C::hourly, "2025-03-07T10:00:00+01:00", "2025-03-07T10:59:59+01:00", std::nullopt},
        {C::hourly, "2025-03-07T09:59:59+01:00", "2025-03-07T10:59:59+01:00", "2025-03-07T10:00:00+01:00"},
        {C::hourly, std::nullopt, "2025-03-07T10:59:59+01:00", "2025-03-07T10:00:00+01:00"},
        // Missed marks are caught up once, at the latest one.
        {C::daily, "2025-03-01T00:00:00+01:00", "2025-03-07T10:00:00+01:00", "2025-03-07T00:00:00+01:00"},
        {C::daily, "2025-03-30T00:00:00+01:00", "2025-03-30T05:00:00+02:00", std::nullopt},
        {C::monthly, "2025-02-28T23:00:00+01:00", "2025-03-01T00:00:01+01:00", "2025-03-01T00:00:00+01:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // An absent time in the table stays absent; passing it to at() would record a parse
        // failure instead.
        std::optional<Date> newest = c.newest ? std::optional(at(*c.newest)) : std::nullopt;
        std::optional<Date> due = c.due ? std::optional(at(*c.due)) : std::nullopt;
        EXPECT_EQ(SchedulePlanner::dueOccurrence(c.cadence, newest, at(c.now)), due);
    }
}

// A snapshot made within the tolerance carries the mark's own time, a later one carries the actual
// time. The limit is inclusive: 120 seconds late still gives the mark, 121 does not. With a
// tolerance of 0 the exact instant still counts as on time.
TEST(SchedulePlannerTest, StampDate) {
    const Date mark = Date::fromUnix(1741341600);
    EXPECT_EQ(SchedulePlanner::stampDate(mark, mark.adding(120), 120), mark);
    EXPECT_EQ(SchedulePlanner::stampDate(mark, mark.adding(121), 120), mark.adding(121));
    EXPECT_EQ(SchedulePlanner::stampDate(mark, mark, 0), mark);
}

// The result keeps the order and the repeats of the first list: {5, 7, 5} with 7 present gives {5,
// 5}. An absent set means nothing is known, so nothing is reported vanished, whereas an empty set
// means that none exist and reports the whole list.
TEST(SnapshotReconciliationTest, VanishedXIDs) {
    using V = std::vector<uint64_t>;
    // The extra parentheses keep the comma inside V{5, 5} from splitting the macro's arguments.
    EXPECT_EQ(SnapshotReconciliation::vanishedXIDs({5, 7, 5}, std::unordered_set<uint64_t>{7}), (V{5, 5}));
    EXPECT_EQ(SnapshotReconciliation::vanishedXIDs({5}, std::nullopt), V{});
    EXPECT_EQ(SnapshotReconciliation::vanishedXIDs({}, std::unordered_set<uint64_t>{}), V{});
    EXPECT_EQ(SnapshotReconciliation::vanishedXIDs({9, 3}, std::unordered_set<uint64_t>{}), (V{9, 3}));
}

}  // namespace
}  // namespace tr
