// Volume rows, snapshot rows and the cache of each volume's ready XIDs.
#include <fmt/format.h>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"
#include "helper/log/HelperLog.hpp"

namespace tr::history {
namespace {

// Keeps volume rows and pending or ready snapshot rows in SQLite, plus an in-memory set of ready
// XIDs per volume for when the database cannot be read at once. A snapshot is registered as
// pending, and the ready queries and the cache count it only once its row says 'ready'. Reads of
// the ready set publish what they find to the cache, unless a writer changed it meanwhile, which a
// stamp of two counters reveals. Where both locks are held, lock_ is taken first and
// readyCacheLock_ second; keep that order, and run no query under readyCacheLock_.
constexpr const char* kReadyXIDsStatement = "SELECT xid FROM snapshots WHERE volume_uuid=? AND state='ready'";

// Columns are read by position, so a SELECT that feeds this must list xid, name, created_at, state
// in that order.
SnapshotHistoryStore::StoredSnapshot storedSnapshot(sqlite3_stmt* s) {
    return {columnUnsigned(s, 0), columnText(s, 1), Date::fromUnix(sqlite3_column_double(s, 2)), columnText(s, 3)};
}

}  // namespace

// Tells two absences apart: no row gives an empty optional, while a row with NULL XIDs gives a
// record whose baselineXID or headXID is unset. It takes no lock and reads on the connection
// passed in, so it can share that connection's view with the caller's other reads.
std::optional<SnapshotHistoryStore::VolumeRecord> SnapshotHistoryStore::volumeState(std::string_view volumeUUID,
                                                                                      sqlite3* connection) {
    Statement s = prepare("SELECT baseline_xid,head_xid,state FROM volumes WHERE uuid=?", connection);
    bindText(s.get(), 1, volumeKey(volumeUUID));
    std::optional<VolumeRecord> record;
    stepRows(s.get(), "read volume state", [&](sqlite3_stmt* row) {
        VolumeRecord r;
        if (!columnIsNull(row, 0)) r.baselineXID = columnUnsigned(row, 0);
        if (!columnIsNull(row, 1)) r.headXID = columnUnsigned(row, 1);
        r.state = volumeStateFromText(columnText(row, 2));
        record = r;
    });
    return record;
}

// Tries a pooled read connection first, which needs no lock_, and turns to the store's own
// connection under lock_ when there is no lease or the statement will not prepare there. Both
// routes run the same readOn.
std::vector<std::string> SnapshotHistoryStore::volumesByHealthState(HistoryVolumeState state) {
    constexpr const char* kSQL = "SELECT uuid FROM volumes WHERE state=?";
    auto readOn = [&](sqlite3_stmt* s) {
        std::vector<std::string> uuids;
        bindText(s, 1, stateText(state));
        stepRows(s, "read history health", [&](sqlite3_stmt* row) { uuids.push_back(columnText(row, 0)); });
        return uuids;
    };
    if (ReadLease c{*this, checkoutReadConnection()}) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(c.get(), kSQL, -1, &raw, nullptr) == SQLITE_OK) {
            // Declared inside the lease's scope, so the statement is destroyed before its
            // connection is given back.
            Statement s(raw);
            return readOn(s.get());
        }
        // A failed prepare leaves raw null, and finalizing null does nothing.
        sqlite3_finalize(raw);
    }
    std::lock_guard g(lock_);
    Statement s = prepare(kSQL);
    return readOn(s.get());
}

// An upsert, so it also creates the row of a volume not seen before; on an existing row only the
// state changes and the XIDs stay.
void SnapshotHistoryStore::setVolumeState(HistoryVolumeState state, std::string_view volumeUUID) {
    std::lock_guard g(lock_);
    run("INSERT INTO volumes(uuid,state) VALUES(?,?)\nON CONFLICT(uuid) DO UPDATE SET state=excluded.state",
        {std::string_view(volumeKey(volumeUUID)), stateText(state)});
}

// Writes the volume row and the snapshot row in one transaction, so neither is kept without the
// other. No row enters or leaves 'ready' here, which is why the ready cache is left alone.
void SnapshotHistoryStore::registerPendingSnapshot(std::string_view volumeUUID, uint64_t xid, std::string_view name,
                                                   Date createdAt) {
    const std::string key = volumeKey(volumeUUID);
    std::lock_guard g(lock_);
    // Takes SQLite's write lock at the start instead of at the first INSERT. It stands outside the
    // try because a failed BEGIN leaves nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
        // OR IGNORE keeps the state of a volume already known; baselinePending is given only to a
        // new row.
        Statement volume = prepare("INSERT OR IGNORE INTO volumes(uuid,state) VALUES(?,?)");
        bindText(volume.get(), 1, key);
        bindText(volume.get(), 2, stateText(HistoryVolumeState::baselinePending));
        if (sqlite3_step(volume.get()) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
        // Registering an XID again renews its name and date but never demotes it: 'ready' stays
        // 'ready', and any other state becomes 'pending'.
        Statement snapshot = prepare(
            "INSERT INTO snapshots(volume_uuid,xid,name,created_at,state)\nVALUES(?,?,?,?,'pending')\n"
            "ON CONFLICT(volume_uuid,xid) DO UPDATE SET\n  name=excluded.name,created_at=excluded.created_at,\n"
            "  state=CASE WHEN snapshots.state='ready' THEN 'ready' ELSE 'pending' END");
        bindText(snapshot.get(), 1, key);
        bindUnsigned(snapshot.get(), 2, xid);
        bindText(snapshot.get(), 3, name);
        sqlite3_bind_double(snapshot.get(), 4, createdAt.unixTime());
        if (sqlite3_step(snapshot.get()) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
        // Both statements are let go before COMMIT, so neither is still open on the connection
        // when the transaction ends.
        volume.reset();
        snapshot.reset();
        exec("COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // The rollback's own result is dropped above so that the caller gets the first failure.
        throw;
    }
}

// Lists every state other than 'ready', which is wider than dropPendingSnapshots, whose DELETE
// matches 'pending' alone.
std::vector<SnapshotHistoryStore::StoredSnapshot> SnapshotHistoryStore::pendingSnapshots(std::string_view volumeUUID) {
    std::lock_guard g(lock_);
    Statement s = prepare(
        "SELECT xid,name,created_at,state FROM snapshots WHERE volume_uuid=? AND state!='ready' ORDER BY xid");
    bindText(s.get(), 1, volumeKey(volumeUUID));
    std::vector<StoredSnapshot> out;
    stepRows(s.get(), "read pending snapshots", [&](sqlite3_stmt* row) { out.push_back(storedSnapshot(row)); });
    return out;
}

std::vector<std::string> SnapshotHistoryStore::volumesWithPendingSnapshots() {
    std::lock_guard g(lock_);
    Statement s = prepare("SELECT DISTINCT volume_uuid FROM snapshots WHERE state!='ready'");
    std::vector<std::string> out;
    stepRows(s.get(), "read pending volumes", [&](sqlite3_stmt* row) { out.push_back(columnText(row, 0)); });
    return out;
}

bool SnapshotHistoryStore::isReady(std::string_view volumeUUID, uint64_t xid) {
    std::lock_guard g(lock_);
    Statement s = prepare("SELECT 1 FROM snapshots WHERE volume_uuid=? AND xid=? AND state='ready'");
    bindText(s.get(), 1, volumeKey(volumeUUID));
    bindUnsigned(s.get(), 2, xid);
    // Three outcomes: a row means ready, no row means not ready or unknown, and anything else
    // throws, so a database error is not mistaken for "not ready".
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw HistoryStoreError(makeError("read ready snapshot"));
}

std::optional<std::string> SnapshotHistoryStore::snapshotState(std::string_view volumeUUID, uint64_t xid) {
    std::lock_guard g(lock_);
    Statement s = prepare("SELECT state FROM snapshots WHERE volume_uuid=? AND xid=?");
    bindText(s.get(), 1, volumeKey(volumeUUID));
    bindUnsigned(s.get(), 2, xid);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return columnText(s.get(), 0);
    if (rc == SQLITE_DONE) return std::nullopt;
    throw HistoryStoreError(makeError("read snapshot state"));
}

std::vector<SnapshotHistoryStore::StoredSnapshot> SnapshotHistoryStore::readySnapshots(std::string_view volumeUUID) {
    std::lock_guard g(lock_);
    return readySnapshots(volumeUUID, db_);
}

// Takes no lock: the overload above holds lock_ because it passes db_, and a caller with another
// connection answers for its use.
std::vector<SnapshotHistoryStore::StoredSnapshot> SnapshotHistoryStore::readySnapshots(std::string_view volumeUUID,
                                                                                       sqlite3* connection) const {
    Statement s = prepare(
        "SELECT xid,name,created_at,state FROM snapshots WHERE volume_uuid=? AND state='ready' ORDER BY xid",
        connection);
    bindText(s.get(), 1, volumeKey(volumeUUID));
    std::vector<StoredSnapshot> out;
    stepRows(s.get(), "read ready snapshots", [&](sqlite3_stmt* row) { out.push_back(storedSnapshot(row)); });
    return out;
}

// Deletes pending rows up to and including upTo, except those in keeping. With upTo 10 and keeping
// {3, 7} the SQL ends in "xid<=? AND xid NOT IN (?,?)" and the values are key, 10, 3, 7; their
// order must follow the placeholders.
void SnapshotHistoryStore::dropPendingSnapshots(std::string_view volumeUUID, uint64_t upTo, const XIDSet& keeping) {
    // A named local, because values holds a view into it until run has finished.
    const std::string key = volumeKey(volumeUUID);
    std::string sql = "DELETE FROM snapshots WHERE volume_uuid=? AND state='pending' AND xid<=?";
    std::vector<BindValue> values{std::string_view(key), upTo};
    // With nothing to keep, the NOT IN clause is left out altogether.
    if (!keeping.empty()) {
        sql += " AND xid NOT IN (";
        for (auto it = keeping.begin(); it != keeping.end(); ++it) {
            sql += it == keeping.begin() ? "?" : ",?";
            values.emplace_back(*it);
        }
        sql += ")";
    }
    std::lock_guard g(lock_);
    run(sql, values);
}

// Expects a key already made by volumeKey and takes no lock_ itself, unlike isReady. The bound is
// exclusive: newerThan 5 matches XID 6, not 5.
bool SnapshotHistoryStore::hasSnapshot(const std::string& key, uint64_t newerThan, std::string_view state) {
    Statement s = prepare("SELECT 1 FROM snapshots WHERE volume_uuid=? AND xid>? AND state=? LIMIT 1");
    bindText(s.get(), 1, key);
    bindUnsigned(s.get(), 2, newerThan);
    bindText(s.get(), 3, state);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw HistoryStoreError(makeError("read pending snapshot"));
}

// ---- The ready cache

SnapshotHistoryStore::XIDSet SnapshotHistoryStore::readyXIDs(std::string_view volumeUUID) {
    // Three sources in turn: an idle read connection, db_ if lock_ is free, else the cache. A
    // caller therefore never waits for a writer that holds lock_, at the price of a set that may
    // lag behind the database.
    const std::string key = volumeKey(volumeUUID);
    if (ReadLease c{*this, takeIdleReadConnection()}) return readReadyXIDsOn(c.get(), key);
    std::unique_lock g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return cachedReadyXIDs(key);
    return readReadyXIDsOn(db_, key);
}

// Optimistic read: takes the stamp, queries without readyCacheLock_, then stores the result only
// if the stamp still matches. Say the stamp is epoch 2, count 5, and noteReadyXID runs during the
// query: the count is now 6, so the rows read are discarded and the cached set is returned. A
// failed query also falls back to the cache instead of throwing.
SnapshotHistoryStore::XIDSet SnapshotHistoryStore::readReadyXIDsOn(sqlite3* connection, const std::string& key) {
    ReadyStamp before;
    {
        std::lock_guard g(readyCacheLock_);
        before = readyStampLocked(key);
    }
    XIDSet read;
    {
        // Every snapshot listing asks this: the statement is parsed once per connection.
        auto s = statements_.take(connection, kReadyXIDsStatement);
        if (!s) return cachedReadyXIDs(key);
        bindText(s->get(), 1, key);
        int rc;
        while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) read.insert(columnUnsigned(s->get(), 0));
        if (rc != SQLITE_DONE) {
            HelperLog::warn(makeError("read ready snapshot ids", connection).description);
            return cachedReadyXIDs(key);
        }
    }
    hooks::afterReadyXIDsRead();
    std::lock_guard g(readyCacheLock_);
    // A writer changed the cache after this read began: its set is newer.
    if (!(readyStampLocked(key) == before)) {
        // Looks the set up directly because cachedReadyXIDs would lock readyCacheLock_ again,
        // which is already held here.
        auto it = readyCache_.find(key);
        return it == readyCache_.end() ? XIDSet{} : it->second;
    }
    readyCache_[key] = read;
    ++readyCacheChanges_[key];
    return read;
}

// The caller must hold readyCacheLock_. A volume with no counter yet counts as 0, so its first
// change, to 1, is noticed too.
SnapshotHistoryStore::ReadyStamp SnapshotHistoryStore::readyStampLocked(const std::string& key) const {
    auto it = readyCacheChanges_.find(key);
    return {readyCacheEpoch_, it == readyCacheChanges_.end() ? 0 : it->second};
}

void SnapshotHistoryStore::storeReadyXIDs(const std::string& key, XIDSet xids) {
    std::lock_guard g(readyCacheLock_);
    readyCache_[key] = std::move(xids);
    ++readyCacheChanges_[key];
}

// Swaps the sets of all volumes at once. The single epoch step outdates reads in progress for
// every volume, including those that have no counter of their own.
void SnapshotHistoryStore::replaceReadyCache(std::unordered_map<std::string, XIDSet> cache) {
    std::lock_guard g(readyCacheLock_);
    readyCache_ = std::move(cache);
    ++readyCacheEpoch_;
}

void SnapshotHistoryStore::loadReadyCache() {
    std::lock_guard g(lock_);
    sqlite3_stmt* raw = nullptr;
    constexpr const char* kSQL =
        "SELECT volume_uuid,xid FROM snapshots WHERE state='ready' ORDER BY volume_uuid,xid";
    if (sqlite3_prepare_v2(db_, kSQL, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw HistoryStoreError(makeError("load ready snapshot cache"));
    }
    Statement s(raw);
    // Filled aside and swapped in at the end, so a failure while reading leaves the present cache
    // as it was.
    std::unordered_map<std::string, XIDSet> cache;
    stepRows(s.get(), "load ready snapshot cache",
             [&](sqlite3_stmt* row) { cache[columnText(row, 0)].insert(columnUnsigned(row, 1)); });
    replaceReadyCache(std::move(cache));
}

SnapshotHistoryStore::XIDSet SnapshotHistoryStore::cachedReadyXIDs(std::string_view volumeUUID) const {
    // readyXIDs and readReadyXIDsOn pass in a finished key, so volumeKey must map a key to itself
    // or their lookups would miss.
    const std::string key = volumeKey(volumeUUID);
    std::lock_guard g(readyCacheLock_);
    auto it = readyCache_.find(key);
    return it == readyCache_.end() ? XIDSet{} : it->second;
}

// Rereads one volume's ready set and stores it without comparing stamps. It takes no lock_ itself,
// though the similar reads here hold it around prepare.
void SnapshotHistoryStore::refreshReadyCache(std::string_view volumeUUID) {
    const std::string key = volumeKey(volumeUUID);
    Statement s = prepare(kReadyXIDsStatement);
    bindText(s.get(), 1, key);
    XIDSet xids;
    stepRows(s.get(), "refresh ready snapshot cache",
             [&](sqlite3_stmt* row) { xids.insert(columnUnsigned(row, 0)); });
    storeReadyXIDs(key, std::move(xids));
}

// Changes only the cache, not the database. The counter rises even when the XID was already
// present, which at worst makes a concurrent read give up its result.
void SnapshotHistoryStore::noteReadyXID(std::string_view volumeUUID, uint64_t xid) {
    const std::string key = volumeKey(volumeUUID);
    std::lock_guard g(readyCacheLock_);
    readyCache_[key].insert(xid);
    ++readyCacheChanges_[key];
}

void SnapshotHistoryStore::markExistingSnapshotBootstrapComplete() {
    std::lock_guard g(lock_);
    Statement s = prepare(
        "INSERT INTO history_meta(key,value) VALUES('existing_snapshot_bootstrap','complete')\n"
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
    // Cleared only after the row is written, so a failed write leaves the bootstrap still marked
    // as needed.
    needsExistingSnapshotBootstrap_ = false;
}

}  // namespace tr::history
