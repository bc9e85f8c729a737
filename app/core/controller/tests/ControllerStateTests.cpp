// The controller's state: the status line, readiness and the gate, helper
// recovery, start-up, the handshake, the polls, the licence and settings.
#include <QCryptographicHash>

#include <filesystem>
#include <fstream>

#include "app/core/helper/HelperUninstall.hpp"
#include "app/core/tests/ControllerHarness.hpp"
#include "app/core/volumes/VolumeDetailModel.hpp"

namespace tr::app::testing {
namespace {

using RK = SetupReadiness::Kind;

// Replaces the whole content. Binary mode keeps the bytes as given, so that they match a digest
// taken from the same string, and the temporary stream closes at the end of the statement, so the
// file is complete before the next one reads it.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the digest as lower-case hex, the form the controller compares with. The licence table
// below shows that the same digest in upper case is not accepted.
std::string sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// ---- Status line ----

TEST_F(ControllerTest, StatusLineClearsTenSecondsAfterItsLastAssignment) {
    controller->setStatusMessage("Created a");
    advance(5s);
    controller->setStatusMessage("Created a");
    // The same text set again must restart the wait. At this point 14.9 s have passed since the
    // first assignment but 9.9 s since the second, so the text still stands; 200 ms more make 10.1
    // s and it is gone.
    advance(9900ms);
    EXPECT_EQ(controller->statusMessage(), "Created a");
    advance(200ms);
    EXPECT_EQ(controller->statusMessage(), "");

    controller->setStatusMessage("Deleted b");
    // Setting an empty text also has to drop the alarm armed by the text before it, or one would
    // still be pending below.
    controller->setStatusMessage("");
    controller->setStatusMessage("");
    EXPECT_EQ(clock.pendingAlarms(), 0u) << "an empty text arms no clear";
}

// ---- Readiness ----

TEST_F(ControllerTest, ComputeReadinessTakesTheFirstMatchingRule) {
    struct Case {
        const char* name;
        ServiceStatus status;
        std::optional<std::string> connection;  // nullopt: unknown; "+v": online; else the offline reason
        bool fda;
        SetupReadiness expect;
    };
    const std::vector<Case> cases = {
        {"online with access", ServiceStatus::requiresApproval, "+1.0", true, SetupReadiness::ready()},
        {"online without access", ServiceStatus::enabled, "+1.0", false, SetupReadiness::needsFullDiskAccess()},
        {"approval", ServiceStatus::requiresApproval, "refused", true, SetupReadiness::needsHelperApproval()},
        {"unknown", ServiceStatus::enabled, std::nullopt, true, SetupReadiness::checking()},
        {"offline", ServiceStatus::enabled, "refused", true,
         SetupReadiness::healing("Starting the background service\u2026")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own manager, because the connection state of the row before would
        // carry over. An "unknown" row depends on a manager that has not yet pinged.
        HelperManager hm({service, endpoint, preferences, inbox, clock, inlineOffloader, nullptr, "", "1", {}});
        service.current = c.status;
        hm.refreshInstallState();
        if (c.connection) {
            // The plus sign only marks the row as online. It is cut off, and the rest is what the
            // ping answers.
            if ((*c.connection)[0] == '+')
                endpoint.pings.push_back(c.connection->substr(1));
            else
                endpoint.pings.push_back(Result<std::string>(failure(*c.connection)));
            hm.refreshConnection(5);
            settle();
        }
        auto s = services();
        // The services are written out one by one in order to put in this row's manager; the
        // others come from the fixture.
        AppController ctl(AppController::Services{s.client, hm, s.preferences, s.inbox, s.fullDiskAccess, s.fileManager,
                                                  s.broadcaster, s.clock, s.helperCalls, s.volumeScans, s.listVolumes,
                                                  s.eulaPath});
        access.granted = c.fda;
        ctl.recheckFullDiskAccess();
        EXPECT_EQ(ctl.computeReadiness(), c.expect);
        // Being set up asks for more than readiness. In the first row the helper answers, so the
        // readiness is ready, yet the service still waits for approval and the set-up does not
        // count as done.
        EXPECT_EQ(ctl.isSetupReady(), c.expect.kind == RK::ready && c.status == ServiceStatus::enabled);
        // Runs what is still queued while this row's controller and manager exist, as both end
        // with the loop body.
        settle();
    }
}

// The gate shows the readiness unless there is a reason to hide it. Here the user's dismissal
// hides a missing access permission, and the same dismissal must not hide a helper that needs
// approval.
TEST_F(ControllerTest, GateHidesWhenReadyDismissedAdvisoryOrInGrace) {
    goOnline();
    access.granted = false;
    controller->recheckFullDiskAccess();
    settle();
    ASSERT_EQ(controller->readiness(), SetupReadiness::needsFullDiskAccess());
    EXPECT_EQ(controller->gateReadiness(), SetupReadiness::needsFullDiskAccess());
    controller->setAdvisoryGateDismissed(true);
    EXPECT_EQ(controller->gateReadiness(), std::nullopt);

    service.current = ServiceStatus::requiresApproval;
    goOffline("refused");
    // A changed service status has no effect until the manager reads it again, and the controller
    // then has to work out its readiness from it. Both steps are needed before the gate is
    // checked.
    manager.refreshInstallState();
    controller->refreshReadiness();
    EXPECT_EQ(controller->gateReadiness(), SetupReadiness::needsHelperApproval()) << "dismissal is for access only";
    EXPECT_FALSE(controller->isSetupReady());
}

// Walks the helper step of the set-up through its states. The connection decides first: once the
// helper answers, the step says running although the service is still marked as not registered.
TEST_F(ControllerTest, HelperStepStatusAndFinishingOnboarding) {
    using K = HelperStepStatus::Kind;
    EXPECT_EQ(controller->helperStepStatus().kind, K::checking) << "enabled, connection unknown";
    EXPECT_FALSE(controller->canFinishOnboarding());
    goOffline("connection refused");
    EXPECT_EQ(controller->helperStepStatus(), (HelperStepStatus{K::failed, "Helper not responding: connection refused"}));
    service.current = ServiceStatus::notRegistered;
    manager.refreshInstallState();
    EXPECT_EQ(controller->helperStepStatus().kind, K::notInstalled);
    goOnline();
    EXPECT_EQ(controller->helperStepStatus().kind, K::running);
    access.granted = false;
    controller->recheckFullDiskAccess();
    EXPECT_FALSE(controller->canFinishOnboarding());
    // With access missing, the onboarding cannot be finished when it came up by itself, but it can
    // when the user opened it.
    controller->setOnboardingWasPresentedManually(true);
    EXPECT_TRUE(controller->canFinishOnboarding());
}

// ---- Healing ----

TEST_F(ControllerTest, HealingConnectsAndRunsTheHandshake) {
    grantAccess();
    // The first attempt is refused and the next one answered, so the healing has to go on past a
    // failure before it connects.
    endpoint.pings.push_back(Result<std::string>(failure("refused")));
    endpoint.pings.push_back(std::string("1.0"));
    bool ended = false;
    controller->startHealingTask([&] { ended = true; });
    settle();
    advance(1s);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(controller->isHealing());
    EXPECT_EQ(controller->readiness(), SetupReadiness::ready());
    // The healing's success runs the handshake exactly once, and the handshake in turn loads the
    // helper's settings.
    EXPECT_EQ(callsOf(sel::protocolVersion).size(), 1u);
    EXPECT_TRUE(controller->helperSettingsLoaded());
}

TEST_F(ControllerTest, HealingGivesUpAfterThreeAttemptsWithTheOfflineReason) {
    // More refusals than three attempts should need, so that the healing ends by its own limit and
    // not because the queue ran out.
    for (int i = 0; i < 40; ++i) endpoint.pings.push_back(Result<std::string>(failure("Connection refused")));
    service.current = ServiceStatus::notRegistered;
    // Registering leaves the service unregistered, so each of the three attempts finds it missing
    // and registers again. That makes the call count equal to the number of attempts.
    service.afterRegister = ServiceStatus::notRegistered;
    controller->startHealingTask();
    advance(120s, 500ms);
    EXPECT_FALSE(controller->isHealing());
    EXPECT_EQ(controller->healingExhausted(), "Connection refused");
    EXPECT_EQ(controller->readiness(), SetupReadiness::helperUnavailable("Connection refused"));
    EXPECT_EQ(service.registerCalls, 3) << "each attempt registers a helper that is not registered";
}

// A dismissed password prompt is not put up again by the next attempts;
// "Try Again" asks once more.
TEST_F(ControllerTest, HealingHoldsADismissedPasswordPromptUntilTryAgain) {
    for (int i = 0; i < 80; ++i) endpoint.pings.push_back(Result<std::string>(failure("Connection refused")));
    service.current = ServiceStatus::notRegistered;
    service.afterRegister = ServiceStatus::notRegistered;
    // One result for each attempt of a round. If an attempt after the first asked again it would
    // meet another dismissal, and the count of register calls would show it.
    for (int i = 0; i < 3; ++i)
        service.registerResults.push_back(
            Error{kServiceErrorDomain, kAuthorizationDismissed, "The administrator password prompt was dismissed."});
    controller->startHealingTask();
    advance(120s, 500ms);
    EXPECT_FALSE(controller->isHealing());
    EXPECT_EQ(service.registerCalls, 1);
    EXPECT_TRUE(manager.registrationHeld());
    // Trying again lifts the hold for one request. The service is still unregistered and the third
    // queued dismissal is met next, so the total goes from 1 to 2 and stays there for the rest of
    // the round.
    controller->retryHealing();
    advance(120s, 500ms);
    EXPECT_EQ(service.registerCalls, 2) << "Try Again asks once, then holds again";
}

// Retrying cannot help while the user has yet to approve the helper, so the healing ends at once
// and a watch on the service status takes its place.
TEST_F(ControllerTest, HealingHandsOverToTheApprovalWatch) {
    grantAccess();
    service.current = ServiceStatus::requiresApproval;
    controller->startHealingTask();
    settle();
    EXPECT_FALSE(controller->isHealing());
    EXPECT_TRUE(controller->isWatchingApproval());
    EXPECT_EQ(controller->readiness(), SetupReadiness::needsHelperApproval());
    int reads = service.statusReads;
    advance(2s);
    EXPECT_GT(service.statusReads, reads) << "the watch reads the status every 2 seconds";
    EXPECT_TRUE(controller->isWatchingApproval());
    service.current = ServiceStatus::enabled;
    // The answer is queued before time moves on, because the watch connects to the helper as soon
    // as it reads the new status.
    endpoint.pings.push_back(std::string("1.0"));
    advance(2s);
    EXPECT_FALSE(controller->isWatchingApproval());
    EXPECT_EQ(controller->readiness(), SetupReadiness::ready());
}

// While the manager is uninstalling, the healing waits and registers nothing. It still runs after
// 19 s and has given up after 21 s. No reason is recorded as exhausted, since no attempt was made
// that could have failed.
TEST_F(ControllerTest, HealingAbandonsAfterTwentyBusySeconds) {
    manager.setUninstalling(true);
    controller->startHealingTask();
    advance(19s, 1s);
    EXPECT_TRUE(controller->isHealing());
    advance(2s, 1s);
    EXPECT_FALSE(controller->isHealing());
    EXPECT_EQ(controller->healingExhausted(), std::nullopt);
    EXPECT_EQ(service.registerCalls, 0);
    manager.setUninstalling(false);
}

TEST_F(ControllerTest, OfflineGraceHidesTheGateAndHealsAfterFifteenSeconds) {
    // The grace applies to a helper that was online in this launch, so the controller is started
    // before the first connection.
    controller->bootstrap();
    settle();
    goOnline();
    ASSERT_TRUE(controller->hasBeenOnlineThisLaunch());
    goOffline("gone");
    EXPECT_TRUE(controller->offlineGraceActive());
    EXPECT_EQ(controller->gateReadiness(), std::nullopt);
    advance(10s, 1s);
    // Coming back within the grace ends it without healing. The next outage gets a full 15 s of
    // its own: nothing has begun after 14 s, and the healing runs after 16 s.
    goOnline();
    EXPECT_FALSE(controller->offlineGraceActive());
    EXPECT_FALSE(controller->isHealing());

    goOffline("gone again");
    advance(14s, 1s);
    EXPECT_FALSE(controller->isHealing());
    advance(2s, 1s);
    EXPECT_FALSE(controller->offlineGraceActive());
    EXPECT_TRUE(controller->isHealing());
}

// The result alert stays up for a minute, longer than the offline grace and
// the healing; afterwards the application keeps running too (a quit the
// desktop refused).
TEST_F(ControllerTest, AFinishedUninstallNeverBringsTheHelperBack) {
    controller->bootstrap();
    settle();
    goOnline();
    ASSERT_TRUE(controller->hasBeenOnlineThisLaunch());
    fakes::FakeLoginItemService loginItem;
    fakes::FakePrompter prompter;
    // One answer for each of the three prompts that the uninstall shows.
    prompter.answers = {0, 0, 0};
    std::optional<SetupReadiness> underTheAlert;
    // Called as each prompt comes up. The third is the result alert, and the minute passes while
    // it is still open, so timers of the controller and the manager get their chance to act
    // beneath it.
    prompter.onShow = [&] {
        if (prompter.shown.size() != 3) return;
        underTheAlert = controller->readiness();
        advance(60s, 1s);
    };
    HelperUninstall::Dependencies d{manager, service, loginItem, prompter, preferences, inlineOffloader};
    // With no volumes and no mounts the uninstall has nothing to unmount and goes straight through
    // to stopping the service.
    d.listVolumes = [] { return std::vector<volumes::APFSVolume>{}; };
    d.ownedMountPaths = [] { return std::vector<std::string>{}; };
    d.helperMountPaths = [] { return std::vector<std::string>{}; };
    d.isMountPoint = [](const std::string&) { return false; };
    // The path lies in the test's own folder, so whatever the uninstall does with user data stays
    // inside it.
    d.userDataPaths = {dir.path() + "/user-data"};
    int quits = 0;
    d.terminate = [&] { ++quits; };
    HelperUninstall uninstall(d);
    // Bootstrap and going online used these counters already, so the checks below compare with the
    // values just before the uninstall.
    const int pingsBefore = endpoint.pingCalls, registersBefore = service.registerCalls,
              unregistersBefore = service.unregisterCalls;
    uninstall.confirmUninstall();
    settle();
    ASSERT_EQ(prompter.shown.size(), 3u);
    EXPECT_EQ(prompter.shown[2].message, "Tessarune services were disabled");
    EXPECT_EQ(quits, 1);
    advance(60s, 1s);
    // Calls each way back to the helper by hand: register, repair, monitoring and healing. All
    // four must do nothing after the uninstall, which the unchanged counters and the states below
    // prove.
    manager.registerHelper();
    manager.repairHelper();
    manager.startMonitoring();
    controller->startHealingTask();
    advance(30s, 1s);
    EXPECT_EQ(service.cleanups.size(), 1u);
    EXPECT_EQ(service.registerCalls, registersBefore);
    EXPECT_EQ(service.unregisterCalls, unregistersBefore);
    EXPECT_EQ(endpoint.pingCalls, pingsBefore) << "nobody asked for the helper after the uninstall";
    EXPECT_FALSE(controller->isHealing());
    EXPECT_FALSE(controller->offlineGraceActive());
    EXPECT_FALSE(manager.isMonitoring());
    EXPECT_TRUE(manager.isUninstalled());
    // The offline reason is the uninstall's own text. A ping made since would have put a
    // connection error in its place.
    EXPECT_EQ(manager.connection(), ConnectionState::offline("Tessarune helper disabled"));
    // What stands under the alert says what happened ("Starting the
    // background service…" did).
    ASSERT_TRUE(underTheAlert);
    EXPECT_EQ(underTheAlert->title(), "Tessarune was uninstalled");
    EXPECT_EQ(underTheAlert->detail(),
              "Its background service was stopped and removed. Tessarune quits when you close the message.");
    // The text seen under the alert must be the one that stays, after a further minute and the
    // attempts above.
    EXPECT_EQ(controller->readiness(), *underTheAlert);
}

// The installation a case removes by hand or reinstalls: its program in a
// folder of the case's, each miss timed by the test's clock.
struct TestInstallation {
    // The state gets the test's clock as its time source, so a miss ages only when the test
    // advances time. The program file is written at once, so the installation starts out present.
    explicit TestInstallation(runtime::Clock& clock) : state(program, [&clock] { return clock.uptime(); }) { put(); }
    void put() const { writeFile(program, "installed"); }
    void remove() const { std::filesystem::remove(program); }

    // The order of the members matters. They are initialised in the order declared: the folder
    // gives the program's path, and the state is built from that path.
    tr::testing::TempDir dir{"app-installation"};
    std::string program = dir.file("Tessarune");
    InstallationState state;
};

// An administrator removed Tessarune (its clean-up stops the helper, then
// removes the files) while this user's window was open: once the program
// stays missing the window says so and heals nothing. It had asked for an
// administrator's password, then said "Administrator authorization was
// refused…", and the status line "Helper: enabled, not responding".
TEST_F(ControllerTest, ARemovalByHandIsSaidAndNothingHeals) {
    for (bool removedDuringGrace : {true, false}) {
        SCOPED_TRACE(removedDuringGrace ? "removed during the offline grace" : "removed after it");
        // The controller holds a pointer to this installation's state. That is why the pass ends
        // by resetting the controller before this object goes out of scope.
        TestInstallation installation(clock);
        auto s = services();
        s.installation = &installation.state;
        controller = std::make_unique<AppController>(s);
        controller->bootstrap();
        settle();
        // Answers left over from the pass before would be used up first and spoil the order of
        // this pass.
        endpoint.pings.clear();
        goOnline();
        ASSERT_TRUE(controller->hasBeenOnlineThisLaunch());
        service.registerResults.clear();
        for (int i = 0; i < 3; ++i)
            service.registerResults.push_back(Error{kServiceErrorDomain, kAuthorizationRefused,
                                                    "Administrator authorization was refused, or no authorization "
                                                    "agent is running."});
        const int before = service.registerCalls + service.unregisterCalls;
        goOffline("Connection refused");
        for (int i = 0; i < 80; ++i) endpoint.pings.push_back(Result<std::string>(failure("Connection refused")));
        // The two passes differ here. Either the program goes together with the helper, or it is
        // still there for the next 20 s, which outlast the 15 s grace and let the healing begin.
        if (removedDuringGrace) installation.remove();
        advance(20s, 500ms);
        // Removing a file that is already gone does nothing, so the first pass is not affected.
        installation.remove();
        // In the second pass the healing may already have asked for a password while the program
        // was present. Such requests are allowed, so the count is taken at the removal and must
        // not grow from there.
        const int asked = service.registerCalls + service.unregisterCalls;
        advance(60s, 500ms);
        EXPECT_EQ(controller->readiness().title(), "Tessarune was uninstalled");
        EXPECT_EQ(controller->readiness().detail(),
                  "Tessarune was removed from this computer while this window was open, with its background service, "
                  "so nothing here can work any more. Quit Tessarune.");
        EXPECT_EQ(controller->gateReadiness(), controller->readiness());
        EXPECT_EQ(service.registerCalls + service.unregisterCalls, asked) << "nobody asked for a password";
        if (removedDuringGrace) {
            // With the program gone from the start of the outage, the healing must not have asked
            // even once.
            EXPECT_EQ(asked, before);
        }
        EXPECT_EQ(helperStatus(manager.state(), manager.connection(), controller->isInstallationRemoved())
                      .text.toStdString(),
                  "Helper: removed with Tessarune");
        EXPECT_FALSE(controller->isHealing());
        controller.reset();
        settle();
    }
}

// A reinstall (`cmake --install`) unlinks the program before it writes it
// anew and restarts the helper, here in vain. The miss is no removal: the
// gate never says "removed", the volume pane never "removed with
// Tessarune", no password is asked while the program is missing, and once
// it is back the helper is healed as after any outage. The first miss had
// been taken as the removal: nothing healed, and the window stayed on
// "Starting the background service…".
TEST_F(ControllerTest, AReinstallsBriefMissIsNoRemovalAndTheHelperIsHealed) {
    struct Case {
        const char* name;
        // 0 s puts the miss at the start of the outage. 14 s puts it one second before the 15 s
        // grace ends, so the program is away at the moment the healing is due.
        runtime::Duration missingAfter;  // since the helper went
    };
    const Case cases[] = {
        {"missing as the helper goes", 0s},
        {"missing as the healing begins, after the offline grace", 14s},
    };
    preferences.setString(HelperManager::kReconciledBuildKey, "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation installation(clock);
        auto s = services();
        s.installation = &installation.state;
        controller = std::make_unique<AppController>(s);
        controller->bootstrap();
        settle();
        grantAccess();
        endpoint.pings.clear();
        goOnline();
        ASSERT_EQ(controller->readiness(), SetupReadiness::ready());
        // Collects each readiness and pane text that was shown on the way. A wrong "removed" could
        // come and go between two steps, and the final state would not reveal it.
        std::vector<SetupReadiness> shown;
        std::vector<std::string> paneTexts;
        QObject::connect(controller.get(), &AppController::readinessChanged, [&] {
            shown.push_back(controller->readiness());
            paneTexts.push_back(
                helperStatus(manager.state(), manager.connection(), controller->isInstallationRemoved())
                    .text.toStdString());
        });

        const int before = service.registerCalls + service.unregisterCalls;
        goOffline("Connection refused");
        // A large supply of refusals, so that the helper stays down until the test itself changes
        // the answers.
        for (int i = 0; i < 200; ++i) endpoint.pings.push_back(Result<std::string>(failure("Connection refused")));
        advance(c.missingAfter, 500ms);
        installation.remove();
        // Stops one second short of the delay after which a miss counts as a removal. Up to here
        // nothing may be called removed, and no registration may be asked for.
        advance(InstallationState::kConfirmDelay - 1s, 500ms);
        EXPECT_FALSE(controller->isInstallationRemoved());
        EXPECT_EQ(service.registerCalls + service.unregisterCalls, before) << "a password asked while it was missing";
        installation.put();
        // A register or unregister call is the sign that the healing has resumed. The helper still
        // refuses at this point, so the controller has to act by itself now that the program is
        // back.
        ASSERT_TRUE(advanceUntil([&] { return service.registerCalls + service.unregisterCalls > before; }, 60s, 500ms))
            << "no healing after the reinstall";
        // From here on the restarted helper answers. The refusals still queued have to go first,
        // since the answers are taken in order.
        endpoint.pings.clear();
        for (int i = 0; i < 50; ++i) endpoint.pings.push_back(std::string("1.0"));
        EXPECT_TRUE(advanceUntil([&] { return controller->readiness() == SetupReadiness::ready(); }, 60s, 500ms))
            << int(controller->readiness().kind) << ": " << controller->readiness().text;
        for (const auto& r : shown) EXPECT_NE(r.kind, RK::uninstalled) << r.text;
        for (const auto& text : paneTexts) EXPECT_NE(text, "Helper: removed with Tessarune");
        EXPECT_FALSE(controller->isInstallationRemoved());
        EXPECT_FALSE(controller->isCheckingRemoval());
        // Ends the controller while the installation it points to still exists.
        controller.reset();
        settle();
    }
}

// The watchdog runs for as long as the set-up is not ready. It notices the connection at its next
// turn, within 2 s, and stops itself once the readiness is reached.
TEST_F(ControllerTest, WatchdogRereadsTheInstallStateUntilReady) {
    grantAccess();
    EXPECT_TRUE(controller->isWatchdogRunning());
    EXPECT_EQ(controller->readiness(), SetupReadiness::checking());
    endpoint.pings.push_back(std::string("1.0"));
    manager.refreshConnection(5);
    advance(2s);
    EXPECT_EQ(controller->readiness(), SetupReadiness::ready());
    EXPECT_FALSE(controller->isWatchdogRunning());
}

// ---- Start-up ----

TEST_F(ControllerTest, BootstrapRunsOnceAndReachesReady) {
    // The licence counts as accepted when the file exists and both the stored version and the
    // digest match. All three are set up here, so that start-up does not stop at the sheet.
    writeFile(eulaPath, "terms");
    preferences.setString(AppController::kEULAVersionKey, AppController::kEULAVersion);
    preferences.setString(AppController::kEULAHashKey, sha256("terms"));
    scanned = {volume("V1", "Data", "/")};
    preferences.setString(HelperManager::kReconciledBuildKey, "1");
    for (int i = 0; i < 50; ++i) endpoint.pings.push_back(std::string("1.0"));
    controller->bootstrap();
    controller->bootstrap();
    // The access poll does not start while the licence sheet is up, so its start shows that
    // bootstrap got past that stage. Waiting for it avoids relying on the exact timing of the
    // steps before it.
    ASSERT_TRUE(advanceUntil([&] { return controller->isPollingFullDiskAccess(); }, 120s, 500ms));
    EXPECT_EQ(controller->readiness(), SetupReadiness::ready());
    EXPECT_FALSE(controller->showEULASheet());
    EXPECT_FALSE(controller->showOnboarding());
    EXPECT_TRUE(controller->hasCompletedOnboarding());
    ASSERT_TRUE(controller->selected());
    EXPECT_EQ(controller->selected()->id, "V1");
    EXPECT_TRUE(controller->isPollingActivity());

    // One subscription: a second online transition runs one handshake.
    size_t before = callsOf(sel::protocolVersion).size();
    goOffline("x");
    goOnline();
    // Had the second bootstrap subscribed again, this transition would run two handshakes and the
    // count would be 2 higher.
    EXPECT_EQ(callsOf(sel::protocolVersion).size(), before + 1);
}

// After an update the helper is being replaced: every healing text says so.
TEST_F(ControllerTest, BootstrapAfterAnUpdateShowsTheReconnectingText) {
    writeFile(eulaPath, "terms");
    preferences.setString(AppController::kEULAVersionKey, AppController::kEULAVersion);
    preferences.setString(AppController::kEULAHashKey, sha256("terms"));
    preferences.setString(HelperManager::kReconciledBuildKey, "1");
    preferences.setBool(AppController::kOnboardingCompletedKey, true);
    // A new controller is made after the preferences are written, so that it starts out with the
    // onboarding already completed.
    controller = std::make_unique<AppController>(services());
    for (int i = 0; i < 40; ++i) endpoint.pings.push_back(Result<std::string>(failure("Connection refused")));
    controller->bootstrap();
    settle();
    EXPECT_TRUE(controller->isReconcilingAfterUpdate());
    EXPECT_EQ(controller->readiness(),
              SetupReadiness::healing("Reconnecting the background service after the update. Your settings and "
                                      "snapshots are unchanged."));
    EXPECT_TRUE(controller->isHealing());
    // Lets the healing use up its attempts. The update text must then give way to the real offline
    // reason, and the onboarding comes up as a repair because it had been completed before.
    advance(120s, 500ms);
    EXPECT_FALSE(controller->isReconcilingAfterUpdate());
    EXPECT_EQ(controller->readiness(), SetupReadiness::helperUnavailable("Connection refused"));
    EXPECT_TRUE(controller->showOnboarding());
    EXPECT_TRUE(controller->onboardingIsRepair());
}

TEST_F(ControllerTest, BootstrapStopsAtTheLocationGuardAndAtTheLicenceSheet) {
    // At the wrong location bootstrap ends before it reads the service status or scans a volume;
    // the two unchanged counters show this.
    locationOK = false;
    int reads = service.statusReads;
    controller->bootstrap();
    settle();
    EXPECT_EQ(service.statusReads, reads);
    EXPECT_EQ(scans, 0);

    locationOK = true;
    // Bootstrap runs once for each controller, so the second half needs a fresh one.
    controller = std::make_unique<AppController>(services());
    endpoint.pings.push_back(std::string("1.0"));
    access.granted = false;
    controller->bootstrap();  // no licence file: the sheet is up
    settle();
    EXPECT_TRUE(controller->showEULASheet());
    EXPECT_EQ(callsOf(sel::protocolVersion).size(), 1u) << "the connection and the handshake still run";
    // Access is missing, which would normally bring up the onboarding and the access poll. Both
    // have to wait until the licence is accepted, and so does the healing.
    EXPECT_FALSE(controller->showOnboarding());
    EXPECT_FALSE(controller->isHealing());
    EXPECT_FALSE(controller->isPollingFullDiskAccess());
}

TEST_F(ControllerTest, ListChangePushesAreDebouncedToOneListing) {
    scanned = {volume("V1", "Data", "/")};
    controller->bootstrap();
    goOnline();
    settle();
    size_t before = callsOf(sel::listSnapshots).size();
    for (int i = 0; i < 5; ++i) {
        // The identifier comes in lower case, while the selected volume is V1. The comparison must
        // ignore case, or no listing would follow.
        listChanges.snapshotsChanged("v1");
        advance(100ms);
    }
    // Each push restarts the wait. The last one was 100 ms ago, so this makes 399 ms without a
    // listing; the 2 ms below pass the 400 ms mark, and the five pushes end in a single listing.
    advance(299ms, 299ms);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), before);
    advance(2ms, 2ms);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), before + 1);

    listChanges.snapshotsChanged("V2");
    advance(500ms);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), before + 1) << "another volume lists nothing";

    // A deletion that blocks the volume relists it itself when it ends.
    helper.on(std::string(sel::deleteSnapshots), [](const json&) -> std::optional<json> { return std::nullopt; });
    // Set while the delete call is left without a reply, and put back to 0 just before the test
    // answers it.
    held = 1;
    controller->deleteSnapshots({snapshot("a", 1)}, *controller->selected());
    ASSERT_TRUE(settleUntil([&] { return !callsOf(sel::deleteSnapshots).empty(); }));
    listChanges.snapshotsChanged("V1");
    advance(500ms);
    // The push was for the selected volume and its wait is long over, but the deletion still
    // blocks that volume, so nothing is listed yet.
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), before + 1);
    held = 0;
    helper.reply(callsOf(sel::deleteSnapshots)[0], json::array({dataArg(json::array({{{"name", "a"}}})), nullptr}));
    settle();
    // One listing more, not two: the deletion's own relisting also covers the push that was passed
    // over.
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), before + 2);
    EXPECT_FALSE(controller->blockingOperation());
}

// Pushes of several volumes within one wait: the selected volume is listed
// whichever came last, and another volume pushing on does not hold it back.
TEST_F(ControllerTest, ListChangePushesOfOtherVolumesKeepTheSelectedOnesListing) {
    // A push for one volume and the time that goes by before the next.
    struct Push {
        const char* volume;
        std::chrono::milliseconds after;
    };
    // In the third row V1 is pushed once and V2 follows at 100 ms and 400 ms. With one wait shared
    // by all volumes, V2's pushes would put V1's listing off past the end of the row; it must
    // still come once within those 700 ms.
    const std::vector<std::vector<Push>> cases = {
        {{"V1", 100ms}, {"V2", 500ms}},
        {{"V2", 100ms}, {"V1", 500ms}},
        {{"V1", 100ms}, {"V2", 300ms}, {"V2", 300ms}},
    };
    scanned = {kData, kOther};
    controller->bootstrap();
    goOnline();
    settle();
    ASSERT_EQ(controller->selected()->id, "V1");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        size_t before = callsOf(sel::listSnapshots).size();
        for (const auto& push : cases[i]) {
            listChanges.snapshotsChanged(push.volume);
            advance(push.after, 10ms);
        }
        EXPECT_EQ(callsOf(sel::listSnapshots).size(), before + 1);
        // Lets any wait that is still open run out, so that it cannot add a listing to the next
        // row.
        advance(500ms);
    }

    // A volume that pushes every 300 ms for six seconds is still listed, at
    // the latest 2 s after the first push not yet listed (its UUID's case
    // changing on the way).
    const size_t before = callsOf(sel::listSnapshots).size();
    // The count at the last listing seen. Comparing with it tells the loop when a new listing has
    // happened.
    size_t listed = before;
    // A flag and a duration, not a std::optional: GCC 12, optimising, takes
    // an empty one's value for read.
    bool waiting = false;
    auto waited = 0ms;  // since the first push not yet listed
    auto longest = 0ms;
    // 60 ticks of 100 ms make the six seconds, with a push on each third tick. Those ticks are 0,
    // 3, 6, 9 and so on, even and odd in turn, so the spelling changes with each push. A gap of
    // 300 ms is shorter than the 400 ms wait, so the wait alone would not end.
    for (int tick = 0; tick < 60; ++tick) {
        if (tick % 3 == 0) {
            listChanges.snapshotsChanged(tick % 2 ? "v1" : "V1");
            // The time is measured from the first push since the last listing. Later pushes must
            // not reset it, or the 2 s limit would not be tested.
            if (!waiting) {
                waiting = true;
                waited = 0ms;
            }
        }
        advance(100ms, 100ms);
        // Adds this tick to the time waited and keeps the longest value. It is updated before the
        // listing is looked for, so the tick in which the listing comes is counted too.
        if (waiting) longest = std::max(longest, waited += 100ms);
        if (callsOf(sel::listSnapshots).size() > listed) {
            listed = callsOf(sel::listSnapshots).size();
            waiting = false;
        }
    }
    EXPECT_LE(longest, 2000ms);
    EXPECT_GE(listed - before, 2u) << "one listing per 2 s burst";
}

TEST_F(ControllerTest, HandshakeByProtocolVersion) {
    struct Case {
        json reply;
        bool mismatch, loaded;
        int restarts;
    };
    // Only an equal version loads the settings. A helper that is one older or one newer is treated
    // alike: the mismatch is flagged and the helper is asked once to quit.
    const std::vector<Case> cases = {
        {json::array({TessaruneXPC::protocolVersion}), false, true, 0},
        {json::array({TessaruneXPC::protocolVersion - 1}), true, false, 1},
        {json::array({TessaruneXPC::protocolVersion + 1}), true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        controller = std::make_unique<AppController>(services());
        helper.answer(std::string(sel::protocolVersion), c.reply);
        int quits = endpoint.quitCalls;
        controller->performHelperHandshake();
        settle();
        EXPECT_EQ(controller->protocolMismatch(), c.mismatch);
        EXPECT_EQ(controller->helperSettingsLoaded(), c.loaded);
        EXPECT_EQ(endpoint.quitCalls - quits, c.restarts);
        clock.advance(100s);  // the restarts' spacing
    }
    // A call that times out leaves the flag as it was.
    helper.on(std::string(sel::protocolVersion), [](const json&) -> std::optional<json> { return std::nullopt; });
    bool done = false;
    held = 1;
    size_t asked = callsOf(sel::protocolVersion).size();
    controller->performHelperHandshake([&] { done = true; });
    // The call must really be out before its clock moves, or the time limit would start counting
    // after the jump.
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::protocolVersion).size() > asked; }));
    held = 0;
    // The limit on helper calls runs on a clock of its own, apart from the one the controller's
    // timers use. 16 s take it past the limit.
    callClock->advance(16);
    ASSERT_TRUE(settleUntil([&] { return done; }));
    // The last row of the table left the flag set. A call without an answer says nothing about the
    // version, so the flag may not be cleared.
    EXPECT_TRUE(controller->protocolMismatch());
}

// ---- Polls ----

TEST_F(ControllerTest, AccessPollProbesEveryTwoSecondsWhileMissingAndStopsAtQuit) {
    access.granted = false;
    controller->startFullDiskAccessPolling();
    settle();
    int probes = access.probes;
    advance(2s);
    // While access is missing the poll probes every 2 s, so the probe after the grant notices it.
    // From then on the interval is 30 s: none in the first 29 s and one in the next second.
    EXPECT_EQ(access.probes, probes + 1);
    access.granted = true;
    advance(2s);
    EXPECT_TRUE(controller->hasFDA());
    probes = access.probes;
    advance(29s, 1s);
    EXPECT_EQ(access.probes, probes);
    advance(1s, 1s);
    EXPECT_EQ(access.probes, probes + 1);

    controller->quitApplication();
    // 30 s would be enough for another probe and for the delayed exit, so this covers both the
    // stopped poll and the single exit.
    advance(30s, 1s);
    EXPECT_FALSE(controller->isPollingFullDiskAccess());
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(exits, 1) << "the process ends 0.4 seconds after quitting";
}

TEST_F(ControllerTest, ActivityPollPullsBothLogsEveryFiveSeconds) {
    int catchUps = 0;
    auto s = services();
    // The hook has to be in the services before the controller is built from them.
    s.syncWithHelper = [&] { ++catchUps; };
    controller = std::make_unique<AppController>(s);
    controller->startActivityPolling();
    advance(4900ms);
    EXPECT_TRUE(ingests.empty());
    // The total is now 5.1 s. The first pull comes after a full interval and not at the start, and
    // it takes both logs in the same turn.
    advance(200ms);
    EXPECT_EQ(ingests, std::vector<bool>{false});
    EXPECT_EQ(catchUps, 1);
}

// ---- Licence ----

TEST_F(ControllerTest, LicenceAcceptanceTable) {
    const std::string text = "Terms of use\n";
    struct Case {
        const char* name;
        // Each row changes one part of the accepted state: the file, its content, the stored
        // version, or the digest's spelling. Any one of them is enough to bring the sheet back.
        std::optional<std::string> fileNow;  // nullopt: missing
        std::optional<std::string> version, hash;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"accepted", text, "2026-09-14", sha256(text), true},
        {"missing file", std::nullopt, "2026-09-14", sha256(text), false},
        {"one byte changed", "Terms of usE\n", "2026-09-14", sha256(text), false},
        {"other version", text, "2025-01-01", sha256(text), false},
        {"upper-case digest", text, "2026-09-14", QByteArray::fromStdString(sha256(text)).toUpper().toStdString(), false},
        {"never accepted", text, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file and both preferences are cleared first, so that a row with an empty value finds
        // them missing and not left over from the row before.
        std::remove(eulaPath.c_str());
        if (c.fileNow) writeFile(eulaPath, *c.fileNow);
        preferences.remove(AppController::kEULAVersionKey);
        preferences.remove(AppController::kEULAHashKey);
        if (c.version) preferences.setString(AppController::kEULAVersionKey, *c.version);
        if (c.hash) preferences.setString(AppController::kEULAHashKey, *c.hash);
        EXPECT_EQ(controller->isEULAAccepted(), c.accepted);
        controller->checkEULAAcceptance();
        EXPECT_EQ(controller->showEULASheet(), !c.accepted);
    }
}

TEST_F(ControllerTest, AcceptingRecordsOnlyTheDigestOnScreen) {
    controller->setShowEULASheet(true);
    // The digest is well formed, but there is no licence file to compare it with, so nothing is
    // accepted.
    controller->acceptEULA(sha256("x"));  // no file
    EXPECT_TRUE(controller->showEULASheet());
    writeFile(eulaPath, "new terms");
    // An empty digest and one of another text are refused alike. The sheet stays up and no digest
    // is stored, so an acceptance cannot be recorded for terms that were not the ones shown.
    for (const std::string& stale : {std::string(), sha256("old terms")}) {
        controller->acceptEULA(stale);
        EXPECT_TRUE(controller->showEULASheet());
        EXPECT_FALSE(preferences.stringValue(AppController::kEULAHashKey));
    }
    // Leaves the set-up unfinished, so that accepting has to go on to the onboarding.
    access.granted = false;
    controller->recheckFullDiskAccess();
    controller->acceptEULA(sha256("new terms"));
    EXPECT_FALSE(controller->showEULASheet());
    EXPECT_EQ(preferences.stringValue(AppController::kEULAHashKey), sha256("new terms"));
    EXPECT_EQ(preferences.stringValue(AppController::kEULAVersionKey), "2026-09-14");
    EXPECT_TRUE(controller->showOnboarding()) << "the set-up is not ready";
    EXPECT_TRUE(controller->isPollingFullDiskAccess());
    // Each byte becomes two digits, with a leading zero where needed: the byte 10 gives "0a", not
    // "a".
    EXPECT_EQ(AppController::hexByteStrings(std::string(1, '\x0a')), std::vector<std::string>{"0a"});
}

// What a link opens waits for the licence: held while it is not accepted
// (also before the sheet was decided), run once on Accept, in order, the
// latest few only; once accepted it runs at once.
TEST_F(ControllerTest, WhatALinkOpensWaitsForTheLicence) {
    writeFile(eulaPath, "terms");
    std::vector<int> opened;
    // Queues two actions more than are held. The oldest ones, 0 and 1, are dropped to make room.
    for (int i = 0; i < int(AppController::kHeldUntilEULA) + 2; ++i)
        controller->afterEULAAccepted([&opened, i] { opened.push_back(i); });
    // A digest that does not match is no acceptance, so the held actions must stay where they are.
    controller->acceptEULA(sha256("old terms"));
    EXPECT_TRUE(opened.empty());
    controller->acceptEULA(sha256("terms"));
    std::vector<int> latest;
    // The list starts at 2, after the two dropped actions, and goes up in the order in which they
    // were queued.
    for (int i = 2; i < int(AppController::kHeldUntilEULA) + 2; ++i) latest.push_back(i);
    EXPECT_EQ(opened, latest);
    opened.clear();
    controller->afterEULAAccepted([&opened] { opened.push_back(-1); });
    // The licence is accepted by now, so the action has run before the call returned, with no
    // settling in between.
    EXPECT_EQ(opened, std::vector<int>{-1});
    controller->acceptEULA(sha256("terms"));
    EXPECT_EQ(opened, std::vector<int>{-1}) << "each ran once";
}

TEST_F(ControllerTest, OnboardingIsMarkedCompletedOnce) {
    controller->markOnboardingCompleted();
    EXPECT_TRUE(preferences.boolValue(AppController::kOnboardingCompletedKey));
    // Takes the stored value away behind the controller's back. The controller remembers that it
    // has marked the onboarding, so the second call does not write it again.
    preferences.remove(AppController::kOnboardingCompletedKey);
    controller->markOnboardingCompleted();
    EXPECT_FALSE(preferences.boolValue(AppController::kOnboardingCompletedKey)) << "written only once";
    // A new controller goes by the preferences, where the value is now missing, and not by what
    // the other one remembers.
    EXPECT_TRUE(AppController(services()).hasCompletedOnboarding() == false);
}

// ---- Helper settings ----

TEST_F(ControllerTest, SettingsLoadWithSubstitutionsAndCurrentNeedsARead) {
    helper.answer(std::string(sel::getHelperSettings), json::array({nullptr, errorJSON("down")}));
    // Starts as an empty error, so the code checked below can only have come from the callback.
    Result<HelperSettings> current = Error{};
    controller->currentHelperSettings([&](Result<HelperSettings> r) { current = std::move(r); });
    settle();
    // A caller that wants the current settings gets an error when the read fails, not the
    // defaults, so it cannot save defaults over what the helper holds.
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().code, 1099);
    EXPECT_EQ(current.error().description,
              "Tessarune could not read its current settings from the background service, so nothing was changed. "
              "Try again in a moment.");

    // The stored settings lack two fields and hold an unusual value in a third. The missing ones
    // are filled in, sizes with true and badges with false, the 48 hours are kept as stored, and
    // the defaults version 7 is read as 1.
    auto stored = toJSON(HelperSettings::defaults());
    stored.erase("measureSnapshotSizes");
    stored.erase("finderBadgesEnabled");
    stored["safetySnapshotRetentionHours"] = 48;
    stored["exclusionDefaultsVersion"] = 7;
    helper.answer(std::string(sel::getHelperSettings), dataReply(stored.dump()));
    controller->currentHelperSettings([&](Result<HelperSettings> r) { current = std::move(r); });
    settle();
    ASSERT_TRUE(current);
    EXPECT_TRUE(controller->measureSnapshotSizes());
    EXPECT_FALSE(controller->finderBadgesEnabled());
    EXPECT_EQ(controller->safetyRetentionHours(), 48);
    EXPECT_EQ(current.value().exclusionDefaultsVersion, 1);
}

TEST_F(ControllerTest, SaveRollsBackTheOptimisticFieldsWhenRefused) {
    // The settings have to be loaded first: the 24 hours read here are what the refused save must
    // go back to.
    controller->loadHelperSettings();
    settle();
    helper.answer(std::string(sel::setHelperSettings), json::array({nullptr, errorJSON("store degraded")}));
    Status result;
    // The field changes to 72 at once, before the helper has answered. The refusal puts it back to
    // 24, hands the helper's reason to the caller and sends no broadcast.
    controller->setSafetyRetentionHours(72, [&](Status s) { result = s; });
    settle();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "store degraded");
    EXPECT_EQ(controller->safetyRetentionHours(), 24);
    EXPECT_EQ(broadcaster.sent, 0);

    // Replies with the settings it was sent, as a helper that stored them unchanged would. The
    // controller then keeps the new value and broadcasts the change once.
    helper.on(std::string(sel::setHelperSettings), [](const json& args) -> std::optional<json> {
        return json::array({args[0], nullptr});
    });
    controller->setAutomaticDeletionEnabled(false);
    settle();
    EXPECT_FALSE(controller->automaticDeletionEnabled());
    EXPECT_EQ(broadcaster.sent, 1);
}

// Two setters called before the first reply: the second composes its value
// after the first was stored, so it does not write the first one's field back.
TEST_F(ControllerTest, SavesRunOneAtATimeAndComposeWhenTheirTurnComes) {
    controller->loadHelperSettings();
    settle();
    helper.on(std::string(sel::setHelperSettings), [](const json&) -> std::optional<json> { return std::nullopt; });
    held = 1;
    // Three setters are called before the helper has answered any of them. The first save goes out
    // and the other two queue behind it.
    controller->setFinderBadgesEnabled(true);
    controller->setMeasureSnapshotSizes(false);
    controller->setSafetyRetentionHours(99);
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::setHelperSettings).size() == 1; }));
    // Settles once more, so that a second save sent too early would show in the count.
    settle();
    EXPECT_EQ(callsOf(sel::setHelperSettings).size(), 1u) << "the second save waits for the first";
    auto first = callsOf(sel::setHelperSettings)[0];
    helper.reply(first, json::array({first.args[0], nullptr}));
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::setHelperSettings).size() == 2; }));
    auto second = callsOf(sel::setHelperSettings)[1];
    // The second save holds its own change and the first one's, which shows that it was put
    // together after the first reply and not when the setter was called.
    auto sent = fromDataArg(second.args[0]);
    EXPECT_EQ(sent["finderBadgesEnabled"], true);
    EXPECT_EQ(sent["measureSnapshotSizes"], false);

    // The second is refused: its roll-back restores what the first stored.
    helper.replyError(second, Error{kTessaruneErrorDomain, 1099, "refused"});
    // A refused save must not stop the queue: the third one still goes out.
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::setHelperSettings).size() == 3; }));
    auto third = callsOf(sel::setHelperSettings)[2];
    EXPECT_EQ(fromDataArg(third.args[0])["safetySnapshotRetentionHours"], 99);
    // The third save was put together after the second had been rolled back. It carries the old
    // value for the sizes again, although the setter asking for false was called before it.
    EXPECT_EQ(fromDataArg(third.args[0])["measureSnapshotSizes"], true);
    held = 0;
    helper.reply(third, json::array({third.args[0], nullptr}));
    settle();
    EXPECT_TRUE(controller->finderBadgesEnabled());
    EXPECT_EQ(controller->safetyRetentionHours(), 99);
    // One broadcast for each save that was stored: the first and the third, not the refused
    // second.
    EXPECT_EQ(broadcaster.sent, 2);
}

}  // namespace
}  // namespace tr::app::testing
