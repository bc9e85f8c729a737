/*
 * Converts dates to and from the system clock and ISO 8601 text, always by way of Unix seconds.
 * The parser checks the fixed 19-character part first, then the fraction, then the zone, and gives
 * nothing as soon as one of them does not fit.
 */
#include "shared/core/Date.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tr {

Date Date::now() { return fromTimePoint(std::chrono::system_clock::now()); }

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return fromUnix(static_cast<double>(ns) / 1e9);
}

// A double near 1.7e9 seconds has steps of about 0.24 microseconds, so a time point does not come
// back exact to the nanosecond.
std::chrono::system_clock::time_point Date::timePoint() const {
    auto ns = static_cast<int64_t>(std::llround(unixTime() * 1e9));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

std::string formatISO8601(Date d) {
    // Rounding down matters before 1970: -0.5 becomes -1 (23:59:59), where a plain cast would give
    // 0.
    time_t t = static_cast<time_t>(std::floor(d.unixTime()));
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<Date> parseISO8601(std::string_view text) {
    int y, mo, da, h, mi, s;
    int consumed = 0;
    std::string str(text);
    // %n is not counted among the 6 results; requiring 19 characters rejects short fields such as
    // "2026-1-3".
    if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &da, &h, &mi, &s, &consumed) != 6 || consumed != 19)
        return std::nullopt;
    if (mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::string_view rest = text.substr(19);
    double fraction = 0;
    if (!rest.empty() && rest.front() == '.') {
        size_t i = 1;
        double scale = 0.1;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            fraction += (rest[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == 1) return std::nullopt;
        rest = rest.substr(i);
    }
    long offset = 0;
    if (rest == "Z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        // Text with an offset is local time, so the offset is subtracted at the end: 13:00 at
        // +02:00 gives 7200 and becomes 11:00 UTC.
        offset = (oh * 3600L + om * 60L) * (rest[0] == '+' ? 1 : -1);
    } else {
        return std::nullopt;
    }
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = da;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC; mktime would shift them by the host's time zone.
    time_t t = timegm(&tm);
    return Date::fromUnix(static_cast<double>(t - offset) + fraction);
}

}  // namespace tr
