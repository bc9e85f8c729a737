// A first index's entries staged on disk as they are scanned, so that the
// load never holds a whole volume in memory: its rows go to a file of their
// own, unsorted, and the load copies them in path order with SQLite's
// sorter, which keeps a bounded share in memory and spills the rest.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <vector>

#include "helper/history/store/SQLiteStatement.hpp"
#include "shared/rules/SnapshotIndex.hpp"

namespace tr::history {

class BaselineStaging {
public:
    // The rows' table in the staging file, and the schema name under which
    // the load attaches that file.
    static constexpr const char* kRowsTable = "staged_nodes";
    static constexpr const char* kSchemaName = "staging";

    // Creates the volume's own file (0600, replacing one a crash left
    // behind) for the rows of `volumeUUID`. Throws HistoryStoreError.
    explicit BaselineStaging(std::string_view volumeUUID);
    // Closes the file and removes it, whether or not it was loaded.
    ~BaselineStaging();
    BaselineStaging(const BaselineStaging&) = delete;
    BaselineStaging& operator=(const BaselineStaging&) = delete;

    // Appends entries, in any order. Throws HistoryStoreError.
    void add(const std::vector<SnapshotIndex::Entry>& entries);
    // Writes what was added and closes the file for the load to attach.
    void finish();

    size_t count() const { return count_; }
    const std::string& volumeKey() const { return volumeKey_; }
    const std::string& path() const { return path_; }

    // Removes every staging file left behind by a helper that stopped
    // mid-load; only at the store's open, before any load can start.
    static void removeLeftovers();

private:
    void insert(sqlite3_stmt* statement, const SnapshotIndex::Entry* first, size_t rows);
    void close();

    std::string volumeKey_;
    std::string path_;
    sqlite3* db_ = nullptr;
    Statement insertMany_;
    Statement insertOne_;
    size_t count_ = 0;
};

}  // namespace tr::history
