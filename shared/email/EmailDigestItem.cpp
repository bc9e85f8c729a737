/*
 * Makes mail queue entries from the helper's notifications and events, and converts them to and
 * from JSON. Both builders flatten their source into finished text and flags, so composing a mail
 * needs only the item. Decoding starts from a blank item and fills it key by key, so text with
 * keys left out still gives a usable entry as long as it has a date.
 */
#include "shared/email/EmailDigestItem.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/core/Json.hpp"
#include "shared/core/Uuid.hpp"

namespace tr {

EmailDigestItem EmailDigestItem::fromNotification(const HelperNotification& n) {
    EmailDigestItem item;
    // The entry gets an id of its own; the notification's id is kept in sourceID.
    item.id = makeUUIDString();
    item.date = n.timestamp;
    item.title = n.title;
    item.detail = n.message;
    item.volumeName = n.volumeName;
    item.isCritical = n.importance == NotificationImportance::critical;
    item.isActivity = false;
    item.dedupeKey = n.dedupeKey;
    item.isResolution = n.kind == HelperNotification::Kind::resolve;
    item.sourceID = n.id;
    return item;
}

std::string formatActivityDuration(int64_t ms) {
    // Negative values take this branch too and are printed as they are.
    if (ms <= 999) return fmt::format("{} ms", ms);
    return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

EmailDigestItem EmailDigestItem::fromActivity(const HelperEvent& e) {
    EmailDigestItem item;
    item.id = makeUUIDString();
    item.date = e.timestamp;
    // succeeded is tested first, so skipped changes the title only for an event that did not
    // succeed.
    item.title = fmt::format("{}{}{}{}", displayName(e.kind), e.volumeName.empty() ? "" : " on ", e.volumeName,
                             e.succeeded ? "" : e.skipped ? " (skipped)" : " (failed)");
    std::string detail;
    auto line = [&](const std::string& text) {
        if (!detail.empty()) detail += "\n";
        detail += text;
    };
    if (e.snapshotName && !e.snapshotName->empty()) line(*e.snapshotName);
    if (!e.detail.empty()) line(e.detail);
    // The message of a skipped event is a reason, not an error, so it goes without the prefix.
    if (e.errorMessage && !e.errorMessage->empty()) line((e.skipped ? "" : "Error: ") + *e.errorMessage);
    std::string by = fmt::format("By {}", displayName(e.client));
    if (e.user && !e.user->empty()) by += fmt::format(" ({})", *e.user);
    // Added for each event, so the detail of an activity is never empty.
    line(by + ", " + formatActivityDuration(e.durationMs));
    item.detail = std::move(detail);
    item.volumeName = e.volumeName;
    item.isActivity = true;
    return item;
}

void to_json(nlohmann::json& j, const EmailDigestItem& item) {
    j = nlohmann::json::object();
    j["id"] = item.id;
    json::putISODate(j, "date", item.date);
    j["title"] = item.title;
    j["detail"] = item.detail;
    json::putOptional(j, "volumeName", item.volumeName);
    j["isCritical"] = item.isCritical;
    j["isActivity"] = item.isActivity;
    json::putOptional(j, "dedupeKey", item.dedupeKey);
    j["isResolution"] = item.isResolution;
    json::putOptional(j, "sourceID", item.sourceID);
}

void from_json(const nlohmann::json& j, EmailDigestItem& item) {
    // Clears a reused target first, so no old value survives where a key is missing.
    item = EmailDigestItem{};
    std::optional<std::string> id;
    json::getOptional(j, "id", id);
    // The new id differs on each decode, so text without an id gives unequal items when read
    // twice.
    item.id = id ? *id : makeUUIDString();
    json::getISODate(j, "date", item.date);
    auto text = [&](const char* key, std::string& out) {
        std::optional<std::string> v;
        json::getOptional(j, key, v);
        out = v.value_or("");
    };
    auto flag = [&](const char* key, bool& out) {
        std::optional<bool> v;
        json::getOptional(j, key, v);
        out = v.value_or(false);
    };
    text("title", item.title);
    text("detail", item.detail);
    json::getOptional(j, "volumeName", item.volumeName);
    flag("isCritical", item.isCritical);
    flag("isActivity", item.isActivity);
    json::getOptional(j, "dedupeKey", item.dedupeKey);
    flag("isResolution", item.isResolution);
    json::getOptional(j, "sourceID", item.sourceID);
}

}  // namespace tr
