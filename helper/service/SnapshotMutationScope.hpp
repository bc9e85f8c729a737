// The per-volume count of snapshot-set changes in flight (batch deletions,
// the scheduler's deletions). While a volume is in scope the snapshot-change
// hook sends no push of its own and listings start no size measurement; the
// one that ends the scope schedules the push. It refuses and blocks nothing.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace tr::service {

class SnapshotMutationScope {
public:
    static SnapshotMutationScope& shared();

    void begin(const std::string& volumeUUID);
    // True when the volume left the scope (also for an end without a begin).
    bool end(const std::string& volumeUUID);
    bool isActive(const std::string& volumeUUID) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, int> depth_;  // lower-cased UUID -> count >= 1
};

// Begins on construction and ends once, on end() or at destruction.
class SnapshotMutationScopeGuard {
public:
    explicit SnapshotMutationScopeGuard(std::string volumeUUID, SnapshotMutationScope& scope = SnapshotMutationScope::shared())
        : scope_(scope), volume_(std::move(volumeUUID)) {
        scope_.begin(volume_);
    }
    ~SnapshotMutationScopeGuard() { end(); }
    bool end() {
        if (ended_) return false;
        ended_ = true;
        return scope_.end(volume_);
    }
    SnapshotMutationScopeGuard(const SnapshotMutationScopeGuard&) = delete;
    SnapshotMutationScopeGuard& operator=(const SnapshotMutationScopeGuard&) = delete;

private:
    SnapshotMutationScope& scope_;
    std::string volume_;
    bool ended_ = false;
};

}  // namespace tr::service
