/*
 * Runs real system programs through the bounded runner and checks the status, output and error
 * text that come back. The cases cover normal exits, output caps, failed launches, deadlines,
 * standard input, and children that outlive the program. Most scripts go through sh(), whose
 * 30-second default deadline is far longer than they need, so only tests that pass a short
 * deadline should meet it. The last test covers the timed semaphore wait on its own.
 */
#include "shared/runtime/BoundedProcessRunner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

namespace tr::runtime {
namespace {

namespace R = BoundedProcessRunner;
using tr::testing::TempDir;
using tr::testing::writeFile;

constexpr size_t kMiB = 1 << 20;

R::Output sh(const std::string& script, double deadline = 30, size_t limit = kMiB,
             std::optional<std::string> input = std::nullopt) {
    return R::run("/bin/sh", {"-c", script}, input, deadline, limit);
}

// Signal 0 delivers nothing and only looks the process up. ESRCH tells a missing process from one
// that may not be signalled. A zombie still counts as present, so this also shows that the child
// was reaped.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Kills the process whose pid a script wrote to `pidFile`, if it wrote one,
// and removes the file, so that a later script's pid is never mistaken for
// this one's.
void killRecorded(const std::string& pidFile) {
    pid_t pid = 0;
    // The pid must be positive, since kill() takes 0 and negative values as process groups, and 0
    // would hit the test's own group.
    if (std::ifstream(pidFile) >> pid && pid > 0) ::kill(pid, SIGKILL);
    ::unlink(pidFile.c_str());
}

TEST(BoundedProcessRunner, ProgramOutcomes) {
    struct Case {
        std::string name, script;
        size_t limit;
        int32_t status;
        std::string out, err;
    };
    // A death by signal is reported as the bare signal number, 9, not the shell's 128 + 9. Over
    // the cap, stdout keeps what fits (1000 of 100000 bytes) and stderr is replaced by the
    // message. A limit of 0 is broken only by a first byte, not by a silent program.
    const std::vector<Case> cases = {
        {"silent exit 3", "exit 3", kMiB, 3, "", ""},
        {"both streams", "printf out; printf err >&2", kMiB, 0, "out", "err"},
        {"non-zero exit keeps output", "echo partial; echo why >&2; exit 7", kMiB, 7, "partial\n", "why\n"},
        {"ended by a signal", "kill -9 $$", kMiB, 9, "", ""},
        {"limit 0 without output", "exit 4", 0, 4, "", ""},
        {"stdout over the cap", "head -c 100000 /dev/zero | tr '\\0' x", 1000, R::kOutputLimitExceeded,
         std::string(1000, 'x'), "Process output exceeded the 1000-byte limit"},
        {"stderr over the cap alone", "printf ok; head -c 5000 /dev/zero >&2", 4096, R::kOutputLimitExceeded, "ok",
         "Process output exceeded the 4096-byte limit"},
        {"limit 0 with one byte", "printf x >&2", 0, R::kOutputLimitExceeded, "",
         "Process output exceeded the 0-byte limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        R::Output o = sh(c.script, 30, c.limit);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.stdoutData, c.out);
        EXPECT_EQ(o.stderrData, c.err);
        EXPECT_FALSE(o.timedOut);
    }
}

TEST(BoundedProcessRunner, ArgumentsReachTheProgramUnchanged) {
    // printf repeats its format for each remaining argument, so every argument shows up before its
    // own bar and the empty last one leaves two bars together. A shell in between would have
    // expanded $HOME and the star.
    R::Output o = R::run("/usr/bin/printf", {"%s|", "a b", "$HOME", "; rm -rf /", "*", ""}, std::nullopt, 30, kMiB);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.stdoutData, "a b|$HOME|; rm -rf /|*||");
}

TEST(BoundedProcessRunner, AGivenEnvironmentReplacesTheCallers) {
    ::setenv("TR_RUNNER_INHERITED", "1", 1);
    // Comparing the whole output shows that nothing inherited was added to the one given variable.
    R::Output given = R::run("/usr/bin/env", {}, std::string(), 30, kMiB, std::vector<std::string>{"LC_ALL=C"});
    EXPECT_EQ(given.stdoutData, "LC_ALL=C\n");
    R::Output inherited = R::run("/usr/bin/env", {}, std::string(), 30, kMiB);
    EXPECT_NE(inherited.stdoutData.find("TR_RUNNER_INHERITED=1"), std::string::npos);
    ::unsetenv("TR_RUNNER_INHERITED");
}

TEST(BoundedProcessRunner, LaunchFailures) {
    TempDir dir;
    writeFile(dir.file("not-executable"), "#!/bin/sh\n");
    ::chmod(dir.file("not-executable").c_str(), 0644);
    // Mode 0644 has no execute bit, which stops even root from running the file. The bare name is
    // refused, not looked up in PATH.
    struct Case { std::string path; std::string err; };
    const std::vector<Case> cases = {
        {"/nonexistent/tool", "No such file or directory"},
        {dir.file("not-executable"), "Permission denied"},
        {"sh", "sh: the program must be given by an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        R::Output o = R::run(c.path, {}, std::nullopt, 30, kMiB);
        EXPECT_EQ(o.status, R::kLaunchFailed);
        EXPECT_EQ(o.stdoutData, "");
        EXPECT_EQ(o.stderrData, c.err);
        EXPECT_FALSE(o.timedOut);
    }
    // The program exists, so it is the NaN deadline alone that makes the launch fail.
    EXPECT_EQ(R::run("/bin/true", {}, std::nullopt, std::nan(""), kMiB).status, R::kLaunchFailed);
}

TEST(BoundedProcessRunner, DeadlineEndsTheProgram) {
    // exec turns the shell into sleep, so no child is left holding the pipe and the output can be
    // read to its end. The message cuts 0.3 down to 0 seconds.
    R::Output o = sh("echo started; exec sleep 1000", 0.3);
    EXPECT_EQ(o.status, R::kDeadlineExceeded);
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.stderrData, "Process exceeded its 0-second deadline");
    EXPECT_EQ(o.stdoutData, "started\n");  // the output was complete once the program ended

    // A zero deadline counts as exceeded even for a script that would exit at once.
    R::Output zero = sh("exit 0", 0);
    EXPECT_EQ(zero.status, R::kDeadlineExceeded);
    EXPECT_EQ(zero.stderrData, "Process exceeded its 0-second deadline");
}

TEST(BoundedProcessRunner, DeadlineMessageTruncatesSeconds) {
    struct Case { double deadline; std::string text; };
    for (const auto& c : std::vector<Case>{{0, "0"}, {0.5, "0"}, {15.9, "15"}, {120, "120"}})
        EXPECT_EQ(R::deadlineMessage(c.deadline), "Process exceeded its " + c.text + "-second deadline");
}

TEST(BoundedProcessRunner, ProgramIgnoringTermIsKilled) {
    // An ignored signal stays ignored across exec, so sleep ignores TERM too. It also keeps the
    // shell's pid, which makes the echoed number the one to look for afterwards.
    R::Output o = sh("trap '' TERM; echo $$; exec sleep 1000", 0.2);
    EXPECT_EQ(o.status, R::kDeadlineExceeded);
    ASSERT_FALSE(o.stdoutData.empty());
    EXPECT_TRUE(processGone(std::stoi(o.stdoutData)));
}

// A background child inherits the output pipe and keeps it open: the run
// must still come back, with the program's own result.
TEST(BoundedProcessRunner, DescendantHoldingThePipeDoesNotHoldTheCaller) {
    TempDir dir;
    std::string pidFile = dir.file("pid");
    // $! is the pid of the background sleep, which outlives the run; it is recorded so that the
    // test can kill it.
    R::Output o = sh("sleep 1000 & echo $! > " + pidFile + "; echo done", 30);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.stdoutData, "done\n");
    killRecorded(pidFile);

    // Here the main program overruns its deadline while the background sleep still holds the pipe,
    // so the output never reaches its end.
    R::Output late = sh("sleep 1000 & echo $! > " + pidFile + "; exec sleep 1000", 0.2);
    EXPECT_EQ(late.status, R::kDeadlineExceeded);
    EXPECT_EQ(late.stdoutData, "");  // incomplete output is not returned
    // On a loaded machine the deadline may end the shell before it wrote the pid.
    killRecorded(pidFile);
}

TEST(BoundedProcessRunner, InputIsTheWholeStandardInput) {
    R::Output small = R::run("/bin/cat", {}, std::string("secret\n"), 30, kMiB);
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.stdoutData, "secret\n");

    // More than a pipe holds, in both directions at once.
    std::string big(4 * kMiB, 'i');
    // cat writes back while its input is still arriving; a runner that sent all the input before
    // reading would deadlock on two full pipes. The 8 MiB limit leaves room for the 4 MiB echo.
    R::Output large = R::run("/bin/cat", {}, big, 30, 8 * kMiB);
    EXPECT_EQ(large.status, 0);
    EXPECT_EQ(large.stdoutData.size(), big.size());

    // A program that never reads its input: the write fails quietly.
    R::Output ignored = R::run("/bin/true", {}, big, 30, kMiB);
    EXPECT_EQ(ignored.status, 0);

    // An empty string still gives wc an end of file at once, so it counts 0 bytes.
    R::Output empty = R::run("/usr/bin/wc", {"-c"}, std::string(), 30, kMiB);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(std::stoi(empty.stdoutData), 0);
}

TEST(WaitOnSemaphoreUntilUptime, SignalledOrNot) {
    Semaphore s;
    EXPECT_FALSE(waitOnSemaphoreUntilUptime(s, 0));
    EXPECT_FALSE(waitOnSemaphoreUntilUptime(s, 0.01));
    s.signal();
    EXPECT_FALSE(waitOnSemaphoreUntilUptime(s, -1));  // a non-positive wait does not consume
    // Succeeds on the signal sent above, which shows that the wait of -1 left it in place.
    EXPECT_TRUE(waitOnSemaphoreUntilUptime(s, 0.01));
    // The signal may come before or during the wait; the semaphore keeps it, so either order
    // passes.
    std::thread t([&] { s.signal(); });
    EXPECT_TRUE(waitOnSemaphoreUntilUptime(s, 30));
    t.join();
}

}  // namespace
}  // namespace tr::runtime
