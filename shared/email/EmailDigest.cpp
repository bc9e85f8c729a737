/*
 * Turns a batch of queued items into the subject and plain text of one mail. selectForDelivery
 * sorts the items and cuts the list; subject and body take a list as it is, without sorting or
 * shortening it, along with a count of dropped items that the list does not hold. No state is kept
 * between calls, and body gets its dates through the formatter passed in, so a fixed formatter
 * gives fixed text.
 */
#include "shared/email/EmailDigest.hpp"

#include <time.h>

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "shared/email/EmailText.hpp"

namespace tr::EmailDigest {

std::vector<EmailDigestItem> selectForDelivery(const std::vector<EmailDigestItem>& items) {
    // The critical test comes first, so an item with both flags set ranks as critical, not as an
    // activity.
    auto deliveryClass = [](const EmailDigestItem& item) { return item.isCritical ? 0 : item.isActivity ? 2 : 1; };
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts indices, which leaves the input untouched and gives a tie-breaker: std::sort is not
    // stable, so without the last comparison items of equal date could come out in either order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        int ca = deliveryClass(items[a]), cb = deliveryClass(items[b]);
        if (ca != cb) return ca < cb;
        if (items[a].date != items[b].date) return items[a].date < items[b].date;
        return a < b;
    });
    // The cut follows the sort, so the end of the order is lost: of 5 critical items, 135 plain
    // ones and 10 activities, all activities and the 40 newest plain ones go.
    if (order.size() > static_cast<size_t>(maxItemsPerEmail)) order.resize(maxItemsPerEmail);
    std::vector<EmailDigestItem> selected;
    selected.reserve(order.size());
    for (size_t i : order) selected.push_back(items[i]);
    return selected;
}

std::string subject(const std::vector<EmailDigestItem>& items, int dropped, const std::string& machineName) {
    std::string text = "[Tessarune] ";
    // A title stands alone only if nothing was dropped; otherwise the count form is used, which
    // counts the listed items only.
    if (items.size() == 1 && dropped == 0) {
        if (items[0].isCritical) text += "Critical: ";
        text += items[0].title;
        return emailtext::headerSafe(text);
    }
    size_t notifications = std::count_if(items.begin(), items.end(), [](const auto& i) { return !i.isActivity; });
    size_t activities = items.size() - notifications;
    if (std::any_of(items.begin(), items.end(), [](const auto& i) { return i.isCritical; })) text += "Critical: ";
    std::vector<std::string> parts;
    if (notifications > 0) parts.push_back(fmt::format("{} notification{}", notifications, notifications == 1 ? "" : "s"));
    if (activities > 0) parts.push_back(fmt::format("{} {}", activities, activities == 1 ? "activity" : "activities"));
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? " and " : "") + parts[i];
    text += " on " + machineName;
    return emailtext::headerSafe(text);
}

std::string defaultDateFormatter(Date date) {
    time_t seconds = static_cast<time_t>(date.unixTime());
    struct tm local{};
    ::localtime_r(&seconds, &local);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, "%b %-d, %Y at %H:%M", &local);
    return std::string(buf, n);
}

std::string footer(const std::string& machineName, const std::string& appVersion) {
    return fmt::format("-- \nSent by Tessarune {} on {}.\nTo change what is emailed, open Tessarune, then Settings, "
                       "then Notifications.",
                       appVersion, machineName);
}

std::string body(const std::vector<EmailDigestItem>& items, int dropped, const std::string& machineName,
                 const std::string& appVersion, const DateFormatter& formatDate) {
    std::vector<std::string> lines;
    lines.push_back("Tessarune on " + machineName);
    // Dropped items count here, unlike in the subject: one listed and three dropped read "4
    // items".
    if (items.size() > 1 || dropped > 0) lines.push_back(fmt::format("{} items", items.size() + dropped));
    lines.emplace_back();
    for (const auto& item : items) {
        lines.push_back((item.isCritical ? "[Critical] " : "") + item.title);
        lines.push_back(formatDate(item.date));
        // The title that fromActivity builds already names the volume, so activities get no line
        // for it.
        if (item.volumeName && !item.volumeName->empty() && !item.isActivity)
            lines.push_back("Volume: " + *item.volumeName);
        if (!item.detail.empty()) lines.push_back(item.detail);
        lines.emplace_back();
    }
    if (dropped > 0) {
        lines.push_back(fmt::format("{} older item{} dropped because the queue was full. The full record is in "
                                    "Tessarune's Notifications and Activity windows.",
                                    dropped, dropped == 1 ? " was" : "s were"));
        lines.emplace_back();
    }
    lines.push_back(footer(machineName, appVersion));
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        text += lines[i];
    }
    return text;
}

}  // namespace tr::EmailDigest
