// The helper's one machine-wide configuration record, with its JSON form,
// cleaning and the upgrade of stored exclusion lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/core/Result.hpp"

namespace tr {

enum class IndexingMode : uint8_t { fullScan, disabled };

std::string_view rawValue(IndexingMode mode);
std::optional<IndexingMode> indexingModeFromRaw(std::string_view raw);  // exact
std::string_view displayName(IndexingMode mode);
std::string_view detail(IndexingMode mode);
inline constexpr IndexingMode kAllIndexingModes[] = {IndexingMode::fullScan, IndexingMode::disabled};

struct ExclusionDefaultUpgrade {
    int64_t version;
    std::vector<std::string> rules;
};

struct HelperSettingsUpgrade;

struct HelperSettings {
    static constexpr int64_t currentExclusionDefaultsVersion = 1;
    static const std::vector<std::string>& defaultExcludedPathRules();
    static const std::vector<std::string>& defaultExcludedDirectoryNames();
    // Path rules each version of the defaults added, ascending by version.
    static const std::vector<ExclusionDefaultUpgrade>& exclusionDefaultUpgrades();

    IndexingMode indexingMode = IndexingMode::fullScan;
    bool indexOnBattery = true;
    std::vector<std::string> excludedPathRules = defaultExcludedPathRules();
    std::vector<std::string> excludedDirectoryNames = defaultExcludedDirectoryNames();
    int64_t safetySnapshotRetentionHours = 24;
    bool monitoringEnabled = true;
    std::vector<std::string> monitoredPaths;
    std::string monitoringSensitivity = "normal";
    bool monitoringAutoSnapshot = true;
    std::optional<bool> monitoringProtectsSnapshots = false;
    std::optional<bool> finderBadgesEnabled = false;
    bool automaticDeletionEnabled = true;
    std::optional<bool> measureSnapshotSizes = true;
    std::optional<int64_t> exclusionDefaultsVersion = currentExclusionDefaultsVersion;

    static HelperSettings defaults() { return HelperSettings{}; }

    // Both exclusion lists cleaned, safety retention clamped into 1...720.
    HelperSettings normalized() const;

    // Adds the default rules introduced after the stored version, once.
    HelperSettingsUpgrade applyingExclusionDefaultUpgrades() const;

    bool holdsSnapshotsOnAlarm() const { return monitoringProtectsSnapshots.value_or(false); }
    bool showsFinderBadges() const { return finderBadgesEnabled.value_or(false); }
    bool measuresSnapshotSizes() const { return measureSnapshotSizes.value_or(true); }

    bool operator==(const HelperSettings&) const = default;
};

struct HelperSettingsUpgrade {
    HelperSettings settings;
    std::vector<std::string> added;  // rules appended, in order
};

inline constexpr int64_t kSafetyRetentionHoursMin = 1;
inline constexpr int64_t kSafetyRetentionHoursMax = 720;

// Every key optional on decode (absent or null take the defaults for a
// missing key); a present key of the wrong type fails the whole decode.
// Decoding neither cleans nor upgrades.
nlohmann::ordered_json toJSON(const HelperSettings& settings);
Result<HelperSettings> helperSettingsFromJSON(const nlohmann::json& j);
Result<HelperSettings> helperSettingsFromJSON(std::string_view text);

inline void to_json(nlohmann::json& j, const HelperSettings& s) { j = toJSON(s); }
inline void to_json(nlohmann::ordered_json& j, const HelperSettings& s) { j = toJSON(s); }

}  // namespace tr
