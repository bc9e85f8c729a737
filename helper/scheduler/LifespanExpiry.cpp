// Lifespan and safety expiry of what no rotation covers, and the one notice
// per volume about the product's snapshots found from elsewhere.
#include <fmt/format.h>

#include "helper/scheduler/Scheduler.hpp"

namespace tr::scheduler {

namespace {

bool isSystemSnapshot(std::string_view name) { return name.starts_with("com.apple.os"); }

}  // namespace

// Turns a raw listing into the form PruneRules works on. System snapshots are dropped altogether,
// so they are neither deleted nor counted when the callers make sure that one snapshot remains.
// Ownership is judged by the name prefix alone.
std::vector<PruneRules::Snap> Scheduler::pruneView(const std::vector<protocol::SnapshotRecord>& listed,
                                                   const std::set<uint64_t>& protectedXIDs) const {
    std::vector<PruneRules::Snap> view;
    for (const auto& record : listed) {
        if (isSystemSnapshot(record.name)) continue;
        view.push_back({record.name, record.xid, record.createdAt, protectedXIDs.count(record.xid) > 0,
                        std::string_view(record.name).starts_with(SnapshotNameInfo::prefix)});
    }
    return view;
}

// Deletes what PruneRules reports as expired, within a limit per pass, and tells the user about
// the automatic ones. Nothing is deleted if the listing or the protection state cannot be read.
void Scheduler::pruneExpiredLifespans(const apfs::VolumeInfo& volume, const std::string& volumeUUID) {
    // The wall clock stepped lately: ages cannot be trusted yet.
    if (lifespanExpiryResting()) return;
    const int64_t retentionHours = parts_.settings->current().safetySnapshotRetentionHours;
    // Stays empty for a volume without a stored policy, and the rules then get a null pointer.
    // That way a policy nobody stored is not mistaken for a real schedule.
    std::optional<SchedulePolicy> policy;
    if (parts_.persistence->hasStoredPolicy(volumeUUID)) policy = parts_.persistence->policy(volumeUUID);
    const auto firstSeenAt = parts_.clocks->firstSeen(volumeUUID);
    auto listed = parts_.snapshots->listSnapshots(volume);
    if (!listed.ok()) return;
    auto protectedXIDs = parts_.protection->protectedXIDs(volumeUUID, volume.mountPoint);
    if (!protectedXIDs.ok()) {
        log_.error(fmt::format("lifespan prune disabled for {} because protection state is unavailable", volumeUUID));
        return;
    }
    const auto snaps = pruneView(*listed, *protectedXIDs);
    // Comes before the deletions and uses the same view, so the number in the discovery notice is
    // not reduced by this pass.
    noticeSnapshotsFromElsewhere(volume, volumeUUID, snaps, firstSeenAt);
    const auto expired =
        PruneRules::lifespanExpired(snaps, policy ? &*policy : nullptr, firstSeenAt, retentionHours, now());

    int deleted = 0, automaticDeleted = 0;
    auto remaining = static_cast<int64_t>(snaps.size());
    for (const auto& snap : expired) {
        // Never the volume's last snapshot, whoever made it.
        if (deleted >= kLifespanDeletionsPerPass || remaining < 2) break;
        // A snapshot in use is passed over and the loop goes on, whereas a failed deletion below
        // ends the pass. Either way it stays on the volume for a later pass to judge.
        if (isSnapshotInUse(volume, snap.xid)) continue;
        // The kind only decides the wording of the reason and whether the deletion counts towards
        // the notice; the choice to delete was made by the rules.
        const bool safety = SnapshotNameInfo::parse(snap.name).kind.kind == SnapshotNameInfo::Kind::Case::safety;
        const std::string reason =
            safety ? fmt::format("Expired safety snapshot: its {}h TTL (counted from creation or from this machine first "
                                 "seeing the volume, whichever is later) has passed.",
                                 retentionHours)
                   : std::string("Expired automatic snapshot: its cadence's natural lifespan has passed and count "
                                 "rotation no longer covers it (cadence or schedule off, or the snapshot predates this "
                                 "install). The countdown started at the latest of creation, discovery, and rotation "
                                 "stopping.");
        if (!deletePruneCandidate(snap.name, snap.xid, volume, volumeUUID, reason)) break;
        ++deleted;
        --remaining;
        // Expired safety snapshots are removed without a notice to the user; their reason goes
        // only to deletePruneCandidate.
        if (!safety) ++automaticDeleted;
    }
    if (automaticDeleted < 1) return;
    const std::string message = fmt::format(
        "Tessarune removed {} automatic snapshot{} on {} whose natural lifespan ended (their schedule no longer rotates "
        "them). Protect a snapshot to keep it indefinitely.",
        automaticDeleted, automaticDeleted == 1 ? "" : "s", volume.name);
    // The cool-down holds back only the message, since the deletions are already done.
    if (!shouldSendScheduleNotice(reportKey(volumeUUID, ScheduleEventKind::pruned), kPrunedReportInterval)) return;
    broadcastScheduleEvent(volumeUUID, "", std::string(eventRaw(ScheduleEventKind::pruned)), message);
    parts_.clientNotifier->notifyScheduleEvent(ScheduleEventKind::pruned, volumeUUID, message);
}

// Counts the product's own snapshots that are clearly older than the first sighting of this
// volume, and announces them once. The pending flag is cleared even when none are found, so
// snapshots that turn up later do not trigger the notice.
void Scheduler::noticeSnapshotsFromElsewhere(const apfs::VolumeInfo& volume, const std::string& volumeUUID,
                                             const std::vector<PruneRules::Snap>& snapshots,
                                             std::optional<Date> firstSeenAt) {
    if (!parts_.clocks->discoveryNoticePending(volumeUUID)) return;
    // When no first sighting is recorded, the present moment stands in for it.
    const Date reference = firstSeenAt.value_or(now());
    int64_t found = 0;
    // The margin keeps snapshots made shortly before the first sighting from being taken for
    // foreign ones. Snapshots without the product's prefix are not counted, however old they are.
    for (const auto& snap : snapshots)
        if (snap.isOwned && snap.createdAt < reference.adding(-kDiscoveryMargin)) ++found;
    // Examined once per volume, found or not.
    parts_.clocks->markDiscoveryNoticeSent(volumeUUID);
    if (found == 0) return;
    const std::string message = fmt::format(
        "Found {} existing Tessarune snapshot{} on {} (from another machine or a previous install). They now follow their "
        "standard lifespans, so protect any you want to keep. Nothing is deleted within 24 hours of discovery.",
        found, found == 1 ? "" : "s", volume.name);
    broadcastScheduleEvent(volumeUUID, "", std::string(eventRaw(ScheduleEventKind::snapshotsDiscovered)), message);
    parts_.clientNotifier->notifyScheduleEvent(ScheduleEventKind::snapshotsDiscovered, volumeUUID, message);
}

}  // namespace tr::scheduler
