// Comparison of an older state A with a newer state B of a tree: added,
// deleted, modified, replaced and moved objects, cut to 250000 rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "shared/rules/SnapshotIndex.hpp"

namespace tr::SnapshotIndex {

// How far the two states share identities.
enum class ComparisonMode : uint8_t {
    snapshotLineage,   // one inode namespace: inodes, versions and moves count
    independentTrees,  // different file systems: neither inodes nor versions
    copyOnWriteTrees,  // two live trees of one file system: versions only
};

struct EntryPair {
    Entry a;  // from A
    Entry b;  // from B
    bool operator==(const EntryPair&) const = default;
};

struct DiffOutput {
    std::vector<Entry> added;
    std::vector<Entry> deleted;
    std::vector<EntryPair> modified;
    std::vector<EntryPair> replaced;
    std::vector<EntryPair> moved;
    bool truncated = false;
    int64_t totalChangeCount = 0;  // rows before cutting

    int64_t changeCount() const {
        return int64_t(added.size() + deleted.size() + modified.size() + replaced.size() + moved.size());
    }
    // Keeps at most `limit` rows, filling deleted, modified, replaced, moved,
    // then added.
    DiffOutput capped(int64_t limit) &&;
    DiffOutput capped(int64_t limit) const&;

    bool operator==(const DiffOutput&) const = default;
};

// `stopped`, when given, is asked every few thousand entries, from the
// threads the work runs on (so it must be safe on any): once it says so the
// work ends there and its output is partial, for the caller to drop (it
// asks `stopped` itself after).
using DiffStopped = std::function<bool()>;

DiffOutput diff(const ShardedEntries& a, const ShardedEntries& b, ComparisonMode mode,
                const DiffStopped& stopped = {});
DiffOutput diff(const EntryMap& a, const EntryMap& b, ComparisonMode mode, const DiffStopped& stopped = {});
// One pass: moved empty, truncated false, totalChangeCount 0.
DiffOutput diffPass(const EntryMap& a, const EntryMap& b, ComparisonMode mode, const DiffStopped& stopped = {});
// Pairs a deleted and an added entry of one inode and type into a move;
// hard-linked (repeated) inodes take no part.
void detectMoves(DiffOutput& output, const DiffStopped& stopped = {});

}  // namespace tr::SnapshotIndex
