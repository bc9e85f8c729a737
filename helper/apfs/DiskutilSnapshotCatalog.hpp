// Reads diskutil's snapshot property list: snapshot name to XID.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "shared/core/Result.hpp"

namespace tr::apfs::DiskutilSnapshotCatalog {

inline constexpr const char* kErrorDomain = "Tessarune.DiskutilSnapshotCatalog";

// Any property-list format. Errors carry codes 1 to 5 of kErrorDomain.
Result<std::map<std::string, uint64_t>> parse(std::string_view data);

}  // namespace tr::apfs::DiskutilSnapshotCatalog
