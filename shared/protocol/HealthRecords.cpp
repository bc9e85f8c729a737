/*
 * Converts the health records to and from JSON and derives summary verdicts from them. The parts
 * function pairs each of the six parts with its key, and overall, problemSummary and the JSON
 * writer walk that list, so they share one order and one set of labels. Reading names the parts
 * one by one instead, so a new part has to be added there as well.
 */
#include "shared/protocol/HealthRecords.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tr::protocol {
using namespace field;

namespace {

// Indexed by the enum's numeric value, so the order has to match its declaration.
constexpr std::array<std::string_view, 3> kStates = {"healthy", "degraded", "unavailable"};

// The six parts in their fixed order, each labelled by its key.
std::array<std::pair<const char*, const HelperSubsystemHealth*>, 6> parts(const HelperHealthStatus& s) {
    // The pointers lead into s, so the list must not outlive the record.
    return {{{"history", &s.history},
             {"schedules", &s.schedules},
             {"settings", &s.settings},
             {"protection", &s.protection},
             {"audit", &s.audit},
             {"scheduler", &s.scheduler}}};
}

HelperSubsystemHealth part(const Json& j, const char* key) {
    const Json& v = need(j, key);
    return v.get<HelperSubsystemHealth>();
}

}  // namespace

std::string_view rawValue(HelperSubsystemState s) { return kStates[static_cast<size_t>(s)]; }

std::optional<HelperSubsystemState> helperSubsystemStateFromRaw(std::string_view raw) {
    return enumFromTable<HelperSubsystemState>(kStates, raw);
}

HelperSubsystemState HelperHealthStatus::overall() const {
    auto worst = HelperSubsystemState::healthy;
    // Taking the maximum works because the states are declared by rising severity: one unavailable
    // part outweighs five healthy ones.
    for (const auto& [label, p] : parts(*this)) worst = std::max(worst, p->state);
    return worst;
}

bool HelperHealthStatus::blocksAutomaticDeletion() const {
    // A degraded store is enough to block. History, audit and scheduler do not count, so overall
    // can be unavailable while this returns false.
    return protection.state != HelperSubsystemState::healthy || schedules.state != HelperSubsystemState::healthy ||
           settings.state != HelperSubsystemState::healthy;
}

std::optional<std::string> HelperHealthStatus::problemSummary() const {
    std::string out;
    bool any = false;
    for (const auto& [label, p] : parts(*this)) {
        if (p->state == HelperSubsystemState::healthy) continue;
        if (any) out += "; ";
        any = true;
        out += label;
        out += ": ";
        // History unavailable with detail "disk full" and audit degraded without one give
        // "history: disk full; audit: degraded".
        out += p->detail ? *p->detail : std::string(rawValue(p->state));
    }
    if (!any) return std::nullopt;
    return out;
}

void to_json(OrderedJson& j, const HelperSubsystemHealth& r) {
    j = OrderedJson::object();
    j["state"] = rawValue(r.state);
    putOpt(j, "detail", r.detail);
}

void from_json(const Json& j, HelperSubsystemHealth& r) {
    r = HelperSubsystemHealth{asEnum<HelperSubsystemState>(need(j, "state"), helperSubsystemStateFromRaw),
                              optStr(j, "detail")};
}

void to_json(OrderedJson& j, const HelperHealthStatus& r) {
    j = OrderedJson::object();
    j["correlationID"] = r.correlationID;
    putDate(j, "generatedAt", r.generatedAt);
    for (const auto& [label, p] : parts(r)) j[label] = *p;
}

void from_json(const Json& j, HelperHealthStatus& r) {
    // Filled by position, and the six parts share a type, so swapping two of them would still
    // compile.
    r = HelperHealthStatus{str(j, "correlationID"), date(j, "generatedAt"), part(j, "history"),
                           part(j, "schedules"),    part(j, "settings"),    part(j, "protection"),
                           part(j, "audit"),        part(j, "scheduler")};
}

void to_json(OrderedJson& j, const AuditLogHealth& r) {
    j = OrderedJson::object();
    j["failedWriteCount"] = r.failedWriteCount;
    j["consecutiveFailedWrites"] = r.consecutiveFailedWrites;
    putOptDate(j, "lastFailureAt", r.lastFailureAt);
    putOpt(j, "lastError", r.lastError);
}

void from_json(const Json& j, AuditLogHealth& r) {
    uint64_t failed = u64(j, "failedWriteCount");
    // The total also serves as fallback for the consecutive count: 3 failures with no consecutive
    // count read as unhealthy.
    r = AuditLogHealth{failed, u64Or(j, "consecutiveFailedWrites", failed), optDate(j, "lastFailureAt"),
                       optStr(j, "lastError")};
}

}  // namespace tr::protocol
