/*
 * Holds one schedule policy per volume in a map that is loaded from a JSON state file on first use
 * and written back whole when a policy changes. The accessors and setPolicy take the lock and then
 * load; save and the migration take no lock and rely on the caller's. If the file cannot be read
 * or decoded, the map stays empty and policy answers defaults, while the recorded failure makes
 * setPolicy refuse, so the file is not overwritten.
 */
#include "helper/stores/SchedulePersistence.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::stores {
namespace {

void scheduleLog(oslog::Level level, const std::string& message) {
    oslog::write("com.brambleoak.tessarune.helper", "schedule", level, message);
}

Result<std::map<std::string, SchedulePolicy>> decodePolicies(const std::string& data) {
    auto parsed = json::parse(data);
    if (!parsed) return parsed.takeError();
    if (!parsed->is_object())
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    "The data couldn’t be read because it isn’t in the correct format.");
    std::map<std::string, SchedulePolicy> out;
    for (const auto& [key, value] : parsed->items()) {
        auto policy = schedulePolicyFromJSON(value);
        // One bad entry fails the whole load. If it were skipped instead, the next save would
        // write the map without it and lose that volume's policy.
        if (!policy) return policy.takeError();
        out.emplace(key, std::move(*policy));
    }
    return out;
}

}  // namespace

void SchedulePersistence::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    auto read = readStateFile(kSchedulesFile);
    if (read.outcome == FileRead::Outcome::missing) return;
    if (read.outcome == FileRead::Outcome::failed) {
        const std::string reason = read.error.localizedDescription();
        loadFailureDescription_ = "read failed: " + reason;
        scheduleLog(oslog::Level::fault, "schedule store exists but cannot be read; automatic mutations disabled: " + reason);
        return;
    }
    auto decoded = decodePolicies(read.data);
    if (!decoded) {
        const std::string reason = decoded.error().localizedDescription();
        loadFailureDescription_ = "decode failed: " + reason;
        policies_.clear();
        scheduleLog(oslog::Level::fault, "schedule store decode failed; automatic mutations disabled: " + reason);
        return;
    }
    policies_ = std::move(*decoded);
    migrateForeignProtectionIfNeeded();
}

// Runs after a successful decode, under the lock the loader's caller holds. With three policies of
// which two have the flag off, changed becomes 2 and a single save covers both. The marker is also
// created when nothing had to change, and later loads then skip this step.
void SchedulePersistence::migrateForeignProtectionIfNeeded() {
    if (stateFileExists(kForeignProtectionMarker)) return;
    size_t changed = 0;
    for (auto& [key, policy] : policies_) {
        if (policy.protectForeignSnapshots) continue;
        policy.protectForeignSnapshots = true;
        ++changed;
    }
    // The save comes before the marker: if it fails, no marker is created and the next start
    // repeats the work. The store is not marked as degraded, so setPolicy still works, and its
    // save writes the changed flags too.
    if (changed > 0) {
        if (auto saved = save(); !saved) {
            // The changed values stay in memory; the next start tries again.
            scheduleLog(oslog::Level::error, "foreign-snapshot protection migration could not be saved; will retry: " +
                                         saved.error().localizedDescription());
            return;
        }
        scheduleLog(oslog::Level::notice,
            fmt::format("migrated {} volume policy/policies to protect foreign snapshots from low-space pruning",
                        changed));
    }
    (void)createEmptyStateFile(kForeignProtectionMarker);
}

Status SchedulePersistence::save() {
    // Starts as an explicit object so that an empty map gives {}. A default value would be written
    // as null, which decodePolicies rejects.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [key, policy] : policies_) j[key] = toJSON(policy);
    return writeStateFileEnsuringDirectory(kSchedulesFile, j.dump());
}

std::optional<std::string> SchedulePersistence::currentFailureDescription() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return loadFailureDescription_;
}

// The lookup lowercases the identifier to match the keys setPolicy writes, so "ABCD" and "abcd"
// find the same policy. Loaded policies stay in the map as decoded, and the returned copy is
// normalized.
SchedulePolicy SchedulePersistence::policy(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    auto it = policies_.find(toLower(volumeUUID));
    return (it == policies_.end() ? SchedulePolicy::defaults() : it->second).normalized();
}

bool SchedulePersistence::hasStoredPolicy(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return policies_.count(toLower(volumeUUID)) > 0;
}

std::map<std::string, SchedulePolicy> SchedulePersistence::allPolicies() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    std::map<std::string, SchedulePolicy> out;
    for (const auto& [key, policy] : policies_) out.emplace(key, policy.normalized());
    return out;
}

Result<SchedulePolicy> SchedulePersistence::setPolicy(const SchedulePolicy& policy, const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (loadFailureDescription_)
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    "Schedule storage is degraded and cannot be overwritten: " +
                                        *loadFailureDescription_);
    const std::string key = toLower(volumeUUID);
    SchedulePolicy normalized = policy.normalized();
    // Records whether the key existed as well as its value. After a failed write a replaced policy
    // is restored and a new one erased, so hasStoredPolicy does not report a policy that was not
    // saved.
    std::optional<SchedulePolicy> previous;
    if (auto it = policies_.find(key); it != policies_.end()) previous = it->second;
    policies_[key] = normalized;
    if (auto saved = save(); !saved) {
        if (previous) policies_[key] = *previous;
        else policies_.erase(key);
        loadFailureDescription_ = "write failed: " + saved.error().localizedDescription();
        return saved.takeError();
    }
    return normalized;
}

}  // namespace tr::stores
