// Which snapshots of a volume go and when: count rotation, natural
// lifespans, safety retention, low-space spares, alarm holds and the
// expiry shown to users. Pure decisions; deleting is left to callers.
// A policy argument of nullptr means "no policy".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/rules/SnapshotCadence.hpp"

namespace tr::PruneRules {

struct Snap {
    std::string name;
    uint64_t xid = 0;
    Date createdAt;
    bool isProtected = false;
    bool isOwned = false;
    bool operator==(const Snap&) const = default;
};

struct Expiry {
    enum class Case : uint8_t { at, never, whenSpaceLow, external, unknown };
    Case kind = Case::unknown;
    Date date;  // meaningful for `at` only

    static Expiry at(Date d) { return Expiry{Case::at, d}; }
    static Expiry never() { return Expiry{Case::never, {}}; }
    static Expiry whenSpaceLow() { return Expiry{Case::whenSpaceLow, {}}; }
    static Expiry external() { return Expiry{Case::external, {}}; }
    static Expiry unknown() { return Expiry{Case::unknown, {}}; }

    bool operator==(const Expiry& o) const { return kind == o.kind && (kind != Case::at || date == o.date); }
};

bool rotationActive(const SchedulePolicy* policy, SnapshotCadence cadence);
std::optional<Date> rotationStoppedAt(const SchedulePolicy* policy, SnapshotCadence cadence);
std::optional<Date> lifespanExpiry(const Snap& snap, const SchedulePolicy* policy, std::optional<Date> firstSeenAt,
                                   int64_t safetyRetentionHours);
// Expired snapshots, earliest expiry first.
std::vector<Snap> lifespanExpired(const std::vector<Snap>& snaps, const SchedulePolicy* policy,
                                  std::optional<Date> firstSeenAt, int64_t safetyRetentionHours, Date now);
// Automatic snapshots beyond each enabled cadence's kept count, oldest first.
std::vector<Snap> countPruneVictims(const std::vector<Snap>& snaps, const SchedulePolicy& policy);
std::set<std::string> newestPerCadenceNames(const std::vector<Snap>& snaps, int64_t keep);
std::vector<Snap> alarmHoldTargets(const std::vector<Snap>& snaps, const std::string& checkpointName,
                                   int64_t priorCount, Date now);
Expiry estimatedExpiry(const Snap& snap, const std::vector<Snap>& among, const SchedulePolicy* policy,
                       std::optional<Date> firstSeenAt, int64_t safetyRetentionHours, Date now);

}  // namespace tr::PruneRules
