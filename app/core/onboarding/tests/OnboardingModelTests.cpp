// The setup assistant's rules: the walks, when the user may go on, the
// capsules' fills, the ways out, the watches on the fake clock, the
// extension probe's reading, and the automatic-snapshot choices with the
// policies they write.
#include <gtest/gtest.h>

#include "app/core/onboarding/tests/OnboardingFakes.hpp"
#include "app/platform/ExtensionRegistry.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using testing::OnboardingRig;
using testing::onboardingVolume;
using testing::pump;
using K = OnboardingPageKind;

// GoogleTest builds a new fixture, and with it a new rig, for each TEST_F, so what one test does
// to the fakes does not reach the next. Within a test the state carries over, which is why the
// table-driven tests reset it per case.
class OnboardingTest : public ::testing::Test, public OnboardingRig {
protected:
    // Runs Done's writing to its end; the volumes written, in order.
    std::vector<std::string> applyChoices() {
        bool done = false;
        model->applyAutoSnapshotChoices([&] { done = true; });
        for (int i = 0; i < 20 && !done; ++i) pump();
        EXPECT_TRUE(done);
        std::vector<std::string> written;
        // A refused write is recorded by the fake as well, so the result lists the attempts in
        // order and not the successes.
        for (const auto& [id, policy] : helper.writes) written.push_back(id);
        return written;
    }
};

// ---- Walk ----

TEST_F(OnboardingTest, FullWalkHasFivePagesAndRepairWalkThree) {
    EXPECT_EQ(model->pages(), (std::vector<K>{K::welcome, K::helper, K::fullDiskAccess, K::finder, K::allSet}));
    host.repair = true;
    EXPECT_EQ(model->pages(), (std::vector<K>{K::helper, K::fullDiskAccess, K::finder}));
    // The step is still 0, but index 0 now names the helper page, because the repair walk has
    // neither the welcome nor the closing page.
    EXPECT_EQ(model->currentPage(), K::helper);
    EXPECT_STREQ(OnboardingModel::page(K::helper, true).subtitle,
                 "Tessarune's system service needs to be reconnected before it can continue.");
    EXPECT_STREQ(OnboardingModel::page(K::helper, false).subtitle,
                 "Tessarune needs a small system service to work with snapshots. Here is what it does.");
}

// One model serves the whole table. Each case first walks to its page with the conditions met,
// because next() refuses to leave an unfinished page, and only then sets up the state to judge.
// The extension page is blocked only by a known false: an unknown state passes like an enabled
// one.
TEST_F(OnboardingTest, CanProceedFollowsEachPagesCondition) {
    struct Case {
        const char* name;
        int step;
        std::function<void()> arrange;
        bool expected;
    };
    const Case cases[] = {
        {"welcome always", 0, [] {}, true},
        {"helper offline", 1, [&] { host.online = false; }, false},
        {"helper online", 1, [&] { host.online = true; }, true},
        {"access missing", 2, [&] { host.access = false; }, false},
        {"access granted", 2, [&] { host.access = true; }, true},
        {"extension unknown", 3, [&] { extensions.answers = {std::nullopt}; }, true},
        {"extension enabled", 3, [&] { extensions.answers = {true}; }, true},
        {"extension not enabled", 3, [&] { extensions.answers = {false}; }, false},
        {"all set always", 4, [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.online = host.access = true;
        model->windowHidden();
        extensions.answers.clear();  // unknown, so every page can be passed
        // Clearing the fake's answers does not change what the model last read, so a probe has to
        // run here to replace a false left by an earlier case.
        model->windowShown();
        pump();
        model->windowHidden();
        // Walk to the page with every condition met, then set the case.
        while (model->step() > 0) model->back();
        for (int i = 0; i < c.step; ++i) model->next();
        ASSERT_EQ(model->step(), c.step);
        c.arrange();
        model->windowShown();  // runs the probe once
        pump();
        EXPECT_EQ(model->canProceed(), c.expected);
    }
}

TEST_F(OnboardingTest, NextStaysPutWhileThePageIsNotDone) {
    model->next();
    ASSERT_EQ(model->currentPage(), K::helper);
    model->next();
    EXPECT_EQ(model->currentPage(), K::helper);
    host.online = true;
    model->next();
    EXPECT_EQ(model->currentPage(), K::fullDiskAccess);
}

TEST_F(OnboardingTest, StepFillsShowPassedCurrentAndPagesAheadAlreadyDone) {
    host.online = true;  // the helper page ahead is done: green
    host.access = false;
    extensions.answers = {true};
    model->windowShown();
    pump();
    using F = StepFill;
    EXPECT_EQ(model->stepFill(0), F::current);
    EXPECT_EQ(model->stepFill(1), F::aheadDone);
    EXPECT_EQ(model->stepFill(2), F::ahead);
    EXPECT_EQ(model->stepFill(3), F::aheadDone);
    EXPECT_EQ(model->stepFill(4), F::ahead);  // the last page ahead is never green
    model->next();
    model->next();
    EXPECT_EQ(model->stepFill(0), F::passed);
    EXPECT_EQ(model->stepFill(1), F::passed);
    EXPECT_EQ(model->stepFill(2), F::current);
    // An unknown extension state does not count as done.
    extensions.answers = {std::nullopt};
    // The model keeps its last reading, so the changed answer shows only after the next timed
    // probe, one spacing later. An unknown state lets the user pass the finder page but does not
    // paint its capsule green.
    advance(OnboardingModel::kExtensionProbeSpacing);
    EXPECT_EQ(model->stepFill(3), F::ahead);
}

// The raw step is kept while the page shown is clamped. Step 4 in the three-page repair walk reads
// as index 2, the finder page; next() leaves it at 4, and back() makes it 3, which is still past
// index 2.
TEST_F(OnboardingTest, StepPastTheListIsClampedToTheLastPage) {
    host.online = host.access = true;
    for (int i = 0; i < 4; ++i) model->next();
    ASSERT_EQ(model->step(), 4);
    host.repair = true;  // the walk became the repair walk while on the last page
    EXPECT_EQ(model->currentPage(), K::finder);
    EXPECT_TRUE(model->isLastPage());
    model->next();
    EXPECT_EQ(model->step(), 4);
    model->back();
    EXPECT_EQ(model->step(), 3);
}

// The first and last cases differ only in the manual flag: one closes, the other quits. If the
// flag were reset before it was read, the first would quit as well. Completion is marked only in
// the ready case, where both the service and access are there.
TEST_F(OnboardingTest, CloseOrQuitReadsTheAnswerBeforeResettingTheManualFlag) {
    struct Case {
        const char* name;
        bool online, grace, completedBefore, manual, access;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // Opened from the menu with setup not ready: Close, no completion.
        {"manual, not ready", true, false, false, true, false, {"presentedManually", "close"}},
        {"ready", true, false, false, false, true, {"presentedManually", "markCompleted", "close"}},
        {"offline without grace, completed before", false, false, true, false, true, {"presentedManually", "quit"}},
        {"offline in grace, completed before", false, true, true, false, true, {"presentedManually", "close"}},
        {"first walk, not ready", true, false, false, false, false, {"presentedManually", "quit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.order.clear();
        host.online = c.online;
        host.grace = c.grace;
        host.completedBefore = c.completedBefore;
        host.manual = c.manual;
        host.access = c.access;
        model->closeOrQuit();
        EXPECT_EQ(host.order, c.calls);
        EXPECT_FALSE(host.manual);
    }
}

TEST_F(OnboardingTest, DoneDisablesItselfWhileTheChoicesAreWrittenThenCloses) {
    host.list = {onboardingVolume("A", "/", true)};
    helper.hold = true;
    model->finish();
    EXPECT_TRUE(model->applying());
    model->finish();  // a second press while writing does nothing
    pump();
    EXPECT_EQ(helper.held(), 1u);
    // An answer can lead to a further call, so releasing once is not enough; the pump lets that
    // call come in before held() is asked again.
    while (helper.held()) {
        helper.release();
        pump();
    }
    EXPECT_FALSE(model->applying());
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(helper.writes.size(), 1u);
}

// Two presses lead from the helper page to the finder page, the last of the repair walk. Done
// there obeys the same rule as going on: a known false keeps the window open, an unknown state
// lets it close.
TEST_F(OnboardingTest, RepairDoneClosesOnlyWhenThePageIsDone) {
    host.repair = true;
    host.online = host.access = true;
    model->next();
    model->next();
    extensions.answers = {false};
    model->windowShown();
    pump();
    model->dismiss();
    EXPECT_EQ(host.closes, 0);
    extensions.answers = {std::nullopt};
    advance(OnboardingModel::kExtensionProbeSpacing);
    model->dismiss();
    EXPECT_EQ(host.closes, 1);
}

// ---- Watches ----

TEST_F(OnboardingTest, ExtensionProbeRunsEveryTwoSecondsWhileTheWindowIsShown) {
    // One answer is used per probe, so the state shows which probe the model has read: unknown at
    // 0 s, false at 2 s, true at 4 s.
    extensions.answers = {std::nullopt, false, true};
    model->windowShown();
    pump();
    EXPECT_EQ(extensions.probes, 1);
    EXPECT_EQ(model->extensionState(), std::nullopt);
    advance(1900ms);
    EXPECT_EQ(extensions.probes, 1);
    advance(100ms);
    EXPECT_EQ(extensions.probes, 2);
    EXPECT_EQ(model->extensionState(), std::optional<bool>(false));
    advance(2s);
    EXPECT_EQ(model->extensionState(), std::optional<bool>(true));
    model->windowHidden();
    advance(10s);
    EXPECT_EQ(extensions.probes, 3);
}

// The reading depends only on exit status and output, so it needs no rig. The first character that
// is not white space decides: a plus means enabled, a minus or the bare identifier not enabled. A
// non-zero status, blank output or bytes that are not UTF-8 give unknown instead of false, so the
// finder page does not hold the user up.
TEST(ExtensionProbe, OutputReadsAsTheExtensionsState) {
    struct Case {
        const char* name;
        int status;
        std::string output;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"plus", 0, "+    com.brambleoak.tessarune.findersync(1.0)\n", true},
        {"plus over several lines", 0, "+ a\n- b\n", true},
        {"minus", 0, "-    com.brambleoak.tessarune.findersync(1.0)\n", false},
        {"leading white space, then the identifier", 0, "   com.brambleoak.tessarune.findersync\n", false},
        {"leading white space, then plus", 0, " \t\n+ x", true},
        {"empty", 0, "", std::nullopt},
        {"blank", 0, " \n\t \r\n", std::nullopt},
        {"non-zero status", 1, "+ x", std::nullopt},
        {"could not start", -1, "", std::nullopt},
        {"not UTF-8", 0, std::string("+ \xff\xfe"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extensionStateFromProbe(c.status, c.output), c.expected);
    }
}

TEST_F(OnboardingTest, AccessGrantedAtOnceProbesOnceAndOpensNothing) {
    host.probeAnswer = true;
    model->accessCardShown();
    EXPECT_EQ(host.rechecks, 1);
    EXPECT_EQ(accessOpened, 0);
    EXPECT_FALSE(model->isWatchingAccess());
}

TEST_F(OnboardingTest, MissingAccessOpensSettingsOnceAndIsFoundWithinOneAndAHalfSeconds) {
    host.probeAnswer = false;
    model->accessCardShown();
    EXPECT_EQ(accessOpened, 1);
    ASSERT_TRUE(model->isWatchingAccess());
    advance(1500ms);
    // One probe ran when the card was shown and one after 1.5 s; the second does not open the
    // settings again.
    EXPECT_EQ(host.rechecks, 2);
    EXPECT_EQ(accessOpened, 1);
    host.probeAnswer = true;  // the user turns the switch on
    advance(1500ms);
    EXPECT_TRUE(host.access);
    EXPECT_FALSE(model->isWatchingAccess());
    // The count is kept here because the watch has ended: at 1.5 s apart, three more probes would
    // fall into the next 5 s.
    const int rechecks = host.rechecks;
    advance(5s);
    EXPECT_EQ(host.rechecks, rechecks);
}

// Opening the settings is tied to a showing, not to a call: the second call finds the card already
// shown, while hiding it ends the showing and the next one opens the settings anew.
TEST_F(OnboardingTest, ShowingTheAccessCardAgainOpensSettingsAgain) {
    host.probeAnswer = false;
    model->accessCardShown();
    model->accessCardShown();  // a redraw while shown opens nothing more
    EXPECT_EQ(accessOpened, 1);
    model->accessCardHidden();
    pump();
    const int rechecks = host.rechecks;
    // A watch still running would probe three times in 5 s, so the margin of one still tells a
    // cancelled watch from a live one.
    advance(5s);
    EXPECT_LE(host.rechecks, rechecks + 1);  // the cancelled pause probes once
    model->accessCardShown();
    EXPECT_EQ(accessOpened, 2);
}

// A repeated call during one showing starts nothing. Hiding the card cancels its run, and the next
// showing adds a new run instead of reviving the cancelled one, so the list grows to two.
TEST_F(OnboardingTest, HelperCardStartsOneEnablingRunPerShowing) {
    model->helperCardShown();
    model->helperCardShown();
    ASSERT_EQ(host.enableRuns.size(), 1u);
    model->helperCardHidden();
    EXPECT_TRUE(host.enableRuns[0]->isCancelled());
    model->helperCardShown();
    EXPECT_EQ(host.enableRuns.size(), 2u);
}

// The user's choice is on record before the service is asked, so a failed
// change is not turned back on by the next showing.
TEST_F(OnboardingTest, LoginSwitchStoresTheChoiceBeforeTheCall) {
    // Reads the stored flag at the moment of each call, which makes the order visible: had the
    // manager called the service first, the flag would be recorded as it was before the choice.
    class Recording final : public LoginItemService {
    public:
        explicit Recording(Preferences& p) : prefs(p) {}
        Preferences& prefs;
        std::vector<bool> chosenAtCall;
        bool enabled = true;
        bool isEnabled() override { return enabled; }
        Status registerItem() override {
            chosenAtCall.push_back(prefs.boolValue(prefkeys::kLoginItemUserHasChosen));
            return {};
        }
        Status unregisterItem() override {
            chosenAtCall.push_back(prefs.boolValue(prefkeys::kLoginItemUserHasChosen));
            return Error{kTessaruneErrorDomain, 1, "The login item could not be removed."};
        }
        void openSettings() override {}
    } service(preferences);
    LoginItemManager login(service, preferences);
    OnboardingModel m({host, login, schedules, helper, extensions, clock, probes, {}, {}, {}, {}});
    m.setLoginItemEnabled(false);
    EXPECT_EQ(service.chosenAtCall, std::vector<bool>{true});
    EXPECT_TRUE(login.isEnabled());  // the switch shows the real state
    EXPECT_EQ(login.lastError(), std::optional<std::string>("The login item could not be removed."));
    service.enabled = false;
    m.helperCardShown();  // the next showing leaves the user's choice alone
    EXPECT_EQ(service.chosenAtCall.size(), 1u);
}

// ---- Automatic snapshots ----

TEST_F(OnboardingTest, EligibleVolumesAreMountedSnapshotCapableAndNoBackup) {
    // Each of the first five volumes is ruled out by one thing: no mount point, a file system
    // without snapshots, or the last argument. "Backup" matches in either case, and "Preboot" is
    // left out as well. The others come back in list order.
    const std::vector<volumes::APFSVolume> list = {
        onboardingVolume("unmounted", std::nullopt),
        onboardingVolume("ext4", "/mnt/ext", false, "ext4"),
        onboardingVolume("backup", "/media/b", false, "btrfs", "Backup"),
        onboardingVolume("backup-lower", "/media/c", false, "btrfs", "backup"),
        onboardingVolume("preboot", "/media/p", false, "btrfs", "Preboot"),
        onboardingVolume("home", "/home", true),
        onboardingVolume("plain", "/media/d"),
    };
    std::vector<std::string> ids;
    for (const auto& v : OnboardingModel::eligibleVolumes(list)) ids.push_back(v.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"home", "plain"}));
}

// A listed home volume is the data volume if it is internal, and the root then is not. The root
// takes over when the home mount is unknown, is the root itself or is not listed. An external home
// volume leaves no data volume at all: the root does not step in.
TEST_F(OnboardingTest, TheMacsDataVolumeIsTheInternalHomeVolumeElseTheRoot) {
    const auto root = onboardingVolume("root", "/", true);
    const auto home = onboardingVolume("home", "/home", true);
    const auto externalHome = onboardingVolume("home", "/home", false);
    struct Case {
        const char* name;
        std::vector<volumes::APFSVolume> list;
        std::optional<std::string> homeMount;
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {"home volume listed", {root, home}, "/home", {false, true}},
        {"home on the root", {root, home}, "/", {true, false}},
        {"home volume not listed", {root}, "/home", {true}},
        {"home unknown", {root, home}, std::nullopt, {true, false}},
        {"home volume external", {root, externalHome}, "/home", {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> got;
        for (const auto& v : c.list) got.push_back(OnboardingModel::isMacDataVolume(v, c.list, c.homeMount));
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(OnboardingTest, SeedingFollowsTheStoredScheduleElseTheDefault) {
    host.list = {onboardingVolume("HOME", "/home", true), onboardingVolume("DATA", "/media/data"),
                 onboardingVolume("NEW", "/media/new"), onboardingVolume("HOMEOFF", "/media/off")};
    // With home at /home, the default would turn HOME on and the others off. The stored policies
    // are set against that, HOME off and DATA on, so the result shows which of the two won.
    host.home = "/home";
    SchedulePolicy on = SchedulePolicy::defaults(), off = SchedulePolicy::defaults();
    off.enabled = false;
    // The key is lower case while the volume's id is DATA; the two still match.
    helper.stored["data"] = on;   // set up earlier: stays on
    helper.stored["HOME"] = off;  // turned off earlier: stays off
    model->windowShown();
    pump();
    model->featuresPageShown();
    EXPECT_EQ(model->choices(), (std::map<std::string, bool>{
                                    {"HOME", false}, {"DATA", true}, {"NEW", false}, {"HOMEOFF", false}}));
    EXPECT_EQ(permissionAsks, 1);
}

TEST_F(OnboardingTest, StoredSchedulesArrivingAfterTheSeedReplaceOnlyUntouchedSeeds) {
    host.list = {onboardingVolume("A", "/media/a"), onboardingVolume("B", "/media/b")};
    helper.stored["A"] = SchedulePolicy::defaults();
    helper.stored["B"] = SchedulePolicy::defaults();
    helper.hold = true;
    model->windowShown();
    model->featuresPageShown();  // before the helper answered: the defaults
    EXPECT_EQ(model->choices(), (std::map<std::string, bool>{{"A", false}, {"B", false}}));
    // The value is the same false the seed had, but setting it marks B as the user's. When the
    // stored schedules arrive, A follows its enabled schedule and B does not.
    model->setChoice("B", false);  // the user's own choice
    helper.release();
    pump();
    EXPECT_EQ(model->choices(), (std::map<std::string, bool>{{"A", true}, {"B", false}}));
}

TEST_F(OnboardingTest, ChoicesSurviveLeavingThePage) {
    host.list = {onboardingVolume("A", "/", true)};
    model->featuresPageShown();
    // The only volume is the internal root, which the default seeds on, so a second seeding would
    // show up as true.
    model->setChoice("A", false);
    model->featuresPageShown();
    EXPECT_FALSE(model->choices().at("A"));
}

TEST_F(OnboardingTest, AppliedPolicyFillsAndClampsTheCountsAndRaisesTheFloor) {
    SchedulePolicy stored = SchedulePolicy::defaults();
    // 9 comes down to 4 and 0 goes up to 1; daily, weekly and monthly have no entry here and are
    // filled in with 7, 4 and 1.
    stored.retention = {{SnapshotCadence::freq, 9}, {SnapshotCadence::hourly, 0}};
    stored.lowSpaceBytes = 2'000'000'000;
    stored.tracked = false;
    stored.protectForeignSnapshots = false;
    auto p = OnboardingModel::appliedPolicy(stored, true);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.retention, (std::map<SnapshotCadence, int64_t>{{SnapshotCadence::freq, 4},
                                                               {SnapshotCadence::hourly, 1},
                                                               {SnapshotCadence::daily, 7},
                                                               {SnapshotCadence::weekly, 4},
                                                               {SnapshotCadence::monthly, 1}}));
    EXPECT_EQ(p.lowSpaceBytes, 5'000'000'000);
    EXPECT_EQ(p.tracked, std::optional<bool>(false));
    EXPECT_FALSE(p.protectForeignSnapshots);
    // 5,000,000,000 is a minimum and not a fixed value: 2,000,000,000 was raised to it,
    // 30,000,000,000 is kept. The monthly count of 40 comes down to 12.
    stored.lowSpaceBytes = 30'000'000'000;
    stored.retention[SnapshotCadence::monthly] = 40;
    p = OnboardingModel::appliedPolicy(stored, false);
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.lowSpaceBytes, 30'000'000'000);
    EXPECT_EQ(p.retention.at(SnapshotCadence::monthly), 12);
}

// A volume whose schedule cannot be read is left alone: writing defaults
// over it lost its cadences, retention and flags. The other volumes are
// written and the auto-refresh restarts once.
TEST_F(OnboardingTest, ApplySkipsAFailedReadAndAFailedWriteAndGoesOn) {
    // The volumes are worked through in list order, and the first read and the first write are the
    // ones that fail. UNREADABLE takes the read failure and gets no write, so the write failure
    // falls to FAILS. Reordering this list would change which volume meets which failure. GONE is
    // not mounted and takes no part.
    host.list = {onboardingVolume("UNREADABLE", "/media/u"), onboardingVolume("FAILS", "/media/f"),
                 onboardingVolume("OK", "/", true), onboardingVolume("GONE", std::nullopt)};
    host.home = "/";
    SchedulePolicy custom = SchedulePolicy::defaults();
    custom.enabledCadences = {SnapshotCadence::weekly};
    custom.tracked = false;
    helper.stored["UNREADABLE"] = custom;
    helper.stored["OK"] = custom;
    helper.readFailures = {Error{kTessaruneErrorDomain, 1099, "Helper socket call timed out after 15s."}};
    helper.writeFailures = {Error{kTessaruneErrorDomain, 1, "Could not save the schedule."}};
    EXPECT_EQ(applyChoices(), (std::vector<std::string>{"FAILS", "OK"}));
    EXPECT_EQ(helper.stored["UNREADABLE"], custom);
    // The policy written is the volume's own stored one with the choice applied, so its weekly
    // cadence and its tracked flag survive.
    const auto& ok = helper.stored["OK"];
    EXPECT_TRUE(ok.enabled);
    EXPECT_EQ(ok.enabledCadences, custom.enabledCadences);
    EXPECT_EQ(ok.tracked, std::optional<bool>(false));
    EXPECT_EQ(host.restarts, 1);
}

// With nothing to read or write, the end of the run must still be reached: the callback reports
// it, and the restart is not tied to a write.
TEST_F(OnboardingTest, ApplyWithoutEligibleVolumesStillRestartsTheAutoRefresh) {
    host.list = {onboardingVolume("X", std::nullopt)};
    bool done = false;
    model->applyAutoSnapshotChoices([&] { done = true; });
    pump();
    EXPECT_TRUE(done);
    EXPECT_TRUE(helper.writes.empty());
    EXPECT_EQ(helper.reads, 0);
    EXPECT_EQ(host.restarts, 1);
}

// Opened again from the menu, Done keeps a schedule the user set up before:
// seeding it "off" turned it off.
TEST_F(OnboardingTest, ReopenedWalkKeepsAnEnabledScheduleOfAnotherVolume) {
    host.list = {onboardingVolume("ROOT", "/", true), onboardingVolume("DATA", "/media/data")};
    host.home = "/";
    helper.stored["DATA"] = SchedulePolicy::defaults();
    model->windowShown();
    pump();
    model->featuresPageShown();
    bool done = false;
    model->applyAutoSnapshotChoices([&] { done = true; });
    for (int i = 0; i < 20 && !done; ++i) pump();
    ASSERT_TRUE(done);
    EXPECT_TRUE(helper.stored["DATA"].enabled);
    EXPECT_TRUE(helper.stored["ROOT"].enabled);
}

// The stored schedules could not be listed: the seeds are guesses, so Done
// leaves the volumes the user did not switch as they are, and the page
// says why. A volume the user switched is written.
TEST_F(OnboardingTest, UnreadableStoredSchedulesLeaveUntouchedVolumesAsTheyAre) {
    // The stored state is the opposite of the default for both untouched volumes: DATA is on where
    // the default is off, and ROOT is off where the default is on. Writing either seed would
    // therefore show up below.
    host.list = {onboardingVolume("ROOT", "/", true), onboardingVolume("DATA", "/media/data"),
                 onboardingVolume("PICKED", "/media/picked")};
    host.home = "/";
    helper.stored["DATA"] = SchedulePolicy::defaults();
    SchedulePolicy off = SchedulePolicy::defaults();
    off.enabled = false;
    helper.stored["ROOT"] = off;
    helper.listFailure = Error{kTessaruneErrorDomain, 1099, "Helper socket call timed out after 15s."};
    int changes = 0;
    QObject::connect(model.get(), &OnboardingModel::choicesChanged, [&] { ++changes; });
    model->windowShown();
    pump();
    EXPECT_EQ(model->storedSchedulesError(), std::optional<std::string>("Helper socket call timed out after 15s."));
    EXPECT_GE(changes, 1) << "the page is told to show the failure";
    model->featuresPageShown();
    model->setChoice("PICKED", true);
    EXPECT_EQ(applyChoices(), (std::vector<std::string>{"PICKED"}));
    EXPECT_TRUE(helper.stored["DATA"].enabled) << "a schedule the user set up was turned off";
    EXPECT_FALSE(helper.stored["ROOT"].enabled);
    EXPECT_EQ(host.restarts, 1);

    // Read again with success: the failure is gone and Done writes every volume.
    helper.listFailure.reset();
    // Showing the window again starts a new read even though it was not hidden in between, and a
    // good answer clears the kept error.
    model->windowShown();
    pump();
    EXPECT_EQ(model->storedSchedulesError(), std::nullopt);
}

}  // namespace
}  // namespace tr::app
