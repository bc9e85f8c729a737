#include "helper/history/store/NameIndex.hpp"

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"

namespace tr::history {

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
