// The first load of a database that holds no history yet, written without a
// journal: through the log every page of a large load is written twice (the
// log, then its checkpoint), and the load is most of the file. A marker
// written durably before the journal goes off and removed once the log is
// back stands for the rollback the file no longer has.
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "helper/history/store/HistorySchema.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/stores/StateFiles.hpp"

namespace tr::history {
namespace {

// What a failed load must give back: the rows that name volumes and
// snapshots. Names and entries are rebuilt by the next load.
constexpr const char* kKeptCatalogTables[] = {"volumes", "snapshots", "history_meta"};

std::string loadMarkerPath() { return stores::stateFilePath(stores::kHistoryLoadMarkerFile); }

// Lets readers back to the file when it goes out of scope, unless the load
// goes on without a journal.
struct LoadReadGate {
    std::atomic<bool>& loading;
    bool keepClosed = false;
    ~LoadReadGate() {
        if (!keepClosed) loading = false;
    }
};

void removeLoadMarker() {
    if (::unlink(loadMarkerPath().c_str()) != 0 && errno != ENOENT)
        throw HistoryStoreError(stores::posixError("remove", loadMarkerPath(), errno));
}

}  // namespace

bool SnapshotHistoryStore::holdsNoHistory() {
    for (const char* table : {"baseline_nodes", "head_nodes", "changes", "history_deletions"})
        if (hasAnyRow(fmt::format("SELECT 1 FROM {} LIMIT 1", table).c_str(), "inspect history rows")) return false;
    return true;
}

bool SnapshotHistoryStore::beginUnjournaledLoad() {
    // Leaving the log takes the file from every other connection: the idle
    // readers close now, and one still reading keeps the journal on.
    loadingWithoutJournal_ = true;
    LoadReadGate reads{loadingWithoutJournal_};
    closeIdleReadConnections(std::chrono::steady_clock::now() + kReadIdleClose);
    // A load whose failure could not be undone may have left its copy
    // attached: without this every later first load would fail to attach.
    (void)sqlite3_exec(db_, "DETACH load_catalog", nullptr, nullptr, nullptr);
    std::string keep = "ATTACH ':memory:' AS load_catalog;";
    for (const char* table : kKeptCatalogTables)
        keep += fmt::format("CREATE TABLE load_catalog.{0} AS SELECT * FROM main.{0};", table);
    exec(keep);
    if (auto written = stores::writeStateFile(stores::kHistoryLoadMarkerFile, ""); !written) {
        HelperLog::warn(fmt::format("history: load marker not written, the load keeps its journal: {}",
                                    written.error().description));
        exec("DETACH load_catalog");
        return false;
    }
    // A reader that holds the file answers busy at once instead of after the
    // usual wait.
    exec("PRAGMA busy_timeout=0");
    std::string mode;
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA main.journal_mode=OFF", -1, &raw, nullptr) == SQLITE_OK) {
            Statement s(raw);
            if (sqlite3_step(s.get()) == SQLITE_ROW) mode = columnText(s.get(), 0);
        } else {
            sqlite3_finalize(raw);
        }
    }
    exec("PRAGMA busy_timeout=5000");
    if (mode == "off") {
        reads.keepClosed = true;
        return true;
    }
    removeLoadMarker();
    exec("DETACH load_catalog");
    return false;
}

void SnapshotHistoryStore::finishUnjournaledLoad() {
    // The COMMIT synced the file; the marker goes once it is whole.
    LoadReadGate reads{loadingWithoutJournal_};
    Statement s = prepare("PRAGMA main.journal_mode=WAL");
    const std::string mode = sqlite3_step(s.get()) == SQLITE_ROW ? columnText(s.get(), 0) : std::string();
    s.reset();
    if (mode != "wal") {
        // A reader opened during the load still holds the file: a rollback
        // journal keeps the next writes whole until the next open, and no
        // commit is counted (the log's hook runs for none of them).
        HelperLog::warn("history: the log could not be turned back on after a load; writes use a rollback journal");
        writtenOutsideLog_ = true;
        exec("PRAGMA main.journal_mode=DELETE");
    }
    // The load's COMMIT, which no log counted.
    noteCommitted();
    removeLoadMarker();
    exec("DETACH load_catalog");
}

void SnapshotHistoryStore::discardUnjournaledLoad() {
    // Without a journal, pages of the load may already be in the file and a
    // ROLLBACK cannot take them back: the file is emptied instead.
    LoadReadGate reads{loadingWithoutJournal_};
    // Whatever becomes of the file, what was read of it before is not kept.
    struct CountedWhenDone {
        SnapshotHistoryStore& store;
        ~CountedWhenDone() { store.noteCommitted(); }
    } counted{*this};
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    try {
        sqlite3_db_config(db_, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
        const int reset = sqlite3_exec(db_, "VACUUM main", nullptr, nullptr, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
        if (reset != SQLITE_OK) throw HistoryStoreError(makeError("empty history database"));
        applyConnectionPragmas();
        exec(kHistorySchema);
        std::string restore = "BEGIN IMMEDIATE;";
        for (const char* table : kKeptCatalogTables)
            restore += fmt::format("INSERT INTO main.{0} SELECT * FROM load_catalog.{0};", table);
        exec(restore + "COMMIT; DETACH load_catalog");
        removeLoadMarker();
    } catch (const HistoryStoreError& e) {
        // The marker stays: the next open removes the file. Until then the
        // file may be written without the log.
        writtenOutsideLog_ = true;
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        HelperLog::error(fmt::format("history: a failed load could not be undone: {}", e.error().description));
    }
}

void SnapshotHistoryStore::removeInterruptedLoad(const std::string& path) {
    if (!stores::stateFileExists(stores::kHistoryLoadMarkerFile)) return;
    HelperLog::warn("history: a load without a journal did not finish; the history database is rebuilt");
    removeDatabaseFiles(path);
    removeLoadMarker();
}

}  // namespace tr::history
