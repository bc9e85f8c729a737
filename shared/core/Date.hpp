// A point in time as the protocol counts it: seconds since
// 2001-01-01 00:00:00 UTC, as a double.
#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tr {

inline constexpr double kReferenceDateUnixOffset = 978307200.0;  // 2001-01-01 in Unix time

struct Date {
    double sinceReferenceDate = 0;

    static Date now();
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kReferenceDateUnixOffset}; }
    static Date fromTimePoint(std::chrono::system_clock::time_point tp);
    double unixTime() const { return sinceReferenceDate + kReferenceDateUnixOffset; }
    std::chrono::system_clock::time_point timePoint() const;
    Date adding(double seconds) const { return Date{sinceReferenceDate + seconds}; }

    auto operator<=>(const Date&) const = default;
};

// ISO 8601 as the logs write it: "2026-12-13T13:22:11Z" (UTC, whole seconds).
std::string formatISO8601(Date d);
// Accepts "Z" or a "+hh:mm" offset and an optional fraction.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace tr
