// Per-volume automatic-snapshot policies (schedules.json). A volume without a
// stored policy follows SchedulePolicy::defaults(). Once per installation,
// after the first successful load of an existing file, every stored policy is
// made to protect snapshots of other software (the marker records it).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/rules/SchedulePolicy.hpp"

namespace tr::stores {

class SchedulePersistence {
public:
    // For callers that need the raw state: take lock(), loadIfNeeded(), read.
    std::mutex& lock() { return lock_; }
    void loadIfNeeded();
    const std::optional<std::string>& loadFailureDescription() const { return loadFailureDescription_; }

    // Takes the lock, loads, and answers the failure description.
    std::optional<std::string> currentFailureDescription();

    SchedulePolicy policy(const std::string& volumeUUID);
    bool hasStoredPolicy(const std::string& volumeUUID);
    std::map<std::string, SchedulePolicy> allPolicies();
    // Stores the normalized policy and returns it. A failed write rolls back
    // and degrades the store for the rest of the process.
    Result<SchedulePolicy> setPolicy(const SchedulePolicy& policy, const std::string& volumeUUID);

private:
    Status save();
    void migrateForeignProtectionIfNeeded();

    std::map<std::string, SchedulePolicy> policies_;
    bool loaded_ = false;
    std::optional<std::string> loadFailureDescription_;
    std::mutex lock_;
};

}  // namespace tr::stores
