#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "helper/history/store/BaselineStaging.hpp"
#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"
#include "helper/stores/StateFiles.hpp"

namespace tr::history::testing {
namespace {

using SnapshotIndex::Entry;
using SnapshotIndex::EntryType;
using SnapshotIndex::ShardedEntries;

class BaselineAndHeadTest : public HistoryStoreTest {
public:
    SnapshotHistoryStore& openWithBaseline(const std::vector<Entry>& entries, uint64_t xid = 100) {
        auto& store = open();
        store.registerPendingSnapshot(kVolume, xid, "base", Date::fromUnix(1));
        store.writeBaseline(kVolume, xid, entries);
        return store;
    }
    static ShardedEntries scan(const std::vector<Entry>& entries) {
        ShardedEntries s;
        for (const auto& e : entries) s.insert(e);
        return s;
    }
    // The write connection's settings a load changes for its own time: a
    // sort through temporary files on worker threads would otherwise stay
    // for every later statement.
    void expectUsualWriteSettings() {
        EXPECT_EQ(scalar("PRAGMA cache_size"), std::to_string(-SnapshotHistoryStore::kWriteCacheKiB));
        EXPECT_EQ(scalar("PRAGMA mmap_size"), std::to_string(SnapshotHistoryStore::kWriteMmapBytes));
        EXPECT_EQ(scalar("PRAGMA temp_store"), "2");  // MEMORY
        EXPECT_EQ(scalar("PRAGMA threads"), "0");
    }
    std::vector<std::string> rows(const char* table, const char* volume = kVolume) {
        return column(fmt::format("SELECT path||'|'||name||'|'||size FROM {} WHERE volume_uuid='{}' ORDER BY path",
                                  table, volume));
    }
};

TEST_F(BaselineAndHeadTest, ABaselineReplacesTheVolumesRowsAndLeavesOtherVolumesAlone) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"rootAndFiles",
         {file("/z", 3), Entry{EntryType::directory, "/", 256, 0, 0, 5, 0, 0}, file("/d/a", 4)},
         {"/||0", "/d/a|a|4", "/z|z|3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        std::filesystem::remove_all(stateDir());
        auto& store = openWithBaseline({file("/old"), file("/keep")}, 50);
        store.registerPendingSnapshot(kOtherVolume, 7, "o", Date::fromUnix(1));
        store.writeBaseline(kOtherVolume, 7, {file("/other")});
        sql(fmt::format("INSERT INTO changes(volume_uuid,xid,path,after_type) VALUES('{}',60,'/old',1),"
                        "('{}',8,'/other',1)",
                        kVolume, kOtherVolume));
        store.registerPendingSnapshot(kVolume, 100, "next", Date::fromUnix(2));

        store.writeBaseline(kVolume, 100, c.entries);
        for (const char* table : {"baseline_nodes", "head_nodes"}) {
            EXPECT_EQ(rows(table), c.rows) << table;
            EXPECT_EQ(rows(table, kOtherVolume), (std::vector<std::string>{"/other|other|1"})) << table;
        }
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM changes WHERE volume_uuid='{}'", kVolume)), "0");
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM changes WHERE volume_uuid='{}'", kOtherVolume)), "1");
        EXPECT_EQ(scalar(fmt::format("SELECT baseline_xid||' '||head_xid||' '||state FROM volumes WHERE uuid='{}'",
                                     kVolume)),
                  "100 100 healthy");
        EXPECT_EQ(store.snapshotState(kVolume, 100), "ready");
        EXPECT_EQ(store.cachedReadyXIDs(kVolume), (SnapshotHistoryStore::XIDSet{50, 100}));
    }
}

// A tree of `count` entries below "/" with names that are awkward for
// LIKE and case, and the folders among them ("" for the root).
struct RandomTree {
    std::vector<Entry> entries;
    std::vector<std::string> folders;
};
RandomTree randomTree(unsigned seed, int count) {
    std::mt19937 rng(seed);
    const char* names[] = {"report", "Report.pdf", "notes", "a_b", "50%", "x\\y", "caf\xc3\xa9", "z"};
    RandomTree tree{{Entry{EntryType::directory, "/", 256, 0, 0, 5, 0, 0}}, {""}};
    for (int i = 0; i < count; ++i) {
        const std::string in = tree.folders[rng() % tree.folders.size()];
        const std::string path = fmt::format("{}/{}{}", in, names[rng() % std::size(names)], i);
        if (rng() % 5 == 0) {
            tree.entries.push_back(Entry{EntryType::directory, path, 1000u + i, 256, 0, 5, 0, 0});
            tree.folders.push_back(path);
        } else {
            Entry e = file(path, i, 1000u + i);
            e.metaBits = i % 4;
            e.generation = int64_t(i) * 7919;
            tree.entries.push_back(std::move(e));
        }
    }
    return tree;
}

// The first volume's baseline is loaded before its indexes are built; a
// second volume's, beside those rows, row by row with the indexes in place.
// Both must leave the same rows, the whole schema and the same answers.
TEST_F(BaselineAndHeadTest, ALoadIntoEmptyTablesAnswersAsARowByRowWrite) {
    const RandomTree tree = randomTree(11, 400);
    const auto& entries = tree.entries;
    const auto& folders = tree.folders;
    auto& store = open();
    for (const char* volume : {kVolume, kOtherVolume}) {
        store.registerPendingSnapshot(volume, 100, "base", Date::fromUnix(1));
        store.writeBaseline(volume, 100, entries);
    }
    for (const char* table : {"baseline_nodes", "head_nodes"}) {
        const auto rowsOf = [&](const char* volume) {
            return column(fmt::format("SELECT path||'|'||type||'|'||inode||'|'||parent_inode||'|'||size||'|'||name "
                                      "FROM {} WHERE volume_uuid='{}' ORDER BY path",
                                      table, volume));
        };
        EXPECT_EQ(rowsOf(kVolume), rowsOf(kOtherVolume)) << table;
        EXPECT_EQ(rowsOf(kVolume).size(), entries.size()) << table;
    }
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), "11");
    // Back to the usual settings after the load.
    expectUsualWriteSettings();

    auto described = [](const std::vector<SnapshotHistoryStore::HistoryItem>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(fmt::format("{}:{}", item.entry.path, item.isDeleted));
        return out;
    };
    for (const char* query : {"report", "REP", "a_b", "%", "\\", "caf\xc3\xa9", "1", "z3"}) {
        SCOPED_TRACE(query);
        std::vector<std::string> answers[2];
        for (int v = 0; v < 2; ++v)
            answers[v] = described(store.withConsistentRead(nullptr, [&](sqlite3* c) {
                return store.searchAllVersions(c, v ? kOtherVolume : kVolume, query, 50, nullptr).items;
            }));
        EXPECT_EQ(answers[0], answers[1]);
    }
    for (const auto& folder : folders) {
        const std::string f = folder.empty() ? "/" : folder;
        auto sorted = [&](const char* volume) {
            auto items = described(store.withConsistentRead(
                nullptr, [&](sqlite3* c) { return store.unionChildren(c, volume, f); }));
            std::sort(items.begin(), items.end());
            return items;
        };
        EXPECT_EQ(sorted(kVolume), sorted(kOtherVolume)) << f;
    }
}

// Entries staged on disk in scan order, in several batches, must load as
// the same list does: into empty tables and beside another volume's rows.
TEST_F(BaselineAndHeadTest, AStagedLoadWritesWhatTheListWrites) {
    const auto tree = randomTree(5, 3000);
    std::vector<Entry> shuffled = tree.entries;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    const auto allRows = [&](const char* table, const char* volume) {
        return column(fmt::format("SELECT path||'|'||type||'|'||inode||'|'||parent_inode||'|'||size||'|'||mtime_ns||'|'"
                                  "||meta_bits||'|'||generation||'|'||name FROM {} WHERE volume_uuid='{}' ORDER BY path",
                                  table, volume));
    };
    const auto stagingFiles = [&] {
        std::vector<std::string> names;
        if (std::filesystem::exists(stateDir()))
            for (const auto& entry : std::filesystem::directory_iterator(stateDir()))
                if (entry.path().filename().string().starts_with(stores::kHistoryStagingFilePrefix))
                    names.push_back(entry.path().filename().string());
        return names;
    };
    for (bool stagedFirst : {true, false}) {
        SCOPED_TRACE(stagedFirst ? "staged into empty tables" : "staged beside another volume");
        store_.reset();
        std::filesystem::remove_all(stateDir());
        // What a helper stopped mid-load left behind goes at the next open.
        std::filesystem::create_directories(stateDir());
        for (const char* leftover : {"history.sqlite3-staging", "history.sqlite3-staging-some-volume"})
            std::ofstream(stores::stateFilePath(leftover)) << "left behind";
        auto& store = open();
        EXPECT_EQ(stagingFiles(), std::vector<std::string>{});
        const char* stagedVolume = stagedFirst ? kVolume : kOtherVolume;
        const char* listedVolume = stagedFirst ? kOtherVolume : kVolume;
        auto loadListed = [&] {
            store.registerPendingSnapshot(listedVolume, 100, "base", Date::fromUnix(1));
            store.writeBaseline(listedVolume, 100, tree.entries);
        };
        if (!stagedFirst) loadListed();
        {
            BaselineStaging staged(stagedVolume);
            for (size_t at = 0; at < shuffled.size(); at += 700)
                staged.add(std::vector<Entry>(shuffled.begin() + long(at),
                                              shuffled.begin() + long(std::min(at + 700, shuffled.size()))));
            EXPECT_EQ(staged.count(), shuffled.size());
            store.registerPendingSnapshot(stagedVolume, 100, "base", Date::fromUnix(1));
            // The staging file is read once for the sort: through the cache,
            // not the load's map window, whose pages would stay resident.
            std::string stagingWindow, mainWindow;
            setBaselineRowsWrittenHook([&](sqlite3* connection) {
                const auto value = [&](const char* pragma) {
                    Statement s = store.prepare(pragma, connection);
                    return sqlite3_step(s.get()) == SQLITE_ROW ? columnText(s.get(), 0) : std::string("none");
                };
                stagingWindow = value("PRAGMA staging.mmap_size");
                mainWindow = value("PRAGMA main.mmap_size");
            });
            store.writeBaseline(stagedVolume, 100, staged);
            setBaselineRowsWrittenHook({});
            EXPECT_EQ(stagingWindow, "0");
            EXPECT_EQ(mainWindow, std::to_string(SnapshotHistoryStore::kBulkLoadMmapBytes));
            EXPECT_EQ(stagingFiles().size(), 1u);
        }
        EXPECT_EQ(stagingFiles(), std::vector<std::string>{});
        if (stagedFirst) loadListed();
        for (const char* table : {"baseline_nodes", "head_nodes"}) {
            EXPECT_EQ(allRows(table, stagedVolume), allRows(table, listedVolume)) << table;
            EXPECT_EQ(allRows(table, stagedVolume).size(), tree.entries.size()) << table;
        }
        EXPECT_EQ(store.cachedReadyXIDs(stagedVolume), (SnapshotHistoryStore::XIDSet{100}));
        EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(scalar("SELECT count(*) FROM pragma_database_list WHERE name='staging'"), "0");
        expectUsualWriteSettings();
    }
    // Rows staged for one volume never become another's.
    BaselineStaging staged(kVolume);
    staged.add({file("/x")});
    EXPECT_THROW(store_->writeBaseline(kOtherVolume, 200, staged), HistoryStoreError);
}

// Two volumes' first indexes run at once, each on its own queue: neither
// staging file may take the other's place, and a volume's name never puts
// its file outside the state folder.
TEST_F(BaselineAndHeadTest, TwoVolumesStageTheirFirstIndexesAtOnce) {
    const auto tree = randomTree(9, 800);
    const char* oddVolume = "../Odd/Volume";
    auto& store = open();
    BaselineStaging first(kVolume);
    BaselineStaging second(kOtherVolume);
    BaselineStaging third(oddVolume);
    EXPECT_EQ(std::filesystem::path(third.path()).parent_path(), std::filesystem::path(stateDir()));
    const std::vector<Entry> half(tree.entries.begin(), tree.entries.begin() + long(tree.entries.size() / 2));
    for (auto* staged : {&first, &second, &third}) staged->add(half);
    first.add({file("/only-first")});
    second.add(std::vector<Entry>(tree.entries.begin() + long(half.size()), tree.entries.end()));
    for (const char* volume : {kVolume, kOtherVolume, oddVolume})
        store.registerPendingSnapshot(volume, 100, "base", Date::fromUnix(1));
    store.writeBaseline(kVolume, 100, first);
    store.writeBaseline(kOtherVolume, 100, second);
    store.writeBaseline(oddVolume, 100, third);
    const auto count = [&](const char* volume) {
        return scalar(fmt::format("SELECT count(*) FROM head_nodes WHERE volume_uuid='{}'",
                                  SnapshotHistoryStore::volumeKey(volume)));
    };
    EXPECT_EQ(count(kVolume), std::to_string(half.size() + 1));
    EXPECT_EQ(count(kOtherVolume), std::to_string(tree.entries.size()));
    EXPECT_EQ(count(oddVolume), std::to_string(half.size()));
}

// The names go into the trigram index in bulk: after each load the index
// must agree with the name table, whether the load's names are all new,
// partly known or all known, and its settings must be as they were.
TEST_F(BaselineAndHeadTest, EachLoadLeavesTheNameIndexWhole) {
    struct Load {
        const char* name;
        const char* volume;
        std::vector<Entry> entries;
    };
    const Load loads[] = {
        {"aloneAllNew", kVolume, {file("/alpha"), file("/d/beta")}},
        {"aloneAgainOneNew", kVolume, {file("/alpha"), file("/gamma")}},
        {"besideAnotherVolume", kOtherVolume, {file("/alpha"), file("/delta")}},
        {"allKnown", kOtherVolume, {file("/beta")}},
    };
    auto& store = open();
    uint64_t xid = 100;
    for (const auto& load : loads) {
        SCOPED_TRACE(load.name);
        store.registerPendingSnapshot(load.volume, ++xid, "s", Date::fromUnix(1));
        store.writeBaseline(load.volume, xid, load.entries);
        EXPECT_EQ(scalar("SELECT count(*) FROM history_names_trigram_config WHERE k<>'version'"), "0");
    }
    EXPECT_EQ(column("SELECT name FROM history_names ORDER BY name"),
              (std::vector<std::string>{"alpha", "beta", "delta", "gamma"}));
    EXPECT_EQ(column("SELECT name FROM history_names_trigram WHERE name LIKE '%amm%'"),
              (std::vector<std::string>{"gamma"}));
}

TEST_F(BaselineAndHeadTest, AFailureAtTheThousandthEntryLeavesNothingBehind) {
    auto& store = openWithBaseline({file("/previous")}, 50);
    store.registerPendingSnapshot(kVolume, 100, "next", Date::fromUnix(2));
    std::vector<Entry> entries;
    for (int i = 0; i < 1500; ++i) entries.push_back(file(fmt::format("/f{:04}", i), i));
    // A second row for the 999th path in key order: the 1000th insert fails.
    entries.push_back(file("/f0998", 1));

    try {
        store.writeBaseline(kVolume, 100, entries);
        FAIL() << "written";
    } catch (const HistoryStoreError& e) {
        EXPECT_EQ(e.error().code, 2);
        EXPECT_EQ(e.error().description,
                  "Could not execute statement: UNIQUE constraint failed: baseline_nodes.volume_uuid, "
                  "baseline_nodes.path");
    }
    EXPECT_EQ(rows("baseline_nodes"), (std::vector<std::string>{"/previous|previous|1"}));
    EXPECT_EQ(rows("head_nodes"), (std::vector<std::string>{"/previous|previous|1"}));
    EXPECT_EQ(store.snapshotState(kVolume, 100), "pending");
    EXPECT_EQ(scalar("SELECT baseline_xid||' '||head_xid FROM volumes"), "50 50");
    EXPECT_EQ(store.cachedReadyXIDs(kVolume), (SnapshotHistoryStore::XIDSet{50}));
    EXPECT_NE(sqlite3_get_autocommit(store.writeConnection()), 0);
}

// A load into a database without history goes without a journal, so its
// failure cannot be a ROLLBACK: the file is emptied and its catalog put back.
// Beside other rows, or while a reader holds the file, the load keeps its
// journal. Each failure comes after pages of the load reached the file.
TEST_F(BaselineAndHeadTest, AFailedLoadLeavesTheDatabaseAsItWas) {
    struct Case {
        const char* name;
        bool besideAnotherVolume;
        bool readerHoldsTheFile;
        const char* journalDuringLoad;
    };
    const Case cases[] = {
        {"noHistoryYet", false, false, "off"},
        {"besideAnotherVolume", true, false, "wal"},
        {"whileAReaderHoldsTheFile", false, true, "wal"},
    };
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(file(fmt::format("/d{}/f{:04}", i % 7, i), i, 1000u + i));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        std::filesystem::remove_all(stateDir());
        auto& store = open();
        if (c.besideAnotherVolume) {
            store.registerPendingSnapshot(kOtherVolume, 7, "o", Date::fromUnix(1));
            store.writeBaseline(kOtherVolume, 7, {file("/other")});
        }
        store.registerPendingSnapshot(kOtherVolume, 9, "o2", Date::fromUnix(2));
        store.registerPendingSnapshot(kVolume, 100, "base", Date::fromUnix(3));
        sql("INSERT OR REPLACE INTO history_meta(key,value) VALUES('existing_snapshot_bootstrap','complete')");
        const std::string catalog = "SELECT volume_uuid||' '||xid||' '||name||' '||state FROM snapshots UNION ALL "
                                    "SELECT uuid||' '||ifnull(baseline_xid,'-')||' '||state FROM volumes UNION ALL "
                                    "SELECT key||' '||value FROM history_meta ORDER BY 1";
        const auto catalogBefore = column(catalog);
        const auto namesBefore = column("SELECT name FROM history_names ORDER BY name");
        sqlite3* reader = nullptr;
        if (c.readerHoldsTheFile) {
            reader = store.takeIdleReadConnection();
            ASSERT_NE(reader, nullptr);
            ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM volumes", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }

        std::string journal;
        bool markerDuringLoad = false;
        setBaselineRowsWrittenHook([&](sqlite3* connection) {
            Statement mode = store.prepare("PRAGMA main.journal_mode", connection);
            if (sqlite3_step(mode.get()) == SQLITE_ROW) journal = columnText(mode.get(), 0);
            markerDuringLoad = std::filesystem::exists(statePath(stores::kHistoryLoadMarkerFile));
            EXPECT_EQ(sqlite3_db_cacheflush(connection), SQLITE_OK);
            throw HistoryStoreError(operationError("load", "cut short"));
        });
        // What was read before a load is known to have changed after it,
        // whether or not the log counted its commit; one rolled back (with
        // its journal) changed nothing.
        const auto commitsBefore = store.commitsSoFar();
        ASSERT_TRUE(commitsBefore);
        EXPECT_THROW(store.writeBaseline(kVolume, 100, entries), HistoryStoreError);
        setBaselineRowsWrittenHook({});
        if (std::string(c.journalDuringLoad) == "off") EXPECT_GT(store.commitsSoFar().value_or(0), *commitsBefore);
        else EXPECT_EQ(store.commitsSoFar(), commitsBefore);
        if (reader) {
            (void)sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
            store.returnReadConnection(reader);
        }

        EXPECT_EQ(journal, c.journalDuringLoad);
        EXPECT_EQ(markerDuringLoad, journal == "off");
        EXPECT_FALSE(std::filesystem::exists(statePath(stores::kHistoryLoadMarkerFile)));
        EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(scalar("PRAGMA main.journal_mode"), "wal");
        expectUsualWriteSettings();
        EXPECT_EQ(column(catalog), catalogBefore);
        EXPECT_EQ(column("SELECT name FROM history_names ORDER BY name"), namesBefore);
        EXPECT_TRUE(rows("baseline_nodes").empty());
        EXPECT_TRUE(rows("head_nodes").empty());
        EXPECT_EQ(rows("head_nodes", kOtherVolume),
                  c.besideAnotherVolume ? std::vector<std::string>{"/other|other|1"} : std::vector<std::string>{});
        EXPECT_EQ(store.snapshotState(kVolume, 100), "pending");

        // The next load finds the database whole.
        const auto commitsBeforeLoad = store.commitsSoFar();
        ASSERT_TRUE(commitsBeforeLoad);
        store.writeBaseline(kVolume, 100, entries);
        EXPECT_GT(store.commitsSoFar().value_or(0), *commitsBeforeLoad);
        EXPECT_EQ(rows("head_nodes").size(), entries.size());
        EXPECT_EQ(scalar("SELECT count(*) FROM history_names_trigram WHERE name LIKE '%0999%'"), "1");
        EXPECT_EQ(store.snapshotState(kVolume, 100), "ready");
        EXPECT_EQ(scalar("PRAGMA main.journal_mode"), "wal");
    }
}

// A snapshot listing asks for the ready set during a first load: without a
// journal the writer holds the file, and a reader opened then would wait on
// it, so the set comes from the cache and no reader is opened.
TEST_F(BaselineAndHeadTest, ReadsDuringALoadWithoutAJournalStayOffTheFile) {
    auto& store = open();
    store.registerPendingSnapshot(kVolume, 100, "base", Date::fromUnix(1));
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(file(fmt::format("/f{:04}", i), i, 1000u + i));

    std::string journal;
    size_t readersBefore = 0, readersAfter = 0;
    SnapshotHistoryStore::XIDSet readyDuringLoad{1};
    setBaselineRowsWrittenHook([&](sqlite3* connection) {
        Statement mode = store.prepare("PRAGMA main.journal_mode", connection);
        if (sqlite3_step(mode.get()) == SQLITE_ROW) journal = columnText(mode.get(), 0);
        readersBefore = store.openReadConnectionCount();
        std::thread listing([&] { readyDuringLoad = store.readyXIDs(kVolume); });
        listing.join();
        readersAfter = store.openReadConnectionCount();
    });
    store.writeBaseline(kVolume, 100, entries);
    setBaselineRowsWrittenHook({});

    EXPECT_EQ(journal, "off");
    EXPECT_EQ(readersAfter, readersBefore);
    EXPECT_TRUE(readyDuringLoad.empty());
    EXPECT_EQ(store.readyXIDs(kVolume), SnapshotHistoryStore::XIDSet{100});
    EXPECT_EQ(scalar("PRAGMA main.journal_mode"), "wal");
}

// A failed load whose undoing failed too may leave its catalog copy
// attached; the next first load still goes without a journal.
TEST_F(BaselineAndHeadTest, ALeftoverCatalogCopyDoesNotStopTheNextLoad) {
    auto& store = open();
    store.registerPendingSnapshot(kVolume, 100, "base", Date::fromUnix(1));
    store.exec("ATTACH ':memory:' AS load_catalog");
    std::string journal;
    setBaselineRowsWrittenHook([&](sqlite3* connection) {
        Statement mode = store.prepare("PRAGMA main.journal_mode", connection);
        if (sqlite3_step(mode.get()) == SQLITE_ROW) journal = columnText(mode.get(), 0);
    });
    store.writeBaseline(kVolume, 100, {file("/a"), file("/b")});
    setBaselineRowsWrittenHook({});
    EXPECT_EQ(journal, "off");
    EXPECT_EQ(rows("head_nodes").size(), 2u);
    EXPECT_EQ(store.snapshotState(kVolume, 100), "ready");
}

// A crash during a load without a journal leaves a file that may hold any
// part of it: the next open throws the file away and starts over, as for a
// database it cannot read, rather than take half a baseline for a whole one.
TEST_F(BaselineAndHeadTest, ALoadCutShortByACrashIsThrownAwayAtTheNextOpen) {
    auto& store = open();
    store.registerPendingSnapshot(kVolume, 100, "base", Date::fromUnix(1));
    store.markExistingSnapshotBootstrapComplete();
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(file(fmt::format("/f{:04}", i), i, 1000u + i));

    // The files as a crash at that moment leaves them.
    tr::testing::TempDir image("tessarune-crash-image");
    const std::string files[] = {stores::kHistoryDatabaseFile, stores::kHistoryLogFile, stores::kHistoryLoadMarkerFile};
    setBaselineRowsWrittenHook([&](sqlite3* connection) {
        EXPECT_EQ(sqlite3_db_cacheflush(connection), SQLITE_OK);
        for (const auto& name : files)
            if (std::filesystem::exists(statePath(name))) std::filesystem::copy_file(statePath(name), image.file(name));
        throw HistoryStoreError(operationError("load", "crash"));
    });
    EXPECT_THROW(store.writeBaseline(kVolume, 100, entries), HistoryStoreError);
    setBaselineRowsWrittenHook({});
    store_.reset();
    for (const auto& name : {stores::kHistoryDatabaseFile, stores::kHistoryLogFile, stores::kHistoryIndexFile,
                             stores::kHistoryLoadMarkerFile})
        std::filesystem::remove(statePath(name));
    for (const auto& name : files)
        if (std::filesystem::exists(image.file(name))) std::filesystem::copy_file(image.file(name), statePath(name));
    ASSERT_TRUE(std::filesystem::exists(statePath(stores::kHistoryLoadMarkerFile)));

    auto& reopened = open();
    EXPECT_FALSE(std::filesystem::exists(statePath(stores::kHistoryLoadMarkerFile)));
    EXPECT_TRUE(reopened.needsExistingSnapshotBootstrap());
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    for (const char* table : {"snapshots", "volumes", "baseline_nodes", "head_nodes", "history_names"})
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {}", table)), "0") << table;
    EXPECT_TRUE(reopened.readySnapshots(kVolume).empty());
}

TEST_F(BaselineAndHeadTest, HeadChangesRecordWhatDiffersFromTheHead) {
    const Entry same = file("/same", 1, 11);
    const Entry grown = file("/grown", 1, 12);
    const Entry gone = file("/gone", 1, 13);
    const Entry moved = file("/moved", 1, 14, 2);
    auto& store = openWithBaseline({same, grown, gone, moved});
    sql(fmt::format("INSERT INTO head_nodes VALUES('{}','/typeless',0,15,2,1,1,0,0,'typeless')", kVolume));

    struct Case {
        const char* name;
        std::vector<Entry> scanned;
        ChangeMap expected;
    };
    Entry grownAfter = grown;
    grownAfter.size = 2;
    Entry movedAfter = moved;
    movedAfter.parentInode = 3;
    const Entry added = file("/added", 9, 20);
    const Entry typeless = file("/typeless", 1, 15);
    const Case cases[] = {
        {"identical", {same, grown, gone, moved}, {}},
        {"eachKind",
         {same, grownAfter, movedAfter, added, typeless},
         {{"/grown", {grown, grownAfter}},
          {"/gone", {gone, std::nullopt}},
          {"/moved", {moved, movedAfter}},
          {"/added", {std::nullopt, added}},
          {"/typeless", {std::nullopt, typeless}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShardedEntries scanned = scan(c.scanned);
        EXPECT_EQ(store.headChanges(upper(kVolume), scanned), c.expected);
        // Only the paths the head lacks are left in the scan.
        size_t left = 0;
        scanned.forEachEntry([&](const Entry& e) {
            ++left;
            EXPECT_TRUE(c.expected.count(e.path) && !c.expected.at(e.path).before) << e.path;
        });
        size_t added = 0;
        for (const auto& [path, t] : c.expected) added += t.before ? 0 : 1;
        EXPECT_EQ(left, added);
    }
}

TEST_F(BaselineAndHeadTest, PathsAreStoredAndReadBackByteForByte) {
    const std::vector<Entry> entries = {
        file("/caf\xc3\xa9", 1, 1),     // NFC
        file("/cafe\xcc\x81", 2, 2),    // NFD
        file("/caf\xe9", 3, 3),         // Latin-1 byte, not UTF-8
        file("/d\xff/x\x01y", 4, 4),    // invalid bytes and a control character
    };
    auto& store = openWithBaseline(entries);
    EXPECT_EQ(scalar("SELECT count(*) FROM head_nodes WHERE typeof(path)='text' AND typeof(name)='text'"), "4");
    EXPECT_EQ(scalar("SELECT name FROM head_nodes WHERE inode=4"), "x\x01y");

    ShardedEntries nothing;
    const ChangeMap gone = store.headChanges(kVolume, nothing);
    ASSERT_EQ(gone.size(), entries.size());
    for (const auto& e : entries) {
        ASSERT_TRUE(gone.count(e.path)) << e.path;
        EXPECT_EQ(gone.at(e.path).before, e);
    }
    ShardedEntries same = scan(entries);
    EXPECT_TRUE(store.headChanges(kVolume, same).empty());
}

TEST_F(BaselineAndHeadTest, TheFullHeadReadWalksNoIndexBesideTheTable) {
    std::vector<Entry> entries;
    for (int i = 0; i < 2000; ++i) entries.push_back(file(fmt::format("/f{}", i), i));
    auto& store = openWithBaseline(entries);
    sql("ANALYZE");  // statistics must not bring the index walk back
    std::lock_guard g(store.lock());
    Statement plan = store.prepare(std::string("EXPLAIN QUERY PLAN ") + SnapshotHistoryStore::kHeadRowsStatement);
    std::string detail;
    while (sqlite3_step(plan.get()) == SQLITE_ROW) detail += columnText(plan.get(), 3) + ";";
    // A head without row ids is its key's tree: the volume's range of it is
    // the table read in order, no index beside it.
    EXPECT_EQ(detail, "SEARCH head_nodes USING PRIMARY KEY (volume_uuid=?);");
}

// A folder's union reads its direct children through the depth indexes,
// not every row below it: "/" would read the whole volume.
TEST_F(BaselineAndHeadTest, AUnionReadsAFoldersChildrenThroughTheDepthIndex) {
    std::vector<Entry> entries;
    for (int i = 0; i < 2000; ++i) entries.push_back(file(fmt::format("/d{}/f{}", i % 20, i), i));
    auto& store = openWithBaseline(entries);
    sql("ANALYZE");  // statistics must not bring the key's range back
    std::lock_guard g(store.lock());
    for (const bool head : {true, false}) {
        SCOPED_TRACE(head ? "head" : "baseline");
        Statement plan = store.prepare("EXPLAIN QUERY PLAN " + SnapshotHistoryStore::unionRowsStatement(head));
        std::string detail;
        while (sqlite3_step(plan.get()) == SQLITE_ROW) detail += columnText(plan.get(), 3) + ";";
        EXPECT_NE(detail.find(head ? "USING INDEX head_depth_idx" : "USING INDEX baseline_depth_idx"),
                  std::string::npos)
            << detail;
    }
}

}  // namespace
}  // namespace tr::history::testing
