/*
 * Runs a RestoreMonitor against a scripted helper and a fake clock, and checks what its card, its
 * message lines and its reveals show over time. Tests queue replies in the helper, put a job on
 * the card and move the clock. A status request that finds no queued reply is held in
 * pendingStatuses, so a test can answer it late, by hand, or leave it open. Queued work runs when
 * the event loop is pumped, so a call's effects are checked after a pump or an advance. The table
 * tests reuse one monitor and helper for their cases and must clear what the previous case left
 * behind.
 */
#include "app/core/versions/RestoreMonitor.hpp"

#include <gtest/gtest.h>

#include "app/core/common/Task.hpp"
#include "app/core/versions/tests/FakeRestoreEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using Phase = RestoreJobStatus::Phase;
using testing::helperError;
using testing::jobStatus;
using protocol::FileVersion;
using protocol::FileVersionsPayload;

// Upper case on purpose: the Adoption test gives a job the same UUID in lower case and expects the
// two to match.
constexpr const char* kVolume = "4C3B2A19-0000-4000-8000-00000000ABCD";
constexpr const char* kPath = "/Documents/Report.pdf";
// The final text once reconnecting is given up. It replaces the last attempt's notice, while the
// job itself stays on the card.
const QString kCouldNotReconnect =
    "Restore monitoring could not reconnect. The helper job may still be running; reopen Version Control to "
    "reattach before retrying.";

// The notice after the nth failure in a row, with n from 1 to 6. The total of 6 is fixed in the
// text, so a change to the number of attempts must change this string too.
QString reconnecting(int n) {
    return QString("Restore monitoring was interrupted; the helper job may still be running. Reconnecting (attempt "
                   "%1 of 6)\u2026")
        .arg(n);
}

class RestoreMonitorTest : public ::testing::Test {
protected:
    RestoreMonitorTest() { testing::ensureApplication(); }
    ~RestoreMonitorTest() override {
        // Hiding stops the following, and the pump then runs what is still queued while the
        // helper, the clock and the reveals list are alive. Members are destroyed only after this
        // body ends.
        monitor.hide();
        testing::pump();
    }

    // Declaration order matters: the monitor is built from the helper and the clock, and its
    // callbacks use reveals and extraFraction, so it comes last and is destroyed first.
    runtime::FakeClock clock;
    testing::FakeRestoreEndpoint helper{clock};
    std::vector<std::string> reveals;
    double extraFraction = 0;  // of the largest extra the back-off may add
    // The last callback takes the place of a random source: it gets the largest extra pause and
    // returns a fixed share of it. With extraFraction 0 the first pause stays 0.5 s, with 1 it
    // becomes 0.625 s.
    RestoreMonitor monitor{{helper, clock, [this](const std::string& p) { reveals.push_back(p); },
                            [this](double limit) { return limit * extraFraction; }}};

    // Moves time in steps of at most 10 ms and pumps after each, so a reply can set its next timer
    // close to the moment it is due. One big jump would run a chain of polls late. The first pump
    // lets work queued by the caller set its timers before time moves. For 25 ms the steps are 10,
    // 10 and 5.
    void advance(runtime::Duration d) {
        testing::pump();
        for (auto left = d; left > 0ns; left -= 10ms) {
            clock.advance(std::min<runtime::Duration>(left, 10ms));
            testing::pump();
        }
    }
    // A job the pane shows, as a start leaves it, then followed.
    void follow(const std::string& jobID, RestoreMode mode) {
        // The card is filled first because startJobPolling gets just the ID and the mode. The pump
        // at the end delivers the first scripted status, so callers can check it without moving
        // the clock.
        monitor.setActiveJob(jobStatus(jobID, Phase::preparing));
        monitor.startJobPolling(jobID, mode);
        testing::pump();
    }
    // Needs at least i + 1 recorded requests; the subscript isn't checked, so callers assert the
    // count first.
    double secondsSinceFirstRequest(size_t i) const {
        return std::chrono::duration<double>(helper.statusRequests[i] - helper.statusRequests[0]).count();
    }
};

TEST_F(RestoreMonitorTest, HowAJobEnds) {
    // restoredPath and error go into the helper's last status; message, failure and reveals are
    // what the monitor must make of them.
    struct Case {
        const char* name;
        RestoreMode mode;
        Phase phase;
        std::optional<std::string> restoredPath, error;
        std::optional<QString> message, failure;
        std::vector<std::string> reveals;
    };
    const std::string copy = "/media/Data/Documents/Report 2.pdf";
    // The same restored path is given to copy, replace and adopted jobs, but a reveal is expected
    // for the copy alone, so the mode decides and not the path. A failure without text falls back
    // to a fixed sentence, and a cancelled job writes neither line.
    const std::vector<Case> cases = {
        {"copy", RestoreMode::copy, Phase::done, copy, {}, "Restored a copy next to the original.", {}, {copy}},
        {"copy without a path", RestoreMode::copy, Phase::done, {}, {}, "Restored a copy next to the original.", {}, {}},
        {"replace", RestoreMode::replace, Phase::done, copy, {}, "Original replaced with the selected version.", {}, {}},
        {"adopted", RestoreMode::undetermined, Phase::done, copy, {}, "Restore complete.", {}, {}},
        {"failed with the helper's text", RestoreMode::copy, Phase::failed, {}, "Permission denied (code 22)", {},
         "Permission denied (code 22)", {}},
        {"failed without text", RestoreMode::replace, Phase::failed, {}, {}, {}, "Restore failed", {}},
        {"cancelled", RestoreMode::copy, Phase::cancelled, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reveals.clear();
        monitor.clearMessages();
        auto end = jobStatus("J", c.phase, 3, 4096);
        end.restoredPath = c.restoredPath;
        end.error = c.error;
        // Exactly two replies: the first is used up inside follow, the second half a second later.
        // A third request would be held, but it would still count in statusRequests and fail the
        // check for 2.
        helper.statuses = {jobStatus("J", Phase::copying, 1, 100), end};
        follow("J", c.mode);
        EXPECT_TRUE(monitor.jobIsRunning());
        EXPECT_EQ(monitor.activeJob()->filesCopied, 1);
        advance(500ms);  // the next status, half a second after the first
        ASSERT_TRUE(monitor.activeJob());
        EXPECT_EQ(monitor.activeJob()->phase, c.phase);
        EXPECT_FALSE(monitor.jobIsRunning());  // the rows are enabled while the ended job still shows
        EXPECT_EQ(monitor.restoreMessage(), c.message);
        EXPECT_EQ(monitor.restoreError(), c.failure);
        // The job ended at about 0.5 s. 3.9 s later it must still show, and 0.2 s after that, at
        // 4.1 s, it must be gone, which pins the linger to 4 s from both sides.
        advance(3900ms);
        EXPECT_TRUE(monitor.activeJob()) << "the ended job shows for 4 seconds";
        advance(200ms);
        EXPECT_FALSE(monitor.activeJob());
        EXPECT_FALSE(monitor.isFollowing());
        // Well past the linger, so a late second reveal, a cleared outcome or another poll would
        // show in the checks below.
        advance(10s);
        EXPECT_EQ(reveals, c.reveals);
        EXPECT_EQ(monitor.restoreMessage(), c.message) << "the outcome outlives the job";
        EXPECT_EQ(helper.statusRequests.size(), 2u);
        helper.statusRequests.clear();
    }
}

TEST_F(RestoreMonitorTest, ReconnectsSixTimesWithGrowingPauses) {
    struct Case {
        double extraFraction;
        std::vector<double> requestTimes;  // seconds after the first request
    };
    // Pauses double from half a second: 0.5, 1, 2, 4 and 8 s add up to 0.5, 1.5, 3.5, 7.5 and
    // 15.5. With the full extra they are 0.625, 1.25, 2.5, 5 and 10 s, which add up to 19.375.
    const std::vector<Case> cases = {
        {0.0, {0, 0.5, 1.5, 3.5, 7.5, 15.5}},
        {1.0, {0, 0.625, 1.875, 4.375, 9.375, 19.375}},  // each pause a quarter longer at most
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extraFraction);
        extraFraction = c.extraFraction;
        helper.statusRequests.clear();
        monitor.clearMessages();
        for (int i = 0; i < 6; ++i) helper.statuses.push_back(helperError(1099, "Could not reach the helper's socket"));
        follow("J", RestoreMode::copy);
        std::vector<QString> notices;
        // A withdrawn notice is recorded as an empty string, so comparing the whole list also
        // proves that the line doesn't blink off between attempts.
        QObject::connect(&monitor, &RestoreMonitor::restoreErrorChanged, &monitor,
                         [&] { notices.push_back(monitor.restoreError().value_or("")); });
        // The last request goes out at 19.375 s at the latest, so 25 s also covers the final text
        // that follows the sixth failure.
        advance(25s);
        // The slot holds a reference to notices, which ends with this iteration. Left connected,
        // it would write to a dead vector during the next case.
        monitor.disconnect();
        ASSERT_EQ(helper.statusRequests.size(), c.requestTimes.size());
        // The clock moves in 10 ms steps, so a pause that ends at 0.625 s may be noticed at 0.63
        // s. The tolerance of 15 ms allows for one such step.
        for (size_t i = 0; i < c.requestTimes.size(); ++i)
            EXPECT_NEAR(secondsSinceFirstRequest(i), c.requestTimes[i], 0.015) << "request " << i;
        // Notices from attempt 2 on (the first came before the connection), then the end.
        std::vector<QString> expected;
        for (int n = 2; n <= 6; ++n) expected.push_back(reconnecting(n));
        expected.push_back(kCouldNotReconnect);
        EXPECT_EQ(notices, expected);
        EXPECT_FALSE(monitor.isFollowing());
        ASSERT_TRUE(monitor.activeJob()) << "the job stays as last seen";
        // Giving up doesn't end the job: jobIsRunning goes by the last phase seen, here still
        // preparing, and not by whether anyone is polling.
        EXPECT_TRUE(monitor.jobIsRunning());
        advance(60s);
        EXPECT_EQ(helper.statusRequests.size(), 6u) << "polling stopped";
    }
}

TEST_F(RestoreMonitorTest, AStatusWithdrawsTheNoticeAndRestartsTheCount) {
    // An error from elsewhere is on the line before polling starts. A good status must leave it
    // alone, so the monitor has to tell its own notice from other errors.
    monitor.setRestoreError("Earlier failure");
    helper.statuses = {jobStatus("J", Phase::copying)};
    follow("J", RestoreMode::copy);
    EXPECT_EQ(monitor.restoreError(), "Earlier failure") << "only the reconnect notice is withdrawn";

    // Requests after the first fall at 0.5, 1, 2 and 4 s. The first three of them fail and the one
    // at 4 s succeeds; the last queued error then meets the normal poll half a second later.
    for (int i = 0; i < 3; ++i) helper.statuses.push_back(helperError(1099, "Helper socket call timed out after 15s."));
    helper.statuses.push_back(jobStatus("J", Phase::copying, 7, 7000));
    helper.statuses.push_back(helperError(1099, "Could not reach the helper's socket"));
    advance(500ms);
    EXPECT_EQ(monitor.restoreError(), reconnecting(1));
    advance(3500ms);  // 0.5 + 1 + 2 s of pauses
    EXPECT_EQ(helper.statusRequests.size(), 5u);
    // The notice had replaced the earlier error, and withdrawing it leaves the line empty; the
    // older text isn't brought back.
    EXPECT_EQ(monitor.restoreError(), std::nullopt);
    EXPECT_EQ(monitor.activeJob()->filesCopied, 7);
    advance(500ms);
    EXPECT_EQ(monitor.restoreError(), reconnecting(1)) << "the count is of consecutive failures";
}

TEST_F(RestoreMonitorTest, TheJobListUpdatesTheCardWhileReconnecting) {
    helper.statuses = {helperError(1099, "Could not reach the helper's socket")};
    auto other = jobStatus("K", Phase::copying, 99);
    auto listed = jobStatus("J", Phase::copying, 12, 12000);
    // The other job is first in the list on purpose: taking the first entry without comparing IDs
    // would put K with its 99 files on the card.
    helper.activeLists = {std::vector<RestoreJobStatus>{other, listed}};
    follow("J", RestoreMode::copy);
    // The list is asked for right after the first failed status, before the clock has moved.
    EXPECT_EQ(helper.activeListCalls, 1);
    EXPECT_EQ(monitor.activeJob()->jobID, "J");
    EXPECT_EQ(monitor.activeJob()->filesCopied, 12);
}

// The helper no longer knows the job (restarted, or pruned it after its end):
// following ends at once instead of six attempts that leave a card for a job
// that is gone, with every restore of the window disabled.
TEST_F(RestoreMonitorTest, AJobTheHelperDoesNotKnowEndsFollowingAtOnce) {
    struct Case {
        const char* name;
        Error error;
        bool gone;
    };
    // All four errors carry code 1099, so the code can't decide. Both the domain and the text must
    // match: the second and third differ in text, the fourth in the domain alone.
    const std::vector<Case> cases = {
        {"the helper's answer", helperError(1099, "Unknown restore job"), true},
        {"the client's time-out", helperError(1099, "Helper socket call timed out after 15s. Check that the helper is "
                                                    "running and installed."), false},
        {"the client's undecodable reply", helperError(1099, "Failed to decode restore status"), false},
        {"another domain", Error{"com.example.other", 1099, "Unknown restore job"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.statusRequests.clear();
        monitor.clearMessages();
        helper.statuses = {jobStatus("J", Phase::copying), c.error};
        follow("J", RestoreMode::copy);
        advance(500ms);
        if (c.gone) {
            EXPECT_FALSE(monitor.activeJob());
            EXPECT_FALSE(monitor.jobIsRunning());
            EXPECT_EQ(monitor.restoreError(), "Unknown restore job");
            EXPECT_FALSE(monitor.isFollowing());
            // Longer than the 15.5 s that the reconnect attempts would span, so the count of 2
            // shows that none was made.
            advance(30s);
            EXPECT_EQ(helper.statusRequests.size(), 2u);
        } else {
            EXPECT_TRUE(monitor.jobIsRunning());
            EXPECT_EQ(monitor.restoreError(), reconnecting(1));
            EXPECT_TRUE(monitor.isFollowing());
        }
        // Resets the monitor for the next case. The card is emptied between hide and show because
        // show takes up a job that is still on the card.
        monitor.hide();
        monitor.setActiveJob(std::nullopt);
        monitor.show();
        helper.statuses.clear();
    }
}

TEST_F(RestoreMonitorTest, AnOlderLingerNeverHidesANewerJob) {
    helper.statuses = {jobStatus("A", Phase::done)};
    follow("A", RestoreMode::copy);
    advance(1s);
    // A newer job on the card, by whatever way it came there.
    monitor.setActiveJob(jobStatus("B", Phase::copying));
    // Job A ended at the start, so its 4 s linger would run out during this wait. Clearing the
    // card without comparing jobs would remove B here.
    advance(4s);
    ASSERT_TRUE(monitor.activeJob());
    EXPECT_EQ(monitor.activeJob()->jobID, "B");

    // A restore started during the linger takes over the card and the polling.
    monitor.setActiveJob(std::nullopt);
    // C ends on its first status and D takes the second reply. D's next request finds the queue
    // empty and is held, so D remains followed until the end of the test.
    helper.statuses = {jobStatus("C", Phase::done), jobStatus("D", Phase::copying)};
    follow("C", RestoreMode::copy);
    helper.starts = {std::string("D")};
    advance(1s);
    monitor.startRestore(RestoreStart{kVolume, kPath, 42, false, false, kPath});
    // Runs past the end of C's linger, which was still pending when D started.
    advance(5s);
    ASSERT_TRUE(monitor.activeJob());
    EXPECT_EQ(monitor.activeJob()->jobID, "D");
    EXPECT_TRUE(monitor.isFollowing());
}

// Leaving the timeline (another tab) stops the following and keeps the job;
// coming back follows it again as it was, so the card never freezes on a job
// nobody watches with every restore of the window disabled.
TEST_F(RestoreMonitorTest, HiddenAndShownAgain) {
    struct Case {
        const char* name;
        RestoreMode mode;
        // Replies queued only after the job is shown again, so none of them can be used up by a
        // request made while hidden.
        std::vector<Result<RestoreJobStatus>> afterShow;
        bool cardAfter;
        std::optional<QString> message, failure;
        size_t reveals;
    };
    auto done = jobStatus("J", Phase::done, 2, 2048);
    done.restoredPath = "/media/Data/Documents/Report 2.pdf";
    // The messages differ by mode, so they prove that the mode outlives the hide. A mode lost on
    // the way would give "Restore complete." and no reveal.
    const std::vector<Case> cases = {
        {"copy goes on to its end", RestoreMode::copy, {jobStatus("J", Phase::copying, 2), done}, false,
         "Restored a copy next to the original.", {}, 1},
        {"replace goes on to its end", RestoreMode::replace, {done}, false,
         "Original replaced with the selected version.", {}, 0},
        {"the job is gone", RestoreMode::copy, {helperError(1099, "Unknown restore job")}, false, {},
         "Unknown restore job", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reveals.clear();
        monitor.clearMessages();
        helper.statusRequests.clear();
        helper.statuses = {jobStatus("J", Phase::copying, 1)};
        follow("J", c.mode);
        monitor.hide();
        EXPECT_FALSE(monitor.isFollowing());
        advance(10s);
        EXPECT_EQ(helper.statusRequests.size(), 1u) << "nothing is asked while hidden";
        EXPECT_TRUE(monitor.jobIsRunning());
        helper.statuses.assign(c.afterShow.begin(), c.afterShow.end());
        monitor.show();
        EXPECT_TRUE(monitor.isFollowing());
        // Long enough for a status, a second one half a second later and the 4 s linger, so the
        // card is empty in each case.
        advance(6s);
        EXPECT_EQ(monitor.activeJob().has_value(), c.cardAfter);
        EXPECT_EQ(monitor.restoreMessage(), c.message);
        EXPECT_EQ(monitor.restoreError(), c.failure);
        EXPECT_EQ(reveals.size(), c.reveals);
        EXPECT_FALSE(monitor.isFollowing());
    }
}

TEST_F(RestoreMonitorTest, WhatArrivesAroundAHide) {
    // A status already asked for is applied; the ended job is dropped on show.
    auto done = jobStatus("J", Phase::done);
    done.restoredPath = "/media/Data/copy";
    helper.statuses = {jobStatus("J", Phase::copying)};
    follow("J", RestoreMode::copy);
    advance(500ms);
    // The one queued status was used in follow, so the request made at 0.5 s is held here. It was
    // sent before the hide and is answered after it.
    ASSERT_EQ(helper.pendingStatuses.size(), 1u);
    monitor.hide();
    helper.pendingStatuses[0](done);
    helper.pendingStatuses.clear();
    EXPECT_EQ(monitor.restoreMessage(), "Restored a copy next to the original.");
    EXPECT_EQ(reveals.size(), 1u);
    advance(10s);
    EXPECT_TRUE(monitor.activeJob()) << "a cancelled linger clears nothing";
    monitor.show();
    EXPECT_FALSE(monitor.activeJob());
    EXPECT_FALSE(monitor.isFollowing());

    // Shown again before the old request answers: the old answer is dropped,
    // so the copy is revealed once.
    reveals.clear();
    helper.statuses = {jobStatus("K", Phase::copying)};
    follow("K", RestoreMode::copy);
    advance(500ms);
    ASSERT_EQ(helper.pendingStatuses.size(), 1u);
    // Takes the callback out of the helper so that it can be called after the newer request has
    // been answered.
    auto stale = std::move(helper.pendingStatuses[0]);
    helper.pendingStatuses.clear();
    monitor.hide();
    auto doneK = done;
    doneK.jobID = "K";
    helper.statuses = {doneK};
    monitor.show();
    advance(100ms);
    // Carries the same finished status as the newer answer. If it were applied, the copy would be
    // revealed a second time.
    stale(doneK);
    advance(5s);
    EXPECT_EQ(reveals.size(), 1u);

    // A failure after the hide writes nothing.
    monitor.clearMessages();
    helper.statuses = {jobStatus("L", Phase::copying)};
    follow("L", RestoreMode::copy);
    advance(500ms);
    ASSERT_EQ(helper.pendingStatuses.size(), 1u);
    monitor.hide();
    helper.pendingStatuses[0](helperError(1099, "Could not reach the helper's socket"));
    helper.pendingStatuses.clear();
    advance(1s);
    EXPECT_EQ(monitor.restoreError(), std::nullopt);
    // While a job is followed, a failed status also asks for the job list. Zero calls show that a
    // failure after the hide doesn't start that part of the reconnecting either.
    EXPECT_EQ(helper.activeListCalls, 0);
}

TEST_F(RestoreMonitorTest, Adoption) {
    auto mine = jobStatus("M", Phase::copying, 5);
    mine.volumeUUID = "4c3b2a19-0000-4000-8000-00000000abcd";  // the helper's letter case
    auto otherVolume = jobStatus("O", Phase::copying);
    otherVolume.volumeUUID = "11111111-0000-4000-8000-000000000000";
    auto otherCase = jobStatus("P", Phase::copying);
    // Differs from the selected path in letter case alone. Paths are compared exactly, unlike
    // volume UUIDs.
    otherCase.path = "/documents/report.pdf";
    using List = std::vector<RestoreJobStatus>;
    struct Case {
        const char* name;
        std::optional<std::string> path;
        Result<List> jobs;
        std::optional<std::string> adopted;
    };
    // The jobs that must not match stand before the right one, so a match on the volume alone or
    // on the path alone would adopt the wrong job.
    const std::vector<Case> cases = {
        {"volume UUID in other letter case", kPath, List{otherVolume, otherCase, mine}, "M"},
        {"path differs in letter case", "/documents/report.pdf", List{otherVolume, mine}, std::nullopt},
        {"no item selected", std::nullopt, List{mine}, std::nullopt},
        {"the list fails", kPath, helperError(1099, "Could not reach the helper's socket"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monitor.hide();
        monitor.setActiveJob(std::nullopt);
        monitor.show();
        monitor.clearMessages();
        helper.activeLists = {c.jobs};
        // The adopted job is already done at its first status, so its outcome shows after one
        // pump. It has a path, yet nothing is revealed because adoption doesn't know the mode.
        auto done = mine;
        done.phase = Phase::done;
        done.restoredPath = "/media/Data/copy";
        helper.statuses = {done};
        monitor.adoptActiveJob(kVolume, c.path);
        testing::pump();
        ASSERT_EQ(monitor.activeJob().has_value(), c.adopted.has_value());
        EXPECT_EQ(monitor.restoreError(), std::nullopt) << "a failed list is not reported";
        if (!c.adopted) continue;
        EXPECT_EQ(monitor.activeJob()->jobID, *c.adopted);
        EXPECT_EQ(monitor.restoreMessage(), "Restore complete.");
        EXPECT_TRUE(reveals.empty()) << "an adopted job of unknown mode reveals nothing";
    }

    // A shown job stays: no list is asked for.
    helper.statuses.clear();
    follow("J", RestoreMode::copy);
    // Compared with the count so far because the cases above have already asked for lists.
    const int calls = helper.activeListCalls;
    monitor.adoptActiveJob(kVolume, kPath);
    testing::pump();
    EXPECT_EQ(helper.activeListCalls, calls);
    EXPECT_EQ(monitor.activeJob()->jobID, "J");

    // An adoption cancelled before its answer (another item selected) adopts nothing.
    monitor.hide();
    monitor.setActiveJob(std::nullopt);
    monitor.show();
    helper.activeLists = {List{mine}};
    // Cancelled before the pump, so the queued list with its matching job has not been applied
    // yet. It must not reach the card afterwards.
    monitor.adoptActiveJob(kVolume, kPath)->cancel();
    testing::pump();
    EXPECT_FALSE(monitor.activeJob());
}

TEST_F(RestoreMonitorTest, StartingAndCancelling) {
    // A refusal shows the helper's sentence and no job.
    helper.starts = {helperError(1040, "You do not have permission to replace this item.")};
    monitor.startRestore(RestoreStart{kVolume, kPath, 42, true, true, "/Documents/Old name.pdf"});
    testing::pump();
    EXPECT_EQ(monitor.restoreError(), "You do not have permission to replace this item.");
    EXPECT_FALSE(monitor.activeJob());
    EXPECT_TRUE(helper.statusRequests.empty());
    ASSERT_EQ(helper.started.size(), 1u);
    // The source path in the snapshot is separate from the target path, as for an item renamed
    // since; it must reach the helper unchanged.
    EXPECT_EQ(helper.started[0].snapshotSourcePath, "/Documents/Old name.pdf");

    // A started job shows as a placeholder until its first status.
    helper.starts = {std::string("J")};
    monitor.startRestore(RestoreStart{kVolume, kPath, 42, false, false, kPath});
    testing::pump();
    ASSERT_TRUE(monitor.activeJob());
    EXPECT_EQ(monitor.activeJob()->jobID, "J");
    EXPECT_EQ(monitor.activeJob()->phase, Phase::preparing);
    EXPECT_EQ(monitor.activeJob()->volumeUUID, kVolume);
    EXPECT_EQ(monitor.activeJob()->path, kPath);
    EXPECT_EQ(helper.statusRequests.size(), 1u);
    EXPECT_TRUE(monitor.jobIsRunning());

    // A failed cancel is not reported.
    monitor.setRestoreError(std::nullopt);
    monitor.cancelJob("J");
    testing::pump();
    EXPECT_EQ(helper.cancelled, std::vector<std::string>{"J"});
    EXPECT_EQ(monitor.restoreError(), std::nullopt);
    // Asking for a cancel doesn't touch the card; the phase changes when a status says so.
    EXPECT_EQ(monitor.activeJob()->phase, Phase::preparing);
}

TEST_F(RestoreMonitorTest, ARowsRestoreClearsTheEarlierOutcomeFirst) {
    FileVersion version;
    version.path = kPath;
    version.servingSnapshotXID = 42;
    FileVersionsPayload payload;
    payload.versions = {version};
    // Differs from the listed version in its size alone, which is enough for restoreVersion to
    // find that the row is no longer in the payload.
    FileVersion stale = version;
    stale.size = 9;

    // A row that may not start anything changes nothing, however stale.
    monitor.setRestoreMessage("Restored a copy next to the original.");
    EXPECT_FALSE(monitor.restoreVersion(kVolume, std::nullopt, payload, version, true, true));
    EXPECT_FALSE(monitor.restoreVersion(kVolume, kPath, payload, stale, true, true));
    testing::pump();
    EXPECT_TRUE(helper.started.empty());
    EXPECT_EQ(monitor.restoreMessage(), "Restored a copy next to the original.");

    // A replace: the old lines are gone before the new job shows.
    monitor.setRestoreError("Restore failed");
    // One entry for each change of the job, true if either line was still set at that moment. The
    // first entry tells whether the old outcome was cleared before the new job appeared.
    std::vector<bool> linesWhenTheJobShowed;
    QObject::connect(&monitor, &RestoreMonitor::activeJobChanged, &monitor, [&] {
        linesWhenTheJobShowed.push_back(monitor.restoreMessage() || monitor.restoreError());
    });
    helper.starts = {std::string("J")};
    EXPECT_TRUE(monitor.restoreVersion(kVolume, kPath, payload, version, true, false));
    // Checked before the pump: the lines are cleared inside the call and don't wait for the
    // helper's answer.
    EXPECT_EQ(monitor.restoreMessage(), std::nullopt);
    EXPECT_EQ(monitor.restoreError(), std::nullopt);
    testing::pump();
    ASSERT_FALSE(linesWhenTheJobShowed.empty());
    EXPECT_FALSE(linesWhenTheJobShowed[0]);
    ASSERT_EQ(helper.started.size(), 1u);
    EXPECT_TRUE(helper.started[0].replaceOriginal);
    EXPECT_FALSE(helper.started[0].takeSafetySnapshot);
}

}  // namespace
}  // namespace tr::app
