// What the detail pane draws for the selected volume: tabs and selection
// upkeep, the header's badges, the usage bar's figures, the notices and the
// status bar's texts. Pure functions, computed on every redraw.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core/helper/HelperManager.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

using volumes::APFSVolume;
using protocol::SnapshotRecord;
using protocol::VolumeFreeSpaceState;

enum class Tint { primary, secondary, accent, red, orange, green, yellow };

// Tabs.
enum class DetailTab { versionControl, snapshots };
QString tabTitle(DetailTab tab);
QString tabSymbol(DetailTab tab);
bool anySnapshotIndexed(const std::vector<SnapshotRecord>& snapshots);
DetailTab effectiveTab(DetailTab selected, bool isBackup, bool anyIndexed);
std::vector<DetailTab> visibleTabs(bool isBackup, bool anyIndexed);

// The user's home inside the volume, relative to its mount point; none when
// the home lies elsewhere or is the volume's mount point itself. `locate`
// gives the mount point and relative path of a path.
using MountLocator = std::function<std::optional<std::pair<std::string, std::string>>(const std::string&)>;
std::optional<std::string> homeFocusPath(const APFSVolume& volume, const std::string& resolvedHome,
                                         const MountLocator& locate);
// The same for the current user, through the mount table.
std::optional<std::string> homeFocusPath(const APFSVolume& volume);

// The selection after the snapshot list changed; none when it stays as it is.
std::optional<std::set<std::string>> keptSelection(const std::set<std::string>& selection,
                                                   const std::vector<SnapshotRecord>& snapshots);
// What makes the version browser reload: the names, then "refresh-<tick>".
QStringList versionControlSignal(const std::vector<SnapshotRecord>& snapshots, int refreshTick);

// Header badges.
struct Badge {
    QString title;
    QString symbol;
    Tint tint = Tint::secondary;
    QString tooltip;
    bool operator==(const Badge&) const = default;
};
std::optional<Badge> encryptionBadge(const APFSVolume& volume);
QString connectionSymbol(const std::string& bus, bool isInternal);
Badge connectionBadge(const APFSVolume& volume);
QString volumeSymbol(const APFSVolume& volume);  // without a mount path

// Usage bar.
struct UsageSegment {
    // notFree: neither free nor in a part named for what it holds.
    enum class Kind { used, snapshots, otherVolumes, notFree, free };
    Kind kind = Kind::used;
    int64_t value = 0;
    double fraction = 0;  // of the bar; Free takes what remains
    bool inLegend = false;
    QString label() const;
};
struct UsageFigures {
    std::vector<UsageSegment> segments;
    int64_t totalBytes = 0;  // the "Total: " text: the volume's own figure
    // The listing's reading of the volume's space did not answer in time, or
    // failed: no segments, and the total says which.
    bool late = false;
    bool unread = false;
    QString totalText() const;
};
UsageFigures usageFigures(const APFSVolume& volume, std::optional<int64_t> snapshotBytes);

// Low-space notice; none unless free space is below the helper's threshold.
// Judged by the volume's own figures, one already `shown` for it stays until
// free space passes the threshold by the margin the helper's pruning frees
// (ScheduleLimits::lowSpaceReleaseBytes); without figures the report decides.
// The detail says what the helper will do about it.
struct LowSpaceNotice {
    QString title;
    QString detail;
};
// What the helper does when the volume's free space runs low.
enum class LowSpacePruning {
    active,       // it deletes old snapshots
    offForVolume, // the volume's schedule does not prune
    untracked,    // the schedule prunes, but the volume is not tracked
    switchedOff,  // "Delete snapshots automatically" is off for every volume
    paused,       // an unhealthy store pauses every deletion
    unknown,      // the schedule or the helper's settings could not be read
};
// From the volume's policy as last read (none: not known), whether the
// helper prunes it (ScheduleStore::prunesOnLowSpace), and the helper-wide
// switch and health.
LowSpacePruning lowSpacePruning(const std::optional<SchedulePolicy>& policy, bool prunesOnLowSpace,
                                std::optional<bool> automaticDeletionOn, bool deletionPausedByHealth);
std::optional<LowSpaceNotice> lowSpaceNotice(const APFSVolume& volume, std::optional<VolumeFreeSpaceState> state,
                                             bool shown, LowSpacePruning pruning);

// Status bar.
struct StatusText {
    QString text;
    Tint tint = Tint::secondary;
};
// `removed`: the installation is gone (VolumeHost::installationRemoved).
StatusText helperStatus(const InstallState& state, const ConnectionState& connection, bool removed = false);
QString selectionSummary(int selected, int total, std::optional<uint64_t> reclaimBytes);
// (first, last) when the selection is a run of consecutive snapshots in XID
// order, at least two long.
std::optional<std::pair<uint64_t, uint64_t>> selectionXIDRange(const std::set<std::string>& selection,
                                                               const std::vector<SnapshotRecord>& snapshots);
// The index badge's text; none while nothing is being indexed.
std::optional<QString> indexBadgeText(const std::optional<IndexProgress>& progress);

}  // namespace tr::app
