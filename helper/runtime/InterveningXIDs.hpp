// Which of a volume's snapshots lie strictly between two XIDs: a non-empty
// answer stops a full scan from being adopted into the indexing chain.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tr::helper {

// The XIDs of `xids` with after < xid < before that are not in `excluding`,
// ascending, duplicates kept.
std::vector<uint64_t> interveningXIDs(const std::vector<uint64_t>& xids, uint64_t after, uint64_t before,
                                      const std::unordered_set<uint64_t>& excluding);

}  // namespace tr::helper
