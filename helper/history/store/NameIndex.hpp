// The distinct names of the history and their trigram index, written in the
// transactions that write the names' rows.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "helper/history/store/SQLiteStatement.hpp"

namespace tr::history {

class SnapshotHistoryStore;

class NameRecorder {
public:
    // Prepares on the store's write connection; the caller holds lock().
    explicit NameRecorder(const SnapshotHistoryStore& store);
    // A name already known costs one index probe.
    void record(std::string_view name);

private:
    const SnapshotHistoryStore& store_;
    Statement insertName_;
    Statement insertTrigrams_;
};

// Records the names of a volume's baseline rows: the names first, then the
// trigrams of the new ones in one statement with a larger pending buffer,
// which spares the trigram index most of its segment merges. The caller
// holds lock() inside a write transaction.
void recordVolumeNames(SnapshotHistoryStore& store, std::string_view volumeKey);

// Whether the trigram index can narrow a search for `query`: it needs a run
// of three characters without "%" or "_" (which its LIKE reads as wildcards).
bool hasTrigramRun(std::string_view query);

// How a name search finds its names: the name indexes alone (every name of
// the volume read), or narrowed first to the trigram index's candidates.
enum class NameFilter { reference, candidates };
// The filter for `query`; tests may force the reference.
NameFilter nameFilterFor(std::string_view query);
// The leading table expression of the candidate form; its one parameter is
// "%" + the query + "%", unescaped: the trigram LIKE knows no ESCAPE and
// reads "%" and "_" as wildcards, which only widens the candidates.
inline constexpr const char* kCandidateNames =
    "WITH candidate_names AS MATERIALIZED (SELECT name FROM history_names_trigram WHERE name LIKE ?),\n";
inline constexpr const char* kInCandidates = " AND name IN (SELECT name FROM candidate_names)";

}  // namespace tr::history
