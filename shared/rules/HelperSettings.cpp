/*
 * Turns the helper's settings record into JSON and back, cleans its lists and limits, and brings
 * stored exclusion lists up to the current default version. Decoding returns the record as stored,
 * so a caller that needs clean lists runs normalized() or applyingExclusionDefaultUpgrades() on
 * the result, and the latter cleans only when it really upgrades. While decoding, a bad value is
 * thrown as one of the JSON library's exceptions, which helperSettingsFromJSON catches and returns
 * as an error Result.
 */
#include "shared/rules/HelperSettings.hpp"

#include <algorithm>
#include <unordered_set>

#include "shared/core/Json.hpp"
#include "shared/rules/ExclusionRules.hpp"
#include "shared/rules/StrictJson.hpp"

namespace tr {

namespace {
struct ModeInfo {
    std::string_view raw, name, detail;
};
// Indexed by the enum's numeric value, so the rows must keep the order in which IndexingMode
// declares its cases (fullScan is 0, disabled is 1). The raw strings are the stored form: after
// changing one, settings saved with the old string no longer decode.
constexpr ModeInfo kModes[] = {
    {"fullScan", "Full scan",
     "Build each snapshot's index with a multi-threaded full scan so comparisons are instant."},
    {"disabled", "Off",
     "Don't build snapshot indexes in the background. Comparing two snapshots builds their index on demand."},
};
}  // namespace

std::string_view rawValue(IndexingMode m) { return kModes[size_t(m)].raw; }
std::string_view displayName(IndexingMode m) { return kModes[size_t(m)].name; }
std::string_view detail(IndexingMode m) { return kModes[size_t(m)].detail; }

// Walks kAllIndexingModes, so a mode added to the enum must join that list too or its raw string
// is not found.
std::optional<IndexingMode> indexingModeFromRaw(std::string_view raw) {
    for (auto m : kAllIndexingModes)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

HelperSettings HelperSettings::normalized() const {
    HelperSettings s = *this;
    s.excludedPathRules = normalizeExclusionEntries(excludedPathRules, true);
    s.excludedDirectoryNames = normalizeExclusionEntries(excludedDirectoryNames, false);
    // Out-of-range hours move to the nearest limit: 0 becomes 1 and 1000 becomes 720.
    s.safetySnapshotRetentionHours =
        std::clamp(safetySnapshotRetentionHours, kSafetyRetentionHoursMin, kSafetyRetentionHoursMax);
    return s;
}

// Both paths stamp the current version, so a second call on the result adds nothing, and a default
// rule the user has since removed is not brought back.
HelperSettingsUpgrade HelperSettings::applyingExclusionDefaultUpgrades() const {
    // No version counts as 0, which makes the record eligible for the upgrades from version 1 up
    // to the current one.
    const int64_t stored = exclusionDefaultsVersion.value_or(0);
    const int64_t current = currentExclusionDefaultsVersion;
    if (stored >= current) {
        // Also rewrites a newer build's version; no cleaning on this path.
        HelperSettings s = *this;
        s.exclusionDefaultsVersion = current;
        return {s, {}};
    }
    // Seeded with the stored rules and grown by each insert below, so a rule the user already has,
    // or one named by two upgrades, is not appended again.
    std::unordered_set<std::string> present(excludedPathRules.begin(), excludedPathRules.end());
    std::vector<std::string> added;
    auto upgrades = exclusionDefaultUpgrades();
    // Sorts a copy, not the shared static list. Ascending order appends rules version by version,
    // and the stable sort keeps the listed order within one version.
    std::stable_sort(upgrades.begin(), upgrades.end(),
                     [](const auto& a, const auto& b) { return a.version < b.version; });
    for (const auto& upgrade : upgrades) {
        // The window excludes `stored` and includes `current`: with 0 stored and 1 current,
        // version 1 applies and version 2 would not.
        if (upgrade.version <= stored || upgrade.version > current) continue;
        for (const auto& rule : upgrade.rules)
            if (present.insert(rule).second) added.push_back(rule);
    }
    HelperSettings s = *this;
    s.excludedPathRules.insert(s.excludedPathRules.end(), added.begin(), added.end());
    s.exclusionDefaultsVersion = current;
    // Cleaning comes after appending, so the new rules get the same trimming and repeat removal as
    // the stored ones.
    return {s.normalized(), added};
}

// Optional fields without a value are left out instead of written as null. A flag left out decodes
// to its member default, which equals what its accessor assumes for no value, so the accessors
// answer the same after a round trip although the two records compare unequal.
nlohmann::ordered_json toJSON(const HelperSettings& s) {
    nlohmann::ordered_json j;
    j["indexingMode"] = std::string(rawValue(s.indexingMode));
    j["indexOnBattery"] = s.indexOnBattery;
    j["excludedPathRules"] = s.excludedPathRules;
    j["excludedDirectoryNames"] = s.excludedDirectoryNames;
    j["safetySnapshotRetentionHours"] = s.safetySnapshotRetentionHours;
    j["monitoringEnabled"] = s.monitoringEnabled;
    j["monitoredPaths"] = s.monitoredPaths;
    j["monitoringSensitivity"] = s.monitoringSensitivity;
    j["monitoringAutoSnapshot"] = s.monitoringAutoSnapshot;
    if (s.monitoringProtectsSnapshots) j["monitoringProtectsSnapshots"] = *s.monitoringProtectsSnapshots;
    if (s.finderBadgesEnabled) j["finderBadgesEnabled"] = *s.finderBadgesEnabled;
    j["automaticDeletionEnabled"] = s.automaticDeletionEnabled;
    if (s.measureSnapshotSizes) j["measureSnapshotSizes"] = *s.measureSnapshotSizes;
    if (s.exclusionDefaultsVersion) j["exclusionDefaultsVersion"] = *s.exclusionDefaultsVersion;
    return j;
}

namespace {

// Absent or null leaves the field at its missing-key value.
template <class T, class Read>
void optionalKey(const nlohmann::json& j, const char* key, T& out, Read read) {
    // `out` is assigned only after `read` has returned, so a throwing reader leaves it as it was.
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = read(*it);
}

// A single element that is not a string fails the entire list, and with it the whole decode.
std::vector<std::string> readStrings(const nlohmann::json& j) {
    std::vector<std::string> out;
    for (const auto& e : strict::readArray(j)) out.push_back(strict::readString(e));
    return out;
}

}  // namespace

// Starts from the member defaults and overwrites what the JSON holds, so an empty object gives the
// defaults with exclusionDefaultsVersion 0. Keys not named here are ignored.
Result<HelperSettings> helperSettingsFromJSON(const nlohmann::json& j) {
    try {
        if (!j.is_object()) strict::fail(j, "an object");
        HelperSettings s;
        optionalKey(j, "indexingMode", s.indexingMode, [](const nlohmann::json& v) {
            auto mode = indexingModeFromRaw(strict::readString(v));
            // An unknown mode is an error, not a fallback to the default. It is thrown as the
            // library's own exception type so that the catch below handles it like a wrong type.
            if (!mode)
                throw nlohmann::json::other_error::create(
                    501, "Cannot initialize IndexingMode from invalid String value " + v.get<std::string>(), &v);
            return *mode;
        });
        optionalKey(j, "indexOnBattery", s.indexOnBattery, strict::readBool);
        optionalKey(j, "excludedPathRules", s.excludedPathRules, readStrings);
        optionalKey(j, "excludedDirectoryNames", s.excludedDirectoryNames, readStrings);
        optionalKey(j, "safetySnapshotRetentionHours", s.safetySnapshotRetentionHours, strict::readInt);
        optionalKey(j, "monitoringEnabled", s.monitoringEnabled, strict::readBool);
        optionalKey(j, "monitoredPaths", s.monitoredPaths, readStrings);
        optionalKey(j, "monitoringSensitivity", s.monitoringSensitivity, strict::readString);
        optionalKey(j, "monitoringAutoSnapshot", s.monitoringAutoSnapshot, strict::readBool);
        optionalKey(j, "monitoringProtectsSnapshots", s.monitoringProtectsSnapshots, strict::readBool);
        optionalKey(j, "finderBadgesEnabled", s.finderBadgesEnabled, strict::readBool);
        optionalKey(j, "automaticDeletionEnabled", s.automaticDeletionEnabled, strict::readBool);
        optionalKey(j, "measureSnapshotSizes", s.measureSnapshotSizes, strict::readBool);
        // A missing version means the lists predate versioning.
        s.exclusionDefaultsVersion = 0;
        // Must come after the 0 above: otherwise a missing key would leave the member default,
        // which is the current version, and applyingExclusionDefaultUpgrades() would skip the
        // upgrade.
        optionalKey(j, "exclusionDefaultsVersion", s.exclusionDefaultsVersion, strict::readInt);
        return s;
    } catch (const nlohmann::json::exception& e) {
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    std::string("The helper settings could not be read: ") + e.what());
    }
}

Result<HelperSettings> helperSettingsFromJSON(std::string_view text) {
    auto j = json::parse(text);
    // Text that does not parse returns the parser's error unchanged, without the prefix the other
    // overload adds.
    if (!j) return j.takeError();
    return helperSettingsFromJSON(*j);
}

}  // namespace tr
