/*
 * Runs the preferences classes against real files in a temporary directory, with fakes in place of
 * the desktop notifier and the login item service. Tests build a Preferences on the fixture's
 * folder, lay a settings object or manager over it where needed, and check getters, disk contents,
 * logged lines or the calls the fakes counted. Building a second Preferences on the same folder
 * plays the part of a restart.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/inbox/NotificationAuthorization.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace prefkeys;

// Member order matters: `folder` is built from `dir`, so `dir` must be declared first. The log
// callback captures the fixture and writes into `logged`, so a Preferences using it must not
// outlive the test.
class PreferencesTest : public ::testing::Test {
protected:
    PreferencesTest() { testing::ensureApplication(); }
    tr::testing::TempDir dir{"app-preferences"};
    // The fixture does not create these two levels itself, so a first save has to make both;
    // writeRaw() makes them when a test needs a file beforehand.
    std::string folder = dir.path() + "/config/Tessarune";
    std::vector<std::string> logged;
    Preferences::LogLine log = [this](const std::string& l) { logged.push_back(l); };
    std::string file() const { return folder + "/preferences.json"; }
    // The mkdir results are ignored because a looping test calls this again with the folders
    // already there.
    void writeRaw(const std::string& text) {
        ::mkdir((dir.path() + "/config").c_str(), 0700);
        ::mkdir(folder.c_str(), 0700);
        std::ofstream(file()) << text;
    }
};

TEST_F(PreferencesTest, FreshAccountReadsRegisteredDefaultsAndKeepsBooleans) {
    Preferences prefs(folder, log);
    DiffFilterSettings diff(prefs);
    NotificationSettings notes(prefs);
    EXPECT_TRUE(diff.ignoreSpotlight() && diff.ignoreTrashes() && diff.ignoreFSEvents() && diff.ignoreDSStore() &&
                diff.ignoreDocRevisions());
    EXPECT_FALSE(notes.alertsEnabled());

    int changes = 0;
    QObject::connect(&diff, &DiffFilterSettings::changed, [&] { ++changes; });
    diff.setIgnoreDSStore(false);
    diff.setIgnoreDSStore(false);  // an equal value writes and notifies too
    EXPECT_EQ(changes, 2);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Reads the file afresh, so the values below come from disk and not from the first object's
    // memory.
    Preferences again(folder, log);
    DiffFilterSettings reread(again);
    EXPECT_FALSE(reread.ignoreDSStore());
    // This key was never set, so it is absent from the file and true comes from the default.
    EXPECT_TRUE(reread.ignoreTrashes());
    std::ifstream in(file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"diff.ignore.dsstore\": false"), std::string::npos);  // a Boolean, not "0"
    EXPECT_TRUE(logged.empty());
}

TEST_F(PreferencesTest, DamagedFileIsKeptAsideAndDefaultsApply) {
    // The first two texts are rejected while Preferences is constructed. The third is a valid
    // object and passes loading; it fails only when DiffFilterSettings registers a Boolean default
    // for the key that holds "no".
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{not json"},
        {"not an object", "[true]"},
        {"wrong type", R"({"diff.ignore.trashes": "no", "notifications.alertsEnabled": true})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        ::unlink((folder + "/preferences.json.damaged").c_str());
        logged.clear();
        writeRaw(text);
        Preferences prefs(folder, log);
        DiffFilterSettings diff(prefs);
        NotificationSettings notes(prefs);
        EXPECT_TRUE(diff.ignoreTrashes());
        // In the third case the file said true for alerts. Reading false shows that a single bad
        // value discards the good ones with it.
        EXPECT_FALSE(notes.alertsEnabled());
        // One line and not two: the values are already empty when NotificationSettings registers
        // its default, so the second check finds nothing to report.
        EXPECT_EQ(logged.size(), 1u);
        std::ifstream damaged(folder + "/preferences.json.damaged");
        std::string kept((std::istreambuf_iterator<char>(damaged)), {});
        EXPECT_EQ(kept, text);
    }
}

TEST_F(PreferencesTest, PreferencesFileIsNeverWrittenThroughALink) {
    // Used here for the folders it makes; the file itself gives way to a link.
    writeRaw("{}");
    ::unlink(file().c_str());
    const std::string target = dir.path() + "/elsewhere";
    std::ofstream(target) << "untouched";
    ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
    Preferences prefs(folder, log);
    // The load has skipped the link, so the store starts empty. This save must put a new file in
    // the link's place and leave the target alone.
    prefs.setBool(kAlertsEnabled, true);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "untouched");
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// An uninstall removes the file and its folder; whatever the still running
// application sets afterwards stays in memory and brings neither back.
TEST_F(PreferencesTest, AfterRemovalNothingIsWrittenAgain) {
    Preferences prefs(folder, log);
    prefs.setBool(kAlertsEnabled, true);
    ASSERT_TRUE(std::filesystem::exists(file()));
    prefs.removePersistentDomain();
    // The preferences file was the folder's only entry, so the folder goes with it.
    EXPECT_FALSE(std::filesystem::exists(folder));
    prefs.setBool(kAlertsEnabled, false);
    prefs.setString("later", "value");
    // Served from memory, since saving has stopped for this object.
    EXPECT_EQ(prefs.stringValue("later"), "value");
    EXPECT_FALSE(std::filesystem::exists(folder));

    // A folder that holds something else stays, without the file.
    Preferences other(folder, log);
    // Stopping applies to one object, not to the path: this new Preferences saves normally and
    // creates the folder again.
    other.setBool(kAlertsEnabled, true);
    std::ofstream(folder + "/kept.txt") << "mine";
    other.removePersistentDomain();
    EXPECT_TRUE(std::filesystem::exists(folder + "/kept.txt"));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PreferencesTest, TurningAlertsOnAsksForAuthorizationOnce) {
    Preferences prefs(folder, log);
    NotificationSettings notes(prefs);
    fakes::FakeDesktopNotifier notifier;
    // The callback reads the setting each time it is called, so the authorization follows later
    // switches without being told.
    NotificationAuthorization authorization(notifier, [&] { return notes.alertsEnabled(); });
    notes.setAuthorization(&authorization);

    notes.setAlertsEnabled(false);
    // Switching off must not raise a question, even with the authorization attached.
    EXPECT_TRUE(notifier.probes.empty());
    notes.setAlertsEnabled(true);
    ASSERT_EQ(notifier.probes.size(), 1u);
    // A second caller while the question is open shares it.
    std::vector<bool> answers;
    authorization.ensureAuthorized([&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(notifier.probes.size(), 1u);
    // Answers the single open probe, which also completes the second caller waiting on it.
    notifier.probes[0](true);
    EXPECT_EQ(answers, std::vector<bool>{true});
    authorization.post("Title", "Body", std::string("tessarune://search"));
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0].link, "tessarune://search");
    // The post relied on the answer already given, so the count stays at one.
    EXPECT_EQ(notifier.probes.size(), 1u);
    // Alerts off: no question, nothing shown.
    notes.setAlertsEnabled(false);
    authorization.post("T", "B");
    EXPECT_EQ(notifier.shown.size(), 1u);
}

// Each case sets the service's starting state and the recorded choice, makes one call to the
// default rule, then compares the number of registrations, the resulting state and whether the
// question is settled.
TEST_F(PreferencesTest, LoginItemDefaultRule) {
    struct Case {
        const char* name;
        bool enabledAtStart;
        bool userHasChosen;
        bool registerEnables;  // false: the system holds it
        std::optional<Error> failure;
        int expectRegisters;
        bool expectEnabled, expectChosen;
    };
    // In the held case registration reports success but the item stays off: one call, not enabled,
    // not settled, so a later start may try again. The already enabled case makes no call and
    // still settles, because the item being on is what the rule wants.
    const std::vector<Case> cases = {
        {"fresh: registers and settles", false, false, true, std::nullopt, 1, true, true},
        {"already enabled: settles only", true, false, true, std::nullopt, 0, true, true},
        {"held for approval: tries again next time", false, false, false, std::nullopt, 1, false, false},
        {"registration fails", false, false, true, Error{"d", 1, "disk full"}, 1, false, false},
        {"user said no: stays off", false, true, true, std::nullopt, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preferences prefs(folder, log);
        // Clears what an earlier case left and keeps this object off the disk. It must come before
        // the choice is set, since it empties the stored values.
        prefs.removePersistentDomain();
        if (c.userHasChosen) prefs.setBool(kLoginItemUserHasChosen, true);
        fakes::FakeLoginItemService service;
        service.enabled = c.enabledAtStart;
        service.registerEnables = c.registerEnables;
        // The queued failure takes precedence over registerEnables, which is true in that case,
        // and the item stays off.
        if (c.failure) service.results.push_back(*c.failure);
        LoginItemManager manager(service, prefs);
        manager.enableByDefaultIfUndecided();
        EXPECT_EQ(service.registerCalls, c.expectRegisters);
        EXPECT_EQ(manager.isEnabled(), c.expectEnabled);
        EXPECT_EQ(prefs.boolValue(kLoginItemUserHasChosen), c.expectChosen);
        if (c.failure) {
            EXPECT_EQ(manager.lastError(), "disk full");
        }
    }
}

TEST_F(PreferencesTest, FailedUnregistrationKeepsEnabledAndALaterSuccessClearsTheError) {
    Preferences prefs(folder, log);
    fakes::FakeLoginItemService service;
    service.enabled = true;
    // One result is queued, so the first unregistration fails and the second, further down, goes
    // through.
    service.results = {Error{"d", 1, "permission denied"}};
    LoginItemManager manager(service, prefs);
    manager.userChose(false);
    // The manager reports what the service says after the attempt, not the false that was asked
    // for.
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(manager.lastError(), "permission denied");
    // The choice stands although applying it failed.
    EXPECT_TRUE(prefs.boolValue(kLoginItemUserHasChosen));
    manager.setEnabled(false);
    EXPECT_FALSE(manager.isEnabled());
    // A success publishes an empty error, which clears the earlier message.
    EXPECT_EQ(manager.lastError(), std::nullopt);
    // The item is off, which would normally make the default rule register it, but the recorded
    // choice stops it first.
    manager.enableByDefaultIfUndecided();
    EXPECT_FALSE(manager.isEnabled());
}

}  // namespace
}  // namespace tr::app
