/*
 * Drives the helper's whole life cycle as the application sees it: registration, repair, restart,
 * the reconciliation after an update, the auto-enable loop and the polling monitor. A test queues
 * answers in the fake service and the fake helper, calls the manager, then pumps the event loop or
 * moves the fake clock so that queued work and timers run. Answers must be queued before the pump
 * that uses them. The checks then compare call counts, the manager's state and the log lines.
 * Several tests run a table of cases and build a new manager for each case on the same fakes.
 */
#include "app/core/helper/HelperManager.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/CoreFakes.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using testing::pump;
using Kind = InstallState::Kind;

// The text goes to the protection subsystem, which is why the log lines read "protection: ...".
// With nullopt both subsystems keep their default state, which the manager takes as healthy.
protocol::HelperHealthStatus healthWith(std::optional<std::string> protectionDetail) {
    protocol::HelperHealthStatus h;
    h.correlationID = "C1";
    if (protectionDetail) h.protection = {protocol::HelperSubsystemState::degraded, protectionDetail};
    return h;
}

class HelperManagerTest : public ::testing::Test {
protected:
    HelperManagerTest() { testing::ensureApplication(); }

    tr::testing::TempDir dir{"app-helper-manager"};
    fakes::FakeServiceManager service;
    fakes::FakePowerEvents power;
    testing::FakeHelperEndpoint helper;
    testing::InlineOffloader offloader;
    InMemoryNotificationInbox inbox;
    runtime::FakeClock clock;
    Preferences preferences{dir.path(), [](const std::string&) {}};
    std::vector<std::string> logLines;
    // Declared last because make() gives the manager the fakes, the clock and the preferences
    // declared above, and a callback that writes to logLines. They have to exist before it and
    // outlive it.
    std::unique_ptr<HelperManager> manager = make("1.0.2", "42");

    // `version` is what the helper's ping is compared with, and `build` is what the reconciliation
    // compares with the stored one. The log callback puts "E " before error lines so that a test
    // can tell the two levels apart in one list.
    std::unique_ptr<HelperManager> make(std::string version, std::string build) {
        return std::make_unique<HelperManager>(HelperManager::Dependencies{
            service, helper, preferences, inbox, clock, offloader, &power, std::move(version), std::move(build),
            [this](bool isError, const std::string& line) { logLines.push_back((isError ? "E " : "") + line); }});
    }
    void advance(runtime::Duration d) {
        // Step in small moves so work queued by one alarm runs before the next.
        for (auto left = d; left > 0ns; left -= 100ms) {
            // The last step is cut to what is left, so the clock lands exactly on the requested
            // time: 250 ms moves by 100, 100 and 50.
            clock.advance(std::min<runtime::Duration>(left, 100ms));
            pump();
        }
    }
    // Queues a health answer beside the ping, since coming online probes the helper's health at
    // once.
    void goOnline(const std::string& version = "1.0.2") {
        service.current = ServiceStatus::enabled;
        helper.pings.push_back(version);
        helper.healths.push_back(healthWith(std::nullopt));
        manager->refreshConnection(5);
        pump();
    }
};

// A plain registration and a repair both call register once, so the table tells them apart by the
// unregister call. An enabled helper that is offline is repaired; one that is online is just
// registered again.
TEST_F(HelperManagerTest, RegisterHelperByStateAndConnection) {
    struct Case {
        const char* name;
        ServiceStatus status;
        bool online;
        std::optional<Error> registerError;
        ServiceStatus afterRegister;
        int expectRegisterCalls;
        Kind expectState;
        std::string expectMessage;
        int expectLoginItems;
        bool expectRepair;
    };
    // The two errors end differently. A declined prompt puts the manager in the error state and no
    // ping follows, while "already registered" counts as success: the state is enabled, the
    // message is empty and the connection is refreshed.
    const Error declined{kServiceErrorDomain, kAuthorizationDismissed, "The administrator password prompt was dismissed."};
    const Error already{kServiceErrorDomain, kServiceAlreadyRegistered, "already"};
    const std::vector<Case> cases = {
        {"not registered", ServiceStatus::notRegistered, false, std::nullopt, ServiceStatus::enabled, 1, Kind::enabled, "", 0, false},
        {"not found", ServiceStatus::notFound, false, std::nullopt, ServiceStatus::enabled, 1, Kind::enabled, "", 0, false},
        {"needs approval", ServiceStatus::notRegistered, false, std::nullopt, ServiceStatus::requiresApproval, 1, Kind::requiresApproval, "", 1, false},
        {"enabled and online registers again", ServiceStatus::enabled, true, already, ServiceStatus::enabled, 1, Kind::enabled, "", 0, false},
        {"enabled but offline repairs", ServiceStatus::enabled, false, std::nullopt, ServiceStatus::enabled, 1, Kind::enabled, "", 0, true},
        {"failure", ServiceStatus::notRegistered, false, declined, ServiceStatus::enabled, 1, Kind::error,
         "register failed: The administrator password prompt was dismissed.", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the fake in place, so the scripted results and counts of the previous case do not
        // reach this one.
        service = {};
        helper.pingCalls = 0;
        manager = make("1.0.2", "42");
        if (c.online) goOnline();
        service.registerCalls = 0;
        // Set after goOnline(), which forces the status to enabled.
        service.current = c.status;
        service.afterRegister = c.afterRegister;
        if (c.registerError) service.registerResults.push_back(*c.registerError);
        helper.pings.push_back(std::string("1.0.2"));
        // Taken after goOnline(), whose own ping would otherwise count as the refresh that follows
        // a registration.
        const int pingsBefore = helper.pingCalls;
        manager->registerHelper();
        // Checked before the pump, because the ping queued above answers and the repair can finish
        // inside it.
        if (c.expectRepair) {
            EXPECT_TRUE(manager->isRepairing());
        }
        pump();
        EXPECT_EQ(service.registerCalls, c.expectRegisterCalls);
        if (!c.expectRepair) {
            EXPECT_EQ(manager->state().kind, c.expectState);
            EXPECT_EQ(manager->state().message, c.expectMessage);
            // A refresh follows every success, none a failure.
            EXPECT_EQ(helper.pingCalls - pingsBefore, c.expectState == Kind::error ? 0 : 1);
        } else {
            EXPECT_EQ(service.unregisterCalls, 1);
        }
        EXPECT_EQ(service.loginItemsOpened, c.expectLoginItems);
    }
}

// Registering or repairing while the uninstall deletes the helper's state
// would enable the helper again halfway through.
TEST_F(HelperManagerTest, NoRegistrationOrRepairDuringAnUninstall) {
    service.current = ServiceStatus::enabled;
    manager->setUninstalling(true);
    manager->registerHelper();
    manager->repairHelper();
    pump();
    EXPECT_EQ(service.registerCalls, 0);
    EXPECT_EQ(service.unregisterCalls, 0);
    EXPECT_FALSE(manager->isRepairing());
    // Still the default value: neither call has recorded an offline reason or begun a repair's
    // connection attempts.
    EXPECT_EQ(manager->connection(), ConnectionState{});
}

// A repair unregisters a helper that is enabled, registers it, then pings up to six times until
// one answers. A failure in either service step ends it there, and the error becomes both the
// offline reason and the state's message. Pending approval ends it before the first ping. A helper
// that stays silent leaves the last ping's error as the offline reason and no state message.
TEST_F(HelperManagerTest, RepairOutcomes) {
    struct Case {
        const char* name;
        ServiceStatus status;
        std::optional<Error> unregisterError, registerError;
        ServiceStatus afterRegister;
        int answeringPing;  // 0: never answers
        int expectUnregister, expectRegister, expectPings;
        ConnectionState expectConnection;
        std::string expectStateMessage;
    };
    const std::vector<Case> cases = {
        {"replaces an enabled helper", ServiceStatus::enabled, {}, {}, ServiceStatus::enabled, 3, 1, 1, 3,
         ConnectionState::online("1.0.2"), ""},
        {"registers without unregistering", ServiceStatus::notFound, {}, {}, ServiceStatus::enabled, 1, 0, 1, 1,
         ConnectionState::online("1.0.2"), ""},
        {"approval needed", ServiceStatus::enabled, {}, {}, ServiceStatus::requiresApproval, 1, 1, 1, 0,
         ConnectionState::offline("Helper requires approval in Login Items"), ""},
        {"never answers", ServiceStatus::enabled, {}, {}, ServiceStatus::enabled, 0, 1, 1, 6,
         ConnectionState::offline("ping 6"), ""},
        {"unregister fails", ServiceStatus::enabled, testing::failure("busy"), {}, ServiceStatus::enabled, 1, 1, 0, 0,
         ConnectionState::offline("busy"), "re-registration failed: busy"},
        {"register fails", ServiceStatus::notRegistered, {}, testing::failure("no units"), ServiceStatus::enabled, 1, 0, 1,
         0, ConnectionState::offline("no units"), "re-registration failed: no units"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = {};
        helper = {};
        manager = make("1.0.2", "42");
        service.current = c.status;
        service.afterRegister = c.afterRegister;
        if (c.unregisterError) service.unregisterResults.push_back(*c.unregisterError);
        if (c.registerError) service.registerResults.push_back(*c.registerError);
        // Scripts six answers with at most one success. For answeringPing 3 the first two fail and
        // the third returns the version, so the repair stops after three; for 0 the sixth failure,
        // "ping 6", is the one reported.
        for (int i = 1; i <= 6; ++i)
            helper.pings.push_back(i == c.answeringPing ? Result<std::string>("1.0.2")
                                                        : Result<std::string>(testing::failure("ping " + std::to_string(i))));
        // What the repair left, before the monitor it starts pings again.
        bool finished = false;
        int pings = 0;
        ConnectionState connection;
        std::string stateMessage;
        // The values are copied inside the callback because the monitor starts after it and would
        // add pings and change the connection before the checks below.
        manager->repairHelper([&] {
            finished = true;
            pings = helper.pingCalls;
            connection = manager->connection();
            stateMessage = manager->state().message;
        });
        EXPECT_TRUE(manager->isRepairing());
        // Six pings one second apart take five seconds from the first to the last, so 7 s covers
        // the longest case.
        advance(7s);
        EXPECT_TRUE(finished);
        EXPECT_FALSE(manager->isRepairing());
        EXPECT_EQ(service.unregisterCalls, c.expectUnregister);
        EXPECT_EQ(service.registerCalls, c.expectRegister);
        EXPECT_EQ(pings, c.expectPings);
        EXPECT_EQ(connection, c.expectConnection);
        EXPECT_EQ(stateMessage, c.expectStateMessage);
        // Holds for the failed repairs too: polling resumes, so a helper that comes back later is
        // still noticed.
        EXPECT_TRUE(manager->isMonitoring());
    }
}

// The steps of 900 ms and 200 ms bracket the pause: no second ping at 0.9 s, one by 1.1 s. The
// single unregister call shows that the second repair did not start the sequence over.
TEST_F(HelperManagerTest, RepairPingsOneSecondApartAndASecondRepairReturns) {
    service.current = ServiceStatus::enabled;
    for (int i = 0; i < 6; ++i) helper.pings.push_back(testing::failure("down"));
    manager->repairHelper();
    pump();
    EXPECT_EQ(helper.pingCalls, 1);
    manager->repairHelper();  // returns at once
    pump();
    EXPECT_EQ(service.unregisterCalls, 1);
    advance(900ms);
    EXPECT_EQ(helper.pingCalls, 1);
    advance(200ms);
    EXPECT_EQ(helper.pingCalls, 2);
}

// The connection is dropped and set offline whatever the quit request returns, so a helper that
// does not answer is not left shown as online. During an uninstall no quit request is sent, and
// the count stays at the one from the first restart.
TEST_F(HelperManagerTest, RestartSetsOfflineEvenWhenQuitFailsAndDefersToOtherOperations) {
    helper.quitAnswer = testing::failure("no answer");
    bool done = false;
    manager->restartHelper([&] { done = true; });
    EXPECT_TRUE(manager->isRestarting());
    pump();
    EXPECT_TRUE(done);
    EXPECT_FALSE(manager->isRestarting());
    EXPECT_EQ(manager->connection(), ConnectionState::offline("Restarting helper\u2026"));
    EXPECT_EQ(helper.invalidations, 1);

    manager->setUninstalling(true);
    manager->restartHelper();
    pump();
    EXPECT_EQ(helper.quitCalls, 1);
}

// The stored build is compared with the running build, 42. When they differ, an enabled helper is
// repaired, while one that is not registered is registered if an older build was stored and left
// alone on a first run. The new build is stored in every case, pending approval included, so the
// work is not repeated at the next launch.
TEST_F(HelperManagerTest, ReconcileAfterAppUpdate) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        ServiceStatus status;
        int expectRegister, expectUnregister;
    };
    const std::vector<Case> cases = {
        {"same build reads nothing", "42", ServiceStatus::enabled, 0, 0},
        {"updated, not registered: registers", "41", ServiceStatus::notRegistered, 1, 0},
        {"first run, not registered: only stores", std::nullopt, ServiceStatus::notRegistered, 0, 0},
        {"updated, enabled: repairs", "41", ServiceStatus::enabled, 1, 1},
        {"first run, enabled: repairs", std::nullopt, ServiceStatus::enabled, 1, 1},
        {"approval pending: nothing", "41", ServiceStatus::requiresApproval, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = {};
        helper = {};
        helper.pings.push_back(std::string("1.0.2"));
        manager = make("1.0.2", "42");
        // The preferences outlive the loop and the previous case has stored "42". A first-run case
        // therefore has to remove the key, or it would look like the same build.
        if (c.stored)
            preferences.setString(HelperManager::kReconciledBuildKey, *c.stored);
        else
            preferences.remove(HelperManager::kReconciledBuildKey);
        service.current = c.status;
        manager->reconcileAfterAppUpdate();
        advance(2s);
        EXPECT_EQ(service.registerCalls, c.expectRegister);
        EXPECT_EQ(service.unregisterCalls, c.expectUnregister);
        // An unchanged build must be settled from the preferences alone, without asking the
        // service for its status.
        if (c.stored == std::optional<std::string>("42")) {
            EXPECT_EQ(service.statusReads, 0);
        }
        EXPECT_EQ(preferences.stringValue(HelperManager::kReconciledBuildKey), "42");
    }
    // No build number: "0".
    manager = make("1.0.2", "");
    manager->reconcileAfterAppUpdate();
    pump();
    EXPECT_EQ(preferences.stringValue(HelperManager::kReconciledBuildKey), "0");
}

// The loop makes a pass about every two seconds but leaves at least five between registration
// attempts. After the attempt at 0 s, the passes up to 4 s come too early, and the one by 6 s
// registers again.
TEST_F(HelperManagerTest, AutoEnableSpacesRegistrationsAndOpensApprovalOnce) {
    service.current = ServiceStatus::notRegistered;
    // The third answer is not used: approval is pending before another attempt is due, which is
    // why the error kept at the end is "two".
    service.registerResults = {testing::failure("one"), testing::failure("two"), testing::failure("three")};
    auto task = Task::make();
    bool done = false;
    manager->autoEnableHelper(task, [&] { done = true; });
    pump();
    EXPECT_EQ(service.registerCalls, 1);
    EXPECT_EQ(manager->autoEnableActivity(), "Registering the background helper\u2026");
    EXPECT_EQ(manager->autoEnableError(), "one");
    advance(2s);  // the next pass is within 5 s of the attempt
    EXPECT_EQ(service.registerCalls, 1);
    advance(2s);
    EXPECT_EQ(service.registerCalls, 1);
    advance(2s);  // 6 s after the first
    EXPECT_EQ(service.registerCalls, 2);

    // Approval pending: the pane opens once in this run.
    service.current = ServiceStatus::requiresApproval;
    // Long enough for several passes, so a pane opened per pass would show up in the count.
    advance(10s);
    EXPECT_EQ(service.loginItemsOpened, 1);
    EXPECT_EQ(manager->autoEnableActivity(), "Waiting for approval in Login Items\u2026");

    // A repair runs: the loop stands aside.
    manager->setUninstalling(true);
    advance(2s);
    EXPECT_EQ(manager->autoEnableActivity(), "Reinstalling the background helper\u2026");
    manager->setUninstalling(false);

    // Enabled and answering: the run ends.
    service.current = ServiceStatus::enabled;
    helper.pings.push_back(std::string("1.0.2"));
    helper.healths.push_back(healthWith(std::nullopt));
    advance(2s);
    EXPECT_TRUE(done);
    EXPECT_FALSE(manager->isAutoEnabling());
    EXPECT_EQ(manager->autoEnableActivity(), std::nullopt);
    EXPECT_EQ(manager->autoEnableError(), "two");  // kept after the run
}

// A dismissed or refused password prompt is not put up again every five
// seconds; it waits for "Try again".
TEST_F(HelperManagerTest, AutoEnableHoldsADeclinedPromptUntilTryAgain) {
    // The error's code decides, not its text: other failures are tried again after five seconds,
    // these two set registrationHeld().
    for (int64_t code : {kAuthorizationDismissed, kAuthorizationRefused}) {
        SCOPED_TRACE(code);
        service = {};
        manager = make("1.0.2", "42");
        service.registerResults.push_back(Error{kServiceErrorDomain, code, "declined"});
        auto task = Task::make();
        manager->autoEnableHelper(task);
        pump();
        EXPECT_EQ(service.registerCalls, 1);
        // Six times the usual spacing between attempts, so a retry that ignored the hold would be
        // counted.
        advance(30s);
        EXPECT_EQ(service.registerCalls, 1);
        EXPECT_TRUE(manager->registrationHeld());
        // Releases the hold without registering by itself; the loop's next pass, within 2 s, makes
        // the attempt.
        manager->tryAgain();
        advance(2s);
        EXPECT_EQ(service.registerCalls, 2);
        // Ends this round's loop before the next round replaces the manager it runs on.
        task->cancel();
        advance(2s);
        EXPECT_FALSE(manager->isAutoEnabling());
    }
}

TEST_F(HelperManagerTest, AutoEnableCancelledDuringPauseEndsAndKeepsError) {
    service.registerResults.push_back(testing::failure("nope"));
    auto task = Task::make();
    bool done = false;
    manager->autoEnableHelper(task, [&] { done = true; });
    pump();
    // The clock does not move after this. Cancelling has to end the pause itself, and the run must
    // still call `done` and clear the activity, while the last error stays readable.
    task->cancel();
    pump();
    EXPECT_TRUE(done);
    EXPECT_FALSE(manager->isAutoEnabling());
    EXPECT_EQ(manager->autoEnableActivity(), std::nullopt);
    EXPECT_EQ(manager->autoEnableError(), "nope");
}

TEST_F(HelperManagerTest, MonitorPollsEveryFiveSecondsAndPausesForSleep) {
    service.current = ServiceStatus::enabled;
    for (int i = 0; i < 10; ++i) helper.pings.push_back(std::string("1.0.2"));
    helper.healths.push_back(healthWith(std::nullopt));
    manager->startMonitoring();
    // A second start must add neither another power handler nor another polling loop; the counts
    // of one handler and one ping check both.
    manager->startMonitoring();
    EXPECT_EQ(power.handlers.size(), 1u);
    pump();
    EXPECT_EQ(helper.pingCalls, 1);
    EXPECT_EQ(manager->connection(), ConnectionState::online("1.0.2"));
    advance(5s);
    EXPECT_EQ(helper.pingCalls, 2);
    EXPECT_EQ(helper.healthCalls, 1);  // within 60 s, unchanged connection

    // `true` is going to sleep, `false` is waking. Sleep stops the monitor but remembers that it
    // was running, and that is what lets the wake resume it.
    power.send(true);
    EXPECT_TRUE(manager->pausedForSleep());
    EXPECT_FALSE(manager->isMonitoring());
    // Four poll intervals pass without a ping.
    advance(20s);
    EXPECT_EQ(helper.pingCalls, 2);

    helper.healths.push_back(healthWith(std::nullopt));
    power.send(false);
    pump();
    EXPECT_EQ(helper.pingCalls, 3);
    EXPECT_EQ(helper.healthCalls, 2);  // the wake clears the last probe
    EXPECT_EQ(logLines, (std::vector<std::string>{"system sleeping, pausing helper poll",
                                                  "system woke, resuming helper poll"}));

    // Stopped by a repair: sleep and wake do nothing.
    helper.pings.clear();
    manager->repairHelper();
    pump();
    logLines.clear();
    power.send(true);
    power.send(false);
    EXPECT_TRUE(logLines.empty());
}

// A delivered health report is good for 60 s while the connection stays the same. A failed probe
// does not start that period, and a changed connection ends it.
TEST_F(HelperManagerTest, HealthProbeSpacingAndLogLines) {
    service.current = ServiceStatus::enabled;
    auto refresh = [&](Result<std::string> ping) {
        helper.pings.push_back(ping);
        manager->refreshConnection(5);
        pump();
    };
    helper.healths.push_back(healthWith("store locked"));
    refresh(std::string("1.0.2"));
    EXPECT_EQ(logLines.back(), "helper health degraded: protection: store locked");
    ASSERT_TRUE(manager->health());

    // The refresh at 30 s is inside the period and does not probe. The 31 s added below bring the
    // clock to 61 s, when the next probe is due.
    clock.advance(30s);
    refresh(std::string("1.0.2"));
    EXPECT_EQ(helper.healthCalls, 1);

    // A failed probe keeps the report and is retried at the next refresh.
    clock.advance(31s);
    helper.healths.push_back(Result<protocol::HelperHealthStatus>(testing::failure("timed out")));
    refresh(std::string("1.0.2"));
    EXPECT_EQ(logLines.back(), "health probe not delivered, keeping last known status: timed out");
    EXPECT_TRUE(manager->health());
    helper.healths.push_back(healthWith("store locked"));
    refresh(std::string("1.0.2"));
    EXPECT_EQ(helper.healthCalls, 3);
    EXPECT_EQ(logLines.size(), 2u);  // the same summary writes nothing

    // An outage clears the report; the change back probes at once.
    refresh(Result<std::string>(testing::failure("Connection refused")));
    EXPECT_EQ(manager->connection(), ConnectionState::offline("Connection refused"));
    EXPECT_FALSE(manager->health());
    helper.healths.push_back(healthWith(std::nullopt));
    refresh(std::string("1.0.2"));
    EXPECT_EQ(helper.healthCalls, 4);
    // Logged although the outage had already cleared the report: the last logged summary is kept
    // apart from it, so the return to healthy still counts as a change.
    EXPECT_EQ(logLines.back(), "helper health recovered");
}

// A helper whose version differs from the application's is asked to quit, at most once in 90 s and
// five times in a series. The sixth counted mismatch sends no request but logs an error and posts
// one notification.
TEST_F(HelperManagerTest, OutdatedHelperRestartCounter) {
    service.current = ServiceStatus::enabled;
    // The health answer is needed because a restart leaves the connection offline, so the next
    // answered ping is a change and probes again.
    auto mismatch = [&] {
        helper.pings.push_back(std::string("1.0.1"));
        helper.healths.push_back(healthWith(std::nullopt));
        manager->refreshConnection(5);
        pump();
    };
    mismatch();
    EXPECT_EQ(manager->outdatedRestartAttempts(), 1);
    EXPECT_EQ(logLines.back(), "restarting outdated helper (attempt 1): helper 1.0.1 does not match app 1.0.2");
    EXPECT_EQ(helper.quitCalls, 1);
    clock.advance(30s);
    mismatch();  // within 90 s: not counted
    EXPECT_EQ(manager->outdatedRestartAttempts(), 1);
    // 91 s is just past the spacing, so each round counts: attempts 2 to 5, each with its own quit
    // request.
    for (int n = 2; n <= 5; ++n) {
        clock.advance(91s);
        mismatch();
        EXPECT_EQ(manager->outdatedRestartAttempts(), n);
    }
    EXPECT_EQ(helper.quitCalls, 5);
    mismatch();  // right after the fifth: gives up, tells the user once
    EXPECT_EQ(manager->outdatedRestartAttempts(), 6);
    EXPECT_EQ(logLines.back(),
              "E helper still outdated after 5 restart requests (helper 1.0.1 does not match app 1.0.2); giving up "
              "until relaunch");
    ASSERT_EQ(inbox.posted.size(), 1u);
    EXPECT_EQ(inbox.posted[0].dedupeKey, "helperRestartFailed");
    EXPECT_EQ(inbox.posted[0].importance, NotificationImportance::critical);
    // Well past the 90 s, yet there is no sixth request and no second notification: after giving
    // up, waiting does not start the series again.
    clock.advance(200s);
    mismatch();
    EXPECT_EQ(inbox.posted.size(), 1u);
    EXPECT_EQ(helper.quitCalls, 5);
    // A matching version resets the series.
    helper.pings.push_back(std::string("1.0.2"));
    helper.healths.push_back(healthWith(std::nullopt));
    manager->refreshConnection(5);
    pump();
    EXPECT_EQ(manager->outdatedRestartAttempts(), 0);

    // Without an application version there is no check.
    manager = make("", "42");
    // The empty version would differ from 1.0.1 in a plain comparison, so the check has to be
    // skipped before comparing.
    mismatch();
    EXPECT_EQ(manager->outdatedRestartAttempts(), 0);
}

}  // namespace
}  // namespace tr::app
