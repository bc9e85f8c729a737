// One notice for the people who use the machine: a line of the notification
// log, and the JSON pushed to clients and forwarded back for e-mail.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"

namespace tr {

enum class NotificationImportance : uint8_t { normal, critical };

enum class NotificationCategory : uint8_t {
    massChange,
    lowSpaceEarly,
    lowSpace,
    storageAdvice,
    prune,
    discovered,
    leftMounted,
    failure,
    success,
    info,
};

inline constexpr std::array<NotificationCategory, 10> kAllNotificationCategories = {
    NotificationCategory::massChange, NotificationCategory::lowSpaceEarly, NotificationCategory::lowSpace,
    NotificationCategory::storageAdvice, NotificationCategory::prune,     NotificationCategory::discovered,
    NotificationCategory::leftMounted, NotificationCategory::failure,     NotificationCategory::success,
    NotificationCategory::info};

struct HelperNotification {
    enum class Kind : uint8_t { post, resolve };

    static constexpr double defaultCooldown = 1800;

    std::string id;  // upper-case UUID text
    Date timestamp;
    Kind kind = Kind::post;
    std::string title;
    std::string message;
    NotificationCategory category = NotificationCategory::info;
    NotificationImportance importance = NotificationImportance::normal;
    std::optional<std::string> volumeUUID;
    std::optional<std::string> volumeName;
    std::optional<std::string> deepLink;
    std::optional<std::string> dedupeKey;
    std::optional<double> cooldown;  // seconds
    bool emailable = true;

    double effectiveCooldown() const { return cooldown.value_or(defaultCooldown); }

    // The end of the problem named by `dedupeKey`: a new id, the current date
    // (wall time whole seconds as the log keeps it), normal importance.
    static HelperNotification resolution(std::string dedupeKey, std::string title, std::string message,
                                         NotificationCategory category, Date now = Date::now());

    // The compact object of the log line and of the push, without a line feed.
    Result<std::string> json() const;
    static Result<HelperNotification> fromJSON(std::string_view text);

    bool operator==(const HelperNotification&) const = default;
};

std::string_view rawValue(NotificationImportance v);
std::string_view rawValue(NotificationCategory v);
std::string_view rawValue(HelperNotification::Kind v);
// Exact, case-sensitive.
std::optional<NotificationImportance> notificationImportanceFromRaw(std::string_view raw);
std::optional<NotificationCategory> notificationCategoryFromRaw(std::string_view raw);
std::optional<HelperNotification::Kind> helperNotificationKindFromRaw(std::string_view raw);

// Keys in field order, absent optionals left out, the date as ISO 8601 text.
void to_json(nlohmann::ordered_json& j, const HelperNotification& n);
// Lenient: only id and timestamp are required; a wrong JSON type fails.
void from_json(const nlohmann::json& j, HelperNotification& n);

}  // namespace tr
