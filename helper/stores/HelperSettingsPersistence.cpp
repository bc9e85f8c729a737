/*
 * Keeps the helper-wide settings in memory, backed by a JSON state file that is loaded on first
 * use under the lock. After loadIfNeeded the cache holds a value in either case: the normalized
 * file contents, or the defaults when the file is missing or unreadable. The recorded failure
 * tells those two default cases apart, and it stops both save and the exclusion upgrade from
 * overwriting a file that could not be read.
 */
#include "helper/stores/HelperSettingsPersistence.hpp"

#include "helper/log/HelperLog.hpp"
#include "helper/stores/StateFiles.hpp"

namespace tr::stores {

void HelperSettingsPersistence::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    auto read = readStateFile(kSettingsFile);
    if (read.outcome == FileRead::Outcome::missing) {
        cached_ = HelperSettings::defaults();
        return;
    }
    std::optional<Error> failure;
    if (read.outcome == FileRead::Outcome::failed) {
        failure = read.error;
    } else {
        auto decoded = helperSettingsFromJSON(std::string_view(read.data));
        // Normalized on load as well, so current returns normalized values even if the file holds
        // others.
        if (decoded) cached_ = decoded->normalized();
        else failure = decoded.takeError();
    }
    if (!failure) return;
    loadFailureDescription_ = failure->localizedDescription();
    cached_ = HelperSettings::defaults();
    HelperLog::error("Helper settings store is unreadable; automatic deletion disabled: " +
                     failure->localizedDescription());
}

Status HelperSettingsPersistence::writeSettingsFile(const HelperSettings& settings) {
    return writeStateFileEnsuringDirectory(kSettingsFile, toJSON(settings).dump());
}

HelperSettings HelperSettingsPersistence::current() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return *cached_;
}

std::optional<std::string> HelperSettingsPersistence::currentFailureDescription() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return loadFailureDescription_;
}

Result<HelperSettings> HelperSettingsPersistence::save(const HelperSettings& settings) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (loadFailureDescription_)
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    "Helper settings storage is degraded and cannot be overwritten: " +
                                        *loadFailureDescription_);
    HelperSettings normalized = settings.normalized();
    // The new value enters the cache first and is taken back if the write fails. The lock is held
    // throughout, so current cannot return a value that was not saved.
    auto previous = cached_;
    cached_ = normalized;
    if (auto written = writeSettingsFile(normalized); !written) {
        cached_ = previous;
        loadFailureDescription_ = "write failed: " + written.error().localizedDescription();
        return written.takeError();
    }
    return normalized;
}

std::vector<std::string> HelperSettingsPersistence::applyExclusionDefaultUpgrades() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (loadFailureDescription_ || !cached_) return {};
    auto upgrade = cached_->applyingExclusionDefaultUpgrades();
    // No difference means no write, so a start with nothing to add leaves the file untouched.
    if (upgrade.settings == *cached_) return {};
    auto previous = cached_;
    cached_ = upgrade.settings;
    if (auto written = writeSettingsFile(*cached_); !written) {
        // Unlike in save, the failure description stays unset, so a later save in the same run is
        // still accepted.
        cached_ = previous;
        HelperLog::error("could not persist newly-shipped default exclusions; will retry on the next launch: " +
                         written.error().localizedDescription());
        return {};
    }
    return upgrade.added;
}

}  // namespace tr::stores
