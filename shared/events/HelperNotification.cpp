/*
 * Builds notices and carries them to JSON text and back. json() goes through to_json and the log's
 * line encoder, and fromJSON() goes through the bounded parser and from_json; both turn the JSON
 * library's exceptions into Error results. Calling the two conversion functions directly leaves
 * those exceptions to the caller. Writing gives every set field, while reading fills most gaps
 * with defaults.
 */
#include "shared/events/HelperNotification.hpp"

#include <cmath>

#include "shared/core/Json.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/JSONLinesLog.hpp"
#include "shared/protocol/RecordJson.hpp"

namespace tr {
namespace {

// Entries stand in the order of the NotificationCategory enumerators, which index this table:
// massChange is 0 and info is 9.
constexpr std::array<std::string_view, 10> kCategoryRaw = {"massChange", "lowSpaceEarly", "lowSpace",
                                                           "storageAdvice", "prune",      "discovered",
                                                           "leftMounted", "failure",      "success",
                                                           "info"};
// from_json compares with the literals "critical" and "resolve" instead of searching these two
// tables, so a renamed entry must be changed there as well.
constexpr std::array<std::string_view, 2> kImportanceRaw = {"normal", "critical"};
constexpr std::array<std::string_view, 2> kKindRaw = {"post", "resolve"};

std::optional<double> optNumber(const nlohmann::json& j, const char* key) {
    const nlohmann::json* v = protocol::field::find(j, key);
    if (!v) return std::nullopt;
    // Whole numbers pass too and are widened, so 30 becomes 30.0; the text "30" is refused.
    if (!v->is_number()) protocol::field::fail(*v, "a number");
    return v->get<double>();
}

}  // namespace

std::string_view rawValue(NotificationImportance v) { return kImportanceRaw[static_cast<size_t>(v)]; }
std::string_view rawValue(NotificationCategory v) { return kCategoryRaw[static_cast<size_t>(v)]; }
std::string_view rawValue(HelperNotification::Kind v) { return kKindRaw[static_cast<size_t>(v)]; }

std::optional<NotificationImportance> notificationImportanceFromRaw(std::string_view raw) {
    return protocol::field::enumFromTable<NotificationImportance>(kImportanceRaw, raw);
}
std::optional<NotificationCategory> notificationCategoryFromRaw(std::string_view raw) {
    return protocol::field::enumFromTable<NotificationCategory>(kCategoryRaw, raw);
}
std::optional<HelperNotification::Kind> helperNotificationKindFromRaw(std::string_view raw) {
    return protocol::field::enumFromTable<HelperNotification::Kind>(kKindRaw, raw);
}

HelperNotification HelperNotification::resolution(std::string dedupeKey, std::string title, std::string message,
                                                  NotificationCategory category, Date now) {
    // Fields not set below keep their defaults: normal importance, e-mail allowed, and no volume,
    // link or cooldown. The caller's dedupeKey is what ties this notice to the problem it ends.
    HelperNotification n;
    n.id = makeUUIDString();
    n.timestamp = now;
    n.kind = Kind::resolve;
    n.title = std::move(title);
    n.message = std::move(message);
    n.category = category;
    n.dedupeKey = std::move(dedupeKey);
    return n;
}

Result<std::string> HelperNotification::json() const {
    // JSON has no form for NaN or infinity, and the library would write null in its place, so such
    // a value is refused before encoding.
    if (cooldown && !std::isfinite(*cooldown))
        return Error{"Tessarune.JSONEncoding", 0, "The notification's cooldown is not a finite number.", {}, {}, {}};
    try {
        nlohmann::ordered_json j = *this;
        return encodeJSONLine(j);
    } catch (const nlohmann::json::exception& e) {
        return Error{"Tessarune.JSONEncoding", 0, e.what(), {}, {}, {}};
    }
}

Result<HelperNotification> HelperNotification::fromJSON(std::string_view text) {
    // The bounded parser: a forwarded notice comes from any local user.
    auto j = tr::json::parseBounded(text);
    // The parser marks bad text with a discarded value, which has to be caught before the
    // conversion below.
    if (j.is_discarded()) return Error{"Tessarune.JSONDecoding", 0, "The notification is not valid JSON.", {}, {}, {}};
    try {
        // A missing id or timestamp, or a field of the wrong type, surfaces as an exception from
        // from_json and leaves here as an Error.
        return j.get<HelperNotification>();
    } catch (const nlohmann::json::exception& e) {
        return Error{"Tessarune.JSONDecoding", 0, e.what(), {}, {}, {}};
    }
}

void to_json(nlohmann::ordered_json& j, const HelperNotification& n) {
    using protocol::field::putOpt;
    j = nlohmann::ordered_json::object();
    j["id"] = n.id;
    j["timestamp"] = formatISO8601(n.timestamp);
    j["kind"] = rawValue(n.kind);
    j["title"] = n.title;
    j["message"] = n.message;
    j["category"] = rawValue(n.category);
    j["importance"] = rawValue(n.importance);
    putOpt(j, "volumeUUID", n.volumeUUID);
    putOpt(j, "volumeName", n.volumeName);
    putOpt(j, "deepLink", n.deepLink);
    putOpt(j, "dedupeKey", n.dedupeKey);
    // An unset cooldown stays out of the JSON, so the reader's effectiveCooldown() supplies 1800
    // seconds instead of finding a stored number.
    if (n.cooldown) j["cooldown"] = *n.cooldown;
    j["emailable"] = n.emailable;
}

void from_json(const nlohmann::json& j, HelperNotification& n) {
    using namespace protocol::field;
    // Filled separately and moved into n at the end, so a failure halfway leaves n untouched.
    HelperNotification out;
    out.id = asUUID(need(j, "id"));
    out.timestamp = asUTCTimestamp(need(j, "timestamp"));
    // Unknown raw values fall back to the defaults; a wrong type does not.
    auto kind = optStr(j, "kind");
    // An absent kind compares unequal to the text, so it becomes a post just like an unknown one;
    // "Resolve" with a capital does too.
    out.kind = kind == "resolve" ? HelperNotification::Kind::resolve : HelperNotification::Kind::post;
    out.title = optStr(j, "title").value_or("");
    out.message = optStr(j, "message").value_or("");
    auto category = optStr(j, "category");
    // Two fallbacks meet here: a missing category gives info, and so does a name the table lacks,
    // such as "LowSpace".
    out.category = category ? notificationCategoryFromRaw(*category).value_or(NotificationCategory::info)
                            : NotificationCategory::info;
    auto importance = optStr(j, "importance");
    out.importance = importance == "critical" ? NotificationImportance::critical : NotificationImportance::normal;
    out.volumeUUID = optStr(j, "volumeUUID");
    out.volumeName = optStr(j, "volumeName");
    out.deepLink = optStr(j, "deepLink");
    out.dedupeKey = optStr(j, "dedupeKey");
    out.cooldown = optNumber(j, "cooldown");
    // Absence means yes: a notice has to say false to be kept from e-mail.
    out.emailable = boolOr(j, "emailable", true);
    n = std::move(out);
}

}  // namespace tr
