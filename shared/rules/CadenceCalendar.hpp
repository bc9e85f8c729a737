// Cadence marks of the local wall clock, the due decision of the
// scheduler, and the reconciliation of pending and live snapshots. Every
// call reads the process's current time zone afresh (tzset), so a change
// of zone takes effect at the next call.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/rules/SnapshotCadence.hpp"

namespace tr {

namespace CadenceCalendar {
// The latest mark of the cadence at or before t (sub-seconds dropped).
Date mostRecentOccurrence(SnapshotCadence cadence, Date atOrBefore);
// The mark after the most recent one: for a mark t, the following mark.
Date nextOccurrence(SnapshotCadence cadence, Date after);
// The earliest next mark over the enabled cadences; none when the schedule
// is off or no cadence is enabled.
std::optional<Date> nextScheduled(const SchedulePolicy& policy, Date now);
}  // namespace CadenceCalendar

namespace SchedulePlanner {
// The mark to take a snapshot for, or none when one exists at or after it.
std::optional<Date> dueOccurrence(SnapshotCadence cadence, std::optional<Date> newestAutoCreatedAt, Date now);
// The occurrence when taken within `grace` seconds of it, else now.
Date stampDate(Date occurrence, Date now, double grace);
}  // namespace SchedulePlanner

namespace SnapshotReconciliation {
// Pending XIDs that are not live, in order with repeats; nothing when the
// live set is unknown.
std::vector<uint64_t> vanishedXIDs(const std::vector<uint64_t>& pendingXIDs,
                                   const std::optional<std::unordered_set<uint64_t>>& liveXIDs);
}  // namespace SnapshotReconciliation

}  // namespace tr
