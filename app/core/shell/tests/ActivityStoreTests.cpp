#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "app/core/shell/ActivityStore.hpp"
#include "shared/core/Paths.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

const std::string A = "0A000000-0000-4000-8000-00000000000A", B = "0B000000-0000-4000-8000-00000000000B",
                  C = "0C000000-0000-4000-8000-00000000000C";

HelperEvent restoreRecord(const std::string& id, const std::string& detail) {
    HelperEvent e;
    e.id = id;
    e.timestamp = Date::now();
    e.kind = HelperEvent::Kind::restoreFile;
    e.volumeName = "vol";
    e.detail = detail;
    e.succeeded = true;
    return e;
}

// The shared log's record and the user's own copy of it (same id, with the
// path) become one row showing the user's copy, whichever pass reads it first.
TEST(ActivityStore, TheUsersOwnRecordReplacesTheSharedOneWithItsId) {
    tr::testing::TempDir root("activity-store-root"), data("activity-store-data");
    paths::setRootForTesting(root.path());
    ActivityLog::resetForTesting();
    ActivityStore store(data.path());

    ASSERT_FALSE(ActivityLog::append(restoreRecord(A, "Restored a copy of 1 item on vol")));
    ASSERT_FALSE(ActivityLog::append(restoreRecord(B, "Restored a copy of 1 item on vol")));
    ASSERT_FALSE(ActivityLog::appendForUser(::getuid(), restoreRecord(A, "Restored copy of /mine/a \u2192 /mine/a 2")));
    ASSERT_TRUE(store.ingestBlocking());
    // The user's copy arrives first, the shared one later.
    ASSERT_FALSE(ActivityLog::appendForUser(::getuid(), restoreRecord(C, "Restored copy of /mine/c \u2192 /mine/c 2")));
    ASSERT_TRUE(store.ingestBlocking());
    ASSERT_FALSE(ActivityLog::append(restoreRecord(C, "Restored a copy of 1 item on vol")));
    ASSERT_TRUE(store.ingestBlocking());

    std::map<std::string, std::string> shown;
    for (const auto& e : store.newest(10)) shown[e.id] = e.detail;
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{A, "Restored copy of /mine/a \u2192 /mine/a 2"},
                                                         {B, "Restored a copy of 1 item on vol"},
                                                         {C, "Restored copy of /mine/c \u2192 /mine/c 2"}}));
    paths::setRootForTesting("");
    ActivityLog::resetForTesting();
}

}  // namespace
}  // namespace tr::app
