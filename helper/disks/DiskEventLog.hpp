// The helper's short lines about disks that come, go and change: at most 60
// a clock hour (UTC), then one line saying the rest go unlogged.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Date.hpp"

namespace tr::disks {

// One disk as its events describe it.
struct DiskSummary {
    std::optional<std::string> volumePath;  // the mount point, when mounted
    bool isSnapshotKind = false;            // a file system that holds snapshots
    std::optional<std::string> bsdName;
};

class DiskEventLog {
public:
    static constexpr int64_t kLinesPerHour = 60;

    static DiskEventLog& shared();

    // Counts the event; the line to log, or nothing past the hour's budget.
    std::optional<std::string> line(const std::string& event, const DiskSummary& summary, Date now = Date::now());

private:
    std::mutex lock_;
    int64_t hour_ = -1;
    int64_t itemised_ = 0;
};

}  // namespace tr::disks
