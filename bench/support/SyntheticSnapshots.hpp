// Snapshot records as the helper lists them, made up for the benchmarks
// that measure the application's side without a listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/protocol/SnapshotRecords.hpp"

namespace tr::bench {

// Every other one with a reclaimable size, one generation of sizes.
inline std::vector<protocol::SnapshotRecord> synthesizedSnapshots(size_t n) {
    std::vector<protocol::SnapshotRecord> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].name = "com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z.bench-" + std::to_string(i);
        out[i].xid = (uint64_t(1000 + i) << 20) | (256 + i);
        out[i].createdAt = Date{800000000.0 + double(i)};
        if (i % 2) out[i].reclaimSizeBytes = 4096 * i;
        out[i].sizeGeneration = 1;
    }
    return out;
}

}  // namespace tr::bench
