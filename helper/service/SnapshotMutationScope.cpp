/*
 * Counts the begins in flight for each volume under one mutex, keyed by lower-cased UUID, so
 * overlapping batches keep a volume in scope until the last one ends.
 */
#include "helper/service/SnapshotMutationScope.hpp"

#include "shared/core/Uuid.hpp"

namespace tr::service {

SnapshotMutationScope& SnapshotMutationScope::shared() {
    // Never deleted, so callers that still run while the process exits find a live object.
    static SnapshotMutationScope* scope = new SnapshotMutationScope();
    return *scope;
}

void SnapshotMutationScope::begin(const std::string& volumeUUID) {
    std::lock_guard lock(lock_);
    ++depth_[toLower(volumeUUID)];
}

bool SnapshotMutationScope::end(const std::string& volumeUUID) {
    const std::string key = toLower(volumeUUID);
    std::lock_guard lock(lock_);
    auto it = depth_.find(key);
    if (it == depth_.end()) return true;
    // After two begins the first end leaves 1 and answers false; the second erases the entry.
    if (--it->second < 1) {
        depth_.erase(it);
        return true;
    }
    return false;
}

bool SnapshotMutationScope::isActive(const std::string& volumeUUID) const {
    std::lock_guard lock(lock_);
    auto it = depth_.find(toLower(volumeUUID));
    return it != depth_.end() && it->second > 0;
}

}  // namespace tr::service
