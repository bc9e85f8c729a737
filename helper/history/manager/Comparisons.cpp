// Comparisons of two snapshots of a volume, on the volume's queue inside the
// epoch: from the index when it holds both states, else from what it holds
// plus scans of the rest, which are offered to the index afterwards. The two
// most recent answers are kept, at most one of them with a tree.
#include <algorithm>

#include "helper/history/manager/IndexedComparison.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/runtime/CallerPresence.hpp"

namespace tr::history {

namespace {

using SnapshotIndex::ComparisonMode;
using SnapshotIndex::ShardedEntries;
using SnapshotIndex::SortedEntryList;

constexpr const char* kFullScanPurpose = "One-off full-scan comparison";
constexpr const char* kFallbackPurpose = "Comparison fallback full index";

// Two whole snapshots, diffed for the thread's caller: the diff of millions
// of entries stops when the caller goes, and a partial one is never kept.
SnapshotIndex::DiffOutput diffForCaller(const ShardedEntries& a, const ShardedEntries& b) {
    auto output = SnapshotIndex::diff(a, b, ComparisonMode::snapshotLineage, helper::currentCallerTest());
    if (helper::callerGone()) throw HistoryQueryCancelled();
    return output;
}

}  // namespace

Result<SnapshotHistoryManager::Comparison> SnapshotHistoryManager::diff(const apfs::VolumeInfo& volume, uint64_t xidA,
                                                                        const std::string& nameA, uint64_t xidB,
                                                                        const std::string& nameB, bool includeTree,
                                                                        bool ignoreExclusions) {
    std::optional<Comparison> answer;
    auto done = captureFailure([&] {
        // Done for this thread's caller: its reads stop there too when the caller goes.
        onVolumeQueue(volume.uuid, [&, caller = helper::currentCallerTest()] {
            const helper::CallerScope scope(caller);
            // Its turn may come long after its caller went: nothing mounted, nothing read.
            if (helper::callerGone()) throw HistoryQueryCancelled();
            answer = compare(volume, xidA, xidB, includeTree, ignoreExclusions, nameA, nameB);
        });
    });
    if (!done.ok()) return done.takeError();
    return std::move(*answer);
}

SnapshotHistoryManager::Comparison SnapshotHistoryManager::compare(const apfs::VolumeInfo& volume, uint64_t xidA,
                                                                   uint64_t xidB, bool includeTree, bool fullScan,
                                                                   const std::string& nameA,
                                                                   const std::string& nameB) {
    const ComparisonKey key{volume.uuid, xidA, xidB, includeTree, fullScan};
    if (auto hit = cachedComparison(key)) return std::move(*hit);
    if (includeTree) {
        // The new tree would evict the cached one when stored: let it go
        // now, so the helper never holds two whole trees at once.
        std::lock_guard lock(cacheLock);
        forgetOtherTreesLocked(key);
    }
    auto& history = store();
    // Every way out of a scanning path clears the client's progress line.
    auto publishDone = [&] { publishIndexProgress(volume.uuid, 0, kIndexPhaseDone, 0); };

    if (fullScan) {
        try {
            auto a = scanSnapshot(volume, nameA, xidA, kFullScanPurpose, true);
            if (!a.ok()) raise(a.takeError());
            auto b = scanSnapshot(volume, nameB, xidB, kFullScanPurpose, true);
            if (!b.ok()) raise(b.takeError());
            Comparison comparison;
            comparison.output = diffForCaller(*a, *b);
            if (includeTree) comparison.combinedEntries = std::make_shared<const SortedEntryList>(a->combinedSorted(*b));
            storeComparison(comparison, key);
            publishDone();
            return comparison;
        } catch (...) {
            publishDone();
            throw;
        }
    }

    const auto stateA = history.snapshotState(volume.uuid, xidA);
    const auto stateB = history.snapshotState(volume.uuid, xidB);
    if (stateA && stateB && (*stateA != "ready" || *stateB != "ready") && indexingMode() != IndexingMode::disabled) {
        // The index is everyone's: it runs to its end whoever waits for it.
        const helper::CallerScope noCaller({});
        auto indexed = indexOnVolumeQueue(volume, true);
        if (!indexed.ok()) raise(indexed.takeError());
    }
    const bool readyA = history.isReady(volume.uuid, xidA);
    const bool readyB = history.isReady(volume.uuid, xidB);

    if (readyA && readyB) {
        Comparison comparison;
        if (includeTree) {
            auto tree = indexedTreeComparison(history, volume.uuid, xidA, xidB);
            if (!tree) raise(historyError("Snapshot history does not contain both requested states"));
            comparison.output = std::move(tree->output);
            comparison.combinedEntries = std::move(tree->combinedEntries);
        } else {
            comparison.output = indexedRowsComparison(history, volume.uuid, xidA, xidB).output;
        }
        storeComparison(comparison, key);
        return comparison;
    }

    try {
        auto side = [&](bool ready, uint64_t xid, const std::string& name) {
            if (ready) {
                auto entries = history.withConsistentRead(
                    {}, [&](sqlite3* c) { return history.reconstructEntries(c, volume.uuid, xid); });
                if (!entries.isEmpty()) return std::make_shared<ShardedEntries>(std::move(entries));
            }
            auto scanned = scanSnapshot(volume, name, xid, kFallbackPurpose, false);
            if (!scanned.ok()) raise(scanned.takeError());
            return std::make_shared<ShardedEntries>(std::move(*scanned));
        };
        auto a = side(readyA, xidA, nameA);
        auto b = side(readyB, xidB, nameB);
        Comparison comparison;
        comparison.output = diffForCaller(*a, *b);
        if (includeTree) comparison.combinedEntries = std::make_shared<const SortedEntryList>(a->combinedSorted(*b));
        storeComparison(comparison, key);
        adoptComparisonScansLater(volume, xidA, nameA, std::move(a), xidB, nameB, std::move(b));
        publishDone();
        return comparison;
    } catch (...) {
        publishDone();
        throw;
    }
}

std::optional<SnapshotHistoryManager::Comparison> SnapshotHistoryManager::cachedComparison(const ComparisonKey& key) {
    std::lock_guard lock(cacheLock);
    auto it = comparisonCache.find(key);
    if (it == comparisonCache.end()) return std::nullopt;
    comparisonCacheOrder.remove(key);
    comparisonCacheOrder.push_back(key);
    return it->second;
}

void SnapshotHistoryManager::forgetOtherTreesLocked(const ComparisonKey& key) {
    for (auto it = comparisonCacheOrder.begin(); it != comparisonCacheOrder.end();) {
        if (it->includeTree && !(*it == key)) {
            comparisonCache.erase(*it);
            it = comparisonCacheOrder.erase(it);
        } else {
            ++it;
        }
    }
}

void SnapshotHistoryManager::storeComparison(const Comparison& comparison, const ComparisonKey& key) {
    std::lock_guard lock(cacheLock);
    // Tree answers can hold every entry of both snapshots: one at a time.
    if (key.includeTree) forgetOtherTreesLocked(key);
    comparisonCache.insert_or_assign(key, comparison);
    comparisonCacheOrder.remove(key);
    comparisonCacheOrder.push_back(key);
    while (comparisonCacheOrder.size() >= kCachedComparisons + 1) {
        comparisonCache.erase(comparisonCacheOrder.front());
        comparisonCacheOrder.pop_front();
    }
}

std::vector<SnapshotIndex::Entry> SnapshotHistoryManager::mergedEntries(
    const SnapshotHistoryStore::HistoryEntries& a, const SnapshotHistoryStore::HistoryEntries& b) {
    return history::mergedEntries(a, b);
}

}  // namespace tr::history
