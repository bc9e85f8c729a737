// Log lines of comparisons, their adoption into the index and the re-index
// methods of the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::comparison {

// Trace lines (after "Call ").
inline std::string diffSnapshotsCall(std::string_view volume, uint64_t xidA, uint64_t xidB, bool fullScan) {
    // The volume is escaped first, so a line break in it appears as \n and cannot split the trace
    // line. `fullScan` only adds a suffix before the closing parenthesis: xids 12 and 15 end in
    // "12 ↔ 15, FULL SCAN)" when it is true and in "12 ↔ 15)" when it is false.
    return fmt::format("diffSnapshots(volume={}, {} \u2194 {}{})", HelperLog::escaped(volume), xidA, xidB,
                       fullScan ? ", FULL SCAN" : "");
}
inline std::string reindexVolumeCall(std::string_view volume) {
    return fmt::format("reindexVolume({})", HelperLog::escaped(volume));
}
inline std::string reindexAllVolumesCall() { return "reindexAllVolumes()"; }
inline std::string reindexSnapshotCall(std::string_view volume, uint64_t xid) {
    return fmt::format("reindexSnapshot(volume={}, xid={})", HelperLog::escaped(volume), xid);
}

// Adoption of comparison scans.
inline std::string notAdopting(uint64_t maxXID, std::string_view volumeName, size_t between, uint64_t head,
                               size_t queued) {
    // `between` counts the snapshots that stand in the way of the adoption, `queued` those put in
    // line for indexing; the two are printed separately and need not be equal. Each {} takes any
    // number, so swapped xids or counts would still compile.
    return fmt::format(
        "history: not adopting the comparison scan of xid={} on {} \u2014 {} snapshot(s) sit between it and the "
        "current head (xid={}); queued {} for in-order indexing so the chain stays contiguous",
        maxXID, volumeName, between, head, queued);
}
inline std::string inOrderIndexingFailed(std::string_view error) {
    return fmt::format("in-order indexing after a deferred adoption failed: {}", error);
}
// `detail` goes in as it is given, unlike the volume in the call lines above, which passes through
// escaped().
inline std::string adopted(uint64_t xid, std::string_view detail) {
    return fmt::format("history: adopted comparison scan of xid={}: {}", xid, detail);
}
inline std::string adoptionFailed(std::string_view error) {
    return fmt::format("could not adopt comparison scans into history: {}", error);
}

// Full re-index.
inline std::string skippingUnresolvable(std::string_view failures) {
    // `failures` is a single text, so several volumes have to be joined before the call and share
    // one line.
    return fmt::format("full re-index is skipping unresolvable volumes: {}", failures);
}
inline std::string completionNotPersisted(std::string_view error) {
    return fmt::format("full re-index completion could not be persisted: {}", error);
}

}  // namespace tr::HelperLog::comparison
