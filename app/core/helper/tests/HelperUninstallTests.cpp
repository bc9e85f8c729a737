/*
 * Tests the uninstall flow from its first question to the final alert, against fakes for the
 * service manager, login item, prompter and helper, with real files in a temporary folder.
 * Scripted answers drive the questions, and callbacks built by the fixture record what the flow
 * asks for and give back what each test prepared. The expected order is questions, then the
 * request to the helper to unmount, then the login item, then the service clean-up, then removal
 * of the user's data, with the result alert and the quit at the end. A failed step must leave the
 * data in place and the application running. Two tests stand apart from the flow: one compares the
 * result texts directly, and one checks mount detection with a real mount, for which it needs
 * root.
 */
#include "app/core/helper/HelperUninstall.hpp"
#include "app/core/volumes/VolumeDetailModel.hpp"
#include "app/core/shell/ActivityStore.hpp"
#include "app/core/search/SpotlightIndexer.hpp"
#include "app/platform/SqliteDeletedFilesIndex.hpp"

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/core/tests/CoreFakes.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;
using testing::pump;
using Style = Prompter::Style;
using protocol::SnapshotNameOutcome;
using protocol::SnapshotRecord;

// The id also serves as name and mount path, so "A" is mounted at /mnt/A. The default kind is one
// whose snapshots the flow lists; a test passes another kind, such as ext4, to get a volume that
// must be skipped.
volumes::APFSVolume volume(std::string id, std::string kind = "btrfs") {
    volumes::APFSVolume v;
    v.id = std::move(id);
    v.name = v.id;
    v.mountPath = "/mnt/" + v.id;
    v.fileSystemKind = std::move(kind);
    return v;
}

// Only the name is filled in, because the tests tell own snapshots from foreign ones by the name's
// prefix alone.
SnapshotRecord record(std::string name) {
    SnapshotRecord r;
    r.name = std::move(name);
    return r;
}

// Member order matters here: paths are built from the temporary folder, the manager takes the
// fakes declared above it, and the uninstaller comes last because make() uses nearly all of them.
// Destruction runs the other way, so the uninstaller goes before what it works with.
class HelperUninstallTest : public ::testing::Test {
public:
    HelperUninstallTest() {
        testing::ensureApplication();
        service.current = ServiceStatus::enabled;
        loginItem.enabled = true;
        // Storing a value puts preferences.json on disk, so that later checks can tell a kept file
        // from a removed one.
        preferences.setBool("setup.onboardingCompleted", true);
        fs::create_directories(fs::path(program).parent_path());
        // The installation object was already built from this path by a member initializer; the
        // file itself appears only here, in the constructor's body.
        std::ofstream(program) << "installed";
        for (const auto& p : userData) {
            fs::create_directories(p + "/inner");
            std::ofstream(p + "/inner/file") << "x";
        }
        // Monitoring runs before each test begins, so a cancelled or failed uninstall can be
        // checked for leaving it on and a finished one for stopping it.
        manager.startMonitoring();
        pump();
    }

    // The lambdas read the fixture's members when called, not when made. A test can therefore fill
    // in listings, answers and mounts after the uninstaller exists, as long as it does so before
    // run().
    std::unique_ptr<HelperUninstall> make() {
        HelperUninstall::Dependencies d{manager, service, loginItem, prompter, preferences, offloader};
        d.listVolumes = [this] { return volumes; };
        // The id is noted before the answer is looked up, so a volume whose listing fails still
        // shows in the list of those asked. A volume with no prepared listing gets an error, not
        // an empty list.
        d.listSnapshots = [this](const std::string& id) -> Result<HelperUninstall::Snapshots> {
            listed.push_back(id);
            if (auto it = listings.find(id); it != listings.end()) return it->second;
            return Error{"test", 1, "listing failed"};
        };
        // Keeps the request for each volume, then answers like the listing does: without a
        // prepared answer the whole request fails, which differs from an answer that reports
        // failures for single snapshots.
        d.deleteSnapshots = [this](const HelperUninstall::DeleteSpecs& specs,
                                   const std::string& id) -> Result<HelperUninstall::Outcomes> {
            deletions[id] = specs;
            if (auto it = deleteAnswers.find(id); it != deleteAnswers.end()) return it->second;
            return Error{"test", 1, "delete failed"};
        };
        d.ownedMountPaths = [this] { return owned; };
        // Answers from a set the test fills beforehand. The set does not react to an unmount
        // request or a clean-up, so it describes the state after both.
        d.isMountPoint = [this](const std::string& p) { return stillMounted.count(p) > 0; };
        d.userDataPaths = userData;
        d.terminate = [this] { ++terminations; };
        d.installation = &installation;
        d.helperMountPaths = [this] { return recorded; };
        d.unmountSnapshots = [this](const std::vector<std::string>& paths) {
            unmountRequests.push_back(paths);
            // True only if neither the clean-up nor the login item's removal has happened yet,
            // which is how a test proves that the helper was asked first. It is computed from the
            // fakes' counters, so a test that runs the flow twice must reset those in between.
            servicesRanAtUnmount = service.cleanups.empty() && loginItem.unregisterCalls == 0;
            return unmountAnswer;
        };
        return std::make_unique<HelperUninstall>(d);
    }

    // Runs the whole flow from the menu item.
    void run() {
        bool ended = false;
        // The flow reports its end through the callback, and that takes turns of the event loop.
        // Twenty turns are the limit, so a flow that hangs fails the test instead of blocking it.
        uninstaller->confirmUninstall([&] { ended = true; });
        for (int i = 0; i < 20 && !ended; ++i) pump();
        // A failed ASSERT leaves run() only; the calling test goes on to its next statement.
        ASSERT_TRUE(ended);
    }
    // Returns one answer for the whole state, so that a table of cases can repeat the check. An
    // empty list of asked volumes stands for the snapshots: the flow must not even have looked for
    // them.
    bool nothingChanged() {
        bool dataKept = true;
        for (const auto& p : userData) dataKept = dataKept && fs::exists(p + "/inner/file");
        return !manager.isUninstalling() && service.cleanups.empty() && loginItem.unregisterCalls == 0 &&
               listed.empty() && dataKept && fs::exists(preferencesFile) && manager.isMonitoring() &&
               terminations == 0;
    }

    // Declared first because the members below derive their paths from it, and so that it is
    // destroyed after them.
    tr::testing::TempDir dir{"app-uninstall"};
    fakes::FakeServiceManager service;
    fakes::FakeLoginItemService loginItem;
    fakes::FakePrompter prompter;
    testing::FakeHelperEndpoint helper;
    testing::InlineOffloader offloader;
    InMemoryNotificationInbox inbox;
    runtime::FakeClock clock;
    Preferences preferences{dir.path() + "/config", [](const std::string&) {}};
    // Must name the file inside the folder given to the preferences object above; the checks for
    // kept or removed settings look here.
    const std::string preferencesFile = dir.path() + "/config/preferences.json";
    HelperManager manager{{service, helper, preferences, inbox, clock, offloader, nullptr, "", "1", [](bool, const std::string&) {}}};
    std::vector<std::string> userData = {dir.path() + "/data/Tessarune", dir.path() + "/cache/com.brambleoak.tessarune",
                                         dir.path() + "/cache/Tessarune"};
    std::vector<volumes::APFSVolume> volumes;
    std::map<std::string, HelperUninstall::Snapshots> listings;
    std::map<std::string, HelperUninstall::Outcomes> deleteAnswers;
    std::map<std::string, HelperUninstall::DeleteSpecs> deletions;
    std::vector<std::string> listed;
    // The product's own mounts. The clean-up is expected to receive exactly this list in a single
    // call.
    std::vector<std::string> owned = {"/media/V-a@snap-5", "/media/V-a@snap-9"};
    std::set<std::string> stillMounted;
    // The mounts the helper's record names. They go to the helper's unmount request and must not
    // turn up in the clean-up's list.
    std::vector<std::string> recorded;
    Result<HelperUninstall::PathOutcomes> unmountAnswer = HelperUninstall::PathOutcomes{};
    std::vector<std::vector<std::string>> unmountRequests;
    bool servicesRanAtUnmount = false;
    int terminations = 0;
    const std::string program = dir.path() + "/prefix/bin/Tessarune";
    InstallationState installation{program};
    // As the last initializer this runs when the other members are ready, yet before the
    // constructor's body has created any files.
    std::unique_ptr<HelperUninstall> uninstaller = make();
};

// The cases share one fixture without a reset of its counters, so a side effect in an early case
// would also fail the later ones.
TEST_F(HelperUninstallTest, CancellingAnyQuestionChangesNothing) {
    ASSERT_TRUE(fs::exists(preferencesFile));
    struct Case {
        const char* name;
        std::deque<int> answers;
        size_t questions;
    };
    // Answers are button positions, and -1 means the alert was closed. At the first question 0
    // goes on; at the second 0 keeps the snapshots, 1 deletes them and 2 cancels; at the third 0
    // cancels and 1 deletes. So {0, 1, 0} passes two questions and stops at the third, which gives
    // 3 alerts.
    const std::vector<Case> cases = {
        {"confirmation cancelled", {1}, 1},
        {"confirmation closed", {-1}, 1},
        {"snapshot question cancelled", {0, 2}, 2},
        {"snapshot question closed", {0, -1}, 2},
        {"second confirmation cancelled (its default)", {0, 1, 0}, 3},
        {"second confirmation closed", {0, 1, -1}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.shown.clear();
        prompter.answers = c.answers;
        run();
        pump();
        EXPECT_EQ(prompter.shown.size(), c.questions);
        EXPECT_TRUE(nothingChanged());
    }
    // These checks read the alerts left by the last case. They rely on the table ending with a
    // case that reaches the third question.
    EXPECT_EQ(prompter.shown[1].message, "Also delete all Tessarune snapshots?");
    EXPECT_EQ(prompter.shown[2].buttons, (std::vector<std::string>{"Cancel", "Delete Permanently"}));
}

TEST_F(HelperUninstallTest, KeepingSnapshotsRemovesEverythingElseAndQuits) {
    prompter.answers = {0, 0};
    // Starts as false, so the check further down also fails if the clean-up never runs.
    bool uninstallingDuringCleanup = false;
    service.onCleanup = [&] { uninstallingDuringCleanup = manager.isUninstalling() && !manager.isMonitoring(); };
    run();
    // Two questions and the result. Keeping the snapshots skips the second confirmation, which
    // puts the result at position 2.
    ASSERT_EQ(prompter.shown.size(), 3u);
    EXPECT_EQ(prompter.shown[0].message, "Disable and uninstall Tessarune services?");
    EXPECT_EQ(prompter.shown[0].style, Style::critical);
    EXPECT_EQ(prompter.shown[0].buttons, (std::vector<std::string>{"Disable and Remove Data", "Cancel"}));
    EXPECT_NE(prompter.shown[0].informative.find("\u2022 Disable \u201cOpen Tessarune at Login\u201d.\n"),
              std::string::npos);
    EXPECT_TRUE(listed.empty()) << "kept snapshots are not even listed";
    // The outer list has one entry per clean-up call, so this checks both that it ran once and
    // that it was given the two owned paths in order.
    EXPECT_EQ(service.cleanups, (std::vector<std::vector<std::string>>{owned}));
    EXPECT_TRUE(uninstallingDuringCleanup);
    EXPECT_EQ(loginItem.unregisterCalls, 1);
    for (const auto& p : userData) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(preferencesFile));
    const auto& result = prompter.shown[2];
    EXPECT_EQ(result.style, Style::informational);
    EXPECT_EQ(result.message, "Tessarune services were disabled");
    EXPECT_EQ(result.informative, "Configuration, databases, logs, and caches were removed. Tessarune will now quit; "
                                  "remove its installation folder to remove the application.");
    EXPECT_EQ(result.buttons, (std::vector<std::string>{"Quit Tessarune"}));
    EXPECT_EQ(terminations, 1);
    // The two flags differ: "uninstalling" holds only during the run, while "uninstalled" stays
    // set after a success.
    EXPECT_FALSE(manager.isUninstalling());
    EXPECT_TRUE(manager.isUninstalled());
    EXPECT_FALSE(manager.isMonitoring());
    EXPECT_EQ(manager.connection(), ConnectionState::offline("Tessarune helper disabled"));
    EXPECT_EQ(manager.state().kind, InstallState::Kind::notRegistered);
    // A unit the service manager still lists as enabled changes nothing:
    // the status line says one state.
    service.current = ServiceStatus::enabled;
    manager.refreshInstallState();
    EXPECT_EQ(manager.state().kind, InstallState::Kind::notRegistered);
    EXPECT_EQ(helperStatus(manager.state(), manager.connection()).text.toStdString(), "Helper: not installed");
}

// What the application still runs after an uninstall (the activity poll,
// the desktop search's feed after a volume list, a changed setting) wrote
// into this user's folders and brought them back seconds later.
TEST_F(HelperUninstallTest, NoWriterBringsBackTheUserFoldersOnceTheInstallationIsGone) {
    const std::string data = userData[0], config = dir.path() + "/config";
    // The helper's logs, read by each activity pass, under a root of the test's own.
    paths::setRootForTesting(dir.path() + "/root");
    // A second object for the same program file. The first case ends with the fixture's own
    // installation uninstalled, and the second case needs one under which the writers still write
    // until the file is removed.
    InstallationState byHand(program);
    struct Case {
        const char* name;
        InstallationState& installation;
        std::function<void()> uninstall;
    };
    const std::vector<Case> cases = {
        {"the application's own uninstall", installation,
         [&] {
             prompter.answers = {0, 0};
             run();
             ASSERT_TRUE(manager.isUninstalled());
         }},
        {"the installation and the user's folders removed by hand", byHand,
         [&] {
             // Removing the program file is what marks the installation as gone in this case, as
             // no uninstall flow runs. The folders are removed as well, so that any return of them
             // is visible.
             fs::remove(program);
             fs::remove_all(data);
             fs::remove_all(config);
         }},
    };
    volumes::APFSVolume mounted = volume("V");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both writers are made anew and tied to this case's installation, so neither keeps state
        // from the case before.
        Preferences settings(config, [](const std::string&) {});
        settings.setInstallation(&c.installation);
        ActivityStore activity(data, &c.installation);
        // This write and the activity pass prove that the writers do create the folders while
        // installed. They also bring back what the previous case removed, without which the second
        // case would have nothing to remove.
        settings.setBool("later.setting", true);
        (void)activity.ingestBlocking();  // no helper log here: the pass still makes its folder
        ASSERT_TRUE(fs::exists(data) && fs::exists(config)) << "the writers write while installed";

        c.uninstall();
        ASSERT_FALSE(fs::exists(data));
        ASSERT_FALSE(fs::exists(config));

        (void)activity.ingestBlocking();
        // The value differs from the one stored before, so this is a real change and not a repeat.
        settings.setBool("later.setting", false);
        {
            // The feed's first step reaches the index's queue at once; the
            // index ends that work before it goes.
            QObject context;
            // The context is declared before the index and the index before the feed, so they end
            // in the opposite order. When the block closes, the queued work is over and the folder
            // checks after it see its full effect.
            SqliteDeletedFilesIndex index(&context, [&] { return DeletedFilesDatabase::openInDataFolder(data); });
            SpotlightIndexer feed({index, settings, clock,
                                   [](const std::string&, int64_t, SpotlightIndexer::CatalogAnswer answer) {
                                       answer(std::vector<protocol::DeletedFileEntry>{});
                                   },
                                   [](const std::string&) {}, &c.installation});
            feed.refresh({mounted});
        }
        EXPECT_FALSE(fs::exists(data));
        EXPECT_FALSE(fs::exists(config));
    }
    paths::setRootForTesting("");
}

// The expected totals are 2 deleted and 3 failed. Volume B gives 2 deleted and 1 failed, volume D
// gives 2 failed, and volume A adds to neither count because its snapshots were never learned.
TEST_F(HelperUninstallTest, DeletionCountsOnlySnapshotCapableVolumesAndOwnSnapshots) {
    volumes = {volume("A"), volume("B"), volume("E", "ext4"), volume("D")};
    // A: the listing fails. B: one of three own snapshots fails, the foreign one is left.
    listings["B"] = {record("com.brambleoak.Tessarune.1"), record("other-tool:snap"), record("com.brambleoak.Tessarune.2"),
                     record("com.brambleoak.Tessarune.3")};
    // The first optional text is a failure to delete, the second a problem recorded after the
    // deletion. Snapshot 3 has only the second and therefore counts as deleted, while snapshot 2
    // is busy and does not.
    deleteAnswers["B"] = {{"com.brambleoak.Tessarune.1", std::nullopt, std::nullopt},
                          {"com.brambleoak.Tessarune.2", std::string("busy"), std::nullopt},
                          {"com.brambleoak.Tessarune.3", std::nullopt, std::string("audit record not saved")}};
    // D: the whole request fails, so both count as not deleted.
    listings["D"] = {record("com.brambleoak.Tessarune.4"), record("com.brambleoak.Tessarune.5")};
    prompter.answers = {0, 1, 1};
    run();
    EXPECT_EQ(listed, (std::vector<std::string>{"A", "B", "D"})) << "an ext4 volume holds no snapshots";
    // Four records were listed for B and three requested, so the foreign one was dropped before
    // the request was made.
    ASSERT_EQ(deletions["B"].size(), 3u);
    for (const auto& spec : deletions["B"]) {
        EXPECT_TRUE(spec.name.starts_with("com.brambleoak.Tessarune."));
        EXPECT_TRUE(spec.force);
    }
    // Deleting adds the second confirmation, so the result is the fourth alert here, not the
    // third.
    ASSERT_EQ(prompter.shown.size(), 4u);
    EXPECT_EQ(prompter.shown[3].style, Style::warning);
    EXPECT_EQ(prompter.shown[3].informative,
              "Configuration, databases, logs, and caches were removed. Deleted 2 Tessarune snapshots; 3 could not be "
              "deleted (they may be mounted or in use). Tessarune will now quit; remove its installation folder to remove the "
              "application.");
}

// Calls the two text functions without running the flow. Other tests can then compare against
// these functions, knowing that the wording is held here.
TEST_F(HelperUninstallTest, ResultTexts) {
    using C = HelperUninstall::Counts;
    struct Case {
        bool deleting;
        C counts;
        std::vector<std::string> busy;
        std::string success, failureSnapshots;
    };
    const std::string removed = "Configuration, databases, logs, and caches were removed.";
    const std::string trash = " Tessarune will now quit; remove its installation folder to remove the application.";
    // Zero takes the plural and one the singular. When snapshots are kept, the success text does
    // not mention them, but the failure text says that none were deleted. With busy mounts the
    // paths are listed one per line, and the ending shrinks to the quit notice, without the advice
    // to remove the installation folder.
    const std::vector<Case> cases = {
        {false, {}, {}, removed + trash, "No snapshots were deleted."},
        {true, {1, 0}, {}, removed + " Deleted 1 Tessarune snapshot." + trash, "Deleted 1 Tessarune snapshot."},
        {true, {0, 0}, {}, removed + " Deleted 0 Tessarune snapshots." + trash, "Deleted 0 Tessarune snapshots."},
        {true, {0, 1}, {"/media/a@snap-1", "/media/b@snap-2"},
         removed + " Deleted 0 Tessarune snapshots; 1 could not be deleted (they may be mounted or in use). Some "
                   "snapshot mounts are still busy; close what uses them, then unmount them (trune unmount):\n\n"
                   "/media/a@snap-1\n"
                   "/media/b@snap-2\n\nTessarune will now quit.",
         "Deleted 0 Tessarune snapshots (1 could not be deleted)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperUninstall::successText(c.deleting, c.counts, c.busy), c.success);
        EXPECT_EQ(HelperUninstall::failureText(c.deleting, c.counts, "E."),
                  "The helper was disabled first, but some data could not be removed. " + c.failureSnapshots +
                      " You can retry from the Assistant menu, using Uninstall and Disable Tessarune.\n\nE.");
    }
}

TEST_F(HelperUninstallTest, MountsStillBusyAfterTheCleanupMakeAWarning) {
    // One of the two owned mounts stays, so the alert must name snap-9 alone. Busy mounts are no
    // failure: the flow still finishes and quits.
    stillMounted = {"/media/V-a@snap-9"};
    prompter.answers = {0, 0};
    run();
    ASSERT_EQ(prompter.shown.size(), 3u);
    EXPECT_EQ(prompter.shown[2].style, Style::warning);
    EXPECT_NE(prompter.shown[2].informative.find("(trune unmount):\n\n/media/V-a@snap-9\n\nTessarune will now quit."),
              std::string::npos)
        << prompter.shown[2].informative;
    EXPECT_EQ(terminations, 1);
}

// The helper unmounts what its record names while it runs, its mounts of
// other tools' snapshots among them; once it has stopped the clean-up
// unmounts what is left of them, and what stays is named. Another tool's
// look-alike is in no record: it is neither asked about nor named.
TEST_F(HelperUninstallTest, TheHelperUnmountsItsMountsOfOtherToolsSnapshotsWhileItRuns) {
    // This path is in the helper's record, while the look-alike below it has the same shape but is
    // in no record. Only the record may decide which of them is named.
    const std::string made = "/media/Data-0F0E0D0C-0B0A-4909-8807-060504030201@snap-15728901";
    const std::string lookalike = "/media/other-0F0E0D0C-0B0A-4909-8807-060504030201@snap-7340293";
    using Outcomes = HelperUninstall::PathOutcomes;
    struct Case {
        const char* name;
        Result<Outcomes> answer;
        std::set<std::string> mountedAfter;
        std::vector<std::string> named;
    };
    // What gets named follows from what is mounted at the end, not from the helper's answer: in
    // the third case the request fails but the mount is gone, so the alert stays informational. In
    // the second, the recorded path comes first and the product's own snap-9 after it, while the
    // look-alike is left out although it is mounted.
    const std::vector<Case> cases = {
        {"unmounted", Outcomes{{made, std::nullopt}}, {lookalike}, {}},
        {"the helper could not unmount its own",
         Outcomes{{made, std::string("This snapshot is in use: a Version Control window is using it.")}},
         {made, lookalike, "/media/V-a@snap-9"}, {made, "/media/V-a@snap-9"}},
        {"the helper has stopped; the clean-up unmounted it", Error{"test", 2, "The helper is not running."},
         {lookalike}, {}},
        {"the helper has stopped; the mount stayed", Error{"test", 2, "The helper is not running."},
         {made, lookalike}, {made}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended in a finished uninstall, so each case starts with a new
        // uninstaller and a cleared flag.
        uninstaller = make();
        manager.setUninstalling(false);
        prompter.shown.clear();
        // Besides the count below, the order check depends on this and on the zeroed unregister
        // count: leftovers from the previous case would make the helper's request look late.
        service.cleanups.clear();
        loginItem.enabled = true;
        loginItem.unregisterCalls = 0;
        unmountRequests.clear();
        recorded = {made};
        unmountAnswer = c.answer;
        stillMounted = c.mountedAfter;
        prompter.answers = {0, 0};
        run();
        // Exactly one request per run. This also ensures that the order flag checked next was set
        // in this run, since it is written only when a request arrives.
        ASSERT_EQ(unmountRequests, (std::vector<std::vector<std::string>>{recorded}));
        EXPECT_TRUE(servicesRanAtUnmount) << "asked after the helper was stopped";
        EXPECT_EQ(service.cleanups, (std::vector<std::vector<std::string>>{owned}))
            << "the clean-up is given the product's own mounts alone";
        ASSERT_EQ(prompter.shown.size(), 3u);
        const auto& alert = prompter.shown[2];
        EXPECT_EQ(alert.message, "Tessarune services were disabled");
        if (c.named.empty()) {
            EXPECT_EQ(alert.style, Style::informational);
            EXPECT_EQ(alert.informative.find("still busy"), std::string::npos) << alert.informative;
        } else {
            EXPECT_EQ(alert.style, Style::warning);
            // The expected text comes from the product's own function, so this line tests which
            // paths are named and in what order, not the wording.
            EXPECT_EQ(alert.informative, HelperUninstall::successText(false, {}, c.named));
        }
    }
}

// A user's uninstall names what is left in another user's mount folder,
// which it may not enter: a look at the path itself found nothing there.
TEST(HelperUninstallMounts, AMountInAFolderTheUserCannotEnterIsStillMounted) {
    constexpr uid_t kNobody = 65534;
    tr::testing::TempDir dir{"app-uninstall-left"};
    // Both paths exist as directories and differ only in that one gets a mount, so the existence
    // of a path cannot give the right answer.
    const std::string folder = dir.file("bob"), mounted = folder + "/Data@snap-1048837", gone = folder + "/Data@snap-2";
    // With mode 0700 only the owner, here root, may enter, so the child process below cannot reach
    // the paths inside.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
    // Unmounts on each way out of the test, a failed assertion included. Being declared after the
    // temporary folder, it acts before that folder is deleted, and the lazy detach works even if
    // the mount is in use.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};
    for (const auto& [path, expected] : {std::pair{mounted, true}, std::pair{gone, false}}) {
        SCOPED_TRACE(path);
        // Giving up root cannot be undone once the real, effective and saved ids are all changed.
        // The check runs in a child so that the parent keeps the rights it needs to unmount.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on both ways, so it runs no destructors; otherwise it
        // could unmount or delete what the parent still uses.
        if (child == 0) {
            // Groups go first and the user id last, because a process that has dropped its user id
            // may no longer change its groups. Exit code 3 matches neither expected result, so a
            // failed drop of rights cannot pass as an answer.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(3);
            ::_exit(HelperUninstall::isStillMounted(path) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code, so this is checked before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), expected ? 0 : 1);
    }
}

TEST_F(HelperUninstallTest, FailuresKeepTheApplicationRunningAndTheDataAfterTheFailedStep) {
    struct Case {
        const char* name;
        std::function<void(HelperUninstallTest&)> arrange;
        std::string description;
        bool cleanupRan;
    };
    // The two cases show the order of the steps. A refusal in the clean-up leaves one recorded
    // call, while a login item error stops the flow before the clean-up, which leaves none. In
    // both the user's data has not been touched yet.
    const std::vector<Case> cases = {
        {"declined authorization",
         [](HelperUninstallTest& t) {
             t.service.cleanupResults.push_back(Error{kUninstallErrorDomain, 126, kCleanupFailedText});
         },
         kCleanupFailedText, true},
        {"login item",
         [](HelperUninstallTest& t) {
             // Set again because the first case already got past the login item step, and this
             // case needs that step to run and fail.
             t.loginItem.enabled = true;
             t.loginItem.results.push_back(Error{"test", 5, "Autostart file is read-only."});
         },
         "Autostart file is read-only.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.shown.clear();
        service.cleanups.clear();
        c.arrange(*this);
        prompter.answers = {0, 0};
        run();
        // One more turn after the end was reported, so that a late quit or restart of monitoring
        // would be seen by the checks below.
        pump();
        ASSERT_EQ(prompter.shown.size(), 3u);
        const auto& alert = prompter.shown[2];
        EXPECT_EQ(alert.message, "Tessarune uninstall was not completed");
        EXPECT_EQ(alert.style, Style::warning);
        EXPECT_EQ(alert.informative,
                  "The helper was disabled first, but some data could not be removed. No snapshots were deleted. You "
                  "can retry from the Assistant menu, using Uninstall and Disable Tessarune.\n\n" +
                      c.description);
        EXPECT_EQ(service.cleanups.size(), c.cleanupRan ? 1u : 0u);
        for (const auto& p : userData) EXPECT_TRUE(fs::exists(p + "/inner/file")) << p;
        EXPECT_TRUE(fs::exists(preferencesFile));
        EXPECT_EQ(terminations, 0);
        EXPECT_FALSE(manager.isUninstalling());
        // The second case shows this in practice, as it runs the same uninstaller again after the
        // first has failed.
        EXPECT_FALSE(manager.isUninstalled()) << "a failed run may be repeated";
        EXPECT_TRUE(manager.isMonitoring());
        EXPECT_EQ(manager.connection(), ConnectionState::offline("uninstall incomplete"));
    }
}

TEST_F(HelperUninstallTest, ASecondRequestWhileOneRunsIsIgnored) {
    // Stands in for a run in progress. The new request must ask nothing, yet it still has to call
    // its completion callback, because run() fails without it.
    manager.setUninstalling(true);
    run();
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_TRUE(service.cleanups.empty());
}

}  // namespace
}  // namespace tr::app
