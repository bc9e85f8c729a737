// The manager's side of one restore run: the snapshot layer, read mounts,
// safety snapshots with their registration, the activity log and the
// staging registry, handed to the worker.
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/history/restore/RestoreExecution.hpp"
#include "helper/history/restore/RestoreJob.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/RestoreMessages.hpp"
#include "shared/logs/ActivityLog.hpp"

#include <set>

namespace tr::history {

// The outer guard of a run: an exception from performRestoreRun ends here as a failed job, so a
// client polling it sees an end instead of a phase that never changes.
void SnapshotHistoryManager::performRestore(const std::shared_ptr<RestoreJob>& job) {
    // The staging entries this run holds active: a run that throws leaves
    // them to the cleanup sweep instead of active for good.
    std::set<std::string> activeStaging;
    try {
        performRestoreRun(job, activeStaging);
    } catch (...) {
        const Error failure = errorOf(std::current_exception());
        HelperLog::error(HelperLog::restore::jobThrew(failure.description));
        // This calls the manager's method directly, not the run's markStagingPending callback,
        // which would erase from activeStaging while the loop walks it.
        for (const auto& path : activeStaging) markRestoreCleanupPending(path, job->request.peerUID);
        job->fail(failure.description);
    }
}

// Fills in the services the worker calls back into, then runs it. The callbacks capture this and
// activeStaging by reference, so they must not be used after performRestore has returned.
void SnapshotHistoryManager::performRestoreRun(const std::shared_ptr<RestoreJob>& job,
                                               std::set<std::string>& activeStaging) {
    std::shared_ptr<const RestoreChecks> checks;
    {
        std::lock_guard lock(restoreJobsLock);
        // Only the pointer is copied under the lock. The run then works on its own copy of the
        // checks, so a later setRestoreChecks does not alter a restore under way.
        checks = restoreChecks_;
    }
    RestoreServices services;
    // Without the helper's checks nothing can be done for a user safely.
    if (checks) services.checks = *checks;
    if (services.checks.prepareRun) services.checks.prepareRun(services.checks);
    services.listSnapshots = [this](const apfs::VolumeInfo& volume) { return apfs.listSnapshots(volume); };
    services.mountForReading = [this](const apfs::VolumeInfo& volume,
                                      const SnapshotRecord& snapshot) -> Result<RestoreServices::ReadMount> {
        auto mount = mountSnapshotForReading(volume, snapshot.name, snapshot.xid);
        if (!mount) return mount.takeError();
        // The release callback carries its own copy of the mount record, since the local one is
        // gone by the time the reader is done.
        return RestoreServices::ReadMount{mount->path, [this, held = *mount] { releaseReadMount(held); }};
    };
    services.createSafetySnapshot = [this](const apfs::VolumeInfo& volume, std::string_view label,
                                           Date date) -> Result<SnapshotRecord> {
        // The callback passed to createSnapshotInOrder fills both variables, which separates three
        // failures: the snapshot was not made, it was made but no record was reported, or its
        // registration failed. Only a snapshot that is both found and registered is returned.
        std::optional<SnapshotRecord> found;
        Status registered;
        auto created = apfs.createSnapshotInOrder(volume, label, SnapshotNameInfo::Kind::safety(), date,
                                                  [&](const SnapshotRecord& record) {
                                                      found = record;
                                                      registered = registerCreatedSnapshot(volume, record);
                                                  });
        if (!created) return created.takeError();
        if (!found)
            return restoreError("The pre-restore safety snapshot was created but could not be verified");
        if (!registered) return registered.error();
        return *found;
    };
    services.openSnapshotRoot = [this](const apfs::VolumeInfo& volume, const std::string& name) {
        return apfs.openSnapshotRoot(volume, name);
    };
    services.appendEvent = [](const HelperEvent& event) { return ActivityLog::append(event); };
    // Static, so every run shares one pacing. With an object per run, each restore would begin
    // with a fresh burst and the limit would never be reached.
    static const auto pacing = std::make_shared<SafetySnapshotPacing>();
    services.safetyPacing = pacing;
    services.appendUserEvent = [](uid_t uid, const HelperEvent& event) {
        return ActivityLog::appendForUser(uid, event);
    };
    services.trackStaging = [this, &activeStaging](const std::string& path, bool active) {
        auto tracked = trackRestoreOrphan(path, active);
        // Only a path that was recorded successfully and marked active is remembered, so the
        // cleanup after a throw deals just with entries this run holds.
        if (tracked && active) activeStaging.insert(path);
        return tracked;
    };
    services.untrackStaging = [this, &activeStaging](const std::string& path) {
        activeStaging.erase(path);
        untrackRestoreOrphan(path);
    };
    services.markStagingPending = [this, &activeStaging, starter = job->request.peerUID](const std::string& path) {
        // The path leaves the run's own set first, so a later throw does not mark it a second
        // time.
        activeStaging.erase(path);
        markRestoreCleanupPending(path, starter);
    };
    // Calling an empty std::function throws, so the four required checks are tested before any
    // work starts. When no checks were set at all, services.checks is still in its default state
    // and the job ends here too.
    if (!services.checks.authorizeRead || !services.checks.authorizeWrite || !services.checks.authorizeRemoval ||
        !services.checks.permissionDenied) {
        job->fail("The helper cannot check the requesting user's permissions; nothing was written.");
        return;
    }
    runRestore(*job, services);
}

}  // namespace tr::history
