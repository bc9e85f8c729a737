#include "helper/history/manager/IndexedComparison.hpp"

#include <utility>

namespace tr::history {

namespace {

using HistoryEntries = SnapshotHistoryStore::HistoryEntries;
using SnapshotIndex::ComparisonMode;
using SnapshotIndex::Entry;

SnapshotIndex::EntryMap entryMap(HistoryEntries&& entries) {
    SnapshotIndex::EntryMap map(entries.size());
    for (auto& [path, entry] : entries) map.insert(std::move(entry));
    return map;
}

// One pass, moves, then the row cap.
SnapshotIndex::DiffOutput diffIndexed(const SnapshotIndex::EntryMap& a, const SnapshotIndex::EntryMap& b) {
    return SnapshotIndex::diff(a, b, ComparisonMode::snapshotLineage);
}

}  // namespace

IndexedComparison indexedRowsComparison(SnapshotHistoryStore& store, std::string_view volumeUUID, uint64_t xidA,
                                        uint64_t xidB) {
    const uint64_t lower = std::min(xidA, xidB), upper = std::max(xidA, xidB);
    auto net = store.withConsistentRead({}, [&](sqlite3* c) { return store.netChange(c, volumeUUID, lower, upper); });
    auto before = entryMap(std::move(net.before));
    auto after = entryMap(std::move(net.after));
    IndexedComparison out;
    out.output = xidA <= xidB ? diffIndexed(before, after) : diffIndexed(after, before);
    out.output.truncated = out.output.truncated || net.truncated;
    return out;
}

std::optional<IndexedComparison> indexedTreeComparison(SnapshotHistoryStore& store, std::string_view volumeUUID,
                                                       uint64_t xidA, uint64_t xidB) {
    // The tree is the union of both states; the diff needs only the paths
    // where they differ, so neither state is held whole.
    IndexedComparison out;
    auto tree = std::make_shared<SnapshotIndex::SortedEntryList>();
    SnapshotIndex::EntryMap changedA, changedB;
    bool anyA = false, anyB = false;
    size_t differing = 0;
    const bool walked = store.withConsistentRead({}, [&](sqlite3* c) {
        // Sized once: doubling a vector of a million entries held both
        // copies at its peak.
        auto reserve = [&](size_t bound) { tree->reserve(bound); };
        return store.walkStatePair(c, volumeUUID, xidA, xidB, reserve, [&](const Entry* a, const Entry* b) {
            anyA = anyA || a;
            anyB = anyB || b;
            if (!a || !b || !(*a == *b)) {
                ++differing;
                if (a) changedA.insert(*a);
                if (b) changedB.insert(*b);
            }
            tree->push_back(b ? *b : *a);
        });
    });
    if (!walked || !anyA || !anyB) return std::nullopt;
    // Past the row cap, which rows are kept follows the iteration order of
    // the full maps: only the whole states give the same answer.
    if (differing > size_t(SnapshotIndex::maxMaterializedDiffRows)) {
        tree.reset();
        return fullStateTreeComparison(store, volumeUUID, xidA, xidB);
    }
    out.output = diffIndexed(changedA, changedB);
    out.combinedEntries = std::move(tree);
    return out;
}

std::optional<IndexedComparison> fullStateTreeComparison(SnapshotHistoryStore& store, std::string_view volumeUUID,
                                                         uint64_t xidA, uint64_t xidB) {
    auto reconstruct = [&](uint64_t xid) {
        return store.withConsistentRead({}, [&](sqlite3* c) { return store.reconstructHistoryEntries(volumeUUID, xid, c); });
    };
    auto a = reconstruct(xidA);
    auto b = reconstruct(xidB);
    if (a.empty() || b.empty()) return std::nullopt;
    IndexedComparison out;
    out.combinedEntries = std::make_shared<const SnapshotIndex::SortedEntryList>(mergedEntries(a, b));
    out.output = diffIndexed(entryMap(std::move(a)), entryMap(std::move(b)));
    return out;
}

std::vector<SnapshotIndex::Entry> mergedEntries(const HistoryEntries& a, const HistoryEntries& b) {
    // Both maps are ordered by path bytes: one merge walk.
    std::vector<SnapshotIndex::Entry> out;
    out.reserve(std::max(a.size(), b.size()));
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() || j != b.end()) {
        if (j == b.end() || (i != a.end() && i->first < j->first)) {
            out.push_back((i++)->second);
        } else {
            if (i != a.end() && i->first == j->first) ++i;
            out.push_back((j++)->second);
        }
    }
    return out;
}

}  // namespace tr::history
