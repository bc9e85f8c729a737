// The manager's table of restore jobs: start, status, the active list and
// cancellation, each filtered by who asks.
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/history/restore/RestoreExecution.hpp"
#include "helper/history/restore/RestoreJob.hpp"
#include "shared/core/Uuid.hpp"

#include <fmt/format.h>

namespace tr::history {

// The table lock is held from the store to the queue's answer, so a refused job is gone again
// before another caller can look it up. A worker that starts at once waits for this lock when it
// comes to read the restore checks.
Result<std::string> SnapshotHistoryManager::startRestore(const RestoreRequest& request) {
    auto job = std::make_shared<RestoreJob>(makeUUIDString(), request, clock());
    std::lock_guard lock(restoreJobsLock);
    storeAndPruneRestoreJobs(restoreJobs, job, clock().now());
    // Waiting jobs count for the drain too: it cancels them and waits.
    restoreGroup.enter();
    // The manager is held weakly, so a queued restore does not keep it alive. The group is
    // captured separately because the leave must happen even when the manager is gone and no
    // restore is performed.
    const bool queued = restoreQueue->submit(request.peerUID, [job, weak = weak_from_this(), group = restoreGroup]() mutable {
        // The drain waits for this leave, however the work ends.
        struct LeaveGroup {
            runtime::DispatchGroup& group;
            ~LeaveGroup() { group.leave(); }
        } leave{group};
        if (auto self = weak.lock()) self->performRestore(job);
    });
    if (queued) return job->id;
    // Refused work never runs, so its LeaveGroup is never built. The table entry and the group
    // count made above are undone here, or a drain would wait for a leave that never comes.
    restoreJobs.erase(job->id);
    restoreGroup.leave();
    return restoreError(fmt::format("You have {} restores running and {} waiting already, the most one user may "
                                    "have. Start this one when one of them has finished.",
                                    RestoreQueue::kRunningPerUser, RestoreQueue::kWaitingPerUser));
}

std::optional<protocol::RestoreJobStatus> SnapshotHistoryManager::restoreJobStatus(const std::string& jobID,
                                                                                   std::optional<uint32_t> callerUID) {
    std::lock_guard lock(restoreJobsLock);
    auto it = restoreJobs.find(jobID);
    // An unknown id and a job the caller may not see give the same empty answer, so the reply does
    // not reveal that another user's job exists.
    if (it == restoreJobs.end() || !it->second->visibleTo(callerUID)) return std::nullopt;
    return it->second->status();
}

std::vector<protocol::RestoreJobStatus> SnapshotHistoryManager::activeRestoreJobs(std::optional<uint32_t> callerUID) {
    std::vector<protocol::RestoreJobStatus> active;
    std::lock_guard lock(restoreJobsLock);
    for (const auto& [id, job] : restoreJobs) {
        if (!job->visibleTo(callerUID)) continue;
        // One copy of the status serves both the test and the answer, so a job that ends in
        // between is not listed with a terminal phase.
        auto status = job->status();
        if (!status.isTerminal()) active.push_back(std::move(status));
    }
    return active;
}

void SnapshotHistoryManager::cancelRestoreJob(const std::string& jobID, std::optional<uint32_t> callerUID) {
    std::lock_guard lock(restoreJobsLock);
    auto it = restoreJobs.find(jobID);
    if (it != restoreJobs.end() && it->second->visibleTo(callerUID)) it->second->requestCancel();
}

void SnapshotHistoryManager::cancelAllRestoreJobs() {
    std::lock_guard lock(restoreJobsLock);
    for (const auto& [id, job] : restoreJobs) job->requestCancel();
}

void SnapshotHistoryManager::setRestoreChecks(std::shared_ptr<const RestoreChecks> checks) {
    std::lock_guard lock(restoreJobsLock);
    // A run copies this pointer under the same lock when it starts, so a replacement reaches only
    // runs that start later.
    restoreChecks_ = std::move(checks);
}

}  // namespace tr::history
