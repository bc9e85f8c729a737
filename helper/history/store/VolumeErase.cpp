// Removing history wholesale: one volume's rows, or every volume's.
#include <fmt/format.h>

#include "helper/history/store/SnapshotHistoryStore.hpp"

namespace tr::history {

void SnapshotHistoryStore::dropVolumeHistory(std::string_view volumeUUID) {
    std::lock_guard g(lock_);
    const std::string key = volumeKey(volumeUUID);
    deleteVolumeRowsInTransaction(key);
    storeReadyXIDs(key, {});
    runMaintenance();
}

void SnapshotHistoryStore::deleteVolumeRowsInTransaction(const std::string& key) {
    exec("BEGIN IMMEDIATE");
    try {
        deleteVolumeRows(key);
        exec("COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // Through the counted writer, so that a ready read that began before the
    // drop cannot put the dropped XIDs back.
    storeReadyXIDs(key, {});
}

void SnapshotHistoryStore::deleteVolumeRows(const std::string& key) {
    for (const char* sql : {"DELETE FROM baseline_nodes WHERE volume_uuid=?", "DELETE FROM head_nodes WHERE volume_uuid=?",
                            "DELETE FROM changes WHERE volume_uuid=?", "DELETE FROM snapshots WHERE volume_uuid=?",
                            "DELETE FROM history_deletions WHERE volume_uuid=?", "DELETE FROM volumes WHERE uuid=?"})
        run(sql, {std::string_view(key)});
    noteRewrite(key);
}

void SnapshotHistoryStore::eraseAllHistory() {
    std::lock_guard g(lock_);
    exec("BEGIN IMMEDIATE");
    try {
        deleteAllRows();
        // The names of every volume go too; only erasing empties them.
        exec("DELETE FROM history_names; INSERT INTO history_names_trigram(history_names_trigram) VALUES('delete-all');");
        exec("COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // A new epoch: reads that began before the erase cannot refill the cache.
    replaceReadyCache({});
    runMaintenance();
}

void SnapshotHistoryStore::deleteAllRows() {
    std::vector<std::string> volumes;
    {
        Statement s = prepare("SELECT uuid FROM volumes");
        stepRows(s.get(), "read history volumes", [&](sqlite3_stmt* row) { volumes.push_back(columnText(row, 0)); });
    }
    for (const std::string& key : volumes) noteRewrite(key);
    for (const char* table : {"baseline_nodes", "head_nodes", "changes", "snapshots", "history_deletions", "volumes"})
        run(fmt::format("DELETE FROM {}", table), {});
}

}  // namespace tr::history
