/*
 * Holds one volume's scanned entries in a SQLite file of its own until the load reads them. The
 * constructor replaces the file, opens it, prepares a wide and a single-row insert and begins one
 * transaction; add() writes batches through those statements, and finish() commits and closes.
 * Only then can the store attach the path and copy the rows. A null db_ marks the closed state
 * that add(), finish() and close() test, and the destructor closes and unlinks the file in either
 * state.
 */
#include "helper/history/store/BaselineStaging.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "helper/history/store/HistoryError.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/stores/StateFiles.hpp"

namespace tr::history {
namespace {

// Many rows to a statement, as the load itself writes them.
constexpr size_t kStagedRowsPerInsert = 32;
// Has to equal both the placeholders per row in stagedInsert and the values bindNodeRow binds: row
// r starts at parameter r * 10 + 1, so the last of 32 rows takes 311 to 320.
constexpr int kStagedColumns = 10;
// The file is written once and read once: a small cache, no journal, no sync.
constexpr int kStagingCacheKiB = 2 * 1024;

std::string stagedInsert(size_t rows) {
    std::string sql = fmt::format("INSERT INTO {} VALUES", BaselineStaging::kRowsTable);
    for (size_t r = 0; r < rows; ++r) sql += r ? ",(?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?)";
    return sql;
}

// The message belongs to the connection, so this has to be called before close(); a failed open
// can leave no handle at all.
Error stagingError(std::string_view operation, sqlite3* db) {
    return operationError(operation, db ? sqlite3_errmsg(db) : "no connection");
}

void removeStagingFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw HistoryStoreError(stores::posixError("remove", path, errno));
}

// The volume's part of the file name: its key where that is a plain name,
// hex otherwise, so that no volume name can reach outside the folder.
std::string stagingFileName(const std::string& volumeKey) {
    // A key "a/B" gives "a%2f%42" after the prefix. The percent sign is itself escaped, so two
    // different keys cannot share a file.
    std::string name = std::string(stores::kHistoryStagingFilePrefix) + "-";
    for (unsigned char c : volumeKey) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            name += static_cast<char>(c);
        else
            name += fmt::format("%{:02x}", c);
    }
    return name;
}

}  // namespace

void BaselineStaging::removeLeftovers() {
    if (auto removed = stores::removeStateFilesWithPrefix(stores::kHistoryStagingFilePrefix); !removed)
        throw HistoryStoreError(removed.takeError());
}

// Members are initialised in declaration order: volumeKey_ has to stay declared ahead of path_,
// which is built from it.
BaselineStaging::BaselineStaging(std::string_view volumeUUID)
    : volumeKey_(SnapshotHistoryStore::volumeKey(volumeUUID)),
      path_(stores::stateFilePath(stagingFileName(volumeKey_))) {
    // Only this volume's file: another volume's first index may be staging now.
    removeStagingFile(path_);
    if (auto created = stores::createEmptyStateFile(stagingFileName(volumeKey_)); !created)
        throw HistoryStoreError(created.takeError());
    try {
        // Without SQLITE_OPEN_CREATE, SQLite opens only the file just created above. NOMUTEX
        // leaves it to the caller to keep two threads off this connection at once.
        const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) throw HistoryStoreError(stagingError("open staging file", db_));
        // The column order has to match bindNodeRow and the node tables, since the load copies
        // with SELECT *. The closing BEGIN stays open until finish(), so inserts do not commit one
        // by one.
        const std::string setup = fmt::format(
            "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-{}; PRAGMA temp_store=FILE;"
            "CREATE TABLE {}(volume_uuid TEXT, path TEXT, type INTEGER, inode INTEGER, parent_inode INTEGER,"
            " size INTEGER, mtime_ns INTEGER, meta_bits INTEGER, generation INTEGER, name TEXT); BEGIN",
            kStagingCacheKiB, kRowsTable);
        if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw HistoryStoreError(stagingError("prepare staging file", db_));
        for (auto [rows, into] : {std::pair{kStagedRowsPerInsert, &insertMany_}, std::pair{size_t(1), &insertOne_}}) {
            sqlite3_stmt* raw = nullptr;
            const std::string sql = stagedInsert(rows);
            if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
                sqlite3_finalize(raw);
                throw HistoryStoreError(stagingError("prepare: " + sql, db_));
            }
            into->reset(raw);
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the connection and the
        // file are given up here.
        close();
        (void)::unlink(path_.c_str());
        throw;
    }
}

BaselineStaging::~BaselineStaging() {
    close();
    (void)::unlink(path_.c_str());
}

// Statements are finalized before their connection. Clearing db_ makes a second call harmless, as
// when the destructor follows finish().
void BaselineStaging::close() {
    insertMany_.reset();
    insertOne_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void BaselineStaging::insert(sqlite3_stmt* statement, const SnapshotIndex::Entry* first, size_t rows) {
    int rc = SQLITE_OK;
    for (size_t r = 0; r < rows && rc == SQLITE_OK; ++r)
        rc = SnapshotHistoryStore::bindNodeRow(statement, first[r], volumeKey_, static_cast<int>(r) * kStagedColumns + 1,
                                               SQLITE_STATIC);
    const bool written = rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
    // Done on failure too: the texts were bound without a copy, and the statement must not keep
    // pointers into the caller's entries after this returns.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (!written) throw HistoryStoreError(stagingError("stage scanned entries", db_));
}

void BaselineStaging::add(const std::vector<SnapshotIndex::Entry>& entries) {
    if (!db_) throw HistoryStoreError(operationError("stage scanned entries", "the staging file is closed"));
    size_t i = 0;
    // Seventy entries take two statements of 32 rows and then six single ones. The subtraction
    // cannot wrap, because i never passes the size.
    for (; entries.size() - i >= kStagedRowsPerInsert; i += kStagedRowsPerInsert)
        insert(insertMany_.get(), entries.data() + i, kStagedRowsPerInsert);
    for (; i < entries.size(); ++i) insert(insertOne_.get(), entries.data() + i, 1);
    count_ += entries.size();
}

void BaselineStaging::finish() {
    if (!db_) return;
    insertMany_.reset();
    insertOne_.reset();
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Built before close(), which would take the connection's error message with it.
        Error failure = stagingError("write staging file", db_);
        close();
        throw HistoryStoreError(std::move(failure));
    }
    close();
}

}  // namespace tr::history
