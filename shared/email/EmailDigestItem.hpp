// One entry waiting to be mailed, made from a notification or an activity.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/core/Date.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/events/HelperNotification.hpp"

namespace tr {

struct EmailDigestItem {
    std::string id;  // UUID text
    Date date;
    std::string title;
    std::string detail;  // may hold several lines
    std::optional<std::string> volumeName;
    bool isCritical = false;
    bool isActivity = false;
    std::optional<std::string> dedupeKey;
    bool isResolution = false;
    std::optional<std::string> sourceID;

    static EmailDigestItem fromNotification(const HelperNotification& notification);
    static EmailDigestItem fromActivity(const HelperEvent& event);

    bool operator==(const EmailDigestItem&) const = default;
};

// "999 ms", or seconds with one decimal from 1000 ms on ("1.0 s").
std::string formatActivityDuration(int64_t milliseconds);

// Outbox form: optionals only when present, date as ISO 8601. Decoding is
// lenient: only "date" is required; a missing id gets a new one.
void to_json(nlohmann::json& j, const EmailDigestItem& item);
void from_json(const nlohmann::json& j, EmailDigestItem& item);

}  // namespace tr
