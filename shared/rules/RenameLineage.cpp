#include "shared/rules/RenameLineage.hpp"

#include <iterator>

namespace tr::RenameLineage {

std::vector<LineageState> states(const std::string& path, const FetchPath& fetchPath,
                                 const FetchMoves& fetchDepartures, const FetchMoves& fetchArrivals) {
    std::set<std::pair<uint64_t, std::string>> visited;
    return followLineage(path, fetchPath(path), fetchPath, fetchDepartures, fetchArrivals, visited);
}

namespace {

// Where the path's current life begins: the newest creation, or the newest
// point at which its previous object moved away to another path.
size_t lifeStart(const std::string& path, const std::vector<PathRecord>& records, const FetchMoves& fetchArrivals) {
    const size_t n = records.size();
    for (size_t i = n - 1; i >= 1; --i) {
        const PathRecord& r = records[i];
        if (!r.beforeInode) {
            if (r.after) return i;  // created here
            continue;
        }
        const bool objectLeft = !r.after || r.after->inode != *r.beforeInode;
        if (objectLeft && !fetchArrivals(r.xid, *r.beforeInode, path).empty()) {
            if (r.after) return i;  // another object took the path
            return i + 1 < n ? i + 1 : 0;
        }
    }
    return 0;
}

}  // namespace

std::vector<LineageState> followLineage(const std::string& path, const std::vector<PathRecord>& records,
                                        const FetchPath& fetchPath, const FetchMoves& fetchDepartures,
                                        const FetchMoves& fetchArrivals,
                                        std::set<std::pair<uint64_t, std::string>>& visited) {
    if (records.empty()) return {};
    const size_t lifeBegins = lifeStart(path, records, fetchArrivals);
    size_t start = lifeBegins;
    while (start < records.size() && !records[start].after) ++start;
    if (start == records.size()) return {};

    const PathRecord& first = records[start];
    std::vector<LineageState> result;
    if (visited.insert({first.xid, path}).second) {
        auto departures = fetchDepartures(first.xid, first.after->inode, path);
        if (departures.size() == 1) {
            const std::string& previousPath = departures.front();
            std::vector<PathRecord> previous;
            for (auto& r : fetchPath(previousPath))
                if (r.xid < first.xid) previous.push_back(std::move(r));
            if (!previous.empty() && previous.back().after && previous.back().after->inode == first.after->inode)
                result = followLineage(previousPath, previous, fetchPath, fetchDepartures, fetchArrivals, visited);
        }
    }
    for (size_t i = start; i < records.size(); ++i) result.push_back({records[i].xid, records[i].after});

    // A path created anew after its earlier object was deleted (not moved
    // elsewhere) keeps that earlier life: it is still this path's history,
    // and no other path's answer lists it. An earlier life that would
    // overlap states already followed through a rename is left out, so the
    // answer stays one timeline, oldest first.
    if (lifeBegins == 0 || lifeBegins != start || first.beforeInode) return result;
    const PathRecord& ended = records[lifeBegins - 1];
    if (ended.after || !ended.beforeInode || !fetchArrivals(ended.xid, *ended.beforeInode, path).empty())
        return result;
    const std::vector<PathRecord> before(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(lifeBegins));
    auto earlier = followLineage(path, before, fetchPath, fetchDepartures, fetchArrivals, visited);
    if (earlier.empty() || earlier.back().xid >= result.front().xid) return result;
    earlier.insert(earlier.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
    return earlier;
}

}  // namespace tr::RenameLineage
