// The automatic-snapshot and pruning configuration of one volume.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/rules/SnapshotCadence.hpp"

namespace tr {

// A default-constructed policy equals defaults().
struct SchedulePolicy {
    bool enabled = true;
    std::map<SnapshotCadence, int64_t> retention = {{SnapshotCadence::freq, 4},
                                                    {SnapshotCadence::hourly, 24},
                                                    {SnapshotCadence::daily, 7},
                                                    {SnapshotCadence::weekly, 4},
                                                    {SnapshotCadence::monthly, 0}};
    std::set<SnapshotCadence> enabledCadences = {SnapshotCadence::freq, SnapshotCadence::hourly,
                                                 SnapshotCadence::daily};
    bool pruneOnLowSpace = true;
    int64_t lowSpaceBytes = ScheduleLimits::lowSpaceBytesDefault;
    std::optional<Date> scheduleDisabledAt;
    std::optional<std::map<SnapshotCadence, Date>> cadenceDisabledAt;
    bool protectForeignSnapshots = true;
    std::optional<bool> tracked;

    // Not normalized: the monthly count stays 0.
    static SchedulePolicy defaults();

    // Counts clamped into each cadence's range (all five present) and the
    // low-space threshold raised to its floor; nothing else changes.
    SchedulePolicy normalized() const;
    // Recomputes both disable stamps from the previous policy; whatever
    // stamps this policy carries are ignored.
    SchedulePolicy stampingDisableTransitions(const std::optional<SchedulePolicy>& previous, Date now) const;

    bool isTracked() const { return tracked.value_or(true); }
    // Sum of the stored counts (defaults for missing ones) of the enabled
    // cadences, unclamped.
    int64_t totalRetentionTarget() const;
    // The stored count of a cadence, its default when there is none.
    int64_t retentionCount(SnapshotCadence c) const;

    bool operator==(const SchedulePolicy&) const = default;
};

// Whether a volume's schedule takes snapshots, from listSchedules' answer
// (keyed by volume UUID in any case). The scheduler works stored policies
// only, so a volume missing there is off, although getSchedule answers the
// enabled defaults for it. The one rule for every place that shows it.
bool scheduleIsOn(const std::map<std::string, SchedulePolicy>& storedPolicies, std::string_view volumeUUID);

// JSON with the field names as keys; dates as seconds since 2001-01-01.
// Maps keyed by cadence travel as flat [key, value, key, value, ...] arrays.
// Decoding requires enabled, retention, enabledCadences, pruneOnLowSpace,
// lowSpaceBytes and protectForeignSnapshots, and does not normalize.
nlohmann::ordered_json toJSON(const SchedulePolicy& policy);
Result<SchedulePolicy> schedulePolicyFromJSON(const nlohmann::json& j);
Result<SchedulePolicy> schedulePolicyFromJSON(std::string_view text);

// For embedding in larger documents (the schedule file).
inline void to_json(nlohmann::json& j, const SchedulePolicy& p) { j = toJSON(p); }
inline void to_json(nlohmann::ordered_json& j, const SchedulePolicy& p) { j = toJSON(p); }

}  // namespace tr
