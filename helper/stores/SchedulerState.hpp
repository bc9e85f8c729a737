// What every scheduler step shares: its event kinds, the keys of its attempt
// and report maps, the attempt record, the parsed snapshot of an inventory,
// and the per-volume set generations that tell count rotation to run again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/rules/SnapshotCadence.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::scheduler {

// What the scheduler reports to clients and to the environment.
enum class ScheduleEventKind : int {
    skippedLowSpace = 0,
    createFailed = 1,
    softCeilingExceeded = 2,
    pruned = 3,
    noPruneCandidates = 4,
    snapshotsDiscovered = 5,
    clockChanged = 6,
};
// The event string sent to clients ("skipped_low_space", ...).
std::string_view eventRaw(ScheduleEventKind kind);

// The last creation attempt of one volume and cadence.
struct AttemptRecord {
    Date occurrence;  // the cadence occurrence attempted
    Date notBefore;   // that occurrence is not attempted again before this
    bool operator==(const AttemptRecord&) const = default;
};

// One of the system's own snapshots in a volume inventory.
struct ParsedSnapshot {
    std::string name;
    uint64_t xid = 0;
    Date createdAt;  // as the snapshot layer reports it, not the name's stamp
    SnapshotNameInfo::Kind kind;  // never unknown
    bool operator==(const ParsedSnapshot&) const = default;
};

// "<lower-cased uuid>|<cadence raw>"
std::string attemptKey(std::string_view volumeUUID, SnapshotCadence cadence);
// "<lower-cased uuid>|<event raw>|<cadence raw or empty>"
std::string reportKey(std::string_view volumeUUID, ScheduleEventKind event,
                      std::optional<SnapshotCadence> cadence = std::nullopt);

// The volume's own snapshots in listing order; nothing (not an empty list)
// when listing failed, which is logged once.
using SnapshotListing = std::function<Result<std::vector<protocol::SnapshotRecord>>()>;
std::optional<std::vector<ParsedSnapshot>> inventory(const std::string& volumeUUID, const SnapshotListing& list);

// How often each volume's snapshot set or schedule changed, and the value at
// which count rotation last completed. Any queue may bump; the lock guards
// the maps alone.
class SetGenerations {
public:
    void bump(const std::string& volumeUUID);
    uint64_t current(const std::string& volumeUUID) const;
    std::optional<uint64_t> lastPruned(const std::string& volumeUUID) const;
    void recordPruned(const std::string& volumeUUID, uint64_t generation);
    // True when the set moved since rotation last completed (or it never ran).
    bool needsRotation(const std::string& volumeUUID) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, uint64_t> setGenerations_;
    std::map<std::string, uint64_t> lastPrunedGeneration_;
};

}  // namespace tr::scheduler
