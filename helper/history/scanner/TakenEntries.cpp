#include "helper/history/scanner/TakenEntries.hpp"

namespace tr::history {

std::vector<SnapshotIndex::Entry> takeAllEntries(SnapshotIndex::ShardedEntries& scanned) {
    std::vector<SnapshotIndex::Entry> out;
    out.reserve(scanned.count());
    for (auto& shard : scanned.shards) {
        // The moved-from entries keep their nodes only until the shard is
        // replaced just below; no lookup sees their emptied paths.
        for (const auto& e : shard) out.push_back(std::move(const_cast<SnapshotIndex::Entry&>(e)));
        shard = SnapshotIndex::EntryMap();
    }
    return out;
}

}  // namespace tr::history
