// A scan's entries moved out into one list for a baseline write.
#pragma once

#include <vector>

#include "shared/rules/SnapshotIndex.hpp"

namespace tr::history {

// Moves every entry of `scanned` into one list, shard by shard, emptying
// each shard once taken: the baseline write then holds each path once,
// where a copy of the scan held it twice at the peak. `scanned` is empty
// afterwards.
std::vector<SnapshotIndex::Entry> takeAllEntries(SnapshotIndex::ShardedEntries& scanned);

}  // namespace tr::history
