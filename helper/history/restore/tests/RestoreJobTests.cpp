/*
 * Tests a restore job and the table that holds such jobs, on a clock moved by hand, so minutes
 * pass without waiting. Covered are when a finished job leaves the table, that a finished job
 * keeps its result whatever is called on it later, and which users may see a job.
 */
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "helper/history/restore/RestoreJob.hpp"
#include "shared/runtime/FakeClock.hpp"

using namespace tr;
using namespace tr::history;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<RestoreJob> jobOf(std::string id, runtime::Clock& clock, std::optional<uint32_t> uid = 501) {
    RestoreRequest request;
    request.peerUID = uid;
    return std::make_shared<RestoreJob>(std::move(id), request, clock);
}

TEST(RestoreJobTable, FinishedJobsGoOnlyWhenANewJobStartsAfterTheirTenMinutes) {
    runtime::FakeClock clock;
    RestoreJobMap jobs;
    auto old = jobOf("OLD", clock);
    auto recent = jobOf("RECENT", clock);
    auto running = jobOf("RUNNING", clock);
    storeAndPruneRestoreJobs(jobs, old, clock.now());
    old->fail("x");
    // Sets the two finishes apart so that the 599 s below puts them on either side of ten minutes:
    // 2 + 599 = 601 s for one, 599 s for the other.
    clock.advance(2s);
    storeAndPruneRestoreJobs(jobs, recent, clock.now());
    recent->complete("/p", std::nullopt);
    storeAndPruneRestoreJobs(jobs, running, clock.now());
    clock.advance(599s);  // OLD finished 601 s ago, RECENT 599 s ago
    EXPECT_EQ(jobs.size(), 3u);  // nothing goes without a new start
    storeAndPruneRestoreJobs(jobs, jobOf("NEW", clock), clock.now());
    EXPECT_FALSE(jobs.contains("OLD"));
    EXPECT_TRUE(jobs.contains("RECENT"));
    EXPECT_TRUE(jobs.contains("RUNNING"));
    EXPECT_TRUE(jobs.contains("NEW"));
}

TEST(RestoreJob, TerminalPhasesNeverChangeAndCancelAfterTheCopyChangesNothing) {
    runtime::FakeClock clock;
    auto job = jobOf("J", clock);
    job->setPhase(RestorePhase::copying);
    job->setPhase(RestorePhase::finishing);
    // The job is already finishing, so this request does not keep complete() from ending it as
    // done.
    job->requestCancel();
    job->complete("/home/ann/f", std::string("warning"));
    job->setPhase(RestorePhase::cancelled);
    job->fail("late");
    const auto s = job->status();
    EXPECT_EQ(s.phase, RestorePhase::done);
    EXPECT_EQ(s.restoredPath, "/home/ann/f");
    EXPECT_EQ(s.auditWarning, "warning");
    EXPECT_FALSE(s.error.has_value());
    EXPECT_EQ(job->finishedAt(), clock.now());
}

TEST(RestoreJob, VisibleToRootAndItsOwnUserOnly) {
    runtime::FakeClock clock;
    struct Case {
        std::optional<uint32_t> owner, caller;
        bool visible;
    };
    // Root sees each job, even one without a recorded user. A caller whose uid is unknown is
    // refused, and a job of root's stays hidden from user 501.
    const Case cases[] = {
        {501, 501, true},  {501, 0, true},  {501, 502, false},         {501, std::nullopt, false},
        {std::nullopt, 0, true}, {std::nullopt, 501, false}, {0, 501, false},
    };
    // 9999 stands in for a missing uid in the failure message only.
    for (const auto& c : cases)
        EXPECT_EQ(jobOf("J", clock, c.owner)->visibleTo(c.caller), c.visible)
            << c.owner.value_or(9999) << " " << c.caller.value_or(9999);
}

}  // namespace
