// Dropping cached comparisons when the history they were made from changes.
#include "helper/history/manager/SnapshotHistoryManager.hpp"

namespace tr::history {

namespace {

// Three overloads drop a volume's cached comparisons: all of them, those with one snapshot on
// either side, or those with any snapshot of a set. They share this walk, which holds cacheLock
// throughout and takes each match out of both the map and the recency list, so neither keeps a key
// the other lost.
template <class Match>
void forgetMatching(SnapshotHistoryManager& manager, std::string_view volumeUUID, Match&& match) {
    const std::string key = SnapshotHistoryStore::volumeKey(volumeUUID);
    std::lock_guard lock(manager.cacheLock);
    auto& order = manager.comparisonCacheOrder;
    for (auto it = order.begin(); it != order.end();) {
        if (SnapshotHistoryStore::volumeKey(it->volumeUUID) == key && match(*it)) {
            // The map goes first, because the key passed to it lives in the list node erased next.
            manager.comparisonCache.erase(*it);
            it = order.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void SnapshotHistoryManager::forgetComparisons(std::string_view volumeUUID) {
    forgetMatching(*this, volumeUUID, [](const ComparisonKey&) { return true; });
}

void SnapshotHistoryManager::forgetComparisons(std::string_view volumeUUID, uint64_t xid) {
    forgetMatching(*this, volumeUUID, [xid](const ComparisonKey& k) { return k.xidA == xid || k.xidB == xid; });
}

void SnapshotHistoryManager::forgetComparisons(std::string_view volumeUUID, const std::set<uint64_t>& xids) {
    forgetMatching(*this, volumeUUID,
                   [&xids](const ComparisonKey& k) { return xids.contains(k.xidA) || xids.contains(k.xidB); });
}

}  // namespace tr::history
