// The rules around a version restore that need no widget: whether a row's
// restore may start and what it asks for, what each replace choice does, the
// job row's texts and the name of a copy delivered by dragging.
#pragma once

#include <QString>
#include <QTimeZone>

#include <optional>
#include <string>

#include "app/core/versions/RestoreEndpoint.hpp"
#include "shared/core/Date.hpp"

namespace tr::app {

using protocol::FileVersion;
using protocol::FileVersionsPayload;

// The restore a version row asks for, or nothing: no item selected, no
// snapshot serves the version any more, or the row is stale (its version is
// not in the list loaded for the selected item).
std::optional<RestoreStart> restoreStartFor(const std::string& volumeUUID, const std::optional<std::string>& path,
                                            const std::optional<FileVersionsPayload>& payload,
                                            const FileVersion& version, bool replaceOriginal,
                                            bool takeSafetySnapshot);

// The replace a confirmation was opened for, checked again when the user
// chooses: the timeline must still show the same volume and item, and its
// list must still have a version served by the same snapshot (a reload may
// have changed the version's other fields). Otherwise the refusal to show.
struct ReplaceTarget {
    std::string volumeUUID;
    std::string path;
    FileVersion version;
};
inline constexpr const char* kReplaceItemChanged =
    "The selected item changed while the confirmation was open; nothing was replaced.";
inline constexpr const char* kReplaceVersionGone = "No snapshot holds this version any more; nothing was replaced.";
Result<RestoreStart> confirmedReplaceStart(const ReplaceTarget& target, const std::optional<std::string>& volumeUUID,
                                           const std::optional<std::string>& path,
                                           const std::optional<FileVersionsPayload>& payload, bool takeSafetySnapshot);

// The buttons of the replace confirmation; closing it any other way is cancel.
enum class ReplaceChoice { takeSafetySnapshotAndReplace, replaceWithoutSnapshot, cancel };
struct ReplaceFlags {
    bool replaceOriginal = true;
    bool takeSafetySnapshot = false;
};
// What a choice starts; nothing for cancel.
std::optional<ReplaceFlags> replaceFlags(ReplaceChoice choice);

inline constexpr const char* kReplaceTitle = "Replace the original with this version?";
inline constexpr const char* kTakeSafetySnapshotAndReplace = "Take Safety Snapshot and Replace";
inline constexpr const char* kReplaceWithoutSnapshot = "Replace Without Snapshot";
// The confirmation's message around the version's time span.
QString replaceMessage(const QString& dateRange);

// The job row: "Preparing restore…", "Restoring…", … "Restore cancelled".
QString restorePhaseText(RestoreJobStatus::Phase phase);
// "1 item · 512 bytes copied", "3 items · 1.5 MB copied".
QString restoreProgressText(int64_t filesCopied, int64_t bytesCopied);

// The name of a version's copy: "Report (from 2024-03-05 14.07).pdf", the
// stamp in `zone` (the user's); the plain last component without a date.
// Names are bytes and pass through untouched.
std::string restoredCopyName(const std::string& path, const std::optional<Date>& versionDate,
                             const QTimeZone& zone = QTimeZone::systemTimeZone());

}  // namespace tr::app
