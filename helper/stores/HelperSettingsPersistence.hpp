// The helper-wide settings (settings.json), always stored normalized. Newly
// shipped default exclusion rules are added once, at the scheduler's start.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Result.hpp"
#include "shared/rules/HelperSettings.hpp"

namespace tr::stores {

class HelperSettingsPersistence {
public:
    // For callers that need the raw state: take lock(), loadIfNeeded(), read.
    std::mutex& lock() { return lock_; }
    void loadIfNeeded();
    const std::optional<std::string>& loadFailureDescription() const { return loadFailureDescription_; }
    // Lock held, after loading: the settings in effect (defaults when damaged).
    const HelperSettings& cachedSettings() const { return *cached_; }

    // Takes the lock and loads.
    HelperSettings current();
    std::optional<std::string> currentFailureDescription();

    // Normalizes, writes and caches; a failed write degrades the store.
    Result<HelperSettings> save(const HelperSettings& settings);
    // The path rules added; empty when nothing changed or nothing could be
    // saved (a failed save does not degrade: the next start tries again).
    std::vector<std::string> applyExclusionDefaultUpgrades();

private:
    Status writeSettingsFile(const HelperSettings& settings);

    std::optional<HelperSettings> cached_;
    std::optional<std::string> loadFailureDescription_;
    bool loaded_ = false;
    std::mutex lock_;
};

}  // namespace tr::stores
