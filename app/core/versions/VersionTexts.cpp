/*
 * Turns version records and live file attributes into the short English strings and badge tones of
 * the version timeline. The functions hold no state and take the present moment as `now`, so
 * "Today" and "Yesterday" hang on the arguments and the local time zone. Ranges are built from the
 * single-date text, so both share one format.
 */
#include "app/core/versions/VersionTexts.hpp"

#include <QDateTime>

#include <cstdlib>

#include "app/core/inbox/RelativeTime.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {

namespace {

// Seconds become whole milliseconds, so 1.5 turns into 1500; the result is in the local time zone,
// which decides the calendar day below.
QDateTime localTime(Date d) { return QDateTime::fromMSecsSinceEpoch(qint64(d.unixTime() * 1000.0)); }

}  // namespace

ChangeBadge changeBadge(const FileVersion& version, const FileVersion* previous) {
    if (!previous) return {"First captured", BadgeTone::secondary};
    // The path is tested before size and time, so a version both renamed and edited gets the
    // rename badge.
    if (previous->path != version.path) return {"Renamed from " + lastPathComponent(previous->path), BadgeTone::teal};
    if (previous->size == version.size && previous->mtimeNS == version.mtimeNS) {
        if (previous->metaBits == version.metaBits) return {"Recreated", BadgeTone::blue};
        return {"Permissions changed", BadgeTone::purple};
    }
    std::string text = "Content edited";
    if (previous->size != version.size) {
        const bool grew = version.size > previous->size;
        // The sign is written apart from the magnitude: 2024 after 1000 gives "+" and the text for
        // 1024, the reverse a true minus sign (U+2212). Equal sizes with different times add
        // nothing.
        text += std::string(" (") + (grew ? "+" : "\u2212") + byteCountText(std::llabs(version.size - previous->size)) + ")";
    }
    return {text, BadgeTone::orange};
}

std::string snapshotCountText(int64_t count) {
    return std::to_string(count) + " snapshot" + (count == 1 ? "" : "s");
}

std::string timelineDateText(Date date, Date now, const QLocale& locale) {
    const QDateTime when = localTime(date);
    const QDate today = localTime(now).date();
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    if (when.date() == today) return ("Today at " + time).toStdString();
    // Calendar days count, not 24 hours: 23:50 seen at 00:10 is yesterday. A future day falls
    // through to the full date.
    if (when.date() == today.addDays(-1)) return ("Yesterday at " + time).toStdString();
    return (locale.toString(when.date(), "d MMMM yyyy") + " at " + time).toStdString();
}

std::string versionDateRange(const FileVersion& v, Date now, const QLocale& locale) {
    if (!v.firstSeenAt && !v.lastSeenAt) return "Unknown date";
    if (!v.firstSeenAt) return timelineDateText(*v.lastSeenAt, now, locale);
    if (!v.lastSeenAt || *v.firstSeenAt == *v.lastSeenAt) return timelineDateText(*v.firstSeenAt, now, locale);
    return timelineDateText(*v.firstSeenAt, now, locale) + " \u2013 " + timelineDateText(*v.lastSeenAt, now, locale);
}

std::string relativeVersionDate(const FileVersion& version, Date now) {
    auto date = version.lastSeenAt ? version.lastSeenAt : version.firstSeenAt;
    return date ? abbreviatedRelativeTimeText(*date, now) : std::string();
}

std::string liveSummaryText(const std::optional<LiveAttributes>& a, const QLocale& locale) {
    if (!a) return {};
    std::string out;
    if (a->isRegularFile) out = byteCountText(a->size);
    if (a->modified) {
        if (!out.empty()) out += " \u00b7 ";
        out += "Modified " + locale.toString(localTime(*a->modified), QLocale::ShortFormat).toStdString();
    }
    return out;
}

}  // namespace tr::app
