// Opening the database and the statement routines every other part uses.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/history/store/BaselineStaging.hpp"
#include "helper/history/store/HistorySchema.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Paths.hpp"

namespace tr::history {
namespace {

constexpr const char* kBootstrapKey = "existing_snapshot_bootstrap";
// The log and its index go first: a crash between two removals must not
// leave an old log beside the new database.
constexpr const char* kDatabaseSuffixes[] = {"-wal", "-shm", ""};
constexpr const char* kDatabaseFiles[] = {stores::kHistoryDatabaseFile, stores::kHistoryLogFile,
                                          stores::kHistoryIndexFile};

constexpr const char* kPragmas[] = {
    // auto_vacuum first: it only takes effect before the first table exists.
    "PRAGMA auto_vacuum=INCREMENTAL",
    "PRAGMA user_version=8",
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
    SnapshotHistoryStore::kUsualSortPragmas,
    // cache_size: set from kWriteCacheKiB below.
    // mmap_size: set from kWriteMmapBytes below. Pages read through the map
    // count as the helper's resident memory: a window of that size keeps a
    // million-entry index within its budget.
    // The log's checkpoints: checkpointAfterCommit (set after these).
    "PRAGMA journal_size_limit=67108864",
};

// Indexes an older build defined otherwise, each with a piece of text that
// only today's definition holds.
constexpr std::pair<const char*, const char*> kRedefinedIndexes[] = {
    // Counted characters, not bytes.
    {"baseline_depth_idx", "AS BLOB"},
    {"head_depth_idx", "AS BLOB"},
    {"changes_depth_idx", "AS BLOB"},
    // Held no name.
    {"changes_path_idx", "xid, name)"},
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The database is 0600 root:root from its first byte; SQLite gives its
// companions the database's mode and owner.
void createDatabaseFile() {
    if (auto s = stores::createEmptyStateFile(stores::kHistoryDatabaseFile); !s) throw HistoryStoreError(s.takeError());
}

}  // namespace

std::unique_ptr<SnapshotHistoryStore> SnapshotHistoryStore::openDatabase() {
    std::unique_ptr<SnapshotHistoryStore> store(new SnapshotHistoryStore());
    store->open();
    return store;
}

SnapshotHistoryStore::~SnapshotHistoryStore() {
    {
        std::lock_guard g(poolMutex_);
        stopIdleCloser_ = true;
    }
    idleCond_.notify_all();
    if (idleCloser_.joinable()) idleCloser_.join();
    if (db_) closeConnection(db_);
    for (sqlite3* c : readConnectionsAll_) closeConnection(c);
}

void SnapshotHistoryStore::closeConnection(sqlite3* connection) const {
    // A connection with unfinalized statements does not close.
    statements_.forget(connection);
    {
        std::lock_guard g(folderInodesLock_);
        folderInodes_.erase(connection);
    }
    sqlite3_close_v2(connection);
}

void SnapshotHistoryStore::open() {
    if (auto s = stores::ensurePrivateStateDirectory(); !s) throw HistoryStoreError(s.takeError());
    const std::string path = paths::historyDatabase();
    removeInterruptedLoad(path);
    BaselineStaging::removeLeftovers();
    const bool existed = exists(path);
    if (!existed) createDatabaseFile();
    // A repair of files left by an older build or another hand. Only before
    // SQLite opens them: closing any other descriptor of these files drops
    // every lock the process holds on them, and a second opener (an
    // administrator's sqlite3) would then take the database for unused,
    // rebuild the shared-memory index under our mapping and delete the log.
    for (const char* name : kDatabaseFiles) stores::hardenStateFile(name);
    db_ = openWriteConnection(path);

    if (existed) {
        const std::optional<int> version = readUserVersion();
        // A file whose version cannot be read is left as it is.
        if (!version) throw HistoryStoreError(makeError("read pragma"));
        if (*version != kSchemaVersion) {
            didResetForSchemaUpgrade_ = true;
            sqlite3_close_v2(db_);
            db_ = nullptr;
            removeDatabaseFiles(path);
            createDatabaseFile();
            db_ = openWriteConnection(path);
        }
    }

    applyConnectionPragmas();
    // Indexes an older build defined otherwise go, and the schema script
    // makes them again (once; about 9 s for the depth indexes of a million
    // entries, so the log says why the start waits).
    std::vector<std::string> stale;
    {
        Statement s = prepare("SELECT name FROM sqlite_master WHERE type='index' AND name=? AND instr(sql, ?)=0");
        for (const auto& [name, holds] : kRedefinedIndexes) {
            sqlite3_reset(s.get());
            bindText(s.get(), 1, name);
            bindText(s.get(), 2, holds);
            stepRows(s.get(), "inspect history indexes",
                     [&](sqlite3_stmt* row) { stale.push_back(columnText(row, 0)); });
        }
    }
    const auto rebuildStart = std::chrono::steady_clock::now();
    if (!stale.empty())
        HelperLog::info(fmt::format("history: making {} index(es) again: {}", stale.size(), fmt::join(stale, ", ")));
    for (const auto& name : stale) exec("DROP INDEX " + name);
    exec(kHistorySchema);
    if (!stale.empty())
        HelperLog::info(fmt::format("history: indexes made in {} ms",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - rebuildStart)
                                        .count()));
    fillNameIndexOnce();

    bool catalogEmpty = true;
    {
        Statement s = prepare("SELECT 1 FROM volumes LIMIT 1");
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_ROW) catalogEmpty = false;
        else if (rc != SQLITE_DONE) throw HistoryStoreError(makeError("inspect history volume catalog"));
    }
    const std::optional<std::string> bootstrap = metaValue(kBootstrapKey);
    needsExistingSnapshotBootstrap_ =
        !existed || didResetForSchemaUpgrade_ || catalogEmpty || bootstrap != std::optional<std::string>("complete");

    loadReadyCache();
    openReadPool();
}

void SnapshotHistoryStore::applyConnectionPragmas() {
    for (const char* pragma : kPragmas) exec(pragma);
    exec(cacheAndMapPragmas(kWriteCacheKiB, kWriteMmapBytes));
    // In place of SQLite's automatic checkpoint, which has one fixed bound.
    sqlite3_wal_hook(db_, &SnapshotHistoryStore::checkpointAfterCommit, this);
}

int SnapshotHistoryStore::checkpointAfterCommit(void* store, sqlite3* connection, const char* database, int frames) {
    auto* self = static_cast<SnapshotHistoryStore*>(store);
    // Run only after a commit that wrote frames: a read on this connection
    // raises nothing.
    self->noteCommitted();
    const int bound = self->checkpointDeferrals_.load() > 0 ? kDeferredCheckpointFrames : kCheckpointFrames;
    // As SQLite's own: passive, and a busy or failed checkpoint fails no commit.
    if (frames >= bound) (void)sqlite3_wal_checkpoint_v2(connection, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

sqlite3* SnapshotHistoryStore::openWriteConnection(const std::string& path) {
    sqlite3* c = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        Error e = operationError("open history database", c ? sqlite3_errmsg(c) : sqlite3_errstr(rc));
        sqlite3_close_v2(c);
        throw HistoryStoreError(std::move(e));
    }
    return c;
}

std::optional<int> SnapshotHistoryStore::readUserVersion() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int(s.get(), 0);
}

void SnapshotHistoryStore::removeDatabaseFiles(const std::string& path) {
    for (const char* suffix : kDatabaseSuffixes) {
        const std::string file = path + suffix;
        if (!exists(file)) continue;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            throw HistoryStoreError(stores::posixError("remove", file, errno));
    }
}

// ---- Statement routines

std::string SnapshotHistoryStore::volumeKey(std::string_view volumeUUID) {
    std::string key(volumeUUID);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

void SnapshotHistoryStore::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
    Error e = scriptError(message);
    sqlite3_free(message);
    throw HistoryStoreError(std::move(e));
}

Statement SnapshotHistoryStore::prepare(std::string_view sql, sqlite3* connection) const {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw HistoryStoreError(makeError(fmt::format("prepare: {}", sql), connection));
    }
    return Statement(raw);
}

StatementCache::Lease SnapshotHistoryStore::prepareCached(std::string_view sql, sqlite3* connection) const {
    auto lease = statements_.take(connection, sql);
    if (!lease) throw HistoryStoreError(makeError(fmt::format("prepare: {}", sql), connection));
    return std::move(*lease);
}

void SnapshotHistoryStore::run(std::string_view sql, std::initializer_list<BindValue> values) {
    run(sql, std::vector<BindValue>(values));
}

void SnapshotHistoryStore::run(std::string_view sql, const std::vector<BindValue>& values) {
    Statement s = prepare(sql);
    int index = 1;
    int bound = SQLITE_OK;
    for (const BindValue& v : values) {
        const int rc = std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string_view>) return bindText(s.get(), index, value);
                else if constexpr (std::is_same_v<T, uint64_t>) return bindUnsigned(s.get(), index, value);
                else return bindSigned(s.get(), index, value);
            },
            v);
        if (bound == SQLITE_OK) bound = rc;
        ++index;
    }
    if (bound != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE)
        throw HistoryStoreError(makeError("execute statement", sqlite3_db_handle(s.get())));
}

Error SnapshotHistoryStore::makeError(std::string_view operation, sqlite3* connection) const {
    sqlite3* c = connection ? connection : db_;
    return operationError(operation, c ? sqlite3_errmsg(c) : "no connection");
}

std::optional<std::string> SnapshotHistoryStore::metaValue(std::string_view key) {
    Statement s = prepare("SELECT value FROM history_meta WHERE key=?");
    bindText(s.get(), 1, key);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return columnText(s.get(), 0);
    if (rc == SQLITE_DONE) return std::nullopt;
    throw HistoryStoreError(makeError("read history metadata"));
}

bool SnapshotHistoryStore::hasAnyRow(const char* sql, std::string_view operation) {
    Statement s = prepare(sql);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw HistoryStoreError(makeError(operation));
    return rc == SQLITE_ROW;
}

void SnapshotHistoryStore::fillNameIndexOnce() {
    // Names are written with their rows, so an empty name table beside
    // stored rows means a database from before the name index.
    auto hasRow = [&](const char* sql) { return hasAnyRow(sql, "inspect history names"); };
    if (hasRow("SELECT 1 FROM history_names LIMIT 1")) return;
    if (!hasRow("SELECT 1 FROM baseline_nodes LIMIT 1") && !hasRow("SELECT 1 FROM changes LIMIT 1")) return;
    exec("BEGIN IMMEDIATE");
    try {
        exec("INSERT OR IGNORE INTO history_names(name) SELECT name FROM baseline_nodes UNION SELECT name FROM changes;"
             "INSERT INTO history_names_trigram(history_names_trigram) VALUES('rebuild');");
        exec("COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace tr::history
