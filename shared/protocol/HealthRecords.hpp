// Health of the helper's inner parts and of its activity log, with the
// rules derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/protocol/RecordJson.hpp"

namespace tr::protocol {

// Ordered by severity.
enum class HelperSubsystemState : uint8_t { healthy, degraded, unavailable };
std::string_view rawValue(HelperSubsystemState s);
std::optional<HelperSubsystemState> helperSubsystemStateFromRaw(std::string_view raw);

struct HelperSubsystemHealth {
    HelperSubsystemState state = HelperSubsystemState::healthy;
    std::optional<std::string> detail;
    bool operator==(const HelperSubsystemHealth&) const = default;
};

struct HelperHealthStatus {
    std::string correlationID;
    Date generatedAt;
    HelperSubsystemHealth history;
    HelperSubsystemHealth schedules;
    HelperSubsystemHealth settings;
    HelperSubsystemHealth protection;
    HelperSubsystemHealth audit;
    HelperSubsystemHealth scheduler;

    HelperSubsystemState overall() const;
    // Automatic deletion waits while a store it relies on is not healthy.
    bool blocksAutomaticDeletion() const;
    // "label: detail-or-state" for every part not healthy, in fixed order, "; "-joined.
    std::optional<std::string> problemSummary() const;
    bool operator==(const HelperHealthStatus&) const = default;
};

struct AuditLogHealth {
    uint64_t failedWriteCount = 0;
    uint64_t consecutiveFailedWrites = 0;
    std::optional<Date> lastFailureAt;
    std::optional<std::string> lastError;
    bool isHealthy() const { return consecutiveFailedWrites == 0; }
    bool operator==(const AuditLogHealth&) const = default;
};

void to_json(OrderedJson& j, const HelperSubsystemHealth& r);
void from_json(const Json& j, HelperSubsystemHealth& r);
void to_json(OrderedJson& j, const HelperHealthStatus& r);
void from_json(const Json& j, HelperHealthStatus& r);
void to_json(OrderedJson& j, const AuditLogHealth& r);
void from_json(const Json& j, AuditLogHealth& r);

}  // namespace tr::protocol
