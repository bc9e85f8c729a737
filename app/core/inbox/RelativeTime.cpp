/*
 * Turns the distance between two dates into English, in a long form with words such as "yesterday"
 * and in a short form with abbreviated units. Both read the direction from the sign of now minus
 * then, and both round down to whole units.
 */
#include "app/core/inbox/RelativeTime.hpp"

#include <cmath>

namespace tr::app {
namespace {

std::string count(long long n, const char* unit, bool future) {
    std::string text = std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    return future ? "in " + text : text + " ago";
}

}  // namespace

std::string relativeTimeText(Date then, Date now) {
    const double delta = now.sinceReferenceDate - then.sinceReferenceDate;
    const bool future = delta < 0;
    const double s = std::fabs(delta);
    // Below a minute the direction is dropped, so 40 seconds ahead and 40 seconds back both read
    // "now".
    if (s < 60) return "now";
    if (s < 3600) return count(static_cast<long long>(s / 60), "minute", future);
    if (s < 86400) return count(static_cast<long long>(s / 3600), "hour", future);
    // A day is a span of 86400 seconds, not a calendar day: 30 hours back gives 1 and reads
    // "yesterday" at whatever hour it is asked.
    const auto days = static_cast<long long>(s / 86400);
    if (days == 1) return future ? "tomorrow" : "yesterday";
    if (days < 7) return count(days, "day", future);
    if (days < 14) return future ? "next week" : "last week";
    if (days < 30) return count(days / 7, "week", future);
    if (days < 60) return future ? "next month" : "last month";
    // Months count 30 days and years 365, so 364 days back reads "12 months ago".
    if (days < 365) return count(days / 30, "month", future);
    if (days < 730) return future ? "next year" : "last year";
    return count(days / 365, "year", future);
}

}  // namespace tr::app

namespace tr::app {

std::string abbreviatedRelativeTimeText(Date then, Date now) {
    const double delta = now.sinceReferenceDate - then.sinceReferenceDate;
    const double s = std::fabs(delta);
    struct Unit {
        double seconds;
        const char* one;
        const char* many;
    };
    static const Unit units[] = {{31536000, "yr.", "yr."}, {2592000, "mo.", "mo."}, {604800, "wk.", "wk."},
                                 {86400, "day", "days"},   {3600, "hr.", "hr."},    {60, "min.", "min."},
                                 {1, "sec.", "sec."}};
    long long n = 0;
    const Unit* unit = &units[6];
    // Units run from largest to smallest, so the first fit wins: 5400 seconds gives "1 hr.". Under
    // one second none fits and the text is "0 sec. ago".
    for (const auto& u : units)
        if (s >= u.seconds) {
            unit = &u;
            n = static_cast<long long>(s / u.seconds);
            break;
        }
    const std::string text = std::to_string(n) + " " + (n == 1 ? unit->one : unit->many);
    return delta < 0 ? "in " + text : text + " ago";
}

}  // namespace tr::app
