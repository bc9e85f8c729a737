/*
 * Checks the inbox's storage: its database file, the JSON state file beside it, and the merging of
 * helper records that arrive live or are read from the helper's log. `rig.open()` builds a store
 * on the rig's data folder, so opening again stands for a restart, and `rig.sync()` makes the
 * store catch up from the log. `ingest` takes one record, with a flag that says whether it is
 * live. Several tests read the files directly to prove that a change reached the disk and not just
 * memory. The last group covers where the store goes when its folder or file cannot be used.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QSignalSpy>

#include "app/core/inbox/tests/InboxRig.hpp"

namespace tr::app {
namespace {

using testing::InboxRig;
using testing::notice;
namespace fs = std::filesystem;

// A file that is missing reads as an empty string, so a comparison with expected text fails rather
// than throws.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads through a second, read-only connection, so the check can neither create nor change the
// store. A failed open or prepare leaves the statement null, stepping it yields no row, and the
// result is -1, which no count can equal.
int64_t scalar(const std::string& dbPath, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
}

TEST(NotificationStore, AFreshStoreIsEmptyPrivateAndVersioned) {
    InboxRig rig;
    auto& inbox = rig.open();
    EXPECT_TRUE(inbox.items().empty());
    EXPECT_EQ(inbox.unreadCount(), 0);
    EXPECT_EQ(inbox.persistenceMessage(), std::nullopt);
    const std::string file = rig.dataDirectory + "/Notifications.store";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file mode and the folder mode are both checked: the owner alone may read the store or
    // list the folder that holds it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(rig.dataDirectory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(scalar(file, "PRAGMA user_version"), 1);
}

TEST(NotificationStore, KeepsTheNewest500AndRowsSurviveARestart) {
    InboxRig rig;
    auto& inbox = rig.open();
    for (int i = 0; i < 501; ++i) {
        inbox.post(notice("n" + std::to_string(i)));
        // A second between posts gives each row its own time, so newest and oldest are well
        // defined. With 501 posts and room for 500, n0 is the one to go.
        rig.advance(1);
    }
    ASSERT_EQ(inbox.items().size(), 500u);
    EXPECT_EQ(inbox.items().front().title, "n500");
    EXPECT_EQ(inbox.items().back().title, "n1");
    auto& again = rig.open();
    EXPECT_EQ(again.items().size(), 500u);
    // Counted in the table itself: the surplus row must be deleted from the file too, not just
    // hidden from the list.
    EXPECT_EQ(scalar(rig.dataDirectory + "/Notifications.store", "SELECT count(*) FROM notifications"), 500);
    EXPECT_EQ(again.unreadCount(), 500);
}

TEST(NotificationStore, RecentUnreadPutsCriticalFirstThenNewest) {
    auto row = [](const char* title, bool critical, double at) {
        AppNotification r;
        r.title = title;
        r.importanceRaw = critical ? "critical" : "normal";
        r.createdAt = Date{at};
        return r;
    };
    // Deliberately out of order. Both critical rows come first, c9 before c8, though both normal
    // rows are newer. One place is left of three; n11 takes it and n10 is cut.
    std::vector<AppNotification> items = {row("n10", false, 10), row("c9", true, 9), row("n11", false, 11),
                                          row("c8", true, 8)};
    auto got = recentUnread(items, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].title, "c9");
    EXPECT_EQ(got[1].title, "c8");
    EXPECT_EQ(got[2].title, "n11");
}

TEST(NotificationStore, UnknownCategoryAndImportanceReadAsInfoAndNormal) {
    // The row stores raw strings and derives the enum on reading, so a value this code does not
    // know still loads and gets a fallback.
    AppNotification r;
    r.categoryRaw = "somethingNew";
    r.importanceRaw = "urgent";
    EXPECT_EQ(r.category(), NotificationCategory::info);
    EXPECT_EQ(r.importance(), NotificationImportance::normal);
    EXPECT_STREQ(categoryTitle(r.category()), "Notice");
    EXPECT_STREQ(categorySymbol(r.category()), "bell.fill");
}

TEST(NotificationStore, MarkingChangesOnlyWhatDiffers) {
    InboxRig rig;
    auto& inbox = rig.open();
    inbox.post(notice("a"));
    inbox.post(notice("b"));
    // Created after the posts, so it counts the signals of the marking calls alone.
    QSignalSpy items(&inbox, &NotificationStore::itemsChanged);
    const auto id = inbox.items().front().id;
    // The row is already unread, so this changes nothing and must not signal.
    inbox.markRead(id, false);
    EXPECT_EQ(items.count(), 0);
    inbox.markRead(id, true);
    EXPECT_EQ(items.count(), 1);
    EXPECT_EQ(inbox.unreadCount(), 1);
    inbox.markAllRead();
    EXPECT_EQ(inbox.unreadCount(), 0);
    // The second markAllRead finds nothing unread. Comparing with the count taken here shows that
    // it stays silent, however many signals the first one sent.
    const int after = items.count();
    inbox.markAllRead();
    EXPECT_EQ(items.count(), after);
}

TEST(NotificationStore, WarningsAreHeldOnceAndJoinedWithASpace) {
    InboxRig rig;
    auto& inbox = rig.open(true);
    inbox.setPersistenceMessage("First.");
    inbox.setPersistenceMessage("First.");
    // The repeated "First." is dropped, otherwise the text would read "First. First. Second."
    inbox.setPersistenceMessage("Second.");
    EXPECT_EQ(inbox.persistenceMessage(), "First. Second.");
}

TEST(NotificationStore, DeletingAHelperRowWritesTheStateAndClearAllAlwaysDoes) {
    InboxRig rig;
    auto& inbox = rig.open();
    const std::string state = rig.dataDirectory + "/notifications-ingest-state.json";
    inbox.post(notice("own"));
    inbox.remove(inbox.items().front().id);
    // A notice the application posted itself has no helper record that could return, so deleting
    // it leaves the state file unwritten.
    EXPECT_FALSE(fs::exists(state));
    inbox.clearAll();
    EXPECT_EQ(slurp(state), R"({"deletedHelperIDs":[]})");
    // Removed so that the check after the next deletion proves that deletion wrote the file, and
    // not the clearAll above.
    fs::remove(state);
    inbox.ingest(rig.record(), false);
    inbox.remove(inbox.items().front().id);
    EXPECT_TRUE(fs::exists(state));
    struct stat st {};
    ::stat(state.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Merging one record, live or from the log.
TEST(NotificationIngest, MergesRepeatsAndResolutions) {
    InboxRig rig;
    auto& inbox = rig.open();

    // The second argument is the record's age in seconds, so a smaller number means a newer
    // record. This one is ten minutes old.
    auto first = rig.record("low:/", 600);
    first.importance = NotificationImportance::critical;
    first.deepLink = "tessarune://volume?uuid=A";
    first.volumeName = "Data";
    inbox.ingest(first, true);
    ASSERT_EQ(inbox.items().size(), 1u);
    EXPECT_EQ(inbox.attentionSeq(), 1);
    ASSERT_EQ(rig.alerts.size(), 1u);
    EXPECT_EQ(rig.alerts[0].link, "tessarune://volume?uuid=A");

    // The same record again: nothing, no alert.
    inbox.ingest(first, true);
    EXPECT_EQ(rig.alerts.size(), 1u);
    EXPECT_EQ(inbox.attentionSeq(), 1);

    // A later one refreshes the row; an older one leaves it.
    inbox.markRead(inbox.items()[0].id, true);
    // At 60 s old this is newer than the row's 600 s, so it refreshes the row; the 6,000 s one
    // below is older and is ignored.
    auto later = rig.record("low:/", 60);
    later.title = "Later";
    later.category = NotificationCategory::info;
    inbox.ingest(later, false);
    auto older = rig.record("low:/", 6000);
    older.title = "Older";
    inbox.ingest(older, false);
    ASSERT_EQ(inbox.items().size(), 1u);
    // A copy, which later merges do not touch. Its id stays usable, but the contents have to be
    // fetched again after the resolution.
    auto row = inbox.items()[0];
    EXPECT_EQ(row.title, "Later");
    EXPECT_FALSE(row.isRead);
    // A refresh replaces title, importance and link, even when the new record has no link, and
    // makes the row unread. Category and volume name stay: the later record said info, yet the row
    // is still lowSpace on "Data".
    EXPECT_EQ(row.importance(), NotificationImportance::normal);
    EXPECT_EQ(row.deepLink, std::nullopt);
    EXPECT_EQ(row.category(), NotificationCategory::lowSpace);
    EXPECT_EQ(row.volumeName, "Data");

    // A critical live post raises attention even when the row stays.
    auto stale = rig.record("low:/", 9000);
    stale.importance = NotificationImportance::critical;
    inbox.ingest(stale, true);
    EXPECT_EQ(inbox.attentionSeq(), 2);

    // The resolution.
    inbox.markRead(row.id, true);
    auto resolve = rig.record("low:/", 0, HelperNotification::Kind::resolve);
    resolve.title = "Free space recovered";
    resolve.message = "M";
    inbox.ingest(resolve, false);
    row = inbox.items()[0];
    EXPECT_EQ(row.title, "Free space recovered");
    // The resolution's text goes first and the row's former message is kept below it.
    EXPECT_EQ(row.message, "M\n\nEarlier: Message");
    EXPECT_TRUE(row.isRead);
    // The key is cleared, so a later post with the same key cannot match this closed row.
    EXPECT_EQ(row.dedupeKey, std::nullopt);

    // A new post of the key starts a new row.
    inbox.ingest(rig.record("low:/"), false);
    EXPECT_EQ(inbox.items().size(), 2u);
}

TEST(NotificationIngest, ResolutionsThatMatchNothingChangeNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::string title, message, wantTitle, wantMessage;
    };
    // The first case does match its row: with empty texts the message stays and the title gains "
    // (resolved)". The other two, without a key or with a different one, find no row and leave it
    // as it was.
    const Case cases[] = {
        {"empty texts", "k", "", "", "Title (resolved)", "Message"},
        {"no key", std::nullopt, "New", "M", "Title", "Message"},
        {"other key", "other", "New", "M", "Title", "Message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboxRig rig;
        auto& inbox = rig.open();
        // Posted 60 s ago and resolved at age 0, so the resolution is the later of the two.
        auto post = rig.record("k", 60);
        post.title = "Title";
        inbox.ingest(post, false);
        auto resolve = rig.record(c.key, 0, HelperNotification::Kind::resolve);
        resolve.title = c.title;
        resolve.message = c.message;
        inbox.ingest(resolve, false);
        ASSERT_EQ(inbox.items().size(), 1u);
        EXPECT_EQ(inbox.items()[0].title, c.wantTitle);
        EXPECT_EQ(inbox.items()[0].message, c.wantMessage);
    }
}

TEST(NotificationIngest, ALinkThatIsNoURLIsLeftOutOfTheAlert) {
    InboxRig rig;
    auto& inbox = rig.open();
    auto r = rig.record();
    r.deepLink = "not a url";
    inbox.ingest(r, true);
    // A bad link does not cost the user the alert; it is shown without one.
    ASSERT_EQ(rig.alerts.size(), 1u);
    EXPECT_EQ(rig.alerts[0].link, std::nullopt);
}

TEST(NotificationCatchUp, FirstRunReadsSevenDaysThenResumesFromTheCursor) {
    InboxRig rig;
    auto& inbox = rig.open();
    // Without a cursor the read goes back seven days: the record of eight days ago is skipped and
    // the one of an hour ago is taken.
    rig.append(rig.record({}, 8 * 86400));
    rig.append(rig.record({}, 3600));
    rig.sync();
    EXPECT_EQ(inbox.items().size(), 1u);
    EXPECT_NE(slurp(rig.dataDirectory + "/notifications-ingest-state.json").find("\"cursor\""), std::string::npos);
    // Resumed: an old record is taken too.
    rig.append(rig.record({}, 30 * 86400));
    // With a saved cursor the place in the log decides, not the age, so the 30-day-old record is
    // added to the one already stored.
    auto& again = rig.open();
    rig.sync();
    EXPECT_EQ(again.items().size(), 2u);
}

TEST(NotificationCatchUp, ABatchSavesOnceWithoutAlerts) {
    InboxRig rig;
    auto& inbox = rig.open();
    for (int i = 0; i < 300; ++i) {
        // Ages fall from 300 s to 1 s, so the log is in time order. All are critical, which would
        // raise alerts if they came in live.
        auto r = rig.record({}, 300 - i);
        r.importance = NotificationImportance::critical;
        rig.append(r);
    }
    QSignalSpy items(&inbox, &NotificationStore::itemsChanged);
    rig.sync();
    // One signal for 300 records: the catch-up merges the batch and then reports it once.
    EXPECT_EQ(items.count(), 1);
    EXPECT_EQ(inbox.items().size(), 300u);
    EXPECT_TRUE(rig.alerts.empty());
    EXPECT_EQ(inbox.attentionSeq(), 0);
}

TEST(NotificationCatchUp, ALiveRecordReadAgainFromTheLogIsOneRow) {
    InboxRig rig;
    auto& inbox = rig.open();
    // `append` returns the record as logged. Passing that same record in live makes the later log
    // read meet an id the store already knows, so no second row or alert follows.
    auto r = rig.append(rig.record("k"));
    inbox.ingest(r, true);
    rig.sync();
    EXPECT_EQ(inbox.items().size(), 1u);
    EXPECT_EQ(rig.alerts.size(), 1u);
}

TEST(NotificationCatchUp, AFailedReadKeepsTheCursorAndACorruptStateStartsOver) {
    InboxRig rig;
    rig.open();
    rig.append(rig.record({}, 3600));
    rig.sync();
    const std::string state = rig.dataDirectory + "/notifications-ingest-state.json";
    const std::string saved = slurp(state);
    rig.log.failure = "disk on fire";
    rig.append(rig.record());
    rig.sync();
    // The state must be unchanged to the byte. A cursor moved past the failed read would lose the
    // record just appended.
    EXPECT_EQ(slurp(state), saved);
    EXPECT_EQ(rig.logLines.back(), "readSince failed: disk on fire");

    // Not JSON: the next start reads the seven-day window again.
    rig.log.failure.reset();
    // The stream is a temporary that closes at the end of the statement, so the broken text is on
    // disk before the store opens.
    std::ofstream(state) << "{not json";
    auto& again = rig.open();
    rig.sync();
    // The re-read meets both records: the first is already known and adds nothing, and the second,
    // missed during the failure, is added.
    EXPECT_EQ(again.items().size(), 2u);
    EXPECT_EQ(again.helperLogCursor()->offset, 2u);
}

// After a lost cursor the seven-day re-read meets every record again: none
// of a deleted or resolved notice may come back.
TEST(NotificationRecordsSeen, NothingDeletedOrResolvedComesBackAfterALostCursor) {
    // Each case builds a history in `act`. The loop then deletes the state file, reopens the store
    // and reads the log again. `rows` is what must be left after that.
    struct Case {
        const char* name;
        std::function<void(InboxRig&)> act;
        size_t rows;
        bool stillOpen = false;  // the rows are live conditions, not resolved
    };
    const Case cases[] = {
        {"a deleted row that later records refreshed",
         [](InboxRig& rig) {
             // Three records end up in one row. Deleting it has to cover all three ids; if only
             // the latest were remembered, the re-read would bring the row back from the other
             // two.
             rig.append(rig.record("low:/", 3000));
             rig.append(rig.record("low:/", 2000));
             rig.append(rig.record("low:/", 1000));
             rig.sync();
             ASSERT_EQ(rig.store->items().size(), 1u);
             rig.store->remove(rig.store->items()[0].id);
         },
         0},
        {"a resolved condition",
         [](InboxRig& rig) {
             rig.append(rig.record("low:/", 3000));
             rig.sync();
             // Read before it is resolved, so a replayed post would show up as an unread row in
             // the final checks.
             rig.store->markRead(rig.store->items()[0].id, true);
             rig.append(rig.record("low:/", 1000, HelperNotification::Kind::resolve));
             rig.sync();
         },
         1},
        {"a resolve that found nothing, then a newer notice of its condition",
         [](InboxRig& rig) {
             // The resolution is older than the post that follows and finds no row. Replayed after
             // the loss, it must not close the newer condition.
             rig.append(rig.record("low:/", 3000, HelperNotification::Kind::resolve));
             rig.sync();
             rig.append(rig.record("low:/", 1000));
             rig.sync();
         },
         1, true},
        {"more than 2,000 deleted rows",
         [](InboxRig& rig) {
             // The store keeps 500 rows, far fewer than these 2,300 records, so ids whose rows
             // were pushed out must stay known as well.
             for (int i = 0; i < 2300; ++i) rig.append(rig.record({}, 5000 - i));
             rig.sync();
             while (!rig.store->items().empty()) rig.store->clearAll();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboxRig rig;
        rig.open();
        c.act(rig);
        // This takes away both the cursor and the list of deleted ids. The database stays, and
        // with it the table of seen records that has to stop the repeats.
        fs::remove(rig.dataDirectory + "/notifications-ingest-state.json");
        rig.log.lost = true;
        auto& again = rig.open();
        rig.sync();
        ASSERT_EQ(again.items().size(), c.rows);
        for (const auto& row : again.items()) {
            if (c.stillOpen) {
                EXPECT_FALSE(row.isRead);
                EXPECT_EQ(row.dedupeKey, "low:/");
                EXPECT_EQ(row.title.find("(resolved)"), std::string::npos) << row.title;
                continue;
            }
            EXPECT_TRUE(row.isRead);
            EXPECT_EQ(row.dedupeKey, std::nullopt);
        }
    }
}

TEST(NotificationRecordsSeen, IdsOlderThanEightDaysLeaveAtTheNextSave) {
    InboxRig rig;
    auto& inbox = rig.open();
    // Age is taken from the record's own time, not from its arrival. After a further day and one
    // second this one is past eight days, while the other is about a day old.
    inbox.ingest(rig.record({}, 7 * 86400), false);
    inbox.ingest(rig.record({}, 60), false);
    const std::string file = rig.dataDirectory + "/Notifications.store";
    EXPECT_EQ(scalar(file, "SELECT count(*) FROM seen_records"), 2);
    rig.advance(86400 + 1);
    // Old ids are removed as part of a save, so some save is needed. The application's own notice
    // adds no id, which is why one is left and not two.
    inbox.post(notice("any save"));
    EXPECT_EQ(scalar(file, "SELECT count(*) FROM seen_records"), 1);
}

TEST(NotificationRecordsSeen, IdsFromAnOlderStateFileStayKnown) {
    InboxRig rig;
    auto r = rig.append(rig.record({}, 60));
    fs::create_directories(rig.dataDirectory);
    // Written before the store first opens. The file has no cursor, so the seven-day read does
    // reach this record, and the listed id alone keeps it out.
    std::ofstream(rig.dataDirectory + "/notifications-ingest-state.json")
        << R"({"deletedHelperIDs":[")" << r.id << R"("]})";
    auto& inbox = rig.open();
    rig.sync();
    EXPECT_TRUE(inbox.items().empty());
}

// Where the store lives when the data folder cannot hold it.
TEST(NotificationStoreLocation, FallsBackToAPrivateFolderAndNeverFollowsALink) {
    const std::string temporary = "Notification storage is temporary because the application's data folder is unavailable: ";
    struct Case {
        const char* name;
        // Sets up the data folder (and the runtime folder) in `root`.
        std::function<void(InboxRig&, const std::string& root)> plant;
        // True when the store should land in the runtime folder, false when it should make a
        // folder under the system's temporary one.
        bool runtime;
    };
    const Case cases[] = {
        {"data folder under a file",
         [](InboxRig& rig, const std::string& root) {
             // A plain file in the middle of the path makes it impossible to create the folder,
             // whatever rights the test runs with.
             std::ofstream(root + "/file") << "x";
             rig.dataDirectory = root + "/file/Tessarune";
         },
         true},
        {"data folder is a link",
         [](InboxRig& rig, const std::string& root) {
             fs::create_directories(root + "/elsewhere");
             fs::create_symlink(root + "/elsewhere", rig.dataDirectory);
         },
         true},
        {"data folder belongs to another user",
         [](InboxRig& rig, const std::string&) {
             fs::create_directories(rig.dataDirectory);
             // Giving a folder to another user needs root rights on Linux, so this case depends on
             // a privileged test run.
             ASSERT_EQ(::chown(rig.dataDirectory.c_str(), ::getuid() + 4242, ::getgid()), 0);
         },
         true},
        {"no runtime folder",
         [](InboxRig& rig, const std::string& root) {
             std::ofstream(root + "/file") << "x";
             rig.dataDirectory = root + "/file/Tessarune";
             rig.runtimeDirectory = "";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboxRig rig;
        const std::string root = rig.data.path();
        fs::create_directories(root + "/run");
        fs::permissions(root + "/run", fs::perms::owner_all);
        // A link planted where the store's folder goes is replaced, not followed.
        fs::create_directories(root + "/planted");
        fs::create_symlink(root + "/planted", root + "/run/Tessarune");
        rig.runtimeDirectory = root + "/run";
        // Runs after the defaults are set, so that a case can replace them, as the last one does
        // by emptying the runtime folder.
        c.plant(rig, root);
        auto& inbox = rig.open();
        ASSERT_FALSE(inbox.isMemoryOnly());
        ASSERT_TRUE(inbox.persistenceMessage());
        // `rfind` from position 0 is a prefix test. The rest of the message is the system's
        // reason, which differs from case to case.
        EXPECT_EQ(inbox.persistenceMessage()->rfind(temporary, 0), 0u) << *inbox.persistenceMessage();
        if (c.runtime) {
            EXPECT_EQ(inbox.storeDirectory(), root + "/run/Tessarune");
            EXPECT_FALSE(fs::is_symlink(root + "/run/Tessarune"));
        } else {
            EXPECT_EQ(inbox.storeDirectory().rfind(fs::temp_directory_path().string() + "/Tessarune-Notifications-", 0),
                      0u);
        }
        // Nothing may have been written through either link into the folder it points to.
        EXPECT_TRUE(fs::is_empty(root + "/planted"));
        if (fs::exists(root + "/elsewhere")) {
            EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
        }
        inbox.post(notice("kept"));
        EXPECT_TRUE(fs::exists(inbox.storeDirectory() + "/Notifications.store"));
        struct stat st {};
        ::stat(inbox.storeDirectory().c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const std::string made = inbox.storeDirectory();
        // The store goes first so that it no longer uses the folder. The path was copied above
        // because the store it came from is gone by now. A folder under the system's temporary one
        // lies outside the rig's data and has to be removed here.
        rig.store.reset();
        if (!c.runtime) fs::remove_all(made);
    }
}

TEST(NotificationStoreLocation, AStoreThatIsNoDatabaseIsQuarantined) {
    InboxRig rig;
    fs::create_directories(rig.dataDirectory);
    // Eight KiB of "x" lack the header SQLite requires, so opening it as a database fails.
    std::ofstream(rig.dataDirectory + "/Notifications.store") << std::string(8192, 'x');
    std::ofstream(rig.dataDirectory + "/Notifications.store-old") << "junk";
    std::ofstream(rig.dataDirectory + "/notifications-ingest-state.json") << R"({"deletedHelperIDs":[]})";
    auto& inbox = rig.open();
    ASSERT_TRUE(inbox.persistenceMessage());
    const std::string prefix = "The notification store was unreadable and was quarantined at " + rig.dataDirectory +
                               "/Notifications-quarantine-";
    EXPECT_EQ(inbox.persistenceMessage()->rfind(prefix, 0), 0u) << *inbox.persistenceMessage();
    EXPECT_NE(inbox.persistenceMessage()->find(". A fresh durable inbox was created. Original error: "),
              std::string::npos);
    EXPECT_FALSE(inbox.isMemoryOnly());
    EXPECT_TRUE(fs::exists(rig.dataDirectory + "/notifications-ingest-state.json"));
    int quarantined = 0;
    for (const auto& e : fs::directory_iterator(rig.dataDirectory))
        if (e.path().filename().string().rfind("Notifications-quarantine-", 0) == 0) {
            // Files named after the store move with it, while the state file, checked above, stays
            // in place.
            EXPECT_TRUE(fs::exists(e.path() / "Notifications.store"));
            EXPECT_TRUE(fs::exists(e.path() / "Notifications.store-old"));
            ++quarantined;
        }
    EXPECT_EQ(quarantined, 1);
    inbox.post(notice("fresh"));
    // Reopening proves the new store is a durable one: the row comes back from disk.
    EXPECT_EQ(rig.open().items().size(), 1u);
}

TEST(NotificationStoreLocation, AFailedQuarantineFallsBackToMemory) {
    InboxRig rig;
    fs::create_directories(rig.dataDirectory);
    std::ofstream(rig.dataDirectory + "/Notifications.store") << std::string(8192, 'x');
    // The quarantine folder's name is taken.
    std::ofstream(rig.dataDirectory + "/taken") << "x";
    rig.quarantineName = [] { return std::string("taken"); };
    auto& inbox = rig.open();
    EXPECT_TRUE(inbox.isMemoryOnly());
    ASSERT_TRUE(inbox.persistenceMessage());
    EXPECT_EQ(inbox.persistenceMessage()->rfind(
                  "Notification persistence is unavailable; this session is using memory only. Store error: ", 0),
              0u);
    EXPECT_NE(inbox.persistenceMessage()->find(". Recovery error: "), std::string::npos);
    inbox.post(notice("in memory"));
    EXPECT_EQ(inbox.items().size(), 1u);
    // Memory only: nothing known from before, nothing written.
    inbox.clearAll();
    // For a store on disk clearAll writes this file even when there is nothing to remember, so its
    // absence shows that memory-only mode skips the write.
    EXPECT_FALSE(fs::exists(rig.dataDirectory + "/notifications-ingest-state.json"));
}

}  // namespace
}  // namespace tr::app
