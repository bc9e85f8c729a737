// Local wall-clock marks through the C library. Marks within the hour are
// computed on the local clock at t's own offset, so both passes through a
// repeated hour have their own marks; day marks are the first existing
// instant of the local day.
#include "shared/rules/CadenceCalendar.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tr {

namespace {

time_t toTime(Date d) { return static_cast<time_t>(std::floor(d.unixTime())); }
Date fromTime(time_t t) { return Date::fromUnix(static_cast<double>(t)); }

struct tm localAt(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The latest mark at or before t: the local wall time cut to a multiple of
// `step`, read at whichever offset was in force at that wall time. Where
// the offset changed by less than the step, the wall time may have been
// read at t's offset wrongly (a repeated half hour) or not exist at all (a
// skipped one); then the latest consistent reading wins, else the moment
// the clock jumped past it.
time_t truncateLocal(time_t t, int64_t step) {
    const int64_t offsetAtT = localAt(t).tm_gmtoff;
    const int64_t wall = floorDiv(int64_t(t) + offsetAtT, step) * step;
    const time_t atOffsetT = static_cast<time_t>(wall - offsetAtT);
    const int64_t otherOffset = localAt(atOffsetT).tm_gmtoff;
    const time_t atOther = static_cast<time_t>(wall - otherOffset);
    std::optional<time_t> consistent, any;
    for (time_t c : {atOffsetT, atOther}) {
        if (c > t) continue;
        if (!any || c > *any) any = c;
        if (int64_t(c) + localAt(c).tm_gmtoff == wall && (!consistent || c > *consistent)) consistent = c;
    }
    return consistent ? *consistent : any.value_or(t);
}

// The first existing instant of a local day; mday and mon may be out of
// range and are normalised like calendar arithmetic.
std::optional<time_t> startOfDay(int year, int mon, int mday) {
    struct tm noon {};
    noon.tm_year = year;
    noon.tm_mon = mon;
    noon.tm_mday = mday;
    noon.tm_hour = 12;
    timegm(&noon);  // normalises the date only
    std::optional<time_t> best;
    for (int isdst : {-1, 0, 1}) {
        struct tm tm {};
        tm.tm_year = noon.tm_year;
        tm.tm_mon = noon.tm_mon;
        tm.tm_mday = noon.tm_mday;
        tm.tm_isdst = isdst;
        time_t t = mktime(&tm);
        if (t == time_t(-1)) continue;
        // Midnight skipped or read at the wrong offset lands on another day
        // or later in the day: keep the earliest instant of the right day.
        struct tm got = localAt(t);
        if (got.tm_year != noon.tm_year || got.tm_mon != noon.tm_mon || got.tm_mday != noon.tm_mday) continue;
        if (!best || t < *best) best = t;
    }
    return best;
}

time_t mostRecent(SnapshotCadence cadence, time_t t) {
    switch (cadence.value()) {
    case SnapshotCadence::freq:
        return truncateLocal(t, 900);
    case SnapshotCadence::hourly:
        return truncateLocal(t, 3600);
    case SnapshotCadence::daily: {
        struct tm tm = localAt(t);
        return startOfDay(tm.tm_year, tm.tm_mon, tm.tm_mday).value_or(t);
    }
    case SnapshotCadence::weekly: {
        struct tm tm = localAt(t);
        auto s = startOfDay(tm.tm_year, tm.tm_mon, tm.tm_mday);
        if (!s) return t;
        int sinceMonday = (tm.tm_wday + 6) % 7;  // tm_wday: Sunday 0
        return startOfDay(tm.tm_year, tm.tm_mon, tm.tm_mday - sinceMonday).value_or(*s);
    }
    case SnapshotCadence::monthly: {
        struct tm tm = localAt(t);
        return startOfDay(tm.tm_year, tm.tm_mon, 1).value_or(t);
    }
    }
    return t;
}

time_t next(SnapshotCadence cadence, time_t t) {
    const time_t o = mostRecent(cadence, t);
    const struct tm tm = localAt(o);
    std::optional<time_t> n;
    switch (cadence.value()) {
    case SnapshotCadence::freq:
    case SnapshotCadence::hourly: {
        // The first mark after t: one step on, or a little later where the
        // clock was set back by less than the step.
        const int64_t step = cadence == SnapshotCadence::freq ? 900 : 3600;
        for (time_t probe = o + step; probe <= o + 3 * step; probe += 900) {
            const time_t mark = mostRecent(cadence, probe);
            if (mark > t) return mark;
        }
        return o + step;
    }
    case SnapshotCadence::daily:
        n = startOfDay(tm.tm_year, tm.tm_mon, tm.tm_mday + 1);
        break;
    case SnapshotCadence::weekly:
        n = startOfDay(tm.tm_year, tm.tm_mon, tm.tm_mday + 7);
        break;
    case SnapshotCadence::monthly:
        n = startOfDay(tm.tm_year, tm.tm_mon + 1, 1);
        break;
    }
    return n.value_or(t);
}

}  // namespace

namespace CadenceCalendar {

Date mostRecentOccurrence(SnapshotCadence cadence, Date atOrBefore) {
    tzset();  // the zone as it is now
    return fromTime(mostRecent(cadence, toTime(atOrBefore)));
}

Date nextOccurrence(SnapshotCadence cadence, Date after) {
    tzset();
    return fromTime(next(cadence, toTime(after)));
}

std::optional<Date> nextScheduled(const SchedulePolicy& policy, Date now) {
    if (!policy.enabled || policy.enabledCadences.empty()) return std::nullopt;
    std::optional<Date> earliest;
    for (auto c : policy.enabledCadences) {
        Date n = nextOccurrence(c, now);
        if (!earliest || n < *earliest) earliest = n;
    }
    return earliest;
}

}  // namespace CadenceCalendar

namespace SchedulePlanner {

std::optional<Date> dueOccurrence(SnapshotCadence cadence, std::optional<Date> newestAutoCreatedAt, Date now) {
    Date o = CadenceCalendar::mostRecentOccurrence(cadence, now);
    if (now >= o && (!newestAutoCreatedAt || *newestAutoCreatedAt < o)) return o;
    return std::nullopt;
}

Date stampDate(Date occurrence, Date now, double grace) {
    return now.sinceReferenceDate - occurrence.sinceReferenceDate <= grace ? occurrence : now;
}

}  // namespace SchedulePlanner

namespace SnapshotReconciliation {

std::vector<uint64_t> vanishedXIDs(const std::vector<uint64_t>& pendingXIDs,
                                   const std::optional<std::unordered_set<uint64_t>>& liveXIDs) {
    std::vector<uint64_t> out;
    if (!liveXIDs) return out;  // nothing known, nothing declared gone
    for (auto xid : pendingXIDs)
        if (!liveXIDs->contains(xid)) out.push_back(xid);
    return out;
}

}  // namespace SnapshotReconciliation

}  // namespace tr
