// Snapshot deletion, compaction and the invariant check; dropping and erasing
// whole histories.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"

namespace tr::history::testing {
namespace {

using SnapshotIndex::Entry;
using Store = SnapshotHistoryStore;

// The helpers read the database tables back as plain strings, so a test can compare what the store
// wrote with literals such as "10 30" or "/f:2".
class CompactionTest : public HistoryStoreTest {
public:
    // Gives each table case an empty database, because the cases reuse the same volume and XIDs.
    // The store goes first, so that it isn't still using the directory when its files are removed.
    void fresh() {
        store_.reset();
        std::filesystem::remove_all(stateDir());
        open();
    }
    // States s1..s4 of one file whose size is the state's number.
    static std::vector<Entry> state(int n) { return {folder("/"), file("/f", n), file(fmt::format("/only{}", n))}; }
    std::string volumeRow() {
        return scalar(fmt::format("SELECT quote(baseline_xid)||' '||quote(head_xid) FROM volumes WHERE uuid='{}'", kVolume));
    }
    // There is no filter on the volume here or in deferred(), so both are meaningful only while a
    // single volume has rows in the table.
    std::vector<std::string> headRows() { return column("SELECT path||':'||size FROM head_nodes ORDER BY path"); }
    std::vector<std::string> deferred() { return column("SELECT xid FROM history_deletions ORDER BY xid"); }
    // Goes through the reconstruction rather than a table, so it shows what a reader of that XID
    // would get. Only path and size are compared; a difference in another field would go
    // unnoticed.
    std::vector<std::string> rebuilt(uint64_t xid) {
        std::vector<std::string> out;
        for (const auto& [p, e] : store_->reconstructHistoryEntries(kVolume, xid, store_->writeConnection()))
            out.push_back(fmt::format("{}:{}", p, e.size));
        return out;
    }
    // Must stay in step with state(n), sorted by path. For n = 2 it gives "/:0", "/f:2" and
    // "/only2:1": the folder has size 0, /f carries the number, and the last file has the default
    // size 1.
    static std::vector<std::string> rowsOf(int n) { return {"/:0", fmt::format("/f:{}", n), fmt::format("/only{}:1", n)}; }
};

// Each case indexes a run of states, deletes some, then checks the volume row, the head rows, the
// deferred list and every surviving state. With no snapshot pending, nothing may stay deferred.
TEST_F(CompactionTest, DeletionsAreWorkedOffIntoTheRemainingHistory) {
    struct Case {
        const char* name;
        std::vector<int> indexed;  // states committed as 10, 20, ...
        std::vector<int> emptyDeltas;
        // Each inner list is one deleteSnapshots call: {{30, 40}} deletes both in one call, {{30},
        // {40}} in two, and both must end the same way.
        std::vector<std::vector<uint64_t>> deletions;
        std::string volumeRow;
        std::vector<std::string> head;  // head rows afterwards
        std::vector<std::string> deferred;
    };
    // With 10, 20 and 30 indexed, deleting 20 keeps "10 30", deleting 10 advances the baseline to
    // 20, and deleting 30 rolls the head back to 20, so the head rows become those of s2. An XID
    // that was never indexed changes nothing, and deleting every snapshot removes the volume row.
    const Case cases[] = {
        {"middle", {1, 2, 3}, {}, {{20}}, "10 30", rowsOf(3), {}},
        {"baseline", {1, 2, 3}, {}, {{10}}, "20 30", rowsOf(3), {}},
        {"head", {1, 2, 3}, {}, {{30}}, "10 20", rowsOf(2), {}},
        {"unknownXID", {1, 2}, {}, {{15}}, "10 20", rowsOf(2), {}},
        {"twoTogether", {1, 2, 3, 4}, {}, {{30, 20}}, "10 40", rowsOf(4), {}},
        {"onlyReady", {1}, {}, {{10}}, "<none>", {}, {}},
        {"all", {1, 2, 3}, {}, {{20}, {10, 30}}, "<none>", {}, {}},
        // s3 wrote no rows: s2's rows move to it and s3, s4 read as before.
        {"middleBeforeAnEmptyDelta", {1, 2, 2, 4}, {30}, {{20}}, "10 40", rowsOf(4), {}},
        // The deleted head wrote no rows and goes with the XID below it: the
        // head still rolls back to s1.
        {"middleAndAnEmptyHead", {1, 2, 3, 3}, {40}, {{30, 40}}, "10 20", rowsOf(2), {}},
        {"middleAndAnEmptyHeadApart", {1, 2, 3, 3}, {40}, {{30}, {40}}, "10 20", rowsOf(2), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Model of what should survive, from XID to state number. Erasing an unknown XID such as
        // 15 does nothing, as is expected of the store.
        std::map<uint64_t, int> states;
        for (size_t i = 0; i < c.indexed.size(); ++i) {
            const uint64_t xid = 10 * (i + 1);
            indexState(*store_, kVolume, xid, state(c.indexed[i]));
            states[xid] = c.indexed[i];
        }
        for (const auto& batch : c.deletions) {
            store_->deleteSnapshots(kVolume, batch);
            for (uint64_t x : batch) states.erase(x);
        }
        EXPECT_EQ(volumeRow(), c.volumeRow);
        EXPECT_EQ(headRows(), c.head);
        EXPECT_EQ(deferred(), c.deferred);
        // Compaction folds changes of deleted XIDs into their neighbours, so every remaining XID
        // is rebuilt, not just the ones next to the deletion.
        for (const auto& [xid, n] : states) EXPECT_EQ(rebuilt(xid), rowsOf(n)) << "xid " << xid;
        Store::XIDSet ready;
        for (const auto& [xid, n] : states) ready.insert(xid);
        EXPECT_EQ(store_->cachedReadyXIDs(kVolume), ready);
    }
}

// While XID 30 is pending, a deletion is only recorded in history_deletions. Once 30 is committed,
// compaction works it off, either by a direct call or by the resume after a reopen.
TEST_F(CompactionTest, DeletionsWaitForPendingSnapshots) {
    struct Case {
        const char* name;
        uint64_t deleted;
        bool restart;
    };
    const Case cases[] = {{"head", 20, false}, {"baseline", 10, false}, {"headAcrossARestart", 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        indexState(*store_, kVolume, 10, state(1));
        // In the baseline case only 10 is indexed, so the deleted snapshot is baseline and head at
        // once.
        if (c.deleted == 20) indexState(*store_, kVolume, 20, state(2));
        store_->registerPendingSnapshot(kVolume, 30, "p", Date::fromUnix(30));
        store_->deleteSnapshot(kVolume, c.deleted);
        EXPECT_EQ(deferred(), std::vector<std::string>{std::to_string(c.deleted)});
        // The head rows must still be those of the deleted snapshot, because the delta for 30 is
        // computed against them below.
        EXPECT_EQ(headRows(), rowsOf(c.deleted == 20 ? 2 : 1));

        SnapshotIndex::ShardedEntries scanned;
        for (const auto& e : state(3)) scanned.insert(e);
        const ChangeMap delta = store_->headChanges(kVolume, scanned);
        // The delta is committed on top of c.deleted, which is the head in every case although its
        // deletion is already recorded.
        store_->commitSnapshotDelta(kVolume, {30, "p", {}, "pending"}, c.deleted, delta);
        if (c.restart) {
            store_.reset();
            open();
            store_->resumeDeferredDeletions();
        } else {
            store_->compactPendingDeletions(kVolume);
        }
        EXPECT_EQ(deferred(), std::vector<std::string>{});
        // Deleting 20 leaves 10 as baseline under the new head 30. Deleting 10 leaves 30 alone, so
        // it becomes both: "30 30".
        EXPECT_EQ(volumeRow(), c.deleted == 20 ? "10 30" : "30 30");
        EXPECT_EQ(rebuilt(30), rowsOf(3));
        if (c.deleted == 20) {
            EXPECT_EQ(rebuilt(10), rowsOf(1));
        }
    }
}

TEST_F(CompactionTest, AnAdvancedBaselineHoldsTheRebuiltStateEvenWithRowsOfUnknownTypes) {
    auto& store = open();
    for (int i = 1; i <= 3; ++i) indexState(store, kVolume, 10 * i, state(i));
    // Writes rows with the type values 9, 7 and 8 straight into the tables: one in the baseline,
    // two in the changes of XID 20, which the baseline is about to absorb.
    sql(fmt::format("INSERT INTO baseline_nodes VALUES('{0}','/odd',9,1,1,1,1,1,1,'odd');"
                    "INSERT INTO changes(volume_uuid,xid,path,after_type,after_inode,after_parent_inode,after_size,"
                    "after_mtime_ns,after_meta_bits,after_generation,name) VALUES('{0}',20,'/f0',7,1,1,1,1,1,1,'f0'),"
                    "('{0}',20,'/odd2',8,1,1,1,1,1,1,'odd2')",
                    kVolume));
    // Taken before the deletion, while 20 is still rebuilt from separate rows; afterwards the
    // stored baseline itself has to equal this list.
    const auto expected = rebuilt(20);
    store.deleteSnapshot(kVolume, 10);
    EXPECT_EQ(volumeRow(), "20 30");
    EXPECT_EQ(column("SELECT path||':'||size FROM baseline_nodes ORDER BY path"), expected);
    EXPECT_EQ(rebuilt(30), rowsOf(3));
}

TEST_F(CompactionTest, APendingSnapshotDeletedIsForgotten) {
    auto& store = open();
    indexState(store, kVolume, 10, state(1));
    store.registerPendingSnapshot(kVolume, 20, "p", Date::fromUnix(20));
    store.deleteSnapshot(kVolume, 20);
    // A pending snapshot has no indexed rows to fold away, so its deletion takes effect at once
    // instead of being deferred, and the indexed XID 10 stays both baseline and head.
    EXPECT_EQ(store.snapshotState(kVolume, 20), std::nullopt);
    EXPECT_EQ(deferred(), std::vector<std::string>{});
    EXPECT_EQ(volumeRow(), "10 10");
    // No volume row: nothing is recorded.
    store.deleteSnapshot(kOtherVolume, 5);
    EXPECT_EQ(scalar("SELECT count(*) FROM history_deletions"), "0");
}

TEST_F(CompactionTest, AVolumeWithoutBaselineClearsItsDeferredDeletions) {
    auto& store = open();
    store.registerPendingSnapshot(kVolume, 10, "p", Date::fromUnix(10));
    // The volume has only a pending snapshot, so nothing could be compacted for 5 and 7. The
    // records must be cleared all the same, and the pending snapshot kept.
    sql(fmt::format("INSERT INTO history_deletions VALUES('{}',5),('{}',7)", kVolume, kVolume));
    store.compactPendingDeletions(kVolume);
    EXPECT_EQ(deferred(), std::vector<std::string>{});
    EXPECT_EQ(store.snapshotState(kVolume, 10), "pending");
}

TEST_F(CompactionTest, InconsistentHistoryIsDroppedForARebuild) {
    struct Case {
        const char* name;
        // Run after the states are indexed, since fresh() would wipe out earlier damage.
        std::function<void()> damage;
        uint64_t deleted;
        const char* logLine;
    };
    // In the first case /f has size 2 at XID 20, so a before_size of 99 in XID 30 no longer joins
    // up when 20 is folded into 30. In the second the baseline names XID 5, which was never
    // indexed; only 10, 20 and 30 were.
    const Case cases[] = {
        {"transitionMismatch",
         [this] { sql(fmt::format("UPDATE changes SET before_size=99 WHERE volume_uuid='{}' AND xid=30 AND path='/f'", kVolume)); },
         20,
         "history: transition mismatch while compacting {}; dropping volume history for rebuild (History transition "
         "mismatch at /f while compacting xid 20 into 30)"},
        {"invariant",
         [this] { sql(fmt::format("UPDATE volumes SET baseline_xid=5 WHERE uuid='{}'", kVolume)); },
         20,
         "history: metadata invariant failed for {}; dropping volume history for rebuild (Snapshot history metadata "
         "invariant failed for volume {})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (int i = 1; i <= 3; ++i) indexState(*store_, kVolume, 10 * i, state(i));
        // A second, undamaged volume shows that only the broken history is dropped; its ready set
        // is checked below.
        indexState(*store_, kOtherVolume, 10, state(1));
        c.damage();
        // The inconsistency must not reach the caller: it is logged as an error and the volume's
        // rows are removed.
        EXPECT_NO_THROW(store_->deleteSnapshot(kVolume, c.deleted));
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM volumes WHERE uuid='{}'", kVolume)), "0");
        for (const char* table : {"baseline_nodes", "head_nodes", "changes", "snapshots"})
            EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE volume_uuid='{}'", table, kVolume)), "0") << table;
        EXPECT_EQ(store_->cachedReadyXIDs(kVolume), Store::XIDSet{});
        EXPECT_EQ(store_->cachedReadyXIDs(kOtherVolume), Store::XIDSet{10});
        EXPECT_NE(logText().find("[ERROR]"), std::string::npos);
        // The pattern is chosen at run time, hence fmt::runtime. The volume is passed twice
        // because the second pattern has two placeholders; the first uses one and the extra
        // argument is ignored.
        EXPECT_NE(logText().find(fmt::format(fmt::runtime(c.logLine), kVolume, kVolume)), std::string::npos) << logText();
    }
}

TEST_F(CompactionTest, DropAndEraseRemoveWholeHistories) {
    struct Case {
        const char* name;
        bool erase;
    };
    for (const Case& c : {Case{"drop", false}, Case{"erase", true}}) {
        SCOPED_TRACE(c.name);
        fresh();
        for (int i = 1; i <= 2; ++i) indexState(*store_, kVolume, 10 * i, state(i));
        indexState(*store_, kOtherVolume, 10, state(1));
        // Puts a row into history_deletions, so that the zero count checked for that table below
        // proves a removal.
        sql(fmt::format("INSERT INTO history_deletions VALUES('{}',99)", kVolume));
        store_->markExistingSnapshotBootstrapComplete();
        // Remembers the other volume's head paths and XIDs, to compare after the drop.
        const auto other = column(fmt::format(
            "SELECT path FROM head_nodes WHERE volume_uuid='{}' UNION ALL SELECT xid FROM snapshots WHERE volume_uuid='{}'",
            kOtherVolume, kOtherVolume));
        // The drop gets the identifier in upper case and still has to remove the rows that the
        // checks look up under kVolume.
        if (c.erase) store_->eraseAllHistory();
        else store_->dropVolumeHistory(upper(kVolume));
        for (const char* table : {"baseline_nodes", "head_nodes", "changes", "snapshots", "history_deletions"})
            EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE volume_uuid='{}'", table, kVolume)), "0") << table;
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM volumes WHERE uuid='{}'", kVolume)), "0");
        EXPECT_EQ(store_->cachedReadyXIDs(kVolume), Store::XIDSet{});
        EXPECT_EQ(store_->readyXIDs(kVolume), Store::XIDSet{});
        // The bootstrap marker belongs to the store and not to a volume, so it has to survive even
        // the erasure of everything.
        EXPECT_EQ(scalar("SELECT value FROM history_meta WHERE key='existing_snapshot_bootstrap'"), "complete");
        if (c.erase) {
            EXPECT_EQ(store_->cachedReadyXIDs(kOtherVolume), Store::XIDSet{});
            // scalar() returns strings, so the sum is a concatenation: two zero counts give "00".
            EXPECT_EQ(scalar("SELECT count(*) FROM changes") + scalar("SELECT count(*) FROM volumes"), "00");
        } else {
            EXPECT_EQ(store_->cachedReadyXIDs(kOtherVolume), Store::XIDSet{10});
            EXPECT_EQ(column(fmt::format("SELECT path FROM head_nodes WHERE volume_uuid='{}' UNION ALL SELECT xid FROM "
                                         "snapshots WHERE volume_uuid='{}'",
                                         kOtherVolume, kOtherVolume)),
                      other);
        }
    }
    // A volume without rows drops without error.
    EXPECT_NO_THROW(store_->dropVolumeHistory(kOtherVolume));
}

TEST_F(CompactionTest, ABusyCheckpointIsNotAFailure) {
    auto& store = open();
    for (int i = 1; i <= 3; ++i) indexState(store, kVolume, 10 * i, state(i));
    // A reader holds its snapshot of the log while the deletion checkpoints.
    sqlite3* reader = store.checkoutReadConnection();
    ASSERT_NE(reader, nullptr);
    // BEGIN alone takes no read snapshot in SQLite; the SELECT does. Without it the reader would
    // not stand in the way of the checkpoint.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM changes;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NO_THROW(store.deleteSnapshot(kVolume, 20));
    // Ends the read transaction before the connection goes back, so that its next user doesn't
    // inherit the old snapshot.
    sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
    store.returnReadConnection(reader);
    EXPECT_EQ(volumeRow(), "10 30");
}

// The maintenance closing an index run or a deletion reads whole indexes
// (optimize's statistics): through the write connection's map window every
// page it touched would stay resident until the window is dropped, so its
// statements run with the window closed, and it is back afterwards, also
// when the maintenance fails.
TEST_F(CompactionTest, MaintenanceReadsThroughTheCacheAndLeavesTheMapAsItWas) {
    auto& store = open();
    for (int i = 1; i <= 3; ++i) indexState(store, kVolume, 10 * i, state(i));
    // Parallel lists: windows[i] is the map window in force when statements[i] started.
    struct Seen {
        std::vector<std::string> statements;
        std::vector<sqlite3_int64> windows;
    } seen;
    const auto traceMaintenance = [](unsigned, void* context, void* statement, void*) {
        const std::string text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (!text.starts_with("PRAGMA incremental_vacuum") && !text.starts_with("PRAGMA wal_checkpoint") &&
            !text.starts_with("PRAGMA optimize"))
            return 0;
        auto* into = static_cast<Seen*>(context);
        sqlite3_int64 window = -1;  // asks without changing it
        sqlite3_file_control(sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement)), "main",
                             SQLITE_FCNTL_MMAP_SIZE, &window);
        into->statements.push_back(text);
        into->windows.push_back(window);
        return 0;
    };
    // Installed after the indexing, so that only the explicit maintenance run below is recorded.
    sqlite3_trace_v2(store.writeConnection(), SQLITE_TRACE_STMT, traceMaintenance, &seen);
    {
        // runMaintenance is called with the store's lock held, here and in the failing run below.
        std::lock_guard g(store.lock());
        store.runMaintenance();
    }
    // Tracing is switched off before the later statements, which would otherwise add to seen.
    sqlite3_trace_v2(store.writeConnection(), 0, nullptr, nullptr);
    EXPECT_EQ(seen.statements.size(), 3u);
    // Expects one zero per recorded statement; the count of three above keeps this from passing on
    // an empty list.
    EXPECT_EQ(seen.windows, std::vector<sqlite3_int64>(seen.statements.size(), 0));
    EXPECT_EQ(scalar("PRAGMA mmap_size"), std::to_string(Store::kWriteMmapBytes));

    // A maintenance that fails (a statement of it cannot run inside an open
    // transaction) still gives the window back.
    sql("BEGIN");
    {
        std::lock_guard g(store.lock());
        EXPECT_THROW(store.runMaintenance(), HistoryStoreError);
    }
    sql("ROLLBACK");
    EXPECT_EQ(scalar("PRAGMA mmap_size"), std::to_string(Store::kWriteMmapBytes));
}

}  // namespace
}  // namespace tr::history::testing
