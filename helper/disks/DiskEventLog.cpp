/*
 * Turns disk events into log lines under an hourly budget, with the count kept under a lock
 * because callers share one log.
 */
#include "helper/disks/DiskEventLog.hpp"

#include <cmath>

#include "helper/log/HelperLog.hpp"
#include "shared/protocol/TessaruneXPC.hpp"


namespace tr::disks {

DiskEventLog& DiskEventLog::shared() {
    // Never deleted, so it stays usable while the process exits.
    static auto* log = new DiskEventLog;
    return *log;
}

std::optional<std::string> DiskEventLog::line(const std::string& event, const DiskSummary& summary, Date now) {
    const auto hour = static_cast<int64_t>(std::floor(now.unixTime() / 3600));
    int64_t count = 0;
    {
        std::lock_guard lock(lock_);
        // Any other hour starts a new count: 7199 seconds is hour 1, 7200 is hour 2.
        if (hour_ == hour) {
            count = itemised_;
        } else {
            hour_ = hour;
        }
        itemised_ = ++count;
    }
    if (count <= kLinesPerHour) {
        // A mount point may carry any bytes a volume label had: made safe for a line.
        std::string text = event + " " + HelperLog::escaped(summary.bsdName.value_or("?")) + " " +
                           (summary.volumePath ? HelperLog::escaped(*summary.volumePath) : "not mounted");
        if (summary.isSnapshotKind) text += std::string(" ") + TessaruneXPC::snapshotFileSystemKind;
        return text;
    }
    // Event 60 is itemised, event 61 gives this notice, and event 62 onwards gives nothing.
    if (count == kLinesPerHour + 1)
        return event + " (" + std::to_string(kLinesPerHour) + " disk events itemised this hour; the rest are not logged)";
    return std::nullopt;
}

}  // namespace tr::disks
