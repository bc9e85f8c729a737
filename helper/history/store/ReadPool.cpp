// The read-only connections, consistent reads and cancellation.
#include <algorithm>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/core/Paths.hpp"

namespace tr::history {
namespace {

// Lives while installed as the connection's progress handler.
struct SQLiteCancellationProbe {
    const std::function<bool()>& isCancelled;
};

int progressCallback(void* context) {
    auto* probe = static_cast<SQLiteCancellationProbe*>(context);
    return probe && probe->isCancelled() ? 1 : 0;
}

// Installs the probe for a scope and removes it on every path.
class ProgressHandlerScope {
public:
    ProgressHandlerScope(sqlite3* connection, const std::function<bool()>& isCancelled) : connection_(connection) {
        if (!isCancelled) return;
        probe_ = std::make_unique<SQLiteCancellationProbe>(SQLiteCancellationProbe{isCancelled});
        sqlite3_progress_handler(connection_, SnapshotHistoryStore::kProgressInstructions, progressCallback,
                                 probe_.get());
    }
    ~ProgressHandlerScope() {
        if (probe_) sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
    }
    ProgressHandlerScope(const ProgressHandlerScope&) = delete;
    ProgressHandlerScope& operator=(const ProgressHandlerScope&) = delete;

private:
    sqlite3* connection_;
    std::unique_ptr<SQLiteCancellationProbe> probe_;
};

bool insideTransaction(sqlite3* c) { return sqlite3_get_autocommit(c) == 0; }

}  // namespace

void SnapshotHistoryStore::openReadPool() {
    const std::string path = paths::historyDatabase();
    const std::string vfs = hooks::readConnectionVfs();
    std::vector<sqlite3*> kept;
    for (int i = 0; i < kReadPoolSize; ++i) {
        sqlite3* c = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                                       vfs.empty() ? nullptr : vfs.c_str());
        if (rc != SQLITE_OK) {
            sqlite3_close_v2(c);
            continue;
        }
        (void)sqlite3_exec(c, "PRAGMA busy_timeout=2000", nullptr, nullptr, nullptr);
        kept.push_back(c);
    }
    if (kept.empty()) {
        HelperLog::warn("history: read pool unavailable; reads will use the main connection");
        return;
    }
    std::lock_guard g(poolMutex_);
    readConnectionsAll_ = kept;
    readPool_ = std::move(kept);
    readPoolOpened_ = true;
}

sqlite3* SnapshotHistoryStore::checkoutReadConnection() {
    std::unique_lock g(poolMutex_);
    while (readPool_.empty()) {
        if (!readPoolOpened_) return nullptr;
        poolCond_.wait(g);
    }
    if (!readPoolOpened_) return nullptr;
    sqlite3* c = readPool_.back();
    readPool_.pop_back();
    return c;
}

sqlite3* SnapshotHistoryStore::takeIdleReadConnection() {
    std::lock_guard g(poolMutex_);
    if (readPool_.empty()) return nullptr;
    sqlite3* c = readPool_.back();
    readPool_.pop_back();
    return c;
}

void SnapshotHistoryStore::returnReadConnection(sqlite3* connection) {
    if (insideTransaction(connection) && !hooks::readRollbackSkipped())
        (void)sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    {
        std::lock_guard g(poolMutex_);
        if (!insideTransaction(connection)) {
            readPool_.push_back(connection);
            poolCond_.notify_one();
            return;
        }
        readConnectionsAll_.erase(std::remove(readConnectionsAll_.begin(), readConnectionsAll_.end(), connection),
                                  readConnectionsAll_.end());
        readPoolOpened_ = !readConnectionsAll_.empty();
        poolCond_.notify_all();
    }
    sqlite3_close_v2(connection);
    HelperLog::error("history: discarded a read connection that could not leave its transaction");
}

size_t SnapshotHistoryStore::openReadConnectionCount() const {
    std::lock_guard g(poolMutex_);
    return readConnectionsAll_.size();
}

void SnapshotHistoryStore::consistentRead(const std::function<bool()>& isCancelled,
                                          const std::function<void(sqlite3*)>& body) {
    if (isCancelled && isCancelled()) throw HistoryQueryCancelled();
    if (sqlite3* c = checkoutReadConnection()) {
        if (sqlite3_exec(c, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
            Error e = makeError("begin consistent history read", c);
            returnReadConnection(c);
            throw HistoryStoreError(std::move(e));
        }
        try {
            {
                ProgressHandlerScope probe(c, isCancelled);
                body(c);
            }
            if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                throw HistoryStoreError(makeError("commit consistent history read", c));
        } catch (...) {
            if (insideTransaction(c)) (void)sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
            returnReadConnection(c);
            throw;
        }
        returnReadConnection(c);
        return;
    }
    // No pool: holding the write lock keeps every writer of the process out.
    std::lock_guard g(lock_);
    ProgressHandlerScope probe(db_, isCancelled);
    body(db_);
}

}  // namespace tr::history
