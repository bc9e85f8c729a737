/*
 * Checks the helper settings from the outside: how JSON text becomes settings, how they are
 * written back, how normalization cleans them, and how older exclusion lists gain newer default
 * rules. Most tests send a text through decode and compare the result, whole or by field, with
 * settings built in the test. Expected rule lists come from the production defaults and the first
 * upgrade step, so a new rule text there rarely needs a change here. The tests share no mutable
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/rules/ExclusionRules.hpp"
#include "shared/rules/HelperSettings.hpp"

namespace tr {
namespace {

using Strings = std::vector<std::string>;

// A rejected text is recorded as a failure that shows the text, and the test goes on with default
// settings, so the value of a failed result is never read. Tests that expect a rejection therefore
// call helperSettingsFromJSON themselves.
HelperSettings decode(const std::string& text) {
    auto s = helperSettingsFromJSON(std::string_view(text));
    EXPECT_TRUE(s.ok()) << text;
    return s.ok() ? *s : HelperSettings{};
}

// Returns a reference into the list behind exclusionDefaultUpgrades(), so that list has to outlive
// the call.
const Strings& versionOneRules() { return HelperSettings::exclusionDefaultUpgrades().front().rules; }

TEST(HelperSettingsTest, DefaultListsAreClean) {
    const auto& rules = HelperSettings::defaultExcludedPathRules();
    const auto& names = HelperSettings::defaultExcludedDirectoryNames();
    // The flag is true for path rules and false for directory names. If cleaning changed a default
    // entry, the upgrade of "{}" below could no longer give back exactly the default rules.
    EXPECT_EQ(normalizeExclusionEntries(rules, true), rules);
    EXPECT_EQ(normalizeExclusionEntries(names, false), names);
    // The upgrade of "{}" is expected to add nothing, which holds only while the defaults already
    // contain each rule of the first step.
    for (const auto& r : versionOneRules())
        EXPECT_NE(std::find(rules.begin(), rules.end(), r), rules.end()) << r;
    // Ties the constant to the list: raising the version without adding a step, or adding a step
    // without raising it, fails here.
    EXPECT_EQ(HelperSettings::exclusionDefaultUpgrades().back().version, HelperSettings::currentExclusionDefaultsVersion);
}

TEST(HelperSettingsTest, MissingKeysTakeTheirDefaults) {
    HelperSettings expected = HelperSettings::defaults();
    // This is the one field where a missing key differs from defaults(): it reads as 0, while
    // fresh defaults carry 1. The difference is what lets an upgrade recognize old lists.
    expected.exclusionDefaultsVersion = 0;  // lists from before versioning
    EXPECT_EQ(decode("{}"), expected);
    // null reads as absent.
    EXPECT_EQ(decode(R"({"indexOnBattery":null,"monitoringProtectsSnapshots":null,"exclusionDefaultsVersion":null})"),
              expected);

    const HelperSettings d = HelperSettings::defaults();
    EXPECT_EQ(d.indexingMode, IndexingMode::fullScan);
    EXPECT_EQ(d.safetySnapshotRetentionHours, 24);
    EXPECT_EQ(d.monitoringSensitivity, "normal");
    EXPECT_TRUE(d.monitoredPaths.empty());
    // When the version is raised, this number and the one in the encoded text of
    // EncodingOrderAndRoundTrip have to follow.
    EXPECT_EQ(d.exclusionDefaultsVersion, 1);
    EXPECT_FALSE(d.holdsSnapshotsOnAlarm());
    EXPECT_FALSE(d.showsFinderBadges());
    EXPECT_TRUE(d.measuresSnapshotSizes());
}

TEST(HelperSettingsTest, DerivedValuesOfAbsentOptionals) {
    HelperSettings s;
    // A default-constructed object already holds values in these three fields, so they must be
    // cleared to reach the fallbacks: off for the first two, on for measuring sizes.
    s.monitoringProtectsSnapshots.reset();
    s.finderBadgesEnabled.reset();
    s.measureSnapshotSizes.reset();
    EXPECT_FALSE(s.holdsSnapshotsOnAlarm());
    EXPECT_FALSE(s.showsFinderBadges());
    EXPECT_TRUE(s.measuresSnapshotSizes());
    // Absent optionals are not written, and read back as their defaults.
    const auto j = toJSON(s);
    EXPECT_FALSE(j.contains("monitoringProtectsSnapshots"));
    EXPECT_FALSE(j.contains("finderBadgesEnabled"));
    EXPECT_FALSE(j.contains("measureSnapshotSizes"));
    const HelperSettings back = decode(j.dump());
    // An empty optional is not equal to false, so these lines check that decoding filled the
    // fields in, not merely that they are off. The object read back thus differs from s, though
    // its derived answers stay the same.
    EXPECT_EQ(back.monitoringProtectsSnapshots, false);
    EXPECT_EQ(back.finderBadgesEnabled, false);
    EXPECT_EQ(back.measureSnapshotSizes, true);
}

TEST(HelperSettingsTest, EncodingOrderAndRoundTrip) {
    HelperSettings s;
    s.indexingMode = IndexingMode::disabled;
    s.excludedPathRules = {"/a"};
    s.excludedDirectoryNames = {"b"};
    s.monitoredPaths = {"/home/ann/Documents"};
    // Comparing dumped text instead of parsed values pins the order of the keys as well as their
    // names. A new setting has to be added here at its place.
    EXPECT_EQ(toJSON(s).dump(),
              R"({"indexingMode":"disabled","indexOnBattery":true,"excludedPathRules":["/a"],)"
              R"("excludedDirectoryNames":["b"],"safetySnapshotRetentionHours":24,"monitoringEnabled":true,)"
              R"("monitoredPaths":["/home/ann/Documents"],"monitoringSensitivity":"normal",)"
              R"("monitoringAutoSnapshot":true,"monitoringProtectsSnapshots":false,"finderBadgesEnabled":false,)"
              R"("automaticDeletionEnabled":true,"measureSnapshotSizes":true,"exclusionDefaultsVersion":1})");
    EXPECT_EQ(decode(toJSON(s).dump()), s);
}

TEST(HelperSettingsTest, DecodingRejectsWrongTypes) {
    // The flag tells whether decoding must succeed. Values are not converted: 1 is no boolean, 1.5
    // and "24" are no hours, and one wrong element rejects the whole list. Mode texts must match
    // exactly, while unknown keys are ignored.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"indexingMode":"disabled"})", true},
        {R"({"indexingMode":"full"})", false},
        {R"({"indexingMode":"FullScan"})", false},
        {R"({"indexOnBattery":"yes"})", false},
        {R"({"indexOnBattery":1})", false},
        {R"({"excludedPathRules":"/a"})", false},
        {R"({"excludedPathRules":["/a",3]})", false},
        {R"({"safetySnapshotRetentionHours":1.5})", false},
        {R"({"safetySnapshotRetentionHours":"24"})", false},
        {R"({"monitoringSensitivity":2})", false},
        {R"({"exclusionDefaultsVersion":true})", false},
        {R"({"unknownKey":[1,2]})", true},
        {R"([])", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(helperSettingsFromJSON(std::string_view(text)).ok(), ok) << text;
    // Acceptance alone would not show that the value was used, so one accepted text is also read
    // back.
    EXPECT_EQ(decode(R"({"indexingMode":"disabled"})").indexingMode, IndexingMode::disabled);
}

TEST(HelperSettingsTest, NormalizationClampsHoursAndCleansLists) {
    // Pairs of input and result for the range 1 to 720: -5 rises to 1, 10000 falls to 720, and
    // both bounds stay as they are.
    const std::vector<std::pair<int64_t, int64_t>> hours = {{0, 1}, {-5, 1}, {1, 1}, {720, 720}, {10000, 720}};
    for (auto [in, out] : hours) {
        HelperSettings s;
        s.safetySnapshotRetentionHours = in;
        EXPECT_EQ(s.normalized().safetySnapshotRetentionHours, out) << in;
    }
    HelperSettings s;
    // " data/ " is trimmed, loses its last slash and gains a leading one, which makes it a
    // duplicate of "/data"; "/" is dropped, so one rule remains. Among the names, "x/y" is dropped
    // because it contains a slash.
    s.excludedPathRules = {" data/ ", "/data", "/"};
    s.excludedDirectoryNames = {"x/y", " build "};
    // Monitored paths are not cleaned, so the blanks must survive.
    s.monitoredPaths = {" untouched "};
    const HelperSettings n = s.normalized();
    EXPECT_EQ(n.excludedPathRules, Strings{"/data"});
    EXPECT_EQ(n.excludedDirectoryNames, Strings{"build"});
    EXPECT_EQ(n.monitoredPaths, s.monitoredPaths);
}

TEST(HelperSettingsTest, ExclusionDefaultUpgrades) {
    // expectedHours shows whether the other fields were normalized too: a stored 0 becomes 1 when
    // an old list is upgraded, but stays 0 when the version is newer than the current one.
    struct Case {
        const char* what;
        std::string json;
        Strings expectedRules;
        Strings expectedAdded;
        int64_t expectedHours;
    };
    // Added rules go behind the user's own entries, in the order of the upgrade step.
    Strings withOpt = {"/opt"};
    withOpt.insert(withOpt.end(), versionOneRules().begin(), versionOneRules().end());
    const std::vector<Case> cases = {
        {"defaults from before versioning", "{}", HelperSettings::defaultExcludedPathRules(), {}, 24},
        {"user list from before versioning", R"({"excludedPathRules":["/opt"]})", withOpt, versionOneRules(), 24},
        {"missing rules of version 1 come back, the list cleaned",
         R"({"excludedPathRules":[" opt/ ","/var/crash"],"safetySnapshotRetentionHours":0})",
         [] {
             // " opt/ " becomes "/opt", and "/var/crash" keeps its second place instead of moving
             // to its position in the step; the other rules follow.
             Strings r = {"/opt", "/var/crash"};
             for (const auto& x : versionOneRules())
                 if (x != "/var/crash") r.push_back(x);
             return r;
         }(),
         [] {
             // Only rules the list lacked are reported, so "/var/crash" must not appear here.
             Strings r;
             for (const auto& x : versionOneRules())
                 if (x != "/var/crash") r.push_back(x);
             return r;
         }(),
         1},
        {"already current", R"({"excludedPathRules":["/opt"],"exclusionDefaultsVersion":1})", {"/opt"}, {}, 24},
        {"newer build: only the version changes, nothing is cleaned",
         R"({"excludedPathRules":[" x/ "],"exclusionDefaultsVersion":5,"safetySnapshotRetentionHours":0})", {" x/ "},
         {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto upgraded = decode(c.json).applyingExclusionDefaultUpgrades();
        EXPECT_EQ(upgraded.settings.excludedPathRules, c.expectedRules);
        EXPECT_EQ(upgraded.added, c.expectedAdded);
        // Holds for the case that starts at version 5 as well: its number goes down to the current
        // one.
        EXPECT_EQ(upgraded.settings.exclusionDefaultsVersion, HelperSettings::currentExclusionDefaultsVersion);
        EXPECT_EQ(upgraded.settings.safetySnapshotRetentionHours, c.expectedHours);
        // A second run changes nothing.
        const auto again = upgraded.settings.applyingExclusionDefaultUpgrades();
        // The case from version 5 is the telling one: its list still holds " x/ " and its hours
        // are 0, and a run that now starts at the current version must not clean them either.
        EXPECT_EQ(again.settings, upgraded.settings);
        EXPECT_TRUE(again.added.empty());
    }
}

TEST(HelperSettingsTest, IndexingModeTexts) {
    EXPECT_EQ(indexingModeFromRaw("fullScan"), IndexingMode::fullScan);
    EXPECT_EQ(indexingModeFromRaw("disabled"), IndexingMode::disabled);
    // Raw texts are case-sensitive, and an unknown one gives no value instead of a fallback mode.
    // Display names are separate: disabled shows as "Off", so they cannot serve as raw texts.
    EXPECT_EQ(indexingModeFromRaw("Disabled"), std::nullopt);
    EXPECT_EQ(displayName(IndexingMode::fullScan), "Full scan");
    EXPECT_EQ(displayName(IndexingMode::disabled), "Off");
}

}  // namespace
}  // namespace tr
