// The update driver: the end-of-cycle flag, and the drain before an
// installing relaunch against a real child process standing for the helper.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/core/helper/HelperDrain.hpp"
#include "app/core/update/UpdateController.hpp"
#include "app/core/tests/CoreFakes.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using testing::pump;

// A child that runs until the test lets it go, watched through a pidfd.
class StandInHelper {
public:
    // The child blocks reading a pipe whose write end the parent holds, and leaves once that end
    // closes and read returns 0. It must first close its own copy of the write end, or it would
    // never see the end of file.
    StandInHelper() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char c;
            while (::read(fds[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        release_ = fds[1];
    }
    // Releases the child if the test did not, then reaps it, so no test leaves a process behind.
    ~StandInHelper() {
        exit();
        ::waitpid(pid_, nullptr, 0);
    }
    // Opens a new descriptor at each call, owned by the caller. The pid cannot pass to another
    // process meanwhile, because the child is reaped only in the destructor, even when it has
    // already exited.
    UniqueFd pidfd() const { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))); }
    // Ends the child and waits until it has exited (not yet reaped).
    void exit() {
        // A second call does nothing; the destructor makes one after a test has already ended the
        // child.
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        // WNOWAIT leaves the exit status in place, so the pid stays valid for pidfd and for the
        // destructor's waitpid.
        siginfo_t info{};
        ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

class HelperDrainTest : public ::testing::Test {
protected:
    // The fake endpoint posts its answers to QCoreApplication::instance(), so an application must
    // exist before a drain starts.
    HelperDrainTest() { testing::ensureApplication(); }

    // Starts a drain with the fixture's fakes; the pump delivers the posted quit answer, so on
    // return the drain has already acted on it.
    void start() {
        HelperDrain::run({helper, clock, [this](const std::string& line) { logLines.push_back(line); }}, &context,
                         [this] { ++continuations; });
        pump();
    }
    // Moves the clock in steps of at most 100 ms and pumps after each, so work posted by one alarm
    // runs before time goes further. For 250 ms the steps are 100, 100 and 50.
    void advance(runtime::Duration d) {
        for (auto left = d; left > 0ns; left -= 100ms) {
            clock.advance(std::min<runtime::Duration>(left, 100ms));
            pump();
        }
    }

    QObject context;
    testing::FakeHelperEndpoint helper;
    runtime::FakeClock clock;
    StandInHelper child;
    std::vector<std::string> logLines;
    int continuations = 0;
};

// The child is checked every 2 s, not watched continuously: it exits at 3 s, nothing has happened
// at 3.9 s, and the check at 4 s goes on.
TEST_F(HelperDrainTest, HelperThatExitsAfterThreeSecondsLetsTheInstallGoOnAtTheNextCheck) {
    helper.quitProcess = [this] { return child.pidfd(); };
    start();
    EXPECT_EQ(helper.quitCalls, 1);
    advance(3s);  // the check at 2 s sees it running
    EXPECT_EQ(continuations, 0);
    child.exit();
    advance(900ms);
    EXPECT_EQ(continuations, 0);
    advance(100ms);  // the check at 4 s
    EXPECT_EQ(continuations, 1);
    EXPECT_TRUE(logLines.empty());
    // Runs past the 80 s limit to show that a finished drain does not continue a second time.
    advance(90s);
    EXPECT_EQ(continuations, 1);
}

// With an error as quitAnswer the fake answers before it reaches quitProcess, so no descriptor is
// handed out and the drain has nothing to wait for.
TEST_F(HelperDrainTest, RefusedOrUnreachableHelperLetsTheInstallGoOnAtOnce) {
    helper.quitAnswer = Error{"com.brambleoak.Tessarune.Error", 1, "Only administrators may stop the helper."};
    helper.quitProcess = [this] { return child.pidfd(); };
    start();
    EXPECT_EQ(continuations, 1);
    EXPECT_EQ(clock.pendingAlarms(), 0u) << "nothing waits";
    EXPECT_TRUE(logLines.empty());
}

// The child runs through both passes. The first hands out its pidfd, the second an empty UniqueFd,
// and both must wait the full time and log the same single line. The clock is not reset between
// passes, so the limit counts from each start.
TEST_F(HelperDrainTest, HelperThatNeverExitsIsLoggedAndTheInstallGoesOnAfterEightySeconds) {
    for (bool withProcess : {true, false}) {
        SCOPED_TRACE(withProcess ? "watched process" : "no pidfd");
        continuations = 0;
        logLines.clear();
        helper.quitProcess = [this, withProcess] { return withProcess ? child.pidfd() : UniqueFd(); };
        start();
        // 79.9 s is one step short of the limit; the next 100 ms reach 80 s.
        advance(79900ms);
        EXPECT_EQ(continuations, 0);
        EXPECT_TRUE(logLines.empty());
        advance(100ms);
        EXPECT_EQ(continuations, 1);
        EXPECT_EQ(logLines, std::vector<std::string>{
                                "Tessarune update: helper drain did not finish within 80s; proceeding with install"});
    }
}

// Stands for the update framework: the test plays its callbacks.
class FakeSoftwareUpdater final : public SoftwareUpdater {
public:
    // Set by start and not owned. Tests call the callbacks through it because UpdateController
    // inherits Delegate privately and keeps the overrides private.
    Delegate* delegate = nullptr;
    int starts = 0, checks = 0;
    bool canCheck = true;
    void start(Delegate& d) override {
        ++starts;
        delegate = &d;
    }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }
};

// Adds a driver over the fake framework to the drain fixture, whose helper, clock and log it
// shares. The base's members are destroyed after driver, so what its drain dependencies refer to
// outlives it.
class UpdateControllerTest : public HelperDrainTest {
protected:
    UpdateControllerTest() {
        auto made = std::make_unique<FakeSoftwareUpdater>();
        // Taken before the move; the driver owns the fake, so this pointer is good only as long as
        // the driver lives.
        updater = made.get();
        driver = std::make_unique<UpdateController>(
            std::move(made), HelperDrain::Dependencies{helper, clock, [this](const std::string& l) { logLines.push_back(l); }});
        QObject::connect(driver.get(), &Updater::isCheckingForUpdatesChanged, [this] { ++notifications; });
    }
    FakeSoftwareUpdater* updater = nullptr;
    std::unique_ptr<UpdateController> driver;
    int notifications = 0;
};

TEST_F(UpdateControllerTest, CreationStartsTheUpdaterAndEveryEndOfCycleClearsAndNotifies) {
    EXPECT_EQ(updater->starts, 1);
    ASSERT_NE(updater->delegate, nullptr);
    EXPECT_FALSE(driver->isCheckingForUpdates());

    updater->canCheck = false;
    EXPECT_FALSE(driver->checkForUpdates());
    EXPECT_EQ(updater->checks, 0);
    EXPECT_EQ(notifications, 0) << "a refused check changes nothing";

    updater->canCheck = true;
    EXPECT_TRUE(driver->checkForUpdates());
    EXPECT_TRUE(driver->isCheckingForUpdates());
    EXPECT_EQ(updater->checks, 1);
    // Drops the notification that starting the check made, so the counts below are for ends of
    // cycles alone.
    notifications = 0;
    updater->delegate->updateCycleFinished();
    EXPECT_FALSE(driver->isCheckingForUpdates());
    EXPECT_EQ(notifications, 1);
    // A cycle the updater ran on its own: still false, still announced.
    updater->delegate->updateCycleFinished();
    EXPECT_FALSE(driver->isCheckingForUpdates());
    EXPECT_EQ(notifications, 2);
}

// postponeRelaunch returns true at once and the continuation follows later: the check at 2 s finds
// the child running, the one at 4 s finds it gone.
TEST_F(UpdateControllerTest, RelaunchIsPostponedUntilTheHelperHasDrained) {
    helper.quitProcess = [this] { return child.pidfd(); };
    int continued = 0;
    EXPECT_TRUE(updater->delegate->postponeRelaunch([&] { ++continued; }));
    pump();
    EXPECT_EQ(helper.quitCalls, 1);
    advance(2s);
    EXPECT_EQ(continued, 0);
    child.exit();
    advance(2s);
    EXPECT_EQ(continued, 1);
}

TEST(PackagedSoftwareUpdater, CheckForUpdatesStartsNoCheck) {
    testing::ensureApplication();
    testing::FakeHelperEndpoint helper;
    runtime::FakeClock clock;
    // The log function can stay empty because no relaunch is postponed here, so no drain runs.
    UpdateController driver(std::make_unique<PackagedSoftwareUpdater>(), {helper, clock, {}});
    int notifications = 0;
    QObject::connect(&driver, &Updater::isCheckingForUpdatesChanged, [&] { ++notifications; });
    EXPECT_FALSE(driver.canCheckForUpdates());
    EXPECT_FALSE(driver.checkForUpdates());
    EXPECT_FALSE(driver.isCheckingForUpdates());
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(driver.unavailableReason().empty());
}

}  // namespace
}  // namespace tr::app
