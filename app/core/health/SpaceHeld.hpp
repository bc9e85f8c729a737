// The texts of the sheet that shows what one snapshot, or all snapshots of
// a volume, keep alive. The helper gives paths relative to the volume; they
// are joined to its mount path before the home folder becomes "~".
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "shared/protocol/HistoryRecords.hpp"

namespace tr::app {

struct SpaceHeldContext {
    std::string volumeName;
    std::optional<std::string> mountPath;
    uint64_t snapshotXID = 0;  // 0: every snapshot of the volume
    std::optional<std::string> snapshotName;
    std::string home;  // the user's home folder, for "~"
    bool volumeMode() const { return snapshotXID == 0; }
};

inline constexpr size_t kHeldRowsShown = 60;

QString spaceHeldTitle(const SpaceHeldContext& c);
QString measuredCaption(const SpaceHeldContext& c);
// The absolute path of a report path, then abbreviated with "~".
QString shownPath(const SpaceHeldContext& c, const std::string& reportPath);
// B of T in whole percent, truncated; 0 below one byte; never beyond the
// 64-bit range.
int64_t heldPercentage(int64_t part, int64_t total);
QString spaceHeldSummary(const SpaceHeldContext& c, const protocol::HostageReport& report);
QString heldRowDetail(const SpaceHeldContext& c, const protocol::HostageRow& row);
// "… and N more" past the shown rows; empty when all are shown.
QString moreRowsText(size_t rows);

}  // namespace tr::app
