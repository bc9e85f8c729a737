/*
 * Builds the scheduler's map keys, reduces a raw snapshot listing to the snapshots whose names are
 * recognised, and counts changes per volume so that rotation knows when it has work. A change
 * bumps a volume's generation, and rotation compares that number with the one recorded when it
 * last completed. Keys use the lower-cased UUID throughout, so both spellings of a volume meet in
 * one entry.
 */
#include "helper/stores/SchedulerState.hpp"

#include <fmt/format.h>

#include "shared/core/OSLog.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::scheduler {

std::string_view eventRaw(ScheduleEventKind kind) {
    switch (kind) {
        case ScheduleEventKind::skippedLowSpace: return "skipped_low_space";
        case ScheduleEventKind::createFailed: return "create_failed";
        case ScheduleEventKind::softCeilingExceeded: return "soft_ceiling_exceeded";
        case ScheduleEventKind::pruned: return "prune_completed";
        case ScheduleEventKind::noPruneCandidates: return "no_prune_candidates";
        case ScheduleEventKind::snapshotsDiscovered: return "snapshots_discovered";
        case ScheduleEventKind::clockChanged: return "clock_changed";
    }
    // Reached only by a value outside the enumerators, since each of them has its own case.
    return "";
}

std::string attemptKey(std::string_view volumeUUID, SnapshotCadence cadence) {
    return toLower(volumeUUID) + "|" + std::string(cadence.rawValue());
}

// Without a cadence the last separator stays: volume "AB" with pruned gives "ab|prune_completed|".
std::string reportKey(std::string_view volumeUUID, ScheduleEventKind event, std::optional<SnapshotCadence> cadence) {
    return toLower(volumeUUID) + "|" + std::string(eventRaw(event)) + "|" +
           (cadence ? std::string(cadence->rawValue()) : std::string());
}

std::optional<std::vector<ParsedSnapshot>> inventory(const std::string& volumeUUID, const SnapshotListing& list) {
    auto listed = list();
    if (!listed) {
        oslog::write("com.brambleoak.tessarune.helper", "scheduler", oslog::Level::error,
                     fmt::format("snapshot inventory failed for {}: {}", volumeUUID,
                                 listed.error().localizedDescription()));
        return std::nullopt;
    }
    std::vector<ParsedSnapshot> out;
    for (const auto& record : *listed) {
        auto kind = SnapshotNameInfo::kindOf(record.name);
        // Dropping unrecognised names here is what keeps ParsedSnapshot::kind from being unknown.
        if (kind.kind == SnapshotNameInfo::Kind::Case::unknown) continue;
        out.push_back({record.name, record.xid, record.createdAt, kind});
    }
    return out;
}

void SetGenerations::bump(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    ++setGenerations_[toLower(volumeUUID)];
}

uint64_t SetGenerations::current(const std::string& volumeUUID) const {
    std::lock_guard guard(lock_);
    auto it = setGenerations_.find(toLower(volumeUUID));
    // A volume that was never bumped reads as 0, and the lookup adds no entry for it.
    return it == setGenerations_.end() ? 0 : it->second;
}

std::optional<uint64_t> SetGenerations::lastPruned(const std::string& volumeUUID) const {
    std::lock_guard guard(lock_);
    auto it = lastPrunedGeneration_.find(toLower(volumeUUID));
    if (it == lastPrunedGeneration_.end()) return std::nullopt;
    return it->second;
}

// The generation comes from the caller instead of being read here. If rotation starts at 4 and a
// bump makes it 5 meanwhile, recording 4 leaves needsRotation() true.
void SetGenerations::recordPruned(const std::string& volumeUUID, uint64_t generation) {
    std::lock_guard guard(lock_);
    lastPrunedGeneration_[toLower(volumeUUID)] = generation;
}

// Takes no lock of its own: lastPruned() and current() each lock the same non-recursive mutex, so
// holding it here would deadlock.
bool SetGenerations::needsRotation(const std::string& volumeUUID) const {
    auto pruned = lastPruned(volumeUUID);
    return !pruned || *pruned != current(volumeUUID);
}

}  // namespace tr::scheduler
