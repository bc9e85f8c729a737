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
    if (s < 60) return "now";
    if (s < 3600) return count(static_cast<long long>(s / 60), "minute", future);
    if (s < 86400) return count(static_cast<long long>(s / 3600), "hour", future);
    const auto days = static_cast<long long>(s / 86400);
    if (days == 1) return future ? "tomorrow" : "yesterday";
    if (days < 7) return count(days, "day", future);
    if (days < 14) return future ? "next week" : "last week";
    if (days < 30) return count(days / 7, "week", future);
    if (days < 60) return future ? "next month" : "last month";
    if (days < 365) return count(days / 30, "month", future);
    if (days < 730) return future ? "next year" : "last year";
    return count(days / 365, "year", future);
}

}  // namespace tr::app
