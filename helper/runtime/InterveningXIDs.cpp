/*
 * Filters the list by a strict window and the excluded set, then sorts what is kept; an inverted
 * window, such as after 7 and before 5, gives an empty answer.
 */
#include "helper/runtime/InterveningXIDs.hpp"

#include <algorithm>

namespace tr::helper {

std::vector<uint64_t> interveningXIDs(const std::vector<uint64_t>& xids, uint64_t after, uint64_t before,
                                      const std::unordered_set<uint64_t>& excluding) {
    std::vector<uint64_t> kept;
    for (uint64_t xid : xids)
        if (after < xid && xid < before && (excluding.empty() || !excluding.contains(xid))) kept.push_back(xid);
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace tr::helper
