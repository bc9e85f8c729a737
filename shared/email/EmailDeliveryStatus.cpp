/*
 * Converts the delivery status to and from JSON with one list of keys in each function, so a field
 * added to the struct has to be added to both or it is lost on the way.
 */
#include "shared/email/EmailDeliveryStatus.hpp"

#include <nlohmann/json.hpp>

#include "shared/core/Json.hpp"

namespace tr {

void to_json(nlohmann::json& j, const EmailDeliveryStatus& s) {
    j = nlohmann::json::object();
    json::putISODate(j, "lastSentAt", s.lastSentAt);
    json::putOptional(j, "lastError", s.lastError);
    j["pendingCount"] = s.pendingCount;
    j["consecutiveFailures"] = s.consecutiveFailures;
}

void from_json(const nlohmann::json& j, EmailDeliveryStatus& s) {
    json::getISODate(j, "lastSentAt", s.lastSentAt);
    json::getOptional(j, "lastError", s.lastError);
    json::getRequired(j, "pendingCount", s.pendingCount);
    json::getRequired(j, "consecutiveFailures", s.consecutiveFailures);
}

}  // namespace tr
