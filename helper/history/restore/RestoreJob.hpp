// One restore as the helper runs it: the request, fixed at creation, and the
// progress its worker writes under the job's own lock for clients to poll.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "shared/core/Error.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::history {

using RestorePhase = protocol::RestoreJobStatus::Phase;

struct RestoreRequest {
    apfs::VolumeInfo volume;
    std::string path;  // relative to the volume root, beginning with "/"
    uint64_t snapshotXID = 0;
    bool replaceOriginal = false;
    bool takeSafetySnapshot = false;
    std::optional<std::string> destinationPath;
    std::optional<std::string> snapshotSourcePath;
    HelperEvent::Client client = HelperEvent::Client::unknown;
    std::optional<std::string> user;
    std::optional<uint32_t> peerUID;
    // Root or a member of the administrators group: removes a replaced
    // original with root's rights.
    bool administrator = false;
};

class RestoreJob {
public:
    RestoreJob(std::string id, RestoreRequest request, runtime::Clock& clock = runtime::Clock::system());

    // Fixed at creation: read without the lock.
    const std::string id;
    const RestoreRequest request;
    const std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();

    protocol::RestoreJobStatus status() const;
    RestorePhase phase() const;
    // A terminal phase also stamps finishedAt; a terminal job keeps its phase.
    void setPhase(RestorePhase phase);
    void fail(const std::string& message);
    void complete(const std::string& restoredPath, std::optional<std::string> auditWarning);
    // Also ends a wait in waitUntil.
    void requestCancel();
    bool cancelRequested() const;
    // Waits until `deadline`; false at once when the job is or gets
    // cancelled (by its user, or by the drain).
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
    void addCopied(int64_t files, int64_t bytes);
    std::optional<runtime::WallTime> finishedAt() const;

    // Visible to a caller whose uid is known and is 0 or the job's own.
    bool visibleTo(std::optional<uint32_t> callerUID) const;

private:
    void finish(RestorePhase phase);  // with lock_ held

    runtime::Clock& clock_;
    mutable std::mutex lock_;
    RestorePhase phase_ = RestorePhase::preparing;
    int64_t filesCopied_ = 0;
    int64_t bytesCopied_ = 0;
    std::optional<std::string> restoredPath_;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> auditWarning_;
    bool cancelRequested_ = false;
    mutable std::condition_variable cancelled_;  // with lock_
    std::optional<runtime::WallTime> finishedAt_;
};

// The job table's rules, applied by the manager under its table lock.
using RestoreJobMap = std::map<std::string, std::shared_ptr<RestoreJob>>;
// Stores the job, then drops every job that finished more than 600 s before `now`.
void storeAndPruneRestoreJobs(RestoreJobMap& jobs, std::shared_ptr<RestoreJob> job, runtime::WallTime now);
inline constexpr std::chrono::seconds kFinishedRestoreJobLifetime{600};

}  // namespace tr::history
