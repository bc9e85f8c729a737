#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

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

// One pass through the store's queue, answered on this thread.
void pass(ActivityStore& store) {
    bool done = false;
    store.ingestNow(false, [&done] { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// What a write leaves on a file: a new inode (written whole and renamed)
// or a new modification time.
struct FileMark {
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const FileMark& o) const {
        return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileMark mark(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim};
}

// The 5-second poll and every listing start a pass: one that finds nothing
// new writes nothing and tells no view to rebuild; a new record still shows.
TEST(ActivityStore, APassWithNothingNewWritesNothingAndSaysNothing) {
    static int argc = 1;
    static char name[] = "tr_app_core_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    tr::testing::TempDir root("activity-idle-root"), data("activity-idle-data");
    paths::setRootForTesting(root.path());
    ActivityLog::resetForTesting();
    ActivityStore store(data.path());
    int changes = 0;
    QObject::connect(&store, &ActivityStore::changed, [&changes] { ++changes; });

    ASSERT_FALSE(ActivityLog::append(restoreRecord(A, "Restored a copy of 1 item on vol")));
    ASSERT_FALSE(ActivityLog::appendForUser(::getuid(), restoreRecord(A, "Restored copy of /mine/a \u2192 /mine/a 2")));
    pass(store);
    ASSERT_EQ(changes, 1);
    ASSERT_EQ(store.recent().size(), 1u);
    const std::vector<std::string> files = {data.path() + "/" + ActivityStore::kStoreFileName,
                                            data.path() + "/" + ActivityStore::kCursorFileName,
                                            data.path() + "/" + ActivityStore::kOwnCursorFileName};
    std::vector<FileMark> before;
    for (const auto& f : files) before.push_back(mark(f));
    ASSERT_NE(before[1].inode, 0u);

    for (int i = 0; i < 3; ++i) pass(store);
    EXPECT_EQ(changes, 1);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(mark(files[i]) == before[i]) << files[i];

    auto later = restoreRecord(B, "Restored a copy of 1 item on vol");
    later.timestamp = Date{later.timestamp.sinceReferenceDate + 60};
    ASSERT_FALSE(ActivityLog::append(later));
    pass(store);
    EXPECT_EQ(changes, 2);
    ASSERT_EQ(store.recent().size(), 2u);
    EXPECT_EQ(store.recent().front().id, B);
    paths::setRootForTesting("");
    ActivityLog::resetForTesting();
}

// A store that cannot be read for a moment keeps the list shown, and the
// next pass reads it again; a store that is gone (the folder removed) is
// no activity.
TEST(ActivityStore, AFailedReadKeepsTheListAndIsNotKept) {
    static int argc = 1;
    static char name[] = "tr_app_core_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    tr::testing::TempDir root("activity-unread-root"), data("activity-unread-data");
    paths::setRootForTesting(root.path());
    ActivityLog::resetForTesting();
    ActivityStore store(data.path());
    int changes = 0;
    QObject::connect(&store, &ActivityStore::changed, [&changes] { ++changes; });
    ASSERT_FALSE(ActivityLog::append(restoreRecord(A, "Restored a copy of 1 item on vol")));
    pass(store);
    ASSERT_EQ(store.recent().size(), 1u);
    ASSERT_EQ(changes, 1);

    // Unreadable: a folder where the file was.
    const std::string file = data.path() + "/" + ActivityStore::kStoreFileName;
    ASSERT_EQ(::rename(file.c_str(), (file + ".aside").c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    pass(store);
    EXPECT_EQ(store.recent().size(), 1u);
    EXPECT_EQ(changes, 1);

    ASSERT_EQ(::rmdir(file.c_str()), 0);
    ASSERT_EQ(::rename((file + ".aside").c_str(), file.c_str()), 0);
    auto later = restoreRecord(B, "Restored a copy of 1 item on vol");
    later.timestamp = Date{later.timestamp.sinceReferenceDate + 60};
    ASSERT_FALSE(ActivityLog::append(later));
    pass(store);
    ASSERT_EQ(store.recent().size(), 2u);
    EXPECT_EQ(changes, 2);

    for (const char* gone : {ActivityStore::kStoreFileName, ActivityStore::kCursorFileName,
                             ActivityStore::kOwnCursorFileName})
        ::unlink((data.path() + "/" + gone).c_str());
    paths::setRootForTesting(root.path() + "/elsewhere");
    ActivityLog::resetForTesting();
    pass(store);
    EXPECT_TRUE(store.recent().empty());
    EXPECT_EQ(changes, 3);
    paths::setRootForTesting("");
    ActivityLog::resetForTesting();
}

}  // namespace
}  // namespace tr::app
