/*
 * Checks what committing the next snapshot does to the stored history, both when the commit is
 * accepted and when it is refused. A test indexes snapshot 100 as the head, registers 200 as
 * pending, then hands commitSnapshotDelta a map from path to its entries before and after. The
 * outcome is read back from the tables by SQL and through the store's own cached reads.
 * Registration must come before the commit, and the commit must name the stored head.
 */
#include <filesystem>

#include <fmt/format.h>

#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"

namespace tr::history::testing {
namespace {

using SnapshotIndex::Entry;
using Store = SnapshotHistoryStore;

class DeltaCommitTest : public HistoryStoreTest {
public:
    std::string count(const std::string& where) { return scalar("SELECT count(*) FROM " + where); }
};

TEST_F(DeltaCommitTest, ACommitThatNoLongerFitsIsRefusedAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(Store&)> arrange;
        uint64_t expectedHead;
        const char* description;
    };
    // headMoved leaves the database alone and names 90 as the head while 100 is stored. The other
    // cases name the right head and break a row behind the store's back. A null head or a missing
    // volume row gives the same sentence as a moved head.
    const Case cases[] = {
        {"headMoved", [](Store&) {}, 90, "Could not commit snapshot 200: history head changed while it was scanned"},
        {"snapshotRowDeleted",
         [this](Store&) { sql(fmt::format("DELETE FROM snapshots WHERE xid=200 AND volume_uuid='{}'", kVolume)); }, 100,
         "Could not commit snapshot 200: snapshot is no longer pending"},
        {"alreadyReady",
         [this](Store&) { sql(fmt::format("UPDATE snapshots SET state='ready' WHERE xid=200 AND volume_uuid='{}'", kVolume)); },
         100, "Could not commit snapshot 200: snapshot is no longer pending"},
        {"nullHead",
         [this](Store&) { sql(fmt::format("UPDATE volumes SET head_xid=NULL WHERE uuid='{}'", kVolume)); }, 100,
         "Could not commit snapshot 200: history head changed while it was scanned"},
        {"noVolumeRow", [this](Store&) { sql(fmt::format("DELETE FROM volumes WHERE uuid='{}'", kVolume)); }, 100,
         "Could not commit snapshot 200: history head changed while it was scanned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is closed before its directory goes, so a case starts from a new database and
        // not from open handles on removed files.
        store_.reset();
        std::filesystem::remove_all(stateDir());
        auto& store = open();
        indexState(store, kVolume, 100, {file("/a", 1)});
        store.registerPendingSnapshot(kVolume, 200, "next", Date::fromUnix(2));
        c.arrange(store);
        // Applied, this would leave /a with size 2 and add /b, so even a partial write would show
        // in the checks below.
        const ChangeMap delta{{"/a", {file("/a", 1), file("/a", 2)}}, {"/b", {std::nullopt, file("/b")}}};
        try {
            store.commitSnapshotDelta(kVolume, {200, "next", {}, "pending"}, c.expectedHead, delta);
            ADD_FAILURE() << "committed";
        } catch (const HistoryStoreError& e) {
            EXPECT_EQ(e.error().domain, kHistoryErrorDomain);
            EXPECT_EQ(e.error().code, 2);
            EXPECT_TRUE(e.error().description.starts_with(c.description)) << e.error().description;
        }
        EXPECT_EQ(count("changes"), "0");
        EXPECT_EQ(column("SELECT path||size FROM head_nodes ORDER BY path"), std::vector<std::string>{"/a1"});
        // The cached set is expected to be {100} even in alreadyReady, where the table itself
        // calls 200 ready: a change made by plain SQL does not reach the cache.
        EXPECT_EQ(store.cachedReadyXIDs(kVolume), Store::XIDSet{100});
    }
}

// A reader keeps the folder inodes it looked up, but only for the head it
// read them from: after a commit it asks again.
TEST_F(DeltaCommitTest, AReaderAsksTheHeadsFoldersAnewAfterACommit) {
    auto& store = open();
    indexState(store, kVolume, 100, {folder("/a", 20), file("/a/x", 1, 21)});
    indexState(store, kOtherVolume, 100, {folder("/b", 50)});
    using Inodes = std::map<std::string, uint64_t>;
    const auto inodes = [&](const char* volume) {
        // The answer holds only folders present at the head: /a/x is a file there, so it is left
        // out, and so is a path the volume lacks.
        return store.withConsistentRead(nullptr, [&](sqlite3* c) {
            return store.headFolderInodes(c, volume, {"/a", "/a/x", "/b"});
        });
    };
    // And each folder's replacements, kept the same way.
    using Replacements = std::map<std::string, std::vector<uint64_t>>;
    const auto replacements = [&] {
        return store.withConsistentRead(nullptr, [&](sqlite3* c) { return store.folderReplacements(c, kVolume, {"/a"}); });
    };
    // The second pass can be served from what the first one kept. Asking two volumes in turn shows
    // that the kept answers are not mixed up.
    for (int asked = 0; asked < 2; ++asked) {
        EXPECT_EQ(inodes(kVolume), (Inodes{{"/a", 20}}));
        EXPECT_EQ(inodes(kOtherVolume), (Inodes{{"/b", 50}}));
        EXPECT_EQ(replacements(), Replacements{});
    }
    store.registerPendingSnapshot(kVolume, 200, "next", Date::fromUnix(2));
    // /a stays a folder but goes from inode 20 to 30, which counts as a replacement and yields
    // {200} for it below.
    const ChangeMap delta{{"/a", {folder("/a", 20), folder("/a", 30)}}, {"/b", {std::nullopt, folder("/b", 40)}}};
    store.commitSnapshotDelta(kVolume, {200, "next", {}, "pending"}, 100, delta);
    EXPECT_EQ(inodes(kVolume), (Inodes{{"/a", 30}, {"/b", 40}}));
    EXPECT_EQ(inodes(kOtherVolume), (Inodes{{"/b", 50}}));
    EXPECT_EQ(replacements(), (Replacements{{"/a", {200}}}));
}

TEST_F(DeltaCommitTest, ADeltaWritesOneRowPerPathAndMovesTheHead) {
    auto& store = open();
    indexState(store, kVolume, 100, {file("/gone", 5, 11), file("/kept", 1, 12), file("/d/x", 3, 13)});
    store.registerPendingSnapshot(kVolume, 200, "next", Date::fromUnix(2));
    // A state other than healthy, so that the check below proves the commit sets it.
    sql(fmt::format("UPDATE volumes SET state='repairQueued' WHERE uuid='{}'", kVolume));
    const ChangeMap delta{
        {"/gone", {file("/gone", 5, 11), std::nullopt}},
        {"/new", {std::nullopt, file("/new", 9, 14)}},
        {"/d/x", {file("/d/x", 3, 13), file("/d/x", 4, 13)}},
    };
    // The UUID in upper case still writes lower-case rows.
    store.commitSnapshotDelta(upper(kVolume), {200, "next", {}, "pending"}, 100, delta);

    // quote() turns NULL into text; a bare NULL would make the whole joined string NULL. For /d/x,
    // 13 is type 1 and size 3 before, and 143 is type 1, size 4 and generation 3 after.
    EXPECT_EQ(column("SELECT volume_uuid||' '||xid||' '||path||' '||name||' '||quote(before_type)||quote(before_size)||"
                     "' '||quote(after_type)||quote(after_size)||quote(after_generation) FROM changes ORDER BY path"),
              (std::vector<std::string>{
                  fmt::format("{} 200 /d/x x 13 143", kVolume),
                  fmt::format("{} 200 /gone gone 15 NULLNULLNULL", kVolume),
                  fmt::format("{} 200 /new new NULLNULL 193", kVolume),
              }));
    EXPECT_EQ(column("SELECT count(*) FROM changes WHERE before_inode IS NULL AND before_parent_inode IS NULL AND "
                     "before_mtime_ns IS NULL AND before_meta_bits IS NULL AND before_generation IS NULL"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(column("SELECT path||':'||size||':'||name FROM head_nodes ORDER BY path"),
              (std::vector<std::string>{"/d/x:4:x", "/kept:1:kept", "/new:9:new"}));
    EXPECT_EQ(scalar("SELECT baseline_xid||' '||head_xid||' '||state FROM volumes"), "100 200 healthy");
    EXPECT_EQ(store.snapshotState(kVolume, 200), "ready");
    EXPECT_EQ(store.cachedReadyXIDs(kVolume), (Store::XIDSet{100, 200}));
}

TEST_F(DeltaCommitTest, AnEmptyDeltaStillMakesTheSnapshotReady) {
    auto& store = open();
    indexState(store, kVolume, 100, {file("/a")});
    store.registerPendingSnapshot(kVolume, 200, "next", Date::fromUnix(2));
    // No path changed, yet the head still moves, so a later delta has to name 200 as its head.
    store.commitSnapshotDelta(kVolume, {200, "next", {}, "pending"}, 100, {});
    EXPECT_EQ(count("changes"), "0");
    EXPECT_EQ(scalar("SELECT head_xid FROM volumes"), "200");
    EXPECT_EQ(store.snapshotState(kVolume, 200), "ready");
}

}  // namespace
}  // namespace tr::history::testing
