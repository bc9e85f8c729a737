// The states of the object that a path holds, walking back through renames:
// when it arrived from exactly one other path, that path's records follow.
// A path created again after a deletion also keeps its earlier lives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/rules/SnapshotIndex.hpp"

namespace tr::RenameLineage {

struct PathRecord {
    uint64_t xid = 0;
    std::optional<uint64_t> beforeInode;
    std::optional<SnapshotIndex::Entry> after;
    bool operator==(const PathRecord&) const = default;
};

struct LineageState {
    uint64_t xid = 0;
    std::optional<SnapshotIndex::Entry> entry;
    bool operator==(const LineageState&) const = default;
};

// Records of a path in ascending xid order.
using FetchPath = std::function<std::vector<PathRecord>(const std::string& path)>;
// Other paths that held (departures) or now hold (arrivals) the inode
// around snapshot xid.
using FetchMoves = std::function<std::vector<std::string>(uint64_t xid, uint64_t inode, const std::string& path)>;

// Oldest first. Never fails; the fetchers answer empty when they cannot read.
std::vector<LineageState> states(const std::string& path, const FetchPath& fetchPath,
                                 const FetchMoves& fetchDepartures, const FetchMoves& fetchArrivals);

// The recursive worker, given the path's records already fetched.
std::vector<LineageState> followLineage(const std::string& path, const std::vector<PathRecord>& records,
                                        const FetchPath& fetchPath, const FetchMoves& fetchDepartures,
                                        const FetchMoves& fetchArrivals,
                                        std::set<std::pair<uint64_t, std::string>>& visited);

}  // namespace tr::RenameLineage
