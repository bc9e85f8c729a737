// The state of e-mail delivery that the helper reports to the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/core/Date.hpp"

namespace tr {

struct EmailDeliveryStatus {
    std::optional<Date> lastSentAt;
    std::optional<std::string> lastError;
    int64_t pendingCount = 0;
    int64_t consecutiveFailures = 0;

    bool operator==(const EmailDeliveryStatus&) const = default;
};

// "lastSentAt" (ISO 8601) and "lastError" only when present; the two counts
// always, and required when decoding.
void to_json(nlohmann::json& j, const EmailDeliveryStatus& s);
void from_json(const nlohmann::json& j, EmailDeliveryStatus& s);

}  // namespace tr
