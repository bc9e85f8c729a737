/*
 * Compares two path-keyed trees by looking up each entry of one in the other, then pairs leftover
 * deletions and additions by inode into moves, and last cuts the rows to the limit. The sharded
 * form runs the first step once per shard in parallel and merges the partial lists before looking
 * for moves. Moves must come before the cut, since a pair split by it could no longer be matched
 * and the total would count it twice. A stop request ends the loops early.
 */
#include "shared/rules/SnapshotDiff.hpp"

#include <algorithm>
#include <unordered_map>

#include "shared/runtime/DispatchQueue.hpp"

namespace tr::SnapshotIndex {

namespace {

// Expects two entries of equal path and type. Inodes count only in snapshotLineage, where a file
// replaced by an identical one under the same path still shows as modified.
bool isModified(const Entry& x, const Entry& y, ComparisonMode mode) {
    const bool inodeChanged = mode == ComparisonMode::snapshotLineage && x.inode != y.inode;
    // Size and time of a directory are left out: adding or removing a child changes its time,
    // which would report the parent along with each child.
    if (x.type == EntryType::directory) return inodeChanged || x.metaBits != y.metaBits;
    // Versions only count when both sides know theirs.
    const bool versionChanged = mode != ComparisonMode::independentTrees && x.generation != 0 && y.generation != 0 &&
                                x.generation != y.generation;
    return inodeChanged || x.size != y.size || x.mtimeNS != y.mtimeNS || x.metaBits != y.metaBits || versionChanged;
}

// Cuts the list to what is left of the row budget and lowers the budget by the rows kept. With 10
// remaining, lists of 7, 5 and 2 rows keep 7, 3 and 0. The budget must not be negative, or the
// cast to size_t yields a huge size.
template <class T>
void keepFirst(std::vector<T>& list, int64_t& remaining) {
    size_t keep = size_t(std::min<int64_t>(int64_t(list.size()), remaining));
    list.resize(keep);
    remaining -= int64_t(keep);
}

// Asks `stopped` once every kStopLook calls.
class StopLook {
public:
    explicit StopLook(const DiffStopped& stopped) : stopped_(stopped) {}
    bool operator()() {
        // The first question falls on call 4096, so a shorter loop never asks; callers therefore
        // also ask directly between steps.
        if (!stopped_ || ++count_ % kStopLook != 0) return false;
        return stopped_();
    }

private:
    static constexpr size_t kStopLook = 4096;
    const DiffStopped& stopped_;
    size_t count_ = 0;
};

template <class T>
void appendMoved(std::vector<T>& into, std::vector<T>& from) {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

DiffOutput diffPass(const EntryMap& a, const EntryMap& b, ComparisonMode mode, const DiffStopped& stopped) {
    DiffOutput out;
    StopLook stop(stopped);
    // Type is tested before content, so a file that became a directory is one replaced row and not
    // also a modified one.
    for (const Entry& x : a) {
        if (stop()) return out;
        const Entry* y = b.find(x.path);
        if (!y)
            out.deleted.push_back(x);
        else if (x.type != y->type)
            out.replaced.push_back({x, *y});
        else if (isModified(x, *y, mode))
            out.modified.push_back({x, *y});
    }
    // Shared paths were settled above, so only absence from A matters here.
    for (const Entry& y : b) {
        if (stop()) return out;
        if (!a.contains(y.path)) out.added.push_back(y);
    }
    return out;
}

void detectMoves(DiffOutput& out, const DiffStopped& stopped) {
    if (out.deleted.empty() || out.added.empty()) return;
    if (stopped && stopped()) return;
    // Index by inode; a repeated inode (hard links) is ambiguous.
    constexpr size_t kAmbiguous = SIZE_MAX;
    auto indexByInode = [&](const std::vector<Entry>& list) {
        std::unordered_map<uint64_t, size_t> m;
        m.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            auto [it, inserted] = m.try_emplace(list[i].inode, i);
            // A third or later occurrence also lands here, so the inode stays ambiguous however
            // often it repeats.
            if (!inserted) it->second = kAmbiguous;
        }
        return m;
    };
    const auto deletedByInode = indexByInode(out.deleted);
    if (stopped && stopped()) return;
    const auto addedByInode = indexByInode(out.added);
    if (stopped && stopped()) return;
    StopLook stop(stopped);

    std::vector<bool> deletedMarked(out.deleted.size()), addedMarked(out.added.size());
    bool any = false;
    for (const auto& [inode, i] : deletedByInode) {
        // Stopping here leaves pairs in moved that still stand in deleted and added, one reason
        // why partial output must be dropped.
        if (stop()) return;
        if (i == kAmbiguous) continue;
        auto it = addedByInode.find(inode);
        if (it == addedByInode.end() || it->second == kAmbiguous) continue;
        size_t j = it->second;
        // A freed inode number can be given to a new object, so a deleted file and an added
        // directory sharing one are no move.
        if (out.deleted[i].type != out.added[j].type) continue;
        out.moved.push_back({out.deleted[i], out.added[j]});
        deletedMarked[i] = addedMarked[j] = true;
        any = true;
    }
    if (!any) return;
    // Closes the gaps in place and keeps the order: with only row 1 of 3 marked, row 2 moves to
    // slot 1 and the list shrinks to 2. The w != r test avoids moving an entry onto itself.
    auto removeMarked = [](std::vector<Entry>& list, const std::vector<bool>& marked) {
        size_t w = 0;
        for (size_t r = 0; r < list.size(); ++r)
            if (!marked[r]) {
                if (w != r) list[w] = std::move(list[r]);
                ++w;
            }
        list.resize(w);
    };
    removeMarked(out.deleted, deletedMarked);
    removeMarked(out.added, addedMarked);
}

DiffOutput DiffOutput::capped(int64_t limit) && {
    // Taken before any cut, so totalChangeCount still tells the full number of rows; capping an
    // already cut output would record the smaller one.
    const int64_t total = changeCount();
    totalChangeCount = total;
    if (limit >= total) return std::move(*this);
    // Deletions are kept longest, additions dropped first.
    int64_t remaining = std::max<int64_t>(limit, 0);
    keepFirst(deleted, remaining);
    keepFirst(modified, remaining);
    keepFirst(replaced, remaining);
    keepFirst(moved, remaining);
    keepFirst(added, remaining);
    truncated = true;
    return std::move(*this);
}

DiffOutput DiffOutput::capped(int64_t limit) const& {
    DiffOutput copy = *this;
    return std::move(copy).capped(limit);
}

DiffOutput diff(const EntryMap& a, const EntryMap& b, ComparisonMode mode, const DiffStopped& stopped) {
    DiffOutput out = diffPass(a, b, mode, stopped);
    if (mode == ComparisonMode::snapshotLineage) detectMoves(out, stopped);
    return std::move(out).capped(maxMaterializedDiffRows);
}

DiffOutput diff(const ShardedEntries& a, const ShardedEntries& b, ComparisonMode mode, const DiffStopped& stopped) {
    std::array<DiffOutput, ShardedEntries::shardCount> partial;
    // A path hashes to the same shard index in both trees, so comparing shard i with shard i
    // misses no pair. Each task writes only its own slot of partial, which needs no lock.
    runtime::DispatchQueue::concurrentPerform(ShardedEntries::shardCount, [&](size_t i) {
        partial[i] = diffPass(a.shards[i], b.shards[i], mode, stopped);
    });
    // Some shards may have ended early, so an empty result is returned instead of a merge with
    // gaps.
    if (stopped && stopped()) return {};
    DiffOutput out;
    size_t added = 0, deleted = 0;
    for (const auto& p : partial) {
        added += p.added.size();
        deleted += p.deleted.size();
    }
    out.added.reserve(added);
    out.deleted.reserve(deleted);
    for (auto& p : partial) {
        appendMoved(out.added, p.added);
        appendMoved(out.deleted, p.deleted);
        appendMoved(out.modified, p.modified);
        appendMoved(out.replaced, p.replaced);
    }
    // A moved object usually changes shard with its path, so moves are
    // found over the merged lists.
    if (mode == ComparisonMode::snapshotLineage) detectMoves(out);
    return std::move(out).capped(maxMaterializedDiffRows);
}

}  // namespace tr::SnapshotIndex
