// Comparisons of two snapshot states that the history index holds, read from
// the store alone. Both functions describe the change from A to B as given,
// whichever of the two is older.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/rules/SnapshotDiff.hpp"
#include "shared/rules/SortedEntryList.hpp"

namespace tr::history {

struct IndexedComparison {
    SnapshotIndex::DiffOutput output;
    // Shared with the cache and the artifact writer: never copied whole.
    // Absent for rows only.
    std::shared_ptr<const SnapshotIndex::SortedEntryList> combinedEntries;
};

// Rows only: the net change between the two XIDs, read in one consistent
// read. The store walks changes from the lower XID to the higher, so for a
// newer A its before and after states swap places.
IndexedComparison indexedRowsComparison(SnapshotHistoryStore& store, std::string_view volumeUUID, uint64_t xidA,
                                        uint64_t xidB);

// Rows and tree: both states walked side by side in path order in one
// consistent read, holding only the tree and the paths where they differ.
// Nothing when either state reconstructs empty.
std::optional<IndexedComparison> indexedTreeComparison(SnapshotHistoryStore& store, std::string_view volumeUUID,
                                                       uint64_t xidA, uint64_t xidB);

// The same answer from both states reconstructed whole, each in its own
// consistent read: for differences past the row cap, where the rows kept
// follow the order of the full maps.
std::optional<IndexedComparison> fullStateTreeComparison(SnapshotHistoryStore& store, std::string_view volumeUUID,
                                                         uint64_t xidA, uint64_t xidB);

// The union of two states, B's entry where both hold a path, sorted by path
// bytes.
std::vector<SnapshotIndex::Entry> mergedEntries(const SnapshotHistoryStore::HistoryEntries& a,
                                                const SnapshotHistoryStore::HistoryEntries& b);

}  // namespace tr::history
