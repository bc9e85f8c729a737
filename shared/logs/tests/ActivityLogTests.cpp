/*
 * Runs the process-wide activity log against a temporary root and checks appending, failure counts
 * and rotation. The log is static state, so the fixture points the paths at a fresh directory and
 * resets the log before each test, then undoes both afterwards. The tests append events through
 * ActivityLog and check the result through readSince, health or the files themselves. A true
 * result from append means that the write failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "shared/core/Paths.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::testing;
namespace fs = std::filesystem;

namespace {

class ActivityLogTest : public ::testing::Test {
protected:
    TempDir root{"tessarune-activity"};

    void SetUp() override {
        paths::setRootForTesting(root.path());
        ActivityLog::resetForTesting();
    }
    void TearDown() override {
        ActivityLog::resetForTesting();
        paths::setRootForTesting("");
    }
    // The detail is the one field that varies, so two events with equal detail compare equal as
    // whole records.
    static HelperEvent event(std::string detail) {
        return HelperEvent{"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", Date::fromUnix(1765620902),
                           HelperEvent::Kind::createSnapshot, HelperEvent::Client::cli, "ann", "Data", "U",
                           "com.brambleoak.Tessarune.x", std::move(detail), true, std::nullopt, 3};
    }
    // Counts every file but activity.log as an archive; sorting by name puts the oldest time stamp
    // first.
    std::vector<std::string> archives() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(ActivityLog::directoryPath()))
            if (e.path().filename() != "activity.log") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ActivityLogTest, AppendsReadsAndObserves) {
    EXPECT_EQ(ActivityLog::logPath(), root.path() + "/var/lib/Tessarune/activity.log");
    std::vector<std::string> seen;
    // The lambda holds `seen` by reference, so it must not be called once this test body has
    // returned.
    ActivityLog::setAppendObserver([&](const HelperEvent& e) { seen.push_back(e.detail); });
    ASSERT_FALSE(ActivityLog::append(event("one")));
    ASSERT_FALSE(ActivityLog::append(event("two")));
    struct stat st {};
    ASSERT_EQ(::stat(ActivityLog::logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto batch = ActivityLog::readSince(std::nullopt);
    ASSERT_EQ(batch.events.size(), 2u);
    EXPECT_EQ(batch.events[1], event("two"));
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    auto again = ActivityLog::readSince(batch.cursor);
    EXPECT_TRUE(again.events.empty());
    EXPECT_TRUE(again.resumedCursor);
}

TEST_F(ActivityLogTest, HealthCountsFailuresUntilTheNextSuccess) {
    int observed = 0;
    ActivityLog::setAppendObserver([&](const HelperEvent&) { ++observed; });
    fs::create_directories(root.path() + "/var/lib");
    writeFile(ActivityLog::directoryPath(), "in the way");  // the log directory cannot be opened
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ActivityLog::append(event("x")));
    auto failing = ActivityLog::health();
    EXPECT_EQ(failing.failedWriteCount, 3u);
    EXPECT_EQ(failing.consecutiveFailedWrites, 3u);
    EXPECT_FALSE(failing.isHealthy());
    ASSERT_TRUE(failing.lastError);
    EXPECT_TRUE(failing.lastError->starts_with("open(" + ActivityLog::directoryPath() + ") failed: ")) << *failing.lastError;
    EXPECT_EQ(observed, 0);

    fs::remove(ActivityLog::directoryPath());
    EXPECT_FALSE(ActivityLog::append(event("x")));
    auto healed = ActivityLog::health();
    // One success clears only the consecutive count: the total stays at 3, and the last error and
    // its time are kept.
    EXPECT_EQ(healed.failedWriteCount, 3u);
    EXPECT_EQ(healed.consecutiveFailedWrites, 0u);
    EXPECT_TRUE(healed.isHealthy());
    EXPECT_EQ(healed.lastFailureAt, failing.lastFailureAt);
    EXPECT_EQ(healed.lastError, failing.lastError);
    EXPECT_EQ(observed, 1);
}

TEST_F(ActivityLogTest, RotatesAtFourMebibytesAndKeepsEightArchives) {
    fs::create_directories(ActivityLog::directoryPath());
    for (int i = 1; i <= 8; ++i)
        writeFile(ActivityLog::directoryPath() + "/activity-20200101-000000.000-000" + std::to_string(i) + ".log", "");
    writeFile(ActivityLog::logPath(), "");
    // Growing the empty file fills it with zero bytes up to one byte below the limit, so the next
    // append must not rotate.
    fs::resize_file(ActivityLog::logPath(), ActivityLog::rotationBytes - 1);
    ASSERT_FALSE(ActivityLog::append(event("below")));
    EXPECT_EQ(archives().size(), 8u);

    // The append took the file past the limit; this cuts it back to exactly the limit, the
    // smallest size that rotates. What remains is zeros and the first byte of the record, without
    // a line feed.
    fs::resize_file(ActivityLog::logPath(), ActivityLog::rotationBytes);
    ASSERT_FALSE(ActivityLog::append(event("at the limit")));
    auto left = archives();
    // Eight seeded archives plus the new one make nine, so one is pruned.
    ASSERT_EQ(left.size(), 8u);
    EXPECT_EQ(left.front(), "activity-20200101-000000.000-0002.log");  // the oldest went
    EXPECT_TRUE(std::regex_match(left.back(), std::regex(R"(activity-\d{8}-\d{6}\.\d{3}-0001\.log)"))) << left.back();
    EXPECT_EQ(fs::file_size(ActivityLog::logPath()), readFile(ActivityLog::logPath()).size());
    auto batch = ActivityLog::readSince(std::nullopt);
    ASSERT_FALSE(batch.error);
    ASSERT_FALSE(batch.events.empty());
    EXPECT_EQ(batch.events.back().detail, "at the limit");
}

}  // namespace
