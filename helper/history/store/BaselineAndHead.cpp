// The full entry lists of a volume: the baseline write and the delta of a
// new scan against the head.
#include <fcntl.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "helper/history/store/BaselineStaging.hpp"
#include "helper/history/store/HistorySchema.hpp"
#include "helper/history/store/NameIndex.hpp"
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::history {

using SnapshotIndex::Entry;

namespace {

// In path byte order, on four threads for a large volume: on one the sort
// took about 1.5 s of a million-entry load.
void sortBaselineByPath(std::vector<const Entry*>& entries) {
    const auto byPath = [](const Entry* a, const Entry* b) { return a->path < b->path; };
    constexpr size_t kParts = 4;
    if (entries.size() < 65536) {
        std::sort(entries.begin(), entries.end(), byPath);
        return;
    }
    std::array<std::vector<const Entry*>::iterator, kParts + 1> at;
    for (size_t i = 0; i <= kParts; ++i) at[i] = entries.begin() + static_cast<ptrdiff_t>(entries.size() * i / kParts);
    runtime::DispatchQueue::concurrentPerform(kParts, [&](size_t i) { std::sort(at[i], at[i + 1], byPath); });
    runtime::DispatchQueue::concurrentPerform(
        2, [&](size_t half) { std::inplace_merge(at[2 * half], at[2 * half + 1], at[2 * half + 2], byPath); });
    std::inplace_merge(at[0], at[2], at[4], byPath);
}

// Starts the kernel's write-out of what a load without a journal wrote so
// far, on another thread while the writer goes on: the COMMIT's sync then
// waits only for the rest. A hint; durability still rests on that sync.
void startLoadWriteOut(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return;
    runtime::DispatchQueue::global(runtime::QoS::utility).async([path = std::string(file)] {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    });
}

}  // namespace

int SnapshotHistoryStore::bindNodeRow(sqlite3_stmt* s, const Entry& e, std::string_view volumeKey, int first,
                                      sqlite3_destructor_type lifetime) {
    const std::string_view path = e.path;
    const int codes[] = {
        bindText(s, first, volumeKey, lifetime),
        bindText(s, first + 1, path, lifetime),
        sqlite3_bind_int(s, first + 2, SnapshotIndex::rawValue(e.type)),
        bindUnsigned(s, first + 3, e.inode),
        bindUnsigned(s, first + 4, e.parentInode),
        bindSigned(s, first + 5, e.size),
        bindSigned(s, first + 6, e.mtimeNS),
        bindSigned(s, first + 7, e.metaBits),
        bindSigned(s, first + 8, e.generation),
        bindText(s, first + 9, IndexPaths::lastComponent(path), lifetime),
    };
    for (int rc : codes)
        if (rc != SQLITE_OK) return rc;
    return SQLITE_OK;
}

void SnapshotHistoryStore::writeBaseline(std::string_view volumeUUID, uint64_t xid, const std::vector<Entry>& entries) {
    const std::string key = volumeKey(volumeUUID);
    // Inserting in primary-key (byte) order appends to the right edge of each
    // index instead of splitting pages all over it: about 4x faster.
    std::vector<const Entry*> ordered;
    ordered.reserve(entries.size());
    for (const Entry& e : entries) ordered.push_back(&e);
    sortBaselineByPath(ordered);
    loadBaseline(key, xid, [&](std::initializer_list<const char*> tables) { insertNodeRows(key, ordered, tables); });
}

void SnapshotHistoryStore::writeBaseline(std::string_view volumeUUID, uint64_t xid, BaselineStaging& staged) {
    const std::string key = volumeKey(volumeUUID);
    if (staged.volumeKey() != key)
        throw HistoryStoreError(operationError("write baseline", "the staged entries belong to another volume"));
    staged.finish();
    std::lock_guard g(lock_);
    // Attached outside the load's transaction (SQLite attaches no file
    // inside one), detached on every path.
    run(fmt::format("ATTACH ? AS {}", BaselineStaging::kSchemaName), {std::string_view(staged.path())});
    struct Detach {
        sqlite3* db;
        ~Detach() {
            const std::string sql = fmt::format("DETACH {}", BaselineStaging::kSchemaName);
            (void)sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
    } detach{db_};
    loadBaseline(key, xid, [&](std::initializer_list<const char*> tables) {
        // SQLite's sorter puts them in key order: runs of the cache's size,
        // spilled to temporary files and merged, never the whole set at once.
        exec(fmt::format("PRAGMA cache_size=-{}", kBulkLoadSortRunKiB));
        // Read once, in order, for the sort: through a map (the load's window
        // applies to every attached file) its pages would stay resident beside
        // the load's cache and the sorter's runs.
        exec(fmt::format("PRAGMA {}.mmap_size=0", BaselineStaging::kSchemaName));
        for (const char* table : tables)
            exec(fmt::format("INSERT INTO main.{} SELECT * FROM {}.{} ORDER BY path", table,
                             BaselineStaging::kSchemaName, BaselineStaging::kRowsTable));
        exec(fmt::format("PRAGMA cache_size=-{}", kBulkLoadCacheKiB));
    });
}

void SnapshotHistoryStore::loadBaseline(const std::string& key, uint64_t xid,
                                        const std::function<void(std::initializer_list<const char*>)>& insertRows) {
    std::lock_guard g(lock_);
    // The first load of a database that holds no history goes without a
    // journal; any other keeps the rows it replaces until its COMMIT.
    const bool unjournaled = holdsNoHistory() && beginUnjournaledLoad();
    // A larger cache and map window while the rows and their indexes are
    // written, and sorts on worker threads; the usual ones afterwards on
    // every path. (temp_store changes only outside a transaction.)
    struct LoadSettings {
        SnapshotHistoryStore& store;
        explicit LoadSettings(SnapshotHistoryStore& s) : store(s) {
            store.exec(cacheAndMapPragmas(kBulkLoadCacheKiB, kBulkLoadMmapBytes) + ";" + kBulkLoadSortPragmas);
        }
        ~LoadSettings() {
            const std::string usual =
                cacheAndMapPragmas(kWriteCacheKiB, kWriteMmapBytes) + ";" + kUsualSortPragmas;
            (void)sqlite3_exec(store.db_, usual.c_str(), nullptr, nullptr, nullptr);
            sqlite3_db_release_memory(store.db_);
        }
    } settings(*this);
    try {
        exec("BEGIN IMMEDIATE");
        // Written over a baseline, the rows a search in slices walks move.
        if (const auto record = volumeState(key, db_); record && record->baselineXID) noteRewrite(key);
        run("DELETE FROM baseline_nodes WHERE volume_uuid=?", {std::string_view(key)});
        run("DELETE FROM head_nodes WHERE volume_uuid=?", {std::string_view(key)});
        run("DELETE FROM changes WHERE volume_uuid=?", {std::string_view(key)});
        // The only volume's rows: build the secondary indexes once after the
        // load rather than row by row. Beside another volume's rows that
        // rebuild would cost more than it saves.
        const bool alone = unjournaled || (!hasAnyRow("SELECT 1 FROM baseline_nodes LIMIT 1", "execute statement") &&
                                           !hasAnyRow("SELECT 1 FROM head_nodes LIMIT 1", "execute statement"));
        if (alone) {
            exec(kNodeSecondaryIndexDrops);
            insertRows({"baseline_nodes"});
            hooks::afterBaselineRowsWritten(db_);
            // The sorter's runs are as large as the cache: a smaller one while
            // the indexes are built gives its worker threads several to sort.
            exec(fmt::format("PRAGMA cache_size=-{}", kBulkLoadSortRunKiB));
            exec(kHistorySchema);
            exec(fmt::format("PRAGMA cache_size=-{}", kBulkLoadCacheKiB));
            // The head starts as the baseline. Into an empty table of the same
            // shape (a database whose head has row ids) SQLite copies the
            // records and index entries as they are; a head without row ids
            // takes the rows in its key's order, each appended.
            exec("INSERT INTO head_nodes SELECT * FROM baseline_nodes");
            if (unjournaled) startLoadWriteOut(db_);
        } else {
            insertRows({"baseline_nodes", "head_nodes"});
            hooks::afterBaselineRowsWritten(db_);
        }
        recordVolumeNames(*this, key);
        // The names of a whole volume arrive in many small trigram segments;
        // a search reads every segment for each trigram of its query, so
        // they are merged into one.
        exec("INSERT INTO history_names_trigram(history_names_trigram) VALUES('optimize')");
        run("UPDATE snapshots SET state='ready' WHERE volume_uuid=? AND xid=?", {std::string_view(key), xid});
        {
            Statement s = prepare("UPDATE volumes SET baseline_xid=?,head_xid=?,state=? WHERE uuid=?");
            bindUnsigned(s.get(), 1, xid);
            bindUnsigned(s.get(), 2, xid);
            bindText(s.get(), 3, stateText(HistoryVolumeState::healthy));
            bindText(s.get(), 4, key);
            if (sqlite3_step(s.get()) != SQLITE_DONE) throw HistoryStoreError(makeError("execute statement"));
        }
        exec("COMMIT");
    } catch (...) {
        if (unjournaled) discardUnjournaledLoad();
        else (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (unjournaled) finishUnjournaledLoad();
    noteReadyXID(key, xid);
}

void SnapshotHistoryStore::insertNodeRows(const std::string& volumeKey, const std::vector<const Entry*>& entries,
                                          std::initializer_list<const char*> tables) {
    // Many rows to a statement: a step per row cost about a fifth of a
    // large load. The entries and the key outlive the statements, so their
    // texts are bound without a copy.
    constexpr size_t kRowsPerInsert = 32;
    constexpr int kColumns = 10;
    const auto insertInto = [](const char* table, size_t rows) {
        std::string sql = fmt::format("INSERT INTO {} VALUES", table);
        for (size_t r = 0; r < rows; ++r) sql += r ? ",(?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?)";
        return sql;
    };
    struct Inserts {
        Statement many;
        Statement one;
    };
    std::vector<Inserts> statements;
    for (const char* table : tables)
        statements.push_back({prepare(insertInto(table, kRowsPerInsert)), prepare(insertInto(table, 1))});
    for (size_t i = 0; i < entries.size();) {
        const size_t rows = entries.size() - i >= kRowsPerInsert ? kRowsPerInsert : 1;
        for (Inserts& insert : statements) {
            sqlite3_stmt* s = rows == 1 ? insert.one.get() : insert.many.get();
            int rc = SQLITE_OK;
            for (size_t r = 0; r < rows && rc == SQLITE_OK; ++r)
                rc = bindNodeRow(s, *entries[i + r], volumeKey, static_cast<int>(r) * kColumns + 1, SQLITE_STATIC);
            if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE)
                throw HistoryStoreError(makeError("execute statement", sqlite3_db_handle(s)));
            sqlite3_reset(s);
        }
        i += rows;
    }
}

ChangeMap SnapshotHistoryStore::headChanges(std::string_view volumeUUID, SnapshotIndex::ShardedEntries& scanned) {
    const std::string key = volumeKey(volumeUUID);
    ChangeMap changes;
    withConsistentRead(nullptr, [&](sqlite3* c) {
        PagedReads paged(c);
        compareHeadRows(key, scanned, changes, c);
    });
    scanned.forEachEntry([&](const Entry& e) { changes.emplace(e.path, PathTransition{std::nullopt, e}); });
    return changes;
}

void SnapshotHistoryStore::compareHeadRows(const std::string& volumeKey, SnapshotIndex::ShardedEntries& scanned,
                                           ChangeMap& into, sqlite3* connection) const {
    Statement s = prepare(kHeadRowsStatement, connection);
    bindText(s.get(), 1, volumeKey);
    // Rows are streamed: the head is never held in memory, and only changed
    // paths are copied out of the row.
    stepRows(s.get(), "read history head", [&](sqlite3_stmt* row) {
        if (columnIsNull(row, 1)) return;
        const auto type = SnapshotIndex::entryTypeFromRaw(sqlite3_column_int64(row, 1));
        if (!type) return;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        const std::string_view path =
            text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(row, 0))) : std::string_view();
        auto matchHead = [&](const Entry& head) {
            return head.type == *type && head.inode == columnUnsigned(row, 2) &&
                   head.parentInode == columnUnsigned(row, 3) && head.size == sqlite3_column_int64(row, 4) &&
                   head.mtimeNS == sqlite3_column_int64(row, 5) && head.metaBits == sqlite3_column_int64(row, 6) &&
                   head.generation == sqlite3_column_int64(row, 7);
        };
        std::optional<Entry> scannedEntry = scanned.removeValue(path);
        if (scannedEntry && matchHead(*scannedEntry)) return;
        Entry head{*type,
                   std::string(path),
                   columnUnsigned(row, 2),
                   columnUnsigned(row, 3),
                   sqlite3_column_int64(row, 4),
                   sqlite3_column_int64(row, 5),
                   sqlite3_column_int64(row, 6),
                   sqlite3_column_int64(row, 7)};
        std::string key = head.path;
        into.insert_or_assign(std::move(key), PathTransition{std::move(head), std::move(scannedEntry)});
    });
}

}  // namespace tr::history
