// Count rotation: only the newest automatic snapshots of each enabled cadence stay.
#include <fmt/format.h>

#include "helper/scheduler/Scheduler.hpp"

namespace tr::scheduler {

// Returns true when nothing is left to do for now, and false when the rotation did not finish: the
// inventory or the protection state could not be read, or at least one victim stayed. PruneRules
// picks the victims from a view of the inventory, and they are then deleted one by one.
bool Scheduler::rotateByCount(const SchedulePolicy& policy, const apfs::VolumeInfo& volume,
                              const std::string& volumeUUID) {
    // Complete: rotation comes back when the set or the schedule moves again.
    if (!automaticDeletionAllowed()) return true;
    auto snapshots = inventory(volume);
    if (!snapshots) return false;
    // Without the protection state a protected snapshot would look deletable, so the whole
    // rotation stops instead of guessing.
    auto protectedXIDs = parts_.protection->protectedXIDs(volumeUUID, volume.mountPoint);
    if (!protectedXIDs.ok()) {
        log_.error(fmt::format("retention prune disabled for {} because protection state is unavailable", volumeUUID));
        return false;
    }
    std::vector<PruneRules::Snap> view;
    // The last field marks the entry as owned; pruneView derives the same field from the name
    // prefix.
    for (const auto& s : *snapshots)
        view.push_back({s.name, s.xid, s.createdAt, protectedXIDs->count(s.xid) > 0, true});
    const auto victims = PruneRules::countPruneVictims(view, policy);
    if (victims.empty()) {
        notifySoftCeiling(static_cast<int64_t>(snapshots->size()), volumeUUID);
        return true;
    }
    // From here to endMutation there must be no early return, or the mark would stay open.
    if (parts_.beginMutation) parts_.beginMutation(volumeUUID);
    int deleted = 0, failed = 0;
    for (const auto& victim : victims) {
        if (isSnapshotInUse(volume, victim.xid)) {
            // A snapshot in use counts as failed, so the result is false even when all the other
            // victims were deleted.
            ++failed;
            continue;
        }
        const auto kind = SnapshotNameInfo::parse(victim.name).kind;
        const std::string reason = fmt::format(
            "Pruned by count rotation: the schedule keeps only the newest {} snapshots on this volume; this "
            "snapshot fell out of that window.",
            kind.cadence.rawValue());
        if (deletePruneCandidate(victim.name, victim.xid, volume, volumeUUID, reason)) ++deleted;
        else ++failed;
    }
    // Recounted only after a deletion. If the second listing fails, the count from before the
    // deletions is reported.
    size_t count = snapshots->size();
    if (deleted > 0)
        if (auto again = inventory(volume)) count = again->size();
    notifySoftCeiling(static_cast<int64_t>(count), volumeUUID);
    const bool lastMark = parts_.endMutation ? parts_.endMutation(volumeUUID) : true;
    // The snapshot-set hook held its pushes back while the mark was open.
    if (lastMark && deleted > 0) parts_.clientNotifier->scheduleSnapshotsChanged(volumeUUID);
    return failed == 0;
}

}  // namespace tr::scheduler
