/*
 * Keeps the state of one restore job for the code that advances it and for callers that poll or
 * cancel it. Progress, phase and outcome share one lock, and the first terminal phase wins: later
 * phase changes, failures and completions are dropped. A cancel request only raises a flag and
 * wakes waiters; the phase stays as it was until setPhase moves it. Finish times let the job map
 * shed old entries whenever a job is stored.
 */
#include "helper/history/restore/RestoreJob.hpp"

namespace tr::history {

namespace {
bool isTerminal(RestorePhase p) {
    return p == RestorePhase::done || p == RestorePhase::failed || p == RestorePhase::cancelled;
}
}  // namespace

RestoreJob::RestoreJob(std::string jobID, RestoreRequest req, runtime::Clock& clock)
    : id(std::move(jobID)), request(std::move(req)), clock_(clock) {}

protocol::RestoreJobStatus RestoreJob::status() const {
    std::lock_guard lock(lock_);
    protocol::RestoreJobStatus s;
    s.jobID = id;
    s.volumeUUID = request.volume.uuid;
    s.path = request.path;
    s.phase = phase_;
    s.filesCopied = filesCopied_;
    s.bytesCopied = bytesCopied_;
    s.restoredPath = restoredPath_;
    s.error = errorMessage_;
    s.auditWarning = auditWarning_;
    return s;
}

RestorePhase RestoreJob::phase() const {
    std::lock_guard lock(lock_);
    return phase_;
}

// Takes no lock itself: callers hold lock_ and have ruled out a terminal phase, so finishedAt_ is
// stamped once.
void RestoreJob::finish(RestorePhase phase) {
    phase_ = phase;
    if (isTerminal(phase)) finishedAt_ = clock_.now();
}

void RestoreJob::setPhase(RestorePhase phase) {
    std::lock_guard lock(lock_);
    if (isTerminal(phase_)) return;
    finish(phase);
}

void RestoreJob::fail(const std::string& message) {
    std::lock_guard lock(lock_);
    if (isTerminal(phase_)) return;
    errorMessage_ = message;
    finish(RestorePhase::failed);
}

void RestoreJob::complete(const std::string& restoredPath, std::optional<std::string> auditWarning) {
    std::lock_guard lock(lock_);
    if (isTerminal(phase_)) return;
    restoredPath_ = restoredPath;
    auditWarning_ = std::move(auditWarning);
    finish(RestorePhase::done);
}

void RestoreJob::requestCancel() {
    {
        std::lock_guard lock(lock_);
        cancelRequested_ = true;
    }
    cancelled_.notify_all();
}

bool RestoreJob::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(lock_);
    // The wait returns the flag, so the negation gives true when the deadline passes uncancelled
    // and false at once if a cancel came earlier.
    return !cancelled_.wait_until(lock, deadline, [this] { return cancelRequested_; });
}

bool RestoreJob::cancelRequested() const {
    std::lock_guard lock(lock_);
    return cancelRequested_;
}

void RestoreJob::addCopied(int64_t files, int64_t bytes) {
    std::lock_guard lock(lock_);
    filesCopied_ += files;
    bytesCopied_ += bytes;
}

std::optional<runtime::WallTime> RestoreJob::finishedAt() const {
    std::lock_guard lock(lock_);
    return finishedAt_;
}

bool RestoreJob::visibleTo(std::optional<uint32_t> callerUID) const {
    if (!callerUID) return false;
    if (*callerUID == 0) return true;
    // A request without a peerUID is visible to root alone.
    return request.peerUID && *request.peerUID == *callerUID;
}

void storeAndPruneRestoreJobs(RestoreJobMap& jobs, std::shared_ptr<RestoreJob> job, runtime::WallTime now) {
    // Copied first, since job is moved from below.
    const std::string id = job->id;
    jobs[id] = std::move(job);
    const auto cutoff = now - kFinishedRestoreJobLifetime;
    std::erase_if(jobs, [&](const auto& entry) {
        const auto finished = entry.second->finishedAt();
        // Unfinished jobs stay however old they are, as does one finished exactly at the cutoff.
        return finished && *finished < cutoff;
    });
}

}  // namespace tr::history
