#include "helper/history/store/NameIndex.hpp"

#include <fmt/format.h>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"

namespace tr::history {
namespace {

// The trigram index's pending buffer: its default, and the one of a bulk
// insert (about 80 MiB more resident while it fills). A million names fit
// in one buffer: written as one segment, they leave 'optimize' no merge.
constexpr int kDefaultTrigramBufferBytes = 1024 * 1024;
constexpr int kBulkTrigramBufferBytes = 64 * 1024 * 1024;

}  // namespace

NameRecorder::NameRecorder(const SnapshotHistoryStore& store)
    : store_(store),
      insertName_(store.prepare("INSERT OR IGNORE INTO history_names(name) VALUES(?)")),
      insertTrigrams_(store.prepare("INSERT INTO history_names_trigram(rowid,name) VALUES(?,?)")) {}

void NameRecorder::record(std::string_view name) {
    sqlite3* db = store_.writeConnection();
    if (bindText(insertName_.get(), 1, name) != SQLITE_OK || sqlite3_step(insertName_.get()) != SQLITE_DONE)
        throw HistoryStoreError(store_.makeError("execute statement"));
    sqlite3_reset(insertName_.get());
    if (sqlite3_changes(db) != 1) return;
    if (bindSigned(insertTrigrams_.get(), 1, sqlite3_last_insert_rowid(db)) != SQLITE_OK ||
        bindText(insertTrigrams_.get(), 2, name) != SQLITE_OK || sqlite3_step(insertTrigrams_.get()) != SQLITE_DONE)
        throw HistoryStoreError(store_.makeError("execute statement"));
    sqlite3_reset(insertTrigrams_.get());
}

void recordVolumeNames(SnapshotHistoryStore& store, std::string_view volumeKey) {
    // New names take ids above the largest one: the trigram rows to add.
    int64_t lastKnown = 0;
    {
        Statement s = store.prepare("SELECT coalesce(max(id),0) FROM history_names");
        if (sqlite3_step(s.get()) != SQLITE_ROW) throw HistoryStoreError(store.makeError("execute statement"));
        lastKnown = sqlite3_column_int64(s.get(), 0);
    }
    // Each distinct name once, in order, from the baseline's name index.
    store.run("INSERT OR IGNORE INTO history_names(name) SELECT DISTINCT name FROM baseline_nodes WHERE volume_uuid=?",
              {volumeKey});
    // The buffer is a setting kept in the index's own table: set for this
    // statement, then back to the default and the table as it was.
    store.exec(fmt::format("INSERT INTO history_names_trigram(history_names_trigram,rank) VALUES('hashsize',{})",
                           kBulkTrigramBufferBytes));
    Statement trigrams =
        store.prepare("INSERT INTO history_names_trigram(rowid,name) SELECT id,name FROM history_names WHERE id>?");
    if (bindSigned(trigrams.get(), 1, lastKnown) != SQLITE_OK || sqlite3_step(trigrams.get()) != SQLITE_DONE)
        throw HistoryStoreError(store.makeError("execute statement"));
    store.exec(fmt::format("INSERT INTO history_names_trigram(history_names_trigram,rank) VALUES('hashsize',{});"
                           "DELETE FROM history_names_trigram_config WHERE k='hashsize'",
                           kDefaultTrigramBufferBytes));
}

NameFilter nameFilterFor(std::string_view query) {
    if (hooks::nameCandidatesDisabled()) return NameFilter::reference;
    return hasTrigramRun(query) ? NameFilter::candidates : NameFilter::reference;
}

bool hasTrigramRun(std::string_view query) {
    int run = 0;
    for (char ch : query) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '%' || ch == '_') {
            run = 0;
            continue;
        }
        // Continuation bytes belong to the character already counted.
        if ((byte & 0xC0) == 0x80) continue;
        if (++run >= 3) return true;
    }
    return false;
}

}  // namespace tr::history
