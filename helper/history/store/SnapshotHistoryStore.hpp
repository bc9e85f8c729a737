// The owner of the snapshot history database: one write connection behind a
// recursive lock, a pool of read-only connections for consistent reads, and
// the in-memory cache of each volume's ready snapshots. Operations throw
// HistoryStoreError (and HistoryQueryCancelled for a cancelled read); the
// history manager turns them into values before anything reaches a client.
//
// Lock order: lock(), then the ready-cache lock; the pool's condition is never
// held while lock() is taken.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "helper/history/store/HistoryError.hpp"
#include "helper/history/store/HistoryVolumeState.hpp"
#include "helper/history/store/PathTransition.hpp"
#include "helper/history/store/ReadingUser.hpp"
#include "helper/history/store/SQLiteStatement.hpp"
#include "helper/history/store/StatementCache.hpp"
#include "helper/runtime/PoolShares.hpp"
#include "shared/core/Date.hpp"
#include "shared/rules/RenameLineage.hpp"
#include "shared/rules/SnapshotIndex.hpp"

namespace tr::history {

class BaselineStaging;

class SnapshotHistoryStore {
public:
    static constexpr int kSchemaVersion = 8;
    static constexpr int kReadPoolSize = 4;
    // Readers kept for root, administrators and the helper's own work; a
    // user may hold one for reads and one for a comparison, within a fair
    // share while other users read.
    static constexpr int kReadersReserve = 1;
    static constexpr int kReadersPerUser = 2;
    static constexpr int kProgressInstructions = 1000;
    // Page caches, in KiB: each reader's, and the write connection's outside
    // a bulk load.
    static constexpr int kReadCacheKiB = 8 * 1024;
    static constexpr int kWriteCacheKiB = 32 * 1024;
    // The write connection's map window; a baseline write loads with larger
    // ones and comes back to these.
    static constexpr int64_t kWriteMmapBytes = 64 * 1024 * 1024;
    // Each reader's map window: the largest this SQLite allows (its
    // SQLITE_MAX_MMAP_SIZE). The indexes a search reads are created after a
    // baseline's rows, at the file's end, so a smaller window read them
    // through pread; what a reader touched is given back when it closes.
    static constexpr int64_t kReadMmapBytes = 0x7fff0000;
    static constexpr int kBulkLoadCacheKiB = 32 * 1024;
    static constexpr int64_t kBulkLoadMmapBytes = 32 * 1024 * 1024;
    // A baseline's index builds each sort a million keys. With temporary
    // files SQLite's sorter cuts them into runs of the cache's size, sorted
    // on worker threads and merged; with temp_store=MEMORY it sorts them all
    // on the writer's thread. The usual pair is the connection's outside a load.
    static constexpr const char* kBulkLoadSortPragmas = "PRAGMA temp_store=FILE; PRAGMA threads=4";
    static constexpr const char* kUsualSortPragmas = "PRAGMA temp_store=MEMORY; PRAGMA threads=0";
    static constexpr int kBulkLoadSortRunKiB = 16 * 1024;
    // The pragmas that set the write connection's cache and map window.
    static std::string cacheAndMapPragmas(int64_t cacheKiB, int64_t mmapBytes) {
        return "PRAGMA cache_size=-" + std::to_string(cacheKiB) + "; PRAGMA mmap_size=" + std::to_string(mmapBytes);
    }
    // A reader idle this long is closed; the next read opens it again.
    static constexpr std::chrono::seconds kReadIdleClose{5};
    // How often a read waiting for a reader asks whether it was cancelled.
    static constexpr std::chrono::milliseconds kReadWaitCancelCheck{100};

    using XIDSet = std::set<uint64_t>;
    // A value bound by run(): texts by their bytes, integers as 64 bits.
    using BindValue = std::variant<std::string_view, uint64_t, int64_t>;

    struct StoredSnapshot {
        uint64_t xid = 0;
        std::string name;
        Date createdAt;
        std::string state;  // "pending" or "ready"
        bool operator==(const StoredSnapshot&) const = default;
    };

    struct VolumeRecord {
        std::optional<uint64_t> baselineXID;
        std::optional<uint64_t> headXID;
        HistoryVolumeState state = HistoryVolumeState::unavailable;
        bool operator==(const VolumeRecord&) const = default;
    };

    // The full read of a volume's head rows. NOT INDEXED: every row is
    // wanted and the body fills a map; in a database whose head has row ids
    // a table scan beats walking the primary-key index and fetching each row
    // by rowid (about 9x). Without row ids the key's tree is the table.
    // A union's read of the rows directly in a folder, of the head or of
    // the baseline, bound with bindFolderRange.
    static std::string unionRowsStatement(bool head);

    static constexpr const char* kHeadRowsStatement =
        "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM head_nodes NOT INDEXED "
        "WHERE volume_uuid=?";

    // Opens (creating or resetting) the database at paths::historyDatabase().
    // Throws HistoryStoreError with the store's or the file system's error.
    static std::unique_ptr<SnapshotHistoryStore> openDatabase();
    ~SnapshotHistoryStore();
    SnapshotHistoryStore(const SnapshotHistoryStore&) = delete;
    SnapshotHistoryStore& operator=(const SnapshotHistoryStore&) = delete;

    bool didResetForSchemaUpgrade() const { return didResetForSchemaUpgrade_; }
    bool needsExistingSnapshotBootstrap() const { return needsExistingSnapshotBootstrap_.load(); }

    // ---- Statement routines (HistoryDatabase.cpp). The write-connection ones
    // expect the caller to hold lock().
    std::recursive_mutex& lock() { return lock_; }
    sqlite3* writeConnection() const { return db_; }
    // sqlite3_exec of a script; failure: code 1 with SQLite's message.
    void exec(const std::string& sql);
    // Failure: the store error "prepare: <sql>" on that connection.
    Statement prepare(std::string_view sql, sqlite3* connection) const;
    Statement prepare(std::string_view sql) const { return prepare(sql, db_); }
    // The same, kept on the connection for the next call with that text; for
    // statements run on every call of a frequent read.
    StatementCache::Lease prepareCached(std::string_view sql, sqlite3* connection) const;
    // Finalizes the connection's cached statements, then closes it.
    void closeConnection(sqlite3* connection) const;
    // Prepare, bind in order, step once; anything but done: "execute statement".
    void run(std::string_view sql, std::initializer_list<BindValue> values);
    void run(std::string_view sql, const std::vector<BindValue>& values);
    // Code 2, "Could not <operation>: <sqlite3_errmsg>" of the connection
    // (the write connection when none is given).
    Error makeError(std::string_view operation, sqlite3* connection = nullptr) const;
    std::optional<std::string> metaValue(std::string_view key);
    // Steps a prepared statement to its end, calling onRow for each row; any
    // other result throws the store error of `operation`.
    template <class OnRow>
    void stepRows(sqlite3_stmt* statement, std::string_view operation, OnRow&& onRow) const;
    // Volume UUIDs key everything in lower case.
    static std::string volumeKey(std::string_view volumeUUID);
    // Whether `sql` (on the write connection) yields a row; a failed step
    // fails with `operation`.
    bool hasAnyRow(const char* sql, std::string_view operation);

    // ---- Read pool (ReadPool.cpp).
    // Waits for a pooled connection; none when the pool is not usable.
    // Throws HistoryQueryCancelled once `isCancelled` says so while it waits,
    // and a user's read the restarting error once the helper stops.
    sqlite3* checkoutReadConnection(const std::function<bool()>& isCancelled = {});
    // Every taker gives its connection back exactly once, on every path.
    void returnReadConnection(sqlite3* connection);
    // An idle connection or none, never waiting.
    sqlite3* takeIdleReadConnection();
    // Gives a taken read connection back when it goes out of scope.
    class ReadLease {
    public:
        ReadLease(SnapshotHistoryStore& store, sqlite3* connection) : store_(store), connection_(connection) {}
        ~ReadLease() {
            if (connection_) store_.returnReadConnection(connection_);
        }
        ReadLease(const ReadLease&) = delete;
        ReadLease& operator=(const ReadLease&) = delete;
        sqlite3* get() const { return connection_; }
        explicit operator bool() const { return connection_ != nullptr; }

    private:
        SnapshotHistoryStore& store_;
        sqlite3* connection_;
    };
    // Runs `body(connection)` inside one read transaction on a pooled
    // connection, or on the write connection under lock() when the pool is
    // gone. `isCancelled` (may be empty) is probed every 1000 instructions;
    // an interrupted step is the body's to report. Called inside another
    // read of this store on the same thread, it runs in that read, under
    // that read's probe.
    template <class Body>
    auto withConsistentRead(const std::function<bool()>& isCancelled, Body&& body)
        -> std::invoke_result_t<Body&, sqlite3*>;
    // A long read in slices: `slice(connection)` runs in a read of its own
    // (a reader taken and given back) until it returns false. Each slice
    // after the first waits as its user's next read would, by a key taken
    // as it comes and never before its call's, not by the call's own key:
    // a rare user's new call goes before the rest of a long read, which
    // holds a reader one slice at a time. What the database changes between
    // two slices is the slice's to allow for (a keyset by the read's order).
    // Inside another read of this store every slice runs in that read.
    void readInSlices(const std::function<bool()>& isCancelled, const std::function<bool(sqlite3*)>& slice);
    size_t openReadConnectionCount() const;
    // The write connection's commits so far: raised once each commit is in
    // the file (the log's hook, run as its COMMIT completes), never before,
    // so that a read begun after this count was taken sees every commit it
    // counts. None while the file is written without the log (a load, or a
    // log that could not be turned back on): nothing read then can be known
    // to stay the same.
    std::optional<uint64_t> commitsSoFar() const;
    // Inside a consistent read: the count as it was taken before the read
    // began (the outer read's, for one nested in it). A value read there
    // stays what the file holds while commitsSoFar() is still that count.
    std::optional<uint64_t> commitsBeforeThisRead() const;
    // The helper stops: a user's read that waits for a reader, now or later,
    // ends with the helper's restarting error instead of reading after the
    // reads that hold one (which go on).
    void endUserReadWaits();
    // For a pass over much of the file inside a consistent read (a delta's
    // reads of the head, a comparison's walk of both states): the connection reads through its bounded page
    // cache instead of its map, whose touched pages would stay resident
    // until the reader closes. The map is back once it goes out of scope.
    class PagedReads {
    public:
        explicit PagedReads(sqlite3* connection);
        ~PagedReads();
        PagedReads(const PagedReads&) = delete;
        PagedReads& operator=(const PagedReads&) = delete;

    private:
        sqlite3* connection_;
        sqlite3_int64 mapBytes_ = 0;
    };
    // Closes the readers idle since before `now` - kReadIdleClose and gives
    // the freed heap back; answers how many it closed. Its own thread calls
    // it while readers sit idle.
    size_t closeIdleReadConnections(std::chrono::steady_clock::time_point now);
    // Drops the write connection's page cache (when no writer holds it) and
    // gives the process's freed heap back to the system.
    void releaseMemory();
    // At the end of a piece of work: closes every idle reader as well (their
    // caches and the pages they mapped hold what the work read) instead of
    // leaving them resident until their idle close, then releases as above.
    void releaseMemoryAfterWork();

    // ---- Volume and snapshot registry (SnapshotRegistry.cpp).
    // On the given connection: a read connection inside a consistent read,
    // or the write connection with lock() held.
    std::optional<VolumeRecord> volumeState(std::string_view volumeUUID, sqlite3* connection);
    std::vector<std::string> volumesByHealthState(HistoryVolumeState state);
    void setVolumeState(HistoryVolumeState state, std::string_view volumeUUID);
    void registerPendingSnapshot(std::string_view volumeUUID, uint64_t xid, std::string_view name, Date createdAt);
    std::vector<StoredSnapshot> pendingSnapshots(std::string_view volumeUUID);
    std::vector<std::string> volumesWithPendingSnapshots();
    bool isReady(std::string_view volumeUUID, uint64_t xid);
    std::optional<std::string> snapshotState(std::string_view volumeUUID, uint64_t xid);
    std::vector<StoredSnapshot> readySnapshots(std::string_view volumeUUID);
    // The same on a connection inside a consistent read (or the write
    // connection under lock()): a user's call reads them in the read it
    // makes anyway, not behind the writers.
    std::vector<StoredSnapshot> readySnapshots(std::string_view volumeUUID, sqlite3* connection) const;
    void dropPendingSnapshots(std::string_view volumeUUID, uint64_t upTo, const XIDSet& keeping);
    // The UUID already lower case; the caller holds lock().
    bool hasSnapshot(const std::string& volumeKey, uint64_t newerThan, std::string_view state);
    // Never waits and never fails: a fresh read when a connection is free at
    // once, else the cache.
    XIDSet readyXIDs(std::string_view volumeUUID);
    void loadReadyCache();
    XIDSet cachedReadyXIDs(std::string_view volumeUUID) const;
    // The caller holds lock().
    void refreshReadyCache(std::string_view volumeUUID);
    // A delta's committer adds its XID once its COMMIT succeeded.
    void noteReadyXID(std::string_view volumeUUID, uint64_t xid);
    void markExistingSnapshotBootstrapComplete();

    // ---- Baseline and head (BaselineAndHead.cpp).
    // Replaces the volume's baseline, head and changes with `entries` as the
    // state of `xid`, in one transaction; all or nothing.
    void writeBaseline(std::string_view volumeUUID, uint64_t xid, const std::vector<SnapshotIndex::Entry>& entries);
    // The same from entries staged on disk (finished here), sorted on the
    // way in by SQLite: the memory of the load stays bounded.
    void writeBaseline(std::string_view volumeUUID, uint64_t xid, BaselineStaging& staged);
    // The delta from the head to `scanned`. Consumes `scanned`: afterwards it
    // holds only the paths the head lacks.
    ChangeMap headChanges(std::string_view volumeUUID, SnapshotIndex::ShardedEntries& scanned);
    // Each entry as a row of each of `tables`, in the entries' order.
    void insertNodeRows(const std::string& volumeKey, const std::vector<const SnapshotIndex::Entry*>& entries,
                        std::initializer_list<const char*> tables);
    void compareHeadRows(const std::string& volumeKey, SnapshotIndex::ShardedEntries& scanned, ChangeMap& into,
                         sqlite3* connection) const;
    // Binds the ten columns of a node row from parameter `first` on; the
    // first failing bind's code. Texts are copied unless `lifetime` says the
    // entry and key outlive the statement's use of them.
    static int bindNodeRow(sqlite3_stmt* statement, const SnapshotIndex::Entry& entry, std::string_view volumeKey,
                           int first = 1, sqlite3_destructor_type lifetime = SQLITE_TRANSIENT);

    // ---- Parts of the head (HeadReads.cpp), on a connection inside a
    // consistent read (or the write connection under lock()).
    std::optional<SnapshotIndex::Entry> headRow(const std::string& volumeKey, std::string_view path,
                                                sqlite3* connection) const;
    // Every row below `folder` ("/" for the root), at any depth.
    void headRowsBelow(const std::string& volumeKey, std::string_view folder, std::vector<SnapshotIndex::Entry>& out,
                       sqlite3* connection) const;
    // The names directly in `folder`, in byte order: read from the depth
    // index alone, without a row.
    void headChildNames(const std::string& volumeKey, std::string_view folder, std::vector<std::string>& out,
                        sqlite3* connection) const;

    // ---- Delta commit (DeltaCommit.cpp).
    // Writes `changes` as the delta of the pending `snapshot` against
    // `expectedHead`. The caller holds lock() inside BEGIN IMMEDIATE and
    // commits or rolls back; a failure leaves the rows to its ROLLBACK.
    void commitDelta(std::string_view volumeUUID, const StoredSnapshot& snapshot, uint64_t expectedHead,
                     const ChangeMap& changes);
    // The whole calling contract of commitDelta: lock, BEGIN IMMEDIATE,
    // commitDelta, COMMIT (ROLLBACK on failure), then the ready cache.
    void commitSnapshotDelta(std::string_view volumeUUID, const StoredSnapshot& snapshot, uint64_t expectedHead,
                             const ChangeMap& changes);
    // The caller's transaction; paths in byte order.
    void insertChanges(const std::string& volumeKey, uint64_t xid, const ChangeMap& changes);

    // ---- Reconstruction and path records (Reconstruction.cpp). Bodies of a
    // consistent read, or the write connection under lock().
    struct PathState {
        uint64_t xid = 0;
        std::optional<SnapshotIndex::Entry> entry;
        bool operator==(const PathState&) const = default;
    };
    struct FileVersions {
        uint64_t baselineXID = 0;
        uint64_t headXID = 0;
        std::vector<PathState> states;
    };
    // The first failure of one walk's fetchers; later ones are dropped.
    using ErrorSlot = std::optional<Error>;
    struct LineageContext {
        sqlite3* connection;
        std::string volumeKey;
        uint64_t baselineXID;
        ErrorSlot* errors;
    };
    SnapshotIndex::ShardedEntries reconstructEntries(sqlite3* connection, std::string_view volumeUUID, uint64_t xid);
    std::optional<FileVersions> fileVersionRecords(sqlite3* connection, std::string_view volumeUUID,
                                                   const std::string& path);
    std::vector<RenameLineage::PathRecord> pathRecords(sqlite3* connection, const std::string& volumeKey,
                                                       uint64_t baselineXID, ErrorSlot& errors,
                                                       const std::string& path) const;
    std::vector<std::string> departurePaths(sqlite3* connection, const std::string& volumeKey, ErrorSlot& errors,
                                            uint64_t xid, uint64_t inode, const std::string& path) const;
    std::vector<std::string> arrivalPaths(sqlite3* connection, const std::string& volumeKey, ErrorSlot& errors,
                                          uint64_t xid, uint64_t inode, const std::string& path) const;
    std::vector<RenameLineage::LineageState> followLineageUsingHistory(
        const std::string& path, const std::vector<RenameLineage::PathRecord>& records,
        const LineageContext& context) const;

    // ---- State reads and snapshot entry queries (StateReads.cpp).
    // Keyed by path bytes.
    using HistoryEntries = std::map<std::string, SnapshotIndex::Entry, std::less<>>;
    struct NetChange {
        HistoryEntries before;
        HistoryEntries after;
        bool truncated = false;
    };
    static constexpr size_t kNetChangePathLimit = 250000;
    // Steps `statement` to its end; the caller owns it.
    HistoryEntries readEntryRows(sqlite3_stmt* statement) const;
    HistoryEntries reconstructHistoryEntries(std::string_view volumeUUID, uint64_t xid, sqlite3* connection);
    // The states at two XIDs in one walk, path by path in byte order, without
    // holding either: `visit` gets each path's entry at A and at B (null where
    // that state lacks it), for every path at least one of them holds. False,
    // visiting nothing, where reconstructHistoryEntries would answer empty for
    // either XID because of the volume record. `bound`, before the first
    // visit, gets an upper bound of the visits (baseline rows plus change
    // rows of the range), so the caller can size what it fills once.
    bool walkStatePair(sqlite3* connection, std::string_view volumeUUID, uint64_t xidA, uint64_t xidB,
                       const std::function<void(size_t bound)>& bound,
                       const std::function<void(const SnapshotIndex::Entry* a, const SnapshotIndex::Entry* b)>&
                           visit);
    // With a folder (a path without a trailing "/"; empty or "/" for the
    // whole volume): only that folder and what lies below it, so the path
    // cap counts the folder's changes alone.
    NetChange netChange(sqlite3* connection, std::string_view volumeUUID, uint64_t fromXID, uint64_t toXID,
                        std::string_view folder = {}) const;
    // The same net change walked path by path in byte order, holding one
    // path's rows at a time: `visit` gets each changed path with its entry
    // before the range and after it (none where that side lacks it).
    using NetChangeVisit = std::function<void(std::string path, std::optional<SnapshotIndex::Entry> before,
                                              std::optional<SnapshotIndex::Entry> after)>;
    void walkNetChange(sqlite3* connection, std::string_view volumeUUID, uint64_t fromXID, uint64_t toXID,
                       std::string_view folder, const NetChangeVisit& visit) const;
    HistoryEntries childEntries(sqlite3* connection, std::string_view volumeUUID, uint64_t xid,
                                std::string_view parentPath);
    // The same listing read in slices (readInSlices), in path order, each
    // after the last path of the slice before: at most `sliceRows` of the
    // baseline's children and `sliceRows` change rows of children a slice.
    static constexpr size_t kListingSliceRows = 4096;
    HistoryEntries childEntriesInSlices(std::string_view volumeUUID, uint64_t xid, std::string_view parentPath,
                                        size_t sliceRows = kListingSliceRows);
    // Which of a batch of paths to keep (it may read the history on the
    // same thread, and throw to end the read).
    using EntryFilter = std::function<std::vector<bool>(const std::vector<std::string_view>& paths)>;
    static constexpr size_t kEntryFilterBatch = 4096;
    // Folders (paths of the volume) below which `keep` refuses every path:
    // asked before the read, then after each batch `keep` judged, for those
    // it learned since.
    using HiddenTrees = std::function<std::vector<std::string>()>;
    // Fails with tooManyMatchesError past `limit` entries; with `keep`,
    // past `limit` kept entries, every match judged in batches except those
    // below the hidden trees, which are neither judged nor counted.
    HistoryEntries searchEntries(sqlite3* connection, std::string_view volumeUUID, uint64_t xid,
                                 std::string_view query, int64_t limit, const EntryFilter* keep = nullptr,
                                 const HiddenTrees* hiddenTrees = nullptr);
    // The same answer read in slices (readInSlices): each slice walks on
    // through both name indexes in their order (name, then row id), at most
    // `sliceRows` entries of each, from where the slice before stopped, and
    // reads the state at the XID of each matching path not yet answered; an
    // entry present throughout is met once. A query the trigram index narrows
    // to at most kSearchCandidateNames names walks those names' entries
    // alone. Each slice judges its own paths in its read, and paths below
    // the hidden trees learned so far are neither read nor judged. It
    // answers what one read at its first slice would: rows rewritten since
    // (noteRewrite) make both walks begin again, keeping what was kept, at
    // most kSearchRestartsAtMost times before the rest is read in one read;
    // or, the snapshot asked gone by then, fail with snapshotGone().
    static constexpr size_t kSearchSliceRows = 4096;
    static constexpr size_t kSearchCandidateNames = 4096;
    // Walks begun again after rows moved under them; the next reads the rest
    // in one read.
    static constexpr size_t kSearchRestartsAtMost = 3;
    HistoryEntries searchEntriesInSlices(std::string_view volumeUUID, uint64_t xid, std::string_view query,
                                         int64_t limit, const EntryFilter* keep = nullptr,
                                         const HiddenTrees* hiddenTrees = nullptr,
                                         size_t sliceRows = kSearchSliceRows);

    // ---- Union, search over all versions, dead versions and deleted files
    // (AllVersions.cpp).
    struct HistoryItem {
        SnapshotIndex::Entry entry;
        bool isDeleted = false;
        bool operator==(const HistoryItem&) const = default;
    };
    struct SearchResult {
        std::vector<HistoryItem> items;
        bool hasMore = false;
    };
    struct DeadVersion {
        std::string path;
        int64_t heldBytes = 0;
        bool presentAtHead = false;
        uint64_t sinceXID = 0;
        bool operator==(const DeadVersion&) const = default;
    };
    struct DeletedFile {
        std::string path;
        int64_t size = 0;
        uint64_t xid = 0;
        bool operator==(const DeletedFile&) const = default;
    };
    static constexpr size_t kDeadVersionLimit = 500000;
    std::vector<HistoryItem> unionChildren(sqlite3* connection, std::string_view volumeUUID,
                                           std::string_view parentPath) const;
    // For a caller who does not see every row: which rows of a batch, in
    // answer order, to keep (it may throw to end the search), and how many
    // rows the search reads at most before it answers what it kept.
    struct SearchFilter {
        std::function<std::vector<bool>(const std::vector<HistoryItem>&)> keep;
        int64_t mostRows = 0;
        // Folders (paths of the volume) the caller may not search, as
        // `keep` met them: asked after each `keep`.
        std::function<std::vector<std::string>()> closedFolders;
        // Whether `keep` refuses every path the head holds below such a
        // folder, asked once for each when a row below it comes: those rows
        // are then neither judged nor counted, and a read in path order
        // seeks past them.
        std::function<bool(const std::string& folder)> hidesTree;
        // Folders below which `keep` refuses every path, deleted ones too:
        // asked before the read, then after each `keep` for those learned
        // since. Their rows are neither kept nor judged nor counted, and a
        // read in path order seeks past them.
        HiddenTrees hiddenTrees;
    };
    // With a filter: the first `limit` kept rows of the first
    // `filter->mostRows` rows counted, in answer order, with hasMore only
    // when more were kept. Rows are read only until then, each judged once.
    SearchResult searchAllVersions(sqlite3* connection, std::string_view volumeUUID, std::string_view query,
                                   int64_t limit, const std::function<bool()>& isCancelled,
                                   const SearchFilter* filter = nullptr) const;
    std::vector<DeadVersion> deadVersions(sqlite3* connection, std::string_view volumeUUID) const;
    std::vector<DeletedFile> deletedFiles(sqlite3* connection, std::string_view volumeUUID, int64_t limit) const;
    // The inode the head state holds for each of these folder paths; a path
    // the head does not hold as a folder is absent from the answer.
    std::map<std::string, uint64_t> headFolderInodes(sqlite3* connection, std::string_view volumeUUID,
                                                     const std::vector<std::string>& paths) const;
    // The folders the head holds below `folder` (not itself), with their
    // inodes, in path order; none when there are more than `atMost`.
    std::optional<std::vector<std::pair<std::string, uint64_t>>> headFoldersBelow(sqlite3* connection,
                                                                                   std::string_view volumeUUID,
                                                                                   std::string_view folder,
                                                                                   size_t atMost) const;
    // The folders the head holds with their inodes, the shallowest first
    // (then in path order), at most `atMost` of them.
    std::vector<std::pair<std::string, uint64_t>> headFoldersShallowestFirst(sqlite3* connection,
                                                                             std::string_view volumeUUID,
                                                                             size_t atMost) const;
    // The outermost of the folders that changed away (deleted, replaced)
    // after the state `xid`, in path order; below one where the head holds a
    // folder again, the outermost of the old one's that changed away too.
    // None when more than `atMost` of them (a gone folder's tree counts once).
    std::optional<std::vector<std::string>> foldersChangedAwaySince(sqlite3* connection, std::string_view volumeUUID,
                                                                    uint64_t xid, size_t atMost) const;
    // Where the history last held a path as a folder: in the head state,
    // or up to (not including) the XID of its last change away from a
    // folder; nothing when it never was one.
    struct FolderHeld {
        bool inHead = false;
        std::optional<uint64_t> goneAt;
    };
    std::optional<FolderHeld> lastHeldAsFolder(sqlite3* connection, std::string_view volumeUUID,
                                               const std::string& path) const;
    // For each XID, whether its state holds the path as a folder; none when
    // the history cannot tell (an XID before the baseline).
    std::optional<std::vector<bool>> heldAsFolderAt(sqlite3* connection, std::string_view volumeUUID,
                                                    const std::string& path, const std::vector<uint64_t>& xids);
    // For each span (after, upTo] of XIDs (upTo 0: no end), whether a
    // folder below `folder` changed away in it (deleted, replaced, another
    // folder in its place): two seeks for each distinct XID of the volume's
    // changes in the spans, and the rows below the folder at each XID until
    // one such; past kChangedAwayRowsAtMost rows read in all, any row below
    // it counts. None past `seeksAtMost` seeks or once more than
    // `changedAtMost` spans changed.
    std::optional<std::vector<bool>> folderChangedAwayBelowIn(sqlite3* connection, std::string_view volumeUUID,
                                                              std::string_view folder,
                                                              const std::vector<std::pair<uint64_t, uint64_t>>& spans,
                                                              size_t seeksAtMost, size_t changedAtMost) const;
    // The rows one asking of folderChangedAwayBelowIn reads, over all its spans.
    static constexpr size_t kChangedAwayRowsAtMost = 4096;
    // For each of these paths, the XIDs at which a folder there stopped
    // being that folder (deleted, replaced, or another folder in its place);
    // a path without any is absent.
    std::map<std::string, std::vector<uint64_t>> folderReplacements(sqlite3* connection, std::string_view volumeUUID,
                                                                    const std::vector<std::string>& paths) const;

    // ---- Merge, baseline advance and head roll-back (HistoryRewrites.cpp).
    // Write connection, lock() held, the UUID already lower case.
    //
    // The volume's rewrite generation: one more, in the rewrite's own
    // transaction, for every write that deletes rows of its history and may
    // write them again under new row ids (a merge, a baseline advanced or
    // written over one, a head rolled back, the history dropped or erased).
    // A walk in slices that finds it unchanged finds every row where it was.
    void noteRewrite(const std::string& volumeKey);
    // Read on `connection`, in the caller's read; 0 before the first rewrite.
    uint64_t rewriteGeneration(const std::string& volumeKey, sqlite3* connection) const;
    ChangeMap transitions(const std::string& volumeKey, uint64_t xid);
    void mergeTransitions(const std::string& volumeKey, uint64_t fromXID, uint64_t intoXID);
    // The baseline rows become the state at `xid`: the change rows of
    // (baselineXID, xid] applied in place, which writes the rows a rebuild of
    // the whole state would, at the cost of the changed paths alone.
    void advanceBaseline(const std::string& volumeKey, uint64_t baselineXID, uint64_t xid);
    void rollBackHead(const std::string& volumeKey, const ChangeMap& deletedHead, uint64_t previousXID,
                      uint64_t deletedXID);

    // ---- Snapshot deletion and compaction (Compaction.cpp).
    void deleteSnapshot(std::string_view volumeUUID, uint64_t xid);
    void deleteSnapshots(std::string_view volumeUUID, const std::vector<uint64_t>& xids);
    void compactPendingDeletions(std::string_view volumeUUID);
    void resumeDeferredDeletions();
    // The caller holds lock().
    void compactDeletions(std::string_view volumeUUID);
    void verifyInvariants(std::string_view volumeUUID);
    void checkMetadataInvariant(const std::string& volumeKey);
    enum class XIDBound { min, max };
    std::optional<uint64_t> readyXIDBound(XIDBound bound, const std::string& volumeKey);
    std::optional<uint64_t> scalarXID(std::string_view sql, std::initializer_list<BindValue> values);
    uint64_t snapshotCount(const std::string& volumeKey);
    // incremental_vacuum, wal_checkpoint(TRUNCATE), optimize. A checkpoint
    // that a reader keeps busy is not a failure.
    //
    // A snapshot deletion checkpoints only once the log has grown past
    // kDeletionCheckpointBytes: the checkpoint is what flushes the disk
    // (synchronous=NORMAL leaves a commit in the log unflushed), and a
    // deletion lost to a crash is found and made again by reconciliation.
    // The log is truncated at the latest by the next indexing run's
    // maintenance or SQLite's own checkpoint.
    enum class Checkpoint { always, whenLogIsLarge };
    static constexpr uint64_t kDeletionCheckpointBytes = 16u << 20;
    void runMaintenance(Checkpoint checkpoint = Checkpoint::always);
    uint64_t writeAheadLogBytes() const;

    // A commit that leaves the log at kCheckpointFrames or more checkpoints
    // it (two syncs; SQLite's own rule, with its default raised: a delta of
    // a large tree writes thousands of pages). While a CheckpointDeferral
    // lasts the bound is kDeferredCheckpointFrames: an indexing run's
    // commits leave the log to the maintenance that closes the run, which
    // checkpoints it anyway. At a million entries a delta writes about
    // 150 MiB of log, and its own checkpoint was half of its commit.
    static constexpr int kCheckpointFrames = 16384;
    static constexpr int kDeferredCheckpointFrames = 131072;
    class CheckpointDeferral {
    public:
        explicit CheckpointDeferral(SnapshotHistoryStore& store) : store_(store) { ++store_.checkpointDeferrals_; }
        ~CheckpointDeferral() { --store_.checkpointDeferrals_; }
        CheckpointDeferral(const CheckpointDeferral&) = delete;
        CheckpointDeferral& operator=(const CheckpointDeferral&) = delete;

    private:
        SnapshotHistoryStore& store_;
    };

    // ---- Volume history drop and erase (VolumeErase.cpp).
    void dropVolumeHistory(std::string_view volumeUUID);
    // The caller holds lock(); the UUID already lower case.
    void deleteVolumeRowsInTransaction(const std::string& volumeKey);
    void deleteVolumeRows(const std::string& volumeKey);
    void eraseAllHistory();
    void deleteAllRows();

private:
    // The one statement netChange and walkNetChange read, bound, in `order`.
    Statement netChangeRows(sqlite3* connection, std::string_view volumeUUID, uint64_t fromXID, uint64_t toXID,
                            std::string_view folder, std::string_view order) const;
    SnapshotHistoryStore() = default;
    void open();
    sqlite3* openWriteConnection(const std::string& path);
    std::optional<int> readUserVersion();
    void removeDatabaseFiles(const std::string& path);
    void openReadPool();
    // The pragmas of every open, on the write connection, and its
    // checkpoint rule (checkpointAfterCommit).
    void applyConnectionPragmas();
    static int checkpointAfterCommit(void* store, sqlite3* connection, const char* database, int frames);

    // ---- A first load without a journal (UnjournaledLoad.cpp). lock() held.
    // The baseline's transaction, with `insertRows` writing the rows into
    // the tables it is given; lock() taken here.
    void loadBaseline(const std::string& volumeKey, uint64_t xid,
                      const std::function<void(std::initializer_list<const char*>)>& insertRows);
    // Whether the database holds nothing a failed load could lose but its
    // catalog: no entry, change or deletion rows of any volume.
    bool holdsNoHistory();
    // Turns the journal off for a load into such a database, with the load
    // marker written first and the catalog kept aside; false when another
    // connection holds the file and the load must keep its journal.
    bool beginUnjournaledLoad();
    // After the load's COMMIT: the log back on, the marker removed.
    void finishUnjournaledLoad();
    // After a failed load: the file emptied and given its schema and catalog
    // again, as they were before the load.
    void discardUnjournaledLoad();
    // At open: a load marker left by a load that never finished makes the
    // database files untrustworthy; they are removed with it.
    void removeInterruptedLoad(const std::string& path);
    // Names written before the name index existed, filled in once.
    void fillNameIndexOnce();
    void consistentRead(const std::function<bool()>& isCancelled, const std::function<void(sqlite3*)>& body);
    XIDSet readReadyXIDsOn(sqlite3* connection, const std::string& key);

    // The ready cache's writers; each raises the volume's change count (or
    // the epoch) under readyCacheLock_ so that a read that began before the
    // change never overwrites it.
    struct ReadyStamp {
        uint64_t epoch = 0;
        uint64_t changes = 0;
        bool operator==(const ReadyStamp&) const = default;
    };
    ReadyStamp readyStampLocked(const std::string& key) const;
    void storeReadyXIDs(const std::string& key, XIDSet xids);
    void replaceReadyCache(std::unordered_map<std::string, XIDSet> cache);

    bool didResetForSchemaUpgrade_ = false;
    std::atomic<bool> needsExistingSnapshotBootstrap_ = false;
    sqlite3* db_ = nullptr;
    std::recursive_mutex lock_;

    // A new reader with its pragmas, or none.
    sqlite3* openReadConnection() const;
    // A reader for a slot closed while idle; poolMutex_ held.
    sqlite3* reopenClosedSlotLocked();
    void closeIdleReadersUntilStopped();

    // ReaderSetAside: the thread's pooled reader gives its place back, or
    // takes it again; false when the thread holds none to set aside.
    friend class ReaderSetAside;
    bool setAsideCurrentReader();
    void resumeCurrentReader();

    // Where a user's read stands among those waiting for a reader: by its
    // call's key, one order for every read (docs/helper.md "Shared pools").
    // A call's key is taken when its first read comes and each later read
    // of the call waits by it: the moment the call came, put back by its
    // user's recent use (kPutBackPerUse for each reader-second, or more: the
    // whole bound for a use of kShareOfMostUse of the most of a user reading
    // or waiting now), but
    // never by more than the bound, twice the wait of the reads waiting
    // then (the longest so far, or a usual hold for each over the users'
    // readers) and a usual read's hold (at least kLeastPutBack); then by
    // that use, then as the calls came. So a user who rarely reads goes before those who keep the
    // readers busy, and every read goes before the reads of every call that
    // comes later than its bound, however much its user read before.
    static constexpr double kPutBackPerUse = 10.0;
    static constexpr double kShareOfMostUse = 0.25;
    static constexpr std::chrono::milliseconds kLeastPutBack{1000};
    struct ReadOrder {
        double place = 0;  // seconds on the steady clock
        double use = 0;
        uint64_t call = 0;
        uint64_t turn = 0;  // this read's own, among the waiters
        bool goesBefore(const ReadOrder& other) const;
    };
    // The order of the thread's user read that comes now.
    ReadOrder placeUserReadLocked(const ReadingUser& user);
    ReadOrder placeOfNewCallLocked(const ReadingUser& user, uint64_t turn) const;
    // Whether the thread's reader may take a pooled connection now; an idle
    // one (or a closed slot) must be there too. `order`: the thread's
    // place among the waiting readers. poolMutex_ held.
    bool mayTakeReadConnectionLocked(const std::optional<ReadOrder>& order) const;
    // Whether that user's reader could take one now, leaving aside who else
    // waits; how many waiting users who could go before `order` (each
    // takes one reader), counted up to `atMost`; and how many readers a
    // user's read could take now.
    // poolMutex_ held.
    bool userMayTakeReaderLocked(const ReadingUser& user) const;
    size_t waitersBeforeLocked(const ReadOrder& order, size_t atMost) const;
    size_t readersFreeForUsersLocked() const;
    // checkoutReadConnection's wait, under poolMutex_.
    sqlite3* waitForReadConnection(const std::function<bool()>& isCancelled);
    // Takes an idle connection, or opens a closed slot's, for the thread's
    // reader; none when neither is there. poolMutex_ held.
    sqlite3* takeReadConnectionLocked();

    std::vector<sqlite3*> readPool_;
    std::vector<sqlite3*> readConnectionsAll_;
    // Connections lent to users who are not administrators, by reader: one
    // each at a time, and within their shares of the pool.
    struct LentReader {
        ReadingUser user;
        std::chrono::steady_clock::time_point since;
    };
    std::map<sqlite3*, LentReader> lentToUser_;
    std::map<ReadingUser, int> heldByUser_;
    // Users' reads waiting for a reader, by their turns, with their orders:
    // fixed, so that every waiter sees the same order (uses read at
    // different moments could each put another first, and nobody would
    // take a free reader).
    struct ReadWaiter {
        ReadingUser user;
        ReadOrder order;
        std::chrono::steady_clock::time_point since;
    };
    std::map<uint64_t, ReadWaiter> readWaiters_;
    uint64_t nextReadWaiter_ = 0;
    // How long users' last reads held a reader (seconds); their median is
    // a usual read's hold: one long read does not move it.
    std::array<double, 15> recentHolds_{};
    size_t recentHoldsCount_ = 0;
    double usualHoldLocked() const;
    helper::PoolShares readerShares_{{.capacity = kReadPoolSize,
                                      .reserve = kReadersReserve,
                                      .perUser = kReadersPerUser}};
    std::map<sqlite3*, std::chrono::steady_clock::time_point> idleSince_;
    // Slots of the pool whose reader was closed for idleness, or that a
    // reader set aside left.
    int closedReadSlots_ = 0;
    // Readers set aside now (at most the pool's size), and connections open
    // past the pool's size since such a reader came back: the next ones
    // given back are closed.
    int readersSetAside_ = 0;
    int readersOverSize_ = 0;
    // A load without a journal holds the file: a read that could answer from
    // a cache must not open a reader that waits on it (nor keep the log off).
    std::atomic<bool> loadingWithoutJournal_ = false;
    // commitsSoFar(); writtenOutsideLog_ while the file has no log.
    std::atomic<uint64_t> commits_ = 0;
    std::atomic<bool> writtenOutsideLog_ = false;
    void noteCommitted() { commits_.fetch_add(1, std::memory_order_acq_rel); }
    std::atomic<int> checkpointDeferrals_ = 0;
    bool readPoolOpened_ = false;
    bool userReadWaitsEnded_ = false;
    bool stopIdleCloser_ = false;
    mutable std::mutex poolMutex_;
    std::condition_variable poolCond_;
    std::condition_variable idleCond_;
    std::thread idleCloser_;
    mutable StatementCache statements_;

    // A search's probe of a trigram tile: its names up to the common mark
    // and the largest id among them. Kept while the names are as many
    // (names are only added, with growing ids, until an erase of all
    // history): a stale probe could only pick slower terms, never change an
    // answer, since the ranks' own tests decide membership.
    struct TileNames {
        int64_t names = 0;
        int64_t lastID = 0;
    };
    std::optional<TileNames> knownTileNames(const std::string& tile, int64_t allNames) const;
    void learnTileNames(const std::string& tile, int64_t allNames, TileNames names) const;
    mutable std::mutex tileNamesLock_;
    mutable int64_t tileNamesAt_ = -1;
    mutable std::unordered_map<std::string, TileNames> tileNames_;

    // The head's folder inodes a reader looked up, per read connection, for
    // the database as that connection last saw it (`data_version`, which
    // moves with every commit of another connection): a user's searches
    // ask the same folders' levels again and again. 0: no folder there.
    struct FolderInodes {
        int64_t dataVersion = -1;
        std::unordered_map<std::string, uint64_t> inodes;
        // Each folder's replacements (none for most).
        std::unordered_map<std::string, std::vector<uint64_t>> replacements;
    };
    // The connection's cache, as of the database the read on it sees;
    // none on the write connection or when more than fit are asked.
    FolderInodes* folderCache(sqlite3* connection, size_t asked) const;
    mutable std::mutex folderInodesLock_;
    mutable std::unordered_map<sqlite3*, FolderInodes> folderInodes_;

    mutable std::mutex readyCacheLock_;
    std::unordered_map<std::string, XIDSet> readyCache_;
    std::unordered_map<std::string, uint64_t> readyCacheChanges_;  // never shrinks
    uint64_t readyCacheEpoch_ = 0;
};

template <class OnRow>
void SnapshotHistoryStore::stepRows(sqlite3_stmt* statement, std::string_view operation, OnRow&& onRow) const {
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            onRow(statement);
            continue;
        }
        if (rc == SQLITE_DONE) return;
        throw HistoryStoreError(makeError(operation, sqlite3_db_handle(statement)));
    }
}

template <class Body>
auto SnapshotHistoryStore::withConsistentRead(const std::function<bool()>& isCancelled, Body&& body)
    -> std::invoke_result_t<Body&, sqlite3*> {
    using Result = std::invoke_result_t<Body&, sqlite3*>;
    if constexpr (std::is_void_v<Result>) {
        consistentRead(isCancelled, [&](sqlite3* c) { body(c); });
    } else {
        std::optional<Result> result;
        consistentRead(isCancelled, [&](sqlite3* c) { result.emplace(body(c)); });
        return std::move(*result);
    }
}

namespace testing {
// Runs between the ready-XID read and its cache update.
void setReadyXIDsReadHook(std::function<void()> hook);
// Read connections open through this SQLite VFS name ("" for the default);
// an unknown name makes every open fail.
void setReadConnectionVfs(std::string vfs);
// Giving a connection back skips its ROLLBACK, as if the ROLLBACK had failed.
void setReadRollbackSkipped(bool skipped);
// Name searches read the name indexes alone, never the trigram candidates.
void setNameCandidatesDisabled(bool disabled);
// How the search reads the baseline paths of a large rank: as its estimate
// picks, always in path order, or never.
enum class SearchPathWalk { estimated, always, never };
void setSearchPathWalk(SearchPathWalk walk);
// Runs inside a baseline write, once its entry rows are written.
void setBaselineRowsWrittenHook(std::function<void(sqlite3*)> hook);
// Runs inside every consistent read made for a user who is not an
// administrator, on its pooled connection, before the read's own work.
void setUserReadHook(std::function<void(const ReadingUser&)> hook);
// Runs each time a user who is not an administrator takes a pooled reader,
// outside the pool's lock: how many readers each call takes.
void setUserReaderTakenHook(std::function<void(const ReadingUser&)> hook);
// Runs under the pool's lock, in the order the pool decides: as a read of a
// user who is not an administrator begins to wait for a reader, and as such
// a user takes one, with the readers then left free for users. It must not
// call the store.
enum class ReaderQueueEvent { waits, takes };
void setUserReaderQueueHook(std::function<void(const ReadingUser&, ReaderQueueEvent, size_t freeLeft)> hook);
// Runs after each consistent read made for such a user on a pooled
// connection, with the thousands of SQLite instructions it ran (nested
// reads count in the read around them). While set, every such read counts.
void setUserReadStepsHook(std::function<void(const ReadingUser&, uint64_t)> hook);
}  // namespace testing

}  // namespace tr::history
