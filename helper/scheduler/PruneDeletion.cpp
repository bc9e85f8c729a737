// The one automatic deletion and the rules every pass shares: the gate, the
// in-use test, the notice throttle and the soft ceiling.
#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"
#include "helper/log/SchedulerMessages.hpp"
#include "helper/scheduler/Scheduler.hpp"
#include "helper/scheduler/SchedulerSupport.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::scheduler {

namespace {

bool hasProductPrefix(std::string_view name) { return name.starts_with(SnapshotNameInfo::prefix); }

}  // namespace

// Reads the current settings at each call, so switching deletion off takes effect at the next
// candidate, even in the middle of a pass. An unset health callback does not block; one that is
// set blocks by returning true.
bool Scheduler::automaticDeletionAllowed() {
    if (!parts_.settings->current().automaticDeletionEnabled) return false;
    return !(parts_.healthBlocksAutomaticDeletion && parts_.healthBlocksAutomaticDeletion());
}

// Works from a mount list the caller has already taken, so one list can be tested against several
// XIDs. The helper's index mount has one exact path and is found by a set lookup. User mounts have
// to be parsed, and both component and XID must match, because the same XID number can occur on
// another volume.
bool Scheduler::mountedAmong(const std::set<std::string>& mounted, const apfs::VolumeInfo& volume, uint64_t xid) {
    const std::string component = TessaruneXPC::snapshotMountComponent(volume.name, volume.uuid);
    if (mounted.count(paths::helperMountsDirectory() + "/.index-" + component + "-" + std::to_string(xid))) return true;
    // A user's mount may sit in any user's folder.
    for (const auto& path : mounted)
        if (auto parts = TessaruneXPC::parseMountPath(path); parts && parts->component == component && parts->xid == xid)
            return true;
    return false;
}

bool Scheduler::isSnapshotInUse(const apfs::VolumeInfo& volume, uint64_t xid) {
    return mountedAmong(parts_.snapshots->mountPointsIn({paths::userMountsDirectory(), paths::helperMountsDirectory()}),
                        volume, xid);
}

// The test and the stamp share one hold of notifyLock_, so two threads asking for the same key
// cannot both be told to send. The stamp is set when true is returned, before the caller sends
// anything. With an interval of 86400, a second request after 86399 s is refused and one after
// 86400 s passes.
bool Scheduler::shouldSendScheduleNotice(const std::string& key, double minimumInterval) {
    const Date current = now();
    std::lock_guard guard(notifyLock_);
    auto it = lastNotifiedAt_.find(key);
    if (it != lastNotifiedAt_.end() && current.sinceReferenceDate - it->second.sinceReferenceDate < minimumInterval)
        return false;
    lastNotifiedAt_[key] = current;
    return true;
}

void Scheduler::broadcastScheduleEvent(const std::string& volumeUUID, const std::string& cadenceRaw,
                                       const std::string& eventRaw, const std::string& message) {
    parts_.clientNotifier->broadcastScheduleEvent(volumeUUID, cadenceRaw, eventRaw, message);
}

// A count equal to the limit stays silent. The ceiling is tested before the throttle, so a volume
// under it does not use up its daily notice.
void Scheduler::notifySoftCeiling(int64_t snapshotCount, const std::string& volumeUUID) {
    if (snapshotCount <= ScheduleLimits::softTotalCeiling) return;
    const std::string message = fmt::format("Volume has {} Tessarune snapshots (soft limit {}).", snapshotCount,
                                            ScheduleLimits::softTotalCeiling);
    if (!shouldSendScheduleNotice(reportKey(volumeUUID, ScheduleEventKind::softCeilingExceeded), kDailyReportInterval))
        return;
    broadcastScheduleEvent(volumeUUID, "", std::string(eventRaw(ScheduleEventKind::softCeilingExceeded)), message);
    parts_.clientNotifier->notifyScheduleEvent(ScheduleEventKind::softCeilingExceeded, volumeUUID, message);
}

// Returns true only when the snapshot was deleted. A closed gate ends the call with a log line and
// no activity record; later failures are recorded as failed deletions.
bool Scheduler::deletePruneCandidate(const std::string& name, uint64_t xid, const apfs::VolumeInfo& volume,
                                     const std::string& volumeUUID, const std::string& reason) {
    const Date start = now();
    if (!automaticDeletionAllowed()) {
        HelperLog::error(HelperLog::scheduler::automaticDeletionBlocked(volumeUUID));
        return false;
    }
    // A name without the product prefix counts as protected when the policy says so. The answer is
    // fetched here and applied below with the two XID sets.
    const bool foreignProtected =
        parts_.persistence->policy(volumeUUID).protectForeignSnapshots && !hasProductPrefix(name);

    // The duration runs from entry into the method, so it includes waiting for the protection lock
    // as well as the deletion itself.
    auto record = [&](bool succeeded, const std::optional<std::string>& error) {
        HelperEvent event;
        event.id = makeUUIDString();
        event.timestamp = now();
        event.kind = HelperEvent::Kind::deleteSnapshot;
        event.client = HelperEvent::Client::helper;
        event.volumeName = volume.name;
        event.volumeUUID = volumeUUID;
        event.snapshotName = name;
        event.detail = succeeded ? reason : "Prune failed. " + reason;
        event.succeeded = succeeded;
        event.errorMessage = error;
        event.durationMs = millisecondsSince(start, now());
        (void)ActivityLog::append(event);
    };

    // From the check until the XID is forgotten no protection can slip in.
    // The lock is recursive: the listing below may re-map XIDs through it.
    std::optional<Error> failure;
    // Held until the history's clean-up below is queued.
    std::shared_ptr<void> withdrawal;
    {
        auto& protection = *parts_.protection;
        std::lock_guard guard(protection.lock());
        // The inner lambda lets each check leave early with its error while the lock stays held
        // around it; nullopt means the snapshot is gone.
        failure = [&]() -> std::optional<Error> {
            if (auto loaded = protection.loadLocalIfNeeded(); !loaded.ok()) return loaded.error();
            auto listed = parts_.snapshots->listSnapshots(volume);
            if (!listed.ok()) return listed.error();
            auto found = std::find_if(listed->begin(), listed->end(),
                                      [&](const protocol::SnapshotRecord& r) { return r.name == name; });
            if (found == listed->end())
                return TessaruneError::make(TessaruneErrorCode::snapshotNotFound, "Snapshot no longer exists");
            // A name alone does not prove identity. If the candidate was chosen as XID 41 and the
            // name now belongs to XID 57, this is another snapshot and it stays.
            if (found->xid != xid)
                return TessaruneError::make(TessaruneErrorCode::snapshotNotFound,
                                            "Snapshot identity changed before deletion");
            // Protection is the union of the volume's attribute and the local store, so one mark
            // in either is enough. A failed read of the attribute stops the deletion, since the
            // marks are then unknown.
            auto attribute = protection.readXattrXIDs(volume.mountPoint);
            if (!attribute.ok()) return attribute.error();
            const auto local = protection.localXIDs(volumeUUID);
            if (attribute->count(xid) || local.count(xid) || foreignProtected)
                return TessaruneError::make(TessaruneErrorCode::protectedSnapshot, TessaruneError::kProtectedSnapshot);
            // Comes after every check, so a refused candidate is not taken out of indexing, and
            // before the deletion, which an index mount would make fail.
            if (parts_.history)
                if (auto* history = parts_.history()) withdrawal = history->withdrawFromIndexing(volume, xid);
            if (auto deleted = parts_.snapshots->deleteSnapshot(volume, name); !deleted.ok()) return deleted.error();
            // Still under the lock, so no other holder of it sees the XID as protected after its
            // snapshot has gone.
            protection.forgetSnapshotAfterDeletion(xid, volumeUUID, volume.mountPoint);
            return std::nullopt;
        }();
    }
    if (failure) {
        log_.error(fmt::format("prune failed for {}: {}", name, failure->localizedDescription()));
        record(false, failure->localizedDescription());
        return false;
    }
    // The clean-ups run only after a successful deletion and outside the protection lock. Nothing
    // they do changes the result, which is already settled.
    parts_.names->remove({name}, volumeUUID);
    if (parts_.removeTag) parts_.removeTag(volumeUUID, volume.mountPoint, xid);
    if (parts_.removeArtifacts) parts_.removeArtifacts(volumeUUID, xid);
    if (parts_.history)
        if (auto* history = parts_.history()) history->snapshotDeleted(volumeUUID, xid);
    log_.info(fmt::format("pruned {}: {}", name, reason));
    record(true, std::nullopt);
    return true;
}

}  // namespace tr::scheduler
