/*
 * Holds the decisions and texts of a version restore as free functions that keep no state. A row's
 * request is checked against the loaded version list, and a confirmed replace is checked once more
 * against what the timeline shows at that moment. Both yield a RestoreStart carrying the selected
 * item's path and, separately, the version's own path, which can differ after a rename. The
 * remaining functions map choices, phases and counts to flags and display text, and build the name
 * of a dated copy.
 */
#include "app/core/versions/VersionRestore.hpp"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>

#include "shared/core/ByteCount.hpp"

namespace tr::app {

std::optional<RestoreStart> restoreStartFor(const std::string& volumeUUID, const std::optional<std::string>& path,
                                            const std::optional<FileVersionsPayload>& payload,
                                            const FileVersion& version, bool replaceOriginal,
                                            bool takeSafetySnapshot) {
    if (!path || !version.servingSnapshotXID || !payload) return std::nullopt;
    const auto& versions = payload->versions;
    // Compares whole versions, so a row whose fields differ in any way from the loaded list starts
    // nothing.
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) return std::nullopt;
    return RestoreStart{volumeUUID, *path, *version.servingSnapshotXID, replaceOriginal, takeSafetySnapshot,
                        version.path};
}

Result<RestoreStart> confirmedReplaceStart(const ReplaceTarget& target, const std::optional<std::string>& volumeUUID,
                                           const std::optional<std::string>& path,
                                           const std::optional<FileVersionsPayload>& payload, bool takeSafetySnapshot) {
    // An empty optional is unequal to any string, so a cleared selection is refused here too.
    if (volumeUUID != target.volumeUUID || path != target.path)
        return Error{kTessaruneErrorDomain, 1, kReplaceItemChanged, {}, {}, {}};
    const auto xid = target.version.servingSnapshotXID;
    // Only the snapshot's XID has to match. An unset XID stops the test at once, which keeps it
    // from matching listed versions that have none and makes the dereference below valid.
    const bool served = xid && payload &&
                        std::any_of(payload->versions.begin(), payload->versions.end(),
                                    [&](const FileVersion& v) { return v.servingSnapshotXID == xid; });
    if (!served) return Error{kTessaruneErrorDomain, 1, kReplaceVersionGone, {}, {}, {}};
    return RestoreStart{target.volumeUUID, target.path, *xid, true, takeSafetySnapshot, target.version.path};
}

std::optional<ReplaceFlags> replaceFlags(ReplaceChoice choice) {
    switch (choice) {
        case ReplaceChoice::takeSafetySnapshotAndReplace: return ReplaceFlags{true, true};
        case ReplaceChoice::replaceWithoutSnapshot: return ReplaceFlags{true, false};
        case ReplaceChoice::cancel: break;
    }
    return std::nullopt;
}

QString replaceMessage(const QString& dateRange) {
    return QStringLiteral("The current item is replaced with the version from %1. With a safety snapshot the change "
                          "can be undone; without one it cannot.")
        .arg(dateRange);
}

QString restorePhaseText(RestoreJobStatus::Phase phase) {
    using Phase = RestoreJobStatus::Phase;
    switch (phase) {
        case Phase::preparing: return QStringLiteral("Preparing restore\u2026");
        case Phase::copying: return QStringLiteral("Restoring\u2026");
        case Phase::finishing: return QStringLiteral("Finishing\u2026");
        case Phase::done: return QStringLiteral("Restore complete");
        case Phase::failed: return QStringLiteral("Restore failed");
        case Phase::cancelled: return QStringLiteral("Restore cancelled");
    }
    // Reached only by a value outside the enumerators; the row then gets an empty text.
    return {};
}

QString restoreProgressText(int64_t filesCopied, int64_t bytesCopied) {
    return QStringLiteral("%1 item%2 \u00b7 %3 copied")
        .arg(filesCopied)
        .arg(filesCopied == 1 ? "" : "s")
        .arg(QString::fromStdString(byteCountText(bytesCopied)));
}

std::string restoredCopyName(const std::string& path, const std::optional<Date>& versionDate,
                             const QTimeZone& zone) {
    // Trailing slashes go first, so "/a/b/" gives "b" and not an empty name; the size checks leave
    // "/" as it is.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (auto slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
    if (!versionDate) return name;

    // floor() rounds towards the earlier millisecond before 1970 as well, where a bare cast would
    // round towards zero.
    const auto ms = static_cast<qint64>(std::floor(versionDate->unixTime() * 1000));
    // The C locale keeps the stamp the same whatever the user's language, and the pattern has no
    // slash or colon to upset a file name.
    const auto stamp = QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(ms, zone), QStringLiteral("yyyy-MM-dd HH.mm"));
    const std::string from = " (from " + stamp.toStdString() + ")";
    // Only the last extension counts; a leading dot (".profile") or a
    // trailing one ("notes.") makes none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + from;
    // "archive.tar.gz" becomes "archive.tar (from 2024-03-05 14.07).gz".
    return name.substr(0, dot) + from + name.substr(dot);
}

}  // namespace tr::app
