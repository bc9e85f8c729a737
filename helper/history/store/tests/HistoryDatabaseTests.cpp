#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "helper/history/store/HistorySchema.hpp"
#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"

namespace tr::history::testing {
namespace {

using stores::testing::factsOf;

class HistoryDatabaseTest : public HistoryStoreTest {};

TEST_F(HistoryDatabaseTest, MissingFileIsCreatedWithTheWholeSchemaPragmasAndPrivateFiles) {
    auto& store = open();
    // A new file has had no bootstrap yet, but nothing was thrown away to make it, so it does not
    // count as a reset.
    EXPECT_TRUE(store.needsExistingSnapshotBootstrap());
    EXPECT_FALSE(store.didResetForSchemaUpgrade());
    // The tables named history_names_trigram_ and a suffix are made by SQLite's full-text module,
    // not by the schema script. There is none ending in _content, which means that the index does
    // not keep its own copy of the text.
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"baseline_nodes", "changes", "head_nodes", "history_deletions", "history_meta",
                                        "history_names", "history_names_trigram", "history_names_trigram_config",
                                        "history_names_trigram_data", "history_names_trigram_docsize",
                                        "history_names_trigram_idx", "snapshots", "volumes"}));
    // Indexes that SQLite makes itself for primary keys and unique columns have a NULL sql, so
    // this lists only those the schema creates by statement.
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"baseline_depth_idx", "baseline_name_idx", "baseline_nocase_idx",
                                        "changes_after_inode_idx",
                                        "changes_before_inode_idx", "changes_depth_idx", "changes_name_idx",
                                        "changes_path_idx", "head_depth_idx", "head_folder_idx", "history_names_folded_idx"}));

    // The user version, vacuum mode and WAL mode are kept in the file. Most of the others belong
    // to a connection, so they tell about the one these reads go through. A negative cache size
    // counts KiB: -32768 is 32 MiB.
    const std::pair<const char*, const char*> pragmas[] = {
        {"user_version", "8"},        {"auto_vacuum", "2"},        {"journal_mode", "wal"},
        {"synchronous", "1"},         {"foreign_keys", "1"},       {"busy_timeout", "5000"},
        {"temp_store", "2"},          {"cache_size", "-32768"},    {"mmap_size", "67108864"},
        {"journal_size_limit", "67108864"},
    };
    for (const auto& [name, value] : pragmas) EXPECT_EQ(scalar(std::string("PRAGMA ") + name), value) << name;

    const auto dir = factsOf(stateDir());
    EXPECT_EQ(dir.mode, 0700u);
    // The log and the shared-memory file exist only while the database is in use, so they have to
    // be checked with the store open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto f = factsOf(dbPath() + suffix);
        ASSERT_TRUE(f.exists) << suffix;
        EXPECT_EQ(f.mode, 0600u) << suffix;
        EXPECT_EQ(f.uid, 0u) << suffix;
        EXPECT_EQ(f.gid, 0u) << suffix;
    }
}

// The commit that takes the log past the usual bound checkpoints it; while
// an indexing run defers that, the log keeps it and the file is unwritten.
TEST_F(HistoryDatabaseTest, ACommitPastTheBoundCheckpointsTheLogUnlessARunDefersIt) {
    auto& store = open();
    sql("CREATE TABLE filler(b BLOB)");
    // This measures the main file alone. In WAL mode a commit goes to the log first, so the size
    // changes only when a checkpoint copies pages over.
    const auto fileBytes = [&] { return std::filesystem::file_size(dbPath()); };
    const auto commitPages = [&](int pages) {
        // One row holds the whole blob, so the pages reach the log in a single commit.
        sql("INSERT INTO filler VALUES(zeroblob(" + std::to_string(pages) + " * 4096))");
    };
    const auto before = fileBytes();
    {
        SnapshotHistoryStore::CheckpointDeferral deferral(store);
        commitPages(SnapshotHistoryStore::kCheckpointFrames + 100);
        // The log is now about 100 pages past the bound, and still nothing has been copied.
        EXPECT_EQ(fileBytes(), before);
    }
    commitPages(1);
    // The pages held back must be in the file by now, whether the end of the deferral or the small
    // commit moved them. The 100 extra pages written above leave room for the strict comparison.
    EXPECT_GT(fileBytes(), before + uintmax_t(SnapshotHistoryStore::kCheckpointFrames) * 4096);
}

// One database found on disk and what opening it must lead to. The script builds the file, makeWal
// adds a log beside it, and reset and bootstrap are the answers expected from the store.
struct ExistingCase {
    const char* name;
    std::string script;
    bool makeWal;
    bool reset;
    bool bootstrap;
    int volumeRows;  // after opening
};

// GoogleTest finds this by argument type, so it must stay in the namespace of ExistingCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingDatabaseTest : public HistoryDatabaseTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingDatabaseTest, OpensOrResetsByVersionAndBootstrapMarker) {
    const auto& c = GetParam();
    std::filesystem::create_directories(stateDir());
    makeDatabase(dbPath(), c.script);
    if (c.makeWal) tr::testing::writeFile(dbPath() + "-wal", "leftover log");
    // The database must have been closed properly, so that the store meets only the leftovers the
    // case asks for.
    ASSERT_FALSE(factsOf(dbPath() + "-shm").exists);

    auto& store = open();
    EXPECT_EQ(store.didResetForSchemaUpgrade(), c.reset);
    EXPECT_EQ(store.needsExistingSnapshotBootstrap(), c.bootstrap);
    EXPECT_EQ(scalar("PRAGMA user_version"), "8");
    EXPECT_EQ(scalar("SELECT count(*) FROM volumes"), std::to_string(c.volumeRows));
    // The file was made by the test with whatever mode the process gives, so opening has to
    // tighten files it did not create.
    EXPECT_EQ(factsOf(dbPath()).mode, 0600u);
}

const std::string kV8 = std::string(kHistorySchema) + "PRAGMA user_version=8;";
const std::string kVolumeRow = "INSERT INTO volumes(uuid,state) VALUES('v','healthy');";
const std::string kComplete = "INSERT INTO history_meta VALUES('existing_snapshot_bootstrap','complete');";

// Only the version decides on a reset: 7 loses its row, while 8 keeps what it has. The bootstrap
// counts as done only when the marker says complete and there is a volume as well. So a complete
// marker with no volume still asks for it, and so does a marker saying started.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingDatabaseTest,
    ::testing::Values(
        ExistingCase{"version7WithLogNoIndex",
                     "CREATE TABLE volumes(uuid TEXT PRIMARY KEY, state TEXT);"
                     "INSERT INTO volumes VALUES('old','healthy'); PRAGMA user_version=7;",
                     true, true, true, 0},
        ExistingCase{"version8CompleteWithVolume", kV8 + kVolumeRow + kComplete, false, false, false, 1},
        ExistingCase{"version8CompleteNoVolume", kV8 + kComplete, false, false, true, 0},
        ExistingCase{"version8OtherMarker",
                     kV8 + kVolumeRow + "INSERT INTO history_meta VALUES('existing_snapshot_bootstrap','started');",
                     false, false, true, 1},
        ExistingCase{"version8NoMarker", kV8 + kVolumeRow, false, false, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A reset that stops part way (here: a log that cannot be removed) must
// not have removed the database before its log.
TEST_F(HistoryDatabaseTest, AResetRemovesTheLogBeforeTheDatabase) {
    std::filesystem::create_directories(stateDir());
    makeDatabase(dbPath(), "CREATE TABLE volumes(uuid TEXT PRIMARY KEY, state TEXT); PRAGMA user_version=7;");
    tr::testing::writeFile(dbPath() + "-wal", "leftover log");
    // The immutable attribute makes removal fail even for root, which file modes would not do. The
    // file system has to support it.
    ASSERT_EQ(std::system(("chattr +i '" + dbPath() + "-wal'").c_str()), 0);
    EXPECT_ANY_THROW(open());
    // This check does not stop the test, so the attribute is cleared below even when it fails.
    // Otherwise the directory could not be removed afterwards.
    EXPECT_TRUE(factsOf(dbPath()).exists);
    ASSERT_EQ(std::system(("chattr -i '" + dbPath() + "-wal'").c_str()), 0);
}

TEST_F(HistoryDatabaseTest, AMissingIndexIsAddedAndRowsKept) {
    std::filesystem::create_directories(stateDir());
    // The script runs in order: the row goes in while the index exists, then the index is dropped.
    // The version stays 8, so the opening must add what is missing without a reset.
    makeDatabase(dbPath(), kV8 + kVolumeRow + kComplete +
                               "INSERT INTO changes(volume_uuid,xid,path,after_type,after_inode) "
                               "VALUES('v',5,'/a',1,77); DROP INDEX changes_after_inode_idx;");
    open();
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name='changes_after_inode_idx'").size(), 1u);
    EXPECT_EQ(scalar("SELECT after_inode FROM changes WHERE path='/a'"), "77");
    EXPECT_FALSE(store_->needsExistingSnapshotBootstrap());
}

// A database made before the head lost its row ids keeps its layout, and
// every read and write of the head works on it as on a new one.
TEST_F(HistoryDatabaseTest, AHeadWithRowIdsIsKeptAndTakesDeltas) {
    std::filesystem::create_directories(stateDir());
    std::string script = kV8;
    const std::string clustered = ") WITHOUT ROWID;";
    const size_t head = script.find("CREATE TABLE IF NOT EXISTS head_nodes(");
    ASSERT_NE(head, std::string::npos);
    // The search starts at the head table, so the first match after it is the end of that table
    // and other tables keep their layout.
    script.replace(script.find(clustered, head), clustered.size(), ");");
    makeDatabase(dbPath(), script);
    auto& store = open();
    const auto withRowIds = [&] {
        // The pattern has no closing wildcard because the stored statement ends right after
        // WITHOUT ROWID, without its semicolon. The result 1 therefore means a table with row ids.
        return scalar("SELECT sql NOT LIKE '%WITHOUT ROWID' FROM sqlite_master WHERE name='head_nodes'");
    };
    EXPECT_EQ(withRowIds(), "1");

    indexState(store, kVolume, 100, {folder("/d", 20), file("/d/a", 1, 21), file("/d/b", 2, 22)});
    store.registerPendingSnapshot(kVolume, 200, "next", Date::fromUnix(2));
    // A deletion, a rewrite and an addition, so that each kind of write to the head meets the old
    // layout.
    const ChangeMap delta{{"/d/a", {file("/d/a", 1, 21), std::nullopt}},
                          {"/d/b", {file("/d/b", 2, 22), file("/d/b", 3, 22)}},
                          {"/d/c", {std::nullopt, file("/d/c", 4, 23)}}};
    store.commitSnapshotDelta(kVolume, {200, "next", {}, "pending"}, 100, delta);
    EXPECT_EQ(column("SELECT path||size FROM head_nodes ORDER BY path"),
              (std::vector<std::string>{"/d0", "/d/b3", "/d/c4"}));
    store.withConsistentRead(nullptr, [&](sqlite3* c) {
        std::vector<std::string> names;
        store.headChildNames(SnapshotHistoryStore::volumeKey(kVolume), "/d", names, c);
        EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(store.headFolderInodes(c, kVolume, {"/d"}), (std::map<std::string, uint64_t>{{"/d", 20}}));
    });
    EXPECT_EQ(withRowIds(), "1");
}

// Depth indexes an older build made count characters: they are made again
// in bytes, with the rows kept.
TEST_F(HistoryDatabaseTest, ADepthIndexOfAnOlderBuildIsMadeAgainInBytes) {
    std::filesystem::create_directories(stateDir());
    std::string script = kV8 + kVolumeRow + kComplete;
    const std::string bytes(kPathDepth);
    const std::string characters = "(LENGTH(path) - LENGTH(REPLACE(path, '/', '')))";
    // Each pass replaces one occurrence. The loop ends because the new text does not contain the
    // old one.
    for (size_t at; (at = script.find(bytes)) != std::string::npos;) script.replace(at, bytes.size(), characters);
    makeDatabase(dbPath(), script + "INSERT INTO changes(volume_uuid,xid,path) VALUES('v',5,'/a');");
    open();
    // LENGTH counts characters in text but bytes in a blob, so the cast marks the new form. SQLite
    // uses an index on an expression only for a query with the same expression.
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name LIKE '%depth_idx' AND sql LIKE '%AS BLOB%' ORDER BY name"),
              (std::vector<std::string>{"baseline_depth_idx", "changes_depth_idx", "head_depth_idx"}));
    EXPECT_EQ(scalar("SELECT count(*) FROM changes"), "1");
}

TEST_F(HistoryDatabaseTest, ANonDatabaseFileFailsTheOpeningAndIsLeftUntouched) {
    std::filesystem::create_directories(stateDir());
    const std::string bytes(4096, 'x');
    tr::testing::writeFile(dbPath(), bytes);
    try {
        open();
        FAIL() << "opened";
    } catch (const HistoryStoreError& e) {
        EXPECT_EQ(e.error().domain, kHistoryErrorDomain);
        EXPECT_EQ(e.error().code, 2);
        EXPECT_EQ(e.error().description, "Could not read pragma: file is not a database");
    }
    EXPECT_EQ(tr::testing::readFile(dbPath()), bytes);
    EXPECT_FALSE(factsOf(dbPath() + "-wal").exists);
}

TEST_F(HistoryDatabaseTest, TheStateDirectoryIsMadePrivateWhateverStandsThere) {
    struct Case {
        const char* name;
        std::function<void(const std::string&, const std::string&)> arrange;  // (state dir, elsewhere)
    };
    const Case cases[] = {
        {"foreignOwner0755",
         [](const std::string& dir, const std::string&) {
             std::filesystem::create_directories(dir);
             ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
             // The numbers stand for an owner other than root; giving a directory away like this
             // needs root.
             ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
         }},
        {"symlinkToAnotherDirectory",
         [](const std::string& dir, const std::string& elsewhere) {
             std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
             std::filesystem::create_directories(elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, dir);
         }},
        {"plainFile",
         [](const std::string& dir, const std::string&) {
             std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
             tr::testing::writeFile(dir, "not a directory");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        // For a symlink this removes the link and not the directory it points to, which is why
        // each case gets its own directory elsewhere.
        std::filesystem::remove_all(stateDir());
        const std::string elsewhere = root_.file(std::string("elsewhere-") + c.name);
        c.arrange(stateDir(), elsewhere);
        open();
        const auto dir = factsOf(stateDir());
        EXPECT_TRUE(dir.isDirectory);
        EXPECT_EQ(dir.mode, 0700u);
        EXPECT_EQ(dir.uid, 0u);
        EXPECT_EQ(dir.gid, 0u);
        // Had the link been followed, the database would have been made in the other directory. In
        // the other cases nothing is there to begin with.
        EXPECT_FALSE(factsOf(elsewhere + "/history.sqlite3").exists);
    }
}

TEST_F(HistoryDatabaseTest, StatementRoutinesReportTheirCodesAndSentences) {
    auto& store = open();
    std::lock_guard g(store.lock());
    struct Case {
        const char* name;
        std::function<void()> call;
        int64_t code;
        std::string description;
    };
    // A failing script gives code 1 and SQLite's bare message; a failing statement gives code 2
    // and says what was being done. The prepare case must stay last, because the check after the
    // loop reads the error it leaves on the connection.
    const Case cases[] = {
        {"execOfInvalidSql", [&] { store.exec("SELEC nothing"); }, 1, "near \"SELEC\": syntax error"},
        {"runFailingStep",
         [&] {
             // The first insert has to succeed, so that the second one breaks the unique key.
             store.run("INSERT INTO volumes(uuid,state) VALUES(?,?)", {std::string_view("v"), std::string_view("x")});
             store.run("INSERT INTO volumes(uuid,state) VALUES(?,?)", {std::string_view("v"), std::string_view("x")});
         },
         2, "Could not execute statement: UNIQUE constraint failed: volumes.uuid"},
        {"prepareOfUnknownTable", [&] { store.prepare("SELECT 1 FROM nowhere"); }, 2,
         "Could not prepare: SELECT 1 FROM nowhere: no such table: nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const HistoryStoreError& e) {
            EXPECT_EQ(e.error().domain, kHistoryErrorDomain);
            EXPECT_EQ(e.error().code, c.code);
            EXPECT_EQ(e.error().description, c.description);
        }
    }
    // The text after the colon is the connection's latest error, left there by the last case
    // above.
    EXPECT_EQ(store.makeError("read pragma").description, "Could not read pragma: no such table: nowhere");
    EXPECT_EQ(scriptError(nullptr).description, "unknown SQLite error");
}

// An administrator's sqlite3 reading the live database while the helper has
// it open must find it in use: it must neither rebuild the shared-memory
// index the helper has mapped nor, on closing, checkpoint and delete the log
// that the helper goes on writing.
TEST_F(HistoryDatabaseTest, ASecondProcessReadingTheLiveDatabaseLeavesItToTheStore) {
    auto& store = open();
    const auto countFromOutside = [&] {
        // It has to be another process, because POSIX file locks do not conflict within one. The
        // sqlite3 program must be on the path.
        auto r = tr::testing::run({"sqlite3", dbPath(), "SELECT count(*) FROM snapshots"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    store.registerPendingSnapshot(kVolume, 100, "a", Date::fromUnix(1));
    EXPECT_EQ(countFromOutside(), "1\n");
    for (const char* suffix : {"-wal", "-shm"})
        EXPECT_EQ(::access((dbPath() + suffix).c_str(), F_OK), 0) << suffix << " removed by the reader";
    // Written after the reader left: still in the live files.
    store.registerPendingSnapshot(kVolume, 200, "b", Date::fromUnix(2));
    EXPECT_EQ(countFromOutside(), "2\n");
    store_.reset();
    open();
    // Both rows must also survive closing and opening again, so neither of them was lost with a
    // log that had been removed or replaced.
    EXPECT_EQ(column("SELECT xid FROM snapshots ORDER BY xid"), (std::vector<std::string>{"100", "200"}));
}

}  // namespace
}  // namespace tr::history::testing
