/*
 * Checks how the schedule-policy and helper-settings stores load, normalize, save and fail, using
 * real files in a temporary state directory. A test usually plants a file or saves through one
 * store object, then builds a second object on the same directory to play the part of a restart.
 * Damaged content, an unreadable file and a failed save each put a store into a degraded state, in
 * which it refuses further writes and leaves the file alone. A migration or default upgrade that
 * cannot be saved does not degrade the store and is tried again later. The tests expect files
 * owned by uid 0 and create mounts, so they need root.
 */
#include <gtest/gtest.h>

#include "helper/stores/HelperSettingsPersistence.hpp"
#include "helper/stores/SchedulePersistence.hpp"
#include "helper/stores/StateFiles.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/core/Json.hpp"

using namespace tr;
using namespace tr::stores;
using namespace tr::stores::testing;
using tr::testing::readFile;

namespace {

// The same volume id as kAKey but in upper case: tests hand kA to the store and look for kAKey in
// the file, which shows that ids are folded to lower case.
const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kAKey = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kBKey = "bbbbbbbb-0000-4000-8000-000000000002";

// Gives only the value for one volume; callers wrap it in an object keyed by volume id.
// Normalizing first means the protection flag is the only thing a test varies.
std::string policyJSON(bool protectForeign) {
    SchedulePolicy p = SchedulePolicy::defaults().normalized();
    p.protectForeignSnapshots = protectForeign;
    return toJSON(p).dump();
}

// The parse result is dereferenced unchecked, so use this only where the file must already hold
// valid JSON.
nlohmann::json storedSchedules(const std::string& path) { return *json::parse(readFile(path)); }

class ScheduleStoreTest : public StateRootTest {
protected:
    // Only the marker's presence counts, since it is an empty file.
    bool markerExists() const { return factsOf(statePath(".foreign-protection-migrated")).exists; }
};

TEST_F(ScheduleStoreTest, PoliciesRoundTripNormalizedUnderLowerCaseKeys) {
    SchedulePolicy wanted = SchedulePolicy::defaults();
    wanted.retention[SnapshotCadence::hourly] = 500;    // above the maximum of 24
    wanted.retention[SnapshotCadence::monthly] = 0;     // below the floor of 1
    wanted.lowSpaceBytes = 1;                            // below the 5 GB floor
    wanted.enabledCadences = {SnapshotCadence::daily};
    {
        // This store ends with the block, so the later checks rest on the file and on a new
        // object, not on what this one remembers.
        SchedulePersistence store;
        EXPECT_FALSE(store.hasStoredPolicy(kA));
        // A volume without an entry gets the normalized defaults instead of an error;
        // hasStoredPolicy is what tells the two situations apart.
        EXPECT_EQ(store.policy(kA), SchedulePolicy::defaults().normalized());
        auto stored = store.setPolicy(wanted, kA);
        ASSERT_TRUE(stored.ok()) << stored.error().description;
        // setPolicy returns the policy as stored, not as asked for: 500 hourly snapshots become
        // 24, 0 monthly become 1, and a low-space limit of 1 byte rises to the floor.
        EXPECT_EQ(stored->retentionCount(SnapshotCadence::hourly), 24);
        EXPECT_EQ(stored->retentionCount(SnapshotCadence::monthly), 1);
        EXPECT_EQ(stored->lowSpaceBytes, ScheduleLimits::lowSpaceBytesFloor);
        EXPECT_TRUE(store.hasStoredPolicy(kAKey));
    }
    auto facts = factsOf(statePath("schedules.json"));
    EXPECT_EQ(facts.mode, 0600u);
    EXPECT_EQ(facts.uid, 0u);
    EXPECT_EQ(factsOf(stateDir()).mode, 0700u);
    auto file = storedSchedules(statePath("schedules.json"));
    ASSERT_TRUE(file.contains(kAKey));
    // One entry proves that reading the default policy earlier stored nothing, and that no second
    // entry exists under the upper-case id.
    EXPECT_EQ(file.size(), 1u);

    SchedulePersistence restarted;
    EXPECT_EQ(restarted.policy(kA), wanted.normalized());
    EXPECT_EQ(restarted.allPolicies(), (std::map<std::string, SchedulePolicy>{{kAKey, wanted.normalized()}}));
}

TEST_F(ScheduleStoreTest, ForeignProtectionMigrationRunsOncePerInstallation) {
    // Two volumes, one with protection off and one with it on, and no marker file: the state in
    // which the migration has to run.
    putStateFile("schedules.json", R"({")" + kAKey + R"(":)" + policyJSON(false) + R"(,")" + kBKey +
                                       R"(":)" + policyJSON(true) + "}");
    {
        SchedulePersistence store;
        // The migration takes effect in memory during this same run; the file and the marker are
        // checked separately below.
        EXPECT_TRUE(store.policy(kAKey).protectForeignSnapshots);
    }
    auto file = storedSchedules(statePath("schedules.json"));
    EXPECT_TRUE(file[kAKey]["protectForeignSnapshots"].get<bool>());
    EXPECT_TRUE(file[kBKey]["protectForeignSnapshots"].get<bool>());
    ASSERT_TRUE(markerExists());
    auto marker = factsOf(statePath(".foreign-protection-migrated"));
    EXPECT_EQ(marker.mode, 0600u);
    EXPECT_EQ(readFile(statePath(".foreign-protection-migrated")), "");

    // The user turns it off again: with the marker present nothing changes it.
    {
        SchedulePersistence store;
        SchedulePolicy off = store.policy(kAKey);
        off.protectForeignSnapshots = false;
        ASSERT_TRUE(store.setPolicy(off, kAKey).ok());
    }
    // Without the marker, this third load would switch the flag back on and override the saved
    // choice.
    SchedulePersistence restarted;
    EXPECT_FALSE(restarted.policy(kAKey).protectForeignSnapshots);
}

// The marker may appear only after a stored file was decoded. Writing it too early would exempt
// policies that still need the migration.
TEST_F(ScheduleStoreTest, MigrationMarkerDependsOnWhatTheFirstLoadFinds) {
    struct Case { std::optional<std::string> file; bool markerAfterLoad; };
    const Case cases[] = {
        {std::nullopt, false},  // a fresh installation: nothing to migrate yet
        {"{}", true},           // nothing to change: the marker at once
        {"{", false},           // damaged: no migration
    };
    // Both files are removed before each case because the \"{}\" case leaves a marker behind,
    // which would spoil the result expected for the damaged file after it.
    for (const auto& c : cases) {
        ::unlink(statePath(".foreign-protection-migrated").c_str());
        ::unlink(statePath("schedules.json").c_str());
        if (c.file) putStateFile("schedules.json", *c.file);
        // Asking for all policies guarantees that the load has happened before the marker is
        // looked for, whether it runs in the constructor or on first use.
        SchedulePersistence store;
        (void)store.allPolicies();
        EXPECT_EQ(markerExists(), c.markerAfterLoad) << c.file.value_or("<none>");
    }

    // Fresh installation: a policy saved without foreign protection is
    // migrated at the next start.
    ::unlink(statePath("schedules.json").c_str());
    ::unlink(statePath(".foreign-protection-migrated").c_str());
    {
        SchedulePersistence store;
        SchedulePolicy p = SchedulePolicy::defaults();
        p.protectForeignSnapshots = false;
        ASSERT_TRUE(store.setPolicy(p, kA).ok());
        // Saving a policy does not create the marker, so the next store finds a file without one
        // and turns the flag from false to true.
        EXPECT_FALSE(markerExists());
    }
    SchedulePersistence next;
    EXPECT_TRUE(next.policy(kA).protectForeignSnapshots);
    EXPECT_TRUE(markerExists());
}

TEST_F(ScheduleStoreTest, AMigrationThatCannotBeSavedIsRetriedNextStart) {
    putStateFile("schedules.json", R"({")" + kAKey + R"(":)" + policyJSON(false) + "}");
    // Kept so that the file can be compared byte for byte after the migration fails to save.
    const std::string before = readFile(statePath("schedules.json"));
    {
        // The mount lasts until the end of the block and covers the load, so neither the migrated
        // policies nor the marker can be written.
        ReadOnlyBind readOnly(stateDir());
        SchedulePersistence store;
        EXPECT_TRUE(store.policy(kAKey).protectForeignSnapshots);  // in memory
        EXPECT_FALSE(store.currentFailureDescription());           // the load still counts
    }
    EXPECT_EQ(readFile(statePath("schedules.json")), before);
    EXPECT_FALSE(markerExists());
    // The directory is writable again and there is still no marker, so this load repeats the
    // migration and completes it.
    SchedulePersistence next;
    EXPECT_TRUE(next.policy(kAKey).protectForeignSnapshots);
    EXPECT_TRUE(markerExists());
}

TEST_F(ScheduleStoreTest, AFailedWriteRollsBackAndDegrades) {
    SchedulePersistence store;
    SchedulePolicy first = SchedulePolicy::defaults();
    // This save also creates the state directory, which has to exist before it can be mounted
    // read-only.
    ASSERT_TRUE(store.setPolicy(first, kA).ok());
    SchedulePolicy second = first;
    second.enabled = false;
    {
        ReadOnlyBind readOnly(stateDir());
        auto r = store.setPolicy(second, kA);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, EROFS);  // the write's own error, unchanged
    }
    // The failed change to enabled = false was taken back in memory, so readers still see the
    // policy that is on disk.
    EXPECT_TRUE(store.policy(kA).enabled);
    EXPECT_FALSE(store.hasStoredPolicy(kBKey));
    // The mount is gone by now, so the refusal comes from the remembered failure and not from the
    // file system. Using another volume shows that one failed write blocks the whole store.
    auto refused = store.setPolicy(second, kBKey);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 1099);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the text after it depends on the system error.
    EXPECT_EQ(refused.error().description.rfind(
                  "Schedule storage is degraded and cannot be overwritten: write failed: ", 0),
              0u)
        << refused.error().description;
}

// Damaged files of every store that degrades: the store answers defaults,
// refuses every write with its own sentence, and the bytes stay as they were.
struct DamageCase {
    // Written to the file as it stands and compared again after the refused writes.
    std::string content;
    // Only the start of the failure text is fixed here, because what follows depends on the
    // decoder.
    std::string reasonPrefix;
};

class DamagedScheduleTest : public StateRootTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedScheduleTest, DegradesAndKeepsTheFile) {
    putStateFile("schedules.json", GetParam().content);
    SchedulePersistence store;
    EXPECT_EQ(store.policy(kA), SchedulePolicy::defaults().normalized());
    // Nothing is salvaged from a damaged file: the map is empty, while a single lookup still
    // answers with the defaults.
    EXPECT_TRUE(store.allPolicies().empty());
    auto failure = store.currentFailureDescription();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind(GetParam().reasonPrefix, 0), 0u) << *failure;
    // The second attempt shows that a refusal neither clears the degraded state nor changes its
    // reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = store.setPolicy(SchedulePolicy::defaults(), kA);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().domain, kTessaruneErrorDomain);
        EXPECT_EQ(r.error().code, 1099);
        EXPECT_EQ(r.error().description, "Schedule storage is degraded and cannot be overwritten: " + *failure);
    }
    EXPECT_EQ(readFile(statePath("schedules.json")), GetParam().content);
}

// The cases are cut-off JSON, valid JSON that is not an object, a policy with fields missing, and
// a policy cut off inside its retention. The third shows that an incomplete policy is not filled
// up with defaults but fails the whole load.
INSTANTIATE_TEST_SUITE_P(Files, DamagedScheduleTest,
                         ::testing::Values(DamageCase{"{", "decode failed: "},
                                           DamageCase{"[1,2]", "decode failed: "},
                                           DamageCase{R"({"x":{"enabled":true}})", "decode failed: "},
                                           DamageCase{R"({"x":{"enabled":true,"retention":[)", "decode failed: "}));

TEST_F(ScheduleStoreTest, AnUnreadableFileDegradesWithReadFailed) {
    // A directory under the file's name makes the read fail even for root, whom permission bits
    // alone would not stop.
    ASSERT_TRUE(ensurePrivateStateDirectory().ok());
    ::mkdir(statePath("schedules.json").c_str(), 0700);
    SchedulePersistence store;
    auto failure = store.currentFailureDescription();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("read failed: ", 0), 0u) << *failure;
}

class SettingsStoreTest : public StateRootTest {};

TEST_F(SettingsStoreTest, SavedSettingsAreNormalizedAndClamped) {
    struct Case { int64_t hours; int64_t stored; };
    // The hours are held between 1 and 720: -5 becomes 1, 1000 becomes 720, and the two limits
    // themselves pass unchanged.
    const Case cases[] = {{0, 1}, {-5, 1}, {1, 1}, {48, 48}, {720, 720}, {1000, 720}};
    for (const auto& c : cases) {
        HelperSettingsPersistence store;
        // Starting from the current settings leaves every field not set below as it was; from the
        // second case on, that is what the previous case saved.
        HelperSettings s = store.current();
        s.safetySnapshotRetentionHours = c.hours;
        // The first rule loses its outer spaces and trailing slash and gains a leading one, giving
        // /Volumes/Scratch; the repeated /tmp is kept once.
        s.excludedPathRules = {" Volumes/Scratch/ ", "/tmp", "/tmp"};
        s.excludedDirectoryNames = {" node_modules ", "a/b"};
        auto saved = store.save(s);
        ASSERT_TRUE(saved.ok()) << saved.error().description;
        EXPECT_EQ(saved->safetySnapshotRetentionHours, c.stored) << c.hours;
        EXPECT_EQ(saved->excludedPathRules, (std::vector<std::string>{"/Volumes/Scratch", "/tmp"}));
        HelperSettingsPersistence restarted;
        // Saved and reloaded settings must be equal in full, which also covers the directory
        // names, whose normalized form is not spelled out here.
        EXPECT_EQ(restarted.current(), *saved) << c.hours;
    }
    auto facts = factsOf(statePath("settings.json"));
    EXPECT_EQ(facts.mode, 0600u);
    EXPECT_EQ(facts.uid, 0u);
}

// A missing file is not a failure, and neither reading the settings nor checking for upgrades may
// create one.
TEST_F(SettingsStoreTest, MissingFileMeansDefaultsAndNoWrite) {
    HelperSettingsPersistence store;
    EXPECT_EQ(store.current(), HelperSettings::defaults());
    EXPECT_FALSE(store.currentFailureDescription());
    EXPECT_TRUE(store.applyExclusionDefaultUpgrades().empty());  // the defaults are current
    EXPECT_FALSE(factsOf(statePath("settings.json")).exists);
}

TEST_F(SettingsStoreTest, NewDefaultExclusionsAreAddedOnce) {
    HelperSettings old = HelperSettings::defaults();
    // Version 0 makes every later set of default exclusions due. Of the two rules below, /proc
    // must not be reported as added again.
    old.exclusionDefaultsVersion = 0;
    old.excludedPathRules = {"/usr", "/proc"};
    putStateFile("settings.json", toJSON(old).dump());
    std::vector<std::string> added;
    {
        HelperSettingsPersistence store;
        added = store.applyExclusionDefaultUpgrades();
        EXPECT_FALSE(added.empty());
        EXPECT_EQ(std::count(added.begin(), added.end(), "/proc"), 0);  // already there
    }
    HelperSettingsPersistence restarted;
    auto now = restarted.current();
    EXPECT_EQ(now.exclusionDefaultsVersion, HelperSettings::currentExclusionDefaultsVersion);
    // Exactly one occurrence each: the new rules were saved, and none was added twice.
    for (const auto& rule : added)
        EXPECT_EQ(std::count(now.excludedPathRules.begin(), now.excludedPathRules.end(), rule), 1) << rule;
    // The saved version number is what stops the upgrade from running again.
    EXPECT_TRUE(restarted.applyExclusionDefaultUpgrades().empty());
}

TEST_F(SettingsStoreTest, AnUpgradeThatCannotBeSavedIsNotKeptAndDoesNotDegrade) {
    HelperSettings old = HelperSettings::defaults();
    old.exclusionDefaultsVersion = 0;
    old.excludedPathRules = {"/usr"};
    putStateFile("settings.json", toJSON(old).dump());
    HelperSettingsPersistence store;
    {
        ReadOnlyBind readOnly(stateDir());
        // Rules were due, but an empty list is returned because they could not be saved; a caller
        // is told only of rules that were really added.
        EXPECT_TRUE(store.applyExclusionDefaultUpgrades().empty());
    }
    // The version must stay 0 in memory too, or the retry below would find nothing left to do.
    EXPECT_EQ(store.current().exclusionDefaultsVersion, 0);
    EXPECT_FALSE(store.currentFailureDescription());
    EXPECT_FALSE(store.applyExclusionDefaultUpgrades().empty());  // tried again
}

TEST_F(SettingsStoreTest, ADamagedFileKeepsItsBytesThroughEveryWrite) {
    // Cut-off JSON, a string where a number belongs, and a null document, which parses but is not
    // a settings object.
    const std::string cases[] = {"{", R"({"safetySnapshotRetentionHours":"many"})", "null"};
    for (const auto& content : cases) {
        putStateFile("settings.json", content);
        HelperSettingsPersistence store;
        EXPECT_EQ(store.current(), HelperSettings::defaults()) << content;
        auto failure = store.currentFailureDescription();
        ASSERT_TRUE(failure) << content;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = store.save(HelperSettings::defaults());
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code, 1099);
            EXPECT_EQ(r.error().description,
                      "Helper settings storage is degraded and cannot be overwritten: " + *failure);
            // The upgrade is a second way to write the file, so it must leave damaged content
            // alone as well.
            EXPECT_TRUE(store.applyExclusionDefaultUpgrades().empty());
        }
        EXPECT_EQ(readFile(statePath("settings.json")), content);
    }
}

TEST_F(SettingsStoreTest, AFailedSaveKeepsThePreviousSettingsAndDegrades) {
    HelperSettingsPersistence store;
    HelperSettings changed = HelperSettings::defaults();
    changed.monitoringEnabled = false;
    {
        // The directory must exist before it can be mounted onto itself, and no earlier save in
        // this test has created it.
        ASSERT_TRUE(ensurePrivateStateDirectory().ok());
        ReadOnlyBind readOnly(stateDir());
        auto r = store.save(changed);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, EROFS);
    }
    // monitoringEnabled is on by default, so seeing it on means the failed change did not stay in
    // memory.
    EXPECT_TRUE(store.current().monitoringEnabled);
    // This runs after the mount is released: the store refuses because of the earlier write
    // failure, although the directory is writable again.
    auto refused = store.save(changed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description.rfind(
                  "Helper settings storage is degraded and cannot be overwritten: write failed: ", 0),
              0u);
}

}  // namespace
