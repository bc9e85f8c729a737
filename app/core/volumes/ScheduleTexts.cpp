/*
 * Turns a schedule policy, byte counts and times into the numbers and strings on screen, and typed
 * gigabytes back into bytes. The retention count for one cadence feeds the total, which is then
 * compared with the soft ceiling and worded. Low-space bytes go out through the field text and
 * come back through the commit, sharing one decimal gigabyte, so a displayed figure loses any part
 * below a whole gigabyte.
 */
#include "app/core/volumes/ScheduleTexts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shared/core/ByteCount.hpp"
#include "shared/rules/CadenceCalendar.hpp"

namespace tr::app {
namespace {

constexpr int64_t kGigabyte = 1'000'000'000;
constexpr int64_t kLargestGigabytes = std::numeric_limits<int64_t>::max() / kGigabyte;  // 9,223,372,036

}  // namespace

CadenceTexts cadenceTexts(SnapshotCadence c) {
    switch (c.value()) {
    case SnapshotCadence::freq: return {"Frequent", "Every 15 minutes", "timer"};
    case SnapshotCadence::hourly: return {"Hourly", "Every hour", "clock"};
    case SnapshotCadence::daily: return {"Daily", "Every day at midnight", "sun.max"};
    case SnapshotCadence::weekly: return {"Weekly", "Every Monday", "calendar"};
    case SnapshotCadence::monthly: return {"Monthly", "1st of each month", "calendar.badge.clock"};
    }
    return {};
}

int64_t shownRetention(const SchedulePolicy& policy, SnapshotCadence c) {
    // A stored entry is returned as it stands; only a missing one is raised to the minimum.
    if (auto it = policy.retention.find(c); it != policy.retention.end()) return it->second;
    // The helper fills a missing entry with this (monthly: 1, not 0).
    return std::max<int64_t>(c.defaultRetentionCount(), SnapshotCadence::retentionMin());
}

int64_t totalKept(const SchedulePolicy& policy) {
    int64_t total = 0;
    // Counts stored for cadences that are not enabled stay out of the total.
    for (auto c : policy.enabledCadences) total += shownRetention(policy, c);
    return total;
}

bool totalAboveCeiling(int64_t total) { return total > ScheduleLimits::softTotalCeiling; }

QString totalText(int64_t total) {
    return QString::number(total) + " of " + QString::number(ScheduleLimits::softTotalCeiling);
}

QString gigabyteFieldText(int64_t bytes, const QLocale& locale) {
    return locale.toString(static_cast<qlonglong>(bytes / kGigabyte));
}

std::optional<int64_t> committedLowSpaceBytes(const QString& text, const QLocale& locale) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    bool ok = false;
    double g = static_cast<double>(locale.toLongLong(t, &ok));
    // "7.9" fails as an integer, parses here and becomes 7. An integer too long for 64 bits also
    // lands here and is turned away by the upper bound below.
    if (!ok) {
        // Whole numbers only: a fraction is dropped toward zero.
        g = locale.toDouble(t, &ok);
        if (!ok || !std::isfinite(g)) return std::nullopt;
        g = std::trunc(g);
    }
    // Zero, negatives and "4.9" (already cut to 4) all store the floor instead of being rejected.
    if (g < 5) return ScheduleLimits::lowSpaceBytesFloor;
    // Must come before the cast and the multiplication, which would otherwise overflow int64_t.
    if (g > static_cast<double>(kLargestGigabytes)) return std::nullopt;
    return static_cast<int64_t>(g) * kGigabyte;
}

QString pruneMinimumCaption() {
    return "Removes oldest first to free space. Minimum " +
           QString::number(ScheduleLimits::lowSpaceBytesFloor / kGigabyte) + " GB.";
}

QString lowSpaceInForceText(int64_t lowSpaceBytes, int64_t volumeTotalBytes) {
    const int64_t applied = ScheduleLimits::appliedLowSpaceBytes(lowSpaceBytes, volumeTotalBytes);
    if (applied >= lowSpaceBytes) return {};
    return "On this volume " + QString::fromStdString(byteCountText(applied)) +
           " applies: at most a fifth of its size.";
}

std::optional<Date> nextScheduled(const SchedulePolicy& policy, Date now) {
    return CadenceCalendar::nextScheduled(policy, now);
}

QDateTime localDateTime(Date d) {
    // Rounds because a double may hold a millisecond value slightly low, and a plain cast would
    // then lose one.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(d.unixTime() * 1000)));
}

QString nextRunText(const QDateTime& next, const QDateTime& now) {
    const double d = static_cast<double>(now.msecsTo(next)) / 1000.0;
    // A time already past gives a negative difference and reads "any moment", as does anything
    // under 60 seconds; 3599 seconds reads "in 59 min".
    if (d < 3600) {
        const auto m = static_cast<int64_t>(d / 60);  // toward zero
        if (m < 1) return "any moment";
        return "in " + QString::number(m) + " min";
    }
    // Compares calendar days, not elapsed hours: at 23:00, a run at 01:00 is "Tomorrow". Both
    // arguments need the same time zone for that to hold.
    const QDate day = next.date(), today = now.date();
    QString format = "MMM d, HH:mm";
    if (day == today) format = "'Today' HH:mm";
    else if (day == today.addDays(1)) format = "'Tomorrow' HH:mm";
    return QLocale().toString(next, format);
}

QString scheduleSummary(const SchedulePolicy& policy) {
    QStringList names;
    // Walking allCases fixes the order of the names, whatever order the policy's set has.
    for (auto c : SnapshotCadence::allCases())
        if (policy.enabledCadences.count(c)) names << cadenceTexts(c).name;
    if (names.isEmpty()) return "No cadences selected";
    return names.join(" \u00b7 ");
}

QString pruningStatusText(Date nextPruneCheckAt, Date now) {
    // An overdue check is clamped to zero and reads "checking now"; 119 seconds reads 1 min.
    const double s = std::max(0.0, nextPruneCheckAt.sinceReferenceDate - now.sinceReferenceDate);
    const auto m = static_cast<int64_t>(s / 60);
    if (m == 0) return "Pruning active \u00b7 checking now";
    return "Pruning active \u00b7 next check in " + QString::number(m) + " min";
}

QString scheduleUnknownText() { return "Unknown: the helper is not answering."; }

QString scheduleUnreadText() { return "The schedule could not be read from the helper; nothing can be saved."; }

bool scheduleHeldBack(const std::optional<int64_t>& freeBytes, const std::optional<int64_t>& threshold) {
    // An unknown figure on either side counts as not held back, and so does free space exactly at
    // the threshold.
    return freeBytes && threshold && *freeBytes < *threshold;
}

}  // namespace tr::app
