#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/history/store/SnapshotHistoryStore.hpp"

namespace tr::service {

// The snapshots in which each caller could neither list nor pass through a
// gone tree's folder, per volume and tree: a tree judged by more snapshots
// than one check mounts is decided over the next checks, each mounting only
// snapshots not judged yet. A snapshot never changes, so such a verdict
// stands while the snapshot does (keyed by XID and name; one deleted is no
// longer a judge, one taken since is judged when asked). Only refusals are
// kept: a check that did not answer or a mount that failed is asked again,
// and a verdict the caller's ids outgrew errs on hiding, for a minute at
// most from the tree's first.
//
// Bound: `treesPerCaller` trees of `snapshotsPerTree` snapshots for each of
// `callersAtMost` callers and volumes. When full, the caller and volume
// used longest ago gives way, so no caller's kept refusals go first by its
// uid alone.
class ClosedInSnapshots {
public:
    using Stored = history::SnapshotHistoryStore::StoredSnapshot;
    // (XID, key of XID and name), sorted.
    using Kept = std::vector<std::pair<uint64_t, uint64_t>>;

    ClosedInSnapshots(size_t callersAtMost, size_t treesPerCaller, size_t snapshotsPerTree, double freshSeconds);
    static ClosedInSnapshots& shared();
    static uint64_t key(const Stored& snapshot);

    // The snapshots kept for the tree, sorted; none once stale.
    Kept closedIn(uint32_t uid, const std::string& volume, const std::string& tree);
    void add(uint32_t uid, const std::string& volume, const std::string& tree, const std::vector<Stored>& closed);
    // Whether the caller's walk to the folder was refused in the snapshot at
    // a kept tree it lies in or is.
    bool closedAtOrAbove(uint32_t uid, const std::string& volume, std::string_view folder, const Stored& snapshot);

private:
    using Clock = std::chrono::steady_clock;
    struct Tree {
        Kept snapshots;
        Clock::time_point at;
    };
    struct Caller {
        std::map<std::string, Tree, std::less<>> trees;
        Clock::time_point lastUsed;
    };
    bool fresh(Clock::time_point at) const;

    const size_t callersAtMost_;
    const size_t treesPerCaller_;
    const size_t snapshotsPerTree_;
    const std::chrono::duration<double> freshFor_;
    std::mutex lock_;
    std::map<std::pair<uint32_t, std::string>, Caller> callers_;
};

}  // namespace tr::service
