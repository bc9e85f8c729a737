/*
 * Remembers, in memory and for a limited time, which snapshots refused a caller at a tree, so that
 * later checks need not ask them again. Refusals go in by uid, volume and tree; they come back
 * either as the list for one tree or as a yes or no for a folder, found by climbing through its
 * parents. Every access holds one lock, and both lookups and additions renew the caller's last
 * use, by which a full cache chooses whom to drop. The lists stay sorted, since the folder lookup
 * searches them by halves.
 */
#include "helper/service/ClosedInSnapshots.hpp"

#include <algorithm>
#include <functional>

#include "helper/service/HistoryVisibility.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::service {

// The bounds on callers and on trees must be at least 1: when full, `add` erases the smallest
// element, and an empty map has none.
ClosedInSnapshots::ClosedInSnapshots(size_t callersAtMost, size_t treesPerCaller, size_t snapshotsPerTree,
                                     double freshSeconds)
    : callersAtMost_(callersAtMost),
      treesPerCaller_(treesPerCaller),
      snapshotsPerTree_(snapshotsPerTree),
      freshFor_(freshSeconds) {}

// Allocated once and never deleted, so no destructor runs at exit while another thread may still
// use it.
ClosedInSnapshots& ClosedInSnapshots::shared() {
    static auto* kept = new ClosedInSnapshots(64, HistoryVisibility::kTreesJudgedInPartsPerCaller,
                                              HistoryVisibility::kDeletedTreeJudgesAtMost,
                                              HistoryVisibility::verdictSeconds());
    return *kept;
}

// The multiplication spreads small, neighbouring XIDs over the high bits before they are mixed
// with the name's hash. `std::hash` promises the same value only within one run, so keys must not
// be stored on disk.
uint64_t ClosedInSnapshots::key(const Stored& snapshot) {
    return std::hash<std::string>{}(snapshot.name) ^ (snapshot.xid * 0x9E3779B97F4A7C15ull);
}

// Measured on the steady clock, so setting the system time neither extends nor ends a verdict. At
// exactly the limit it is already stale.
bool ClosedInSnapshots::fresh(Clock::time_point at) const { return Clock::now() - at < freshFor_; }

// Returns a copy, which stays valid after the lock is released. A stale tree reads as empty but is
// left in place; `add` removes it.
ClosedInSnapshots::Kept ClosedInSnapshots::closedIn(uint32_t uid, const std::string& volume,
                                                    const std::string& tree) {
    std::lock_guard lock(lock_);
    const auto caller = callers_.find({uid, volume});
    if (caller == callers_.end()) return {};
    caller->second.lastUsed = Clock::now();
    const auto it = caller->second.trees.find(tree);
    if (it == caller->second.trees.end() || !fresh(it->second.at)) return {};
    return it->second.snapshots;
}

void ClosedInSnapshots::add(uint32_t uid, const std::string& volume, const std::string& tree,
                            const std::vector<Stored>& closed) {
    // Returning here keeps an empty answer from creating an entry or pushing out another caller.
    if (closed.empty()) return;
    std::lock_guard lock(lock_);
    // Only a caller not yet known needs room. Callers with nothing fresh go first, and one with
    // fresh refusals is dropped only if that freed no place.
    if (!callers_.contains({uid, volume}) && callers_.size() >= callersAtMost_) {
        std::erase_if(callers_, [&](const auto& caller) {
            return std::none_of(caller.second.trees.begin(), caller.second.trees.end(),
                                [&](const auto& t) { return fresh(t.second.at); });
        });
        if (callers_.size() >= callersAtMost_)
            callers_.erase(std::min_element(callers_.begin(), callers_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUsed < b.second.lastUsed;
            }));
    }
    auto& caller = callers_[{uid, volume}];
    caller.lastUsed = Clock::now();
    auto& trees = caller.trees;
    auto it = trees.find(tree);
    // A stale tree is dropped whole, so its old refusals do not gain a new lease from the ones
    // added now.
    if (it != trees.end() && !fresh(it->second.at)) {
        trees.erase(it);
        it = trees.end();
    }
    if (it == trees.end()) {
        if (trees.size() >= treesPerCaller_) {
            std::erase_if(trees, [&](const auto& t) { return !fresh(t.second.at); });
            if (trees.size() >= treesPerCaller_)
                trees.erase(std::min_element(trees.begin(), trees.end(), [](const auto& a, const auto& b) {
                    return a.second.at < b.second.at;
                }));
        }
        // The tree's age is its first verdict's: none outlives it.
        it = trees.emplace(tree, Tree{{}, Clock::now()}).first;
    }
    auto& kept = it->second.snapshots;
    for (const auto& snapshot : closed) {
        const std::pair<uint64_t, uint64_t> entry{snapshot.xid, key(snapshot)};
        // Inserting at the lower bound keeps the list sorted and finds duplicates on the way.
        const auto at = std::lower_bound(kept.begin(), kept.end(), entry);
        if (at != kept.end() && *at == entry) continue;
        // Comes after the duplicate test, so known entries pass even when the tree is full. With a
        // bound of 2 and XIDs 5 and 9 kept, 9 is skipped and 12 ends the loop.
        if (kept.size() >= snapshotsPerTree_) break;
        kept.insert(at, entry);
    }
}

bool ClosedInSnapshots::closedAtOrAbove(uint32_t uid, const std::string& volume, std::string_view folder,
                                        const Stored& snapshot) {
    const std::pair<uint64_t, uint64_t> entry{snapshot.xid, key(snapshot)};
    std::lock_guard lock(lock_);
    const auto caller = callers_.find({uid, volume});
    if (caller == callers_.end()) return false;
    caller->second.lastUsed = Clock::now();
    // A missing or stale level does not end the climb, because a tree further up may still hold a
    // fresh refusal. The climb ends when the parent level is empty.
    for (std::string_view level = folder; !level.empty(); level = IndexPaths::parentLevel(level)) {
        const auto it = caller->second.trees.find(level);
        if (it == caller->second.trees.end() || !fresh(it->second.at)) continue;
        if (std::binary_search(it->second.snapshots.begin(), it->second.snapshots.end(), entry)) return true;
    }
    return false;
}

}  // namespace tr::service
