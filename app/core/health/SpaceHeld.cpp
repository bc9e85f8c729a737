/*
 * Turns a held-space report and its context into display text, with no state of its own. Whether
 * the context stands for a whole volume or one snapshot picks the wording and the clauses that
 * appear. Report paths are first joined to the mount path; the summary then shortens them with the
 * home folder, while the row detail shows them in full.
 */
#include "app/core/health/SpaceHeld.hpp"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <cmath>
#include <limits>

#include "shared/core/ByteCount.hpp"

namespace tr::app {

namespace {

QString bytes(int64_t n) { return QString::fromStdString(byteCountText(n)); }

QDateTime localTime(const Date& d) {
    // The offset moves the reference-date seconds to Unix seconds and 1000 makes them
    // milliseconds; the cast drops any fraction. The result is in the machine's local time zone.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((d.sinceReferenceDate + kReferenceDateUnixOffset) * 1000));
}

QString abbreviatedDate(const Date& d) { return QLocale().toString(localTime(d).date(), "MMM d, yyyy"); }

// With the time: snapshots of one day differ only in it.
QString abbreviatedDateAndTime(const Date& d) { return QLocale().toString(localTime(d), "MMM d, yyyy, HH:mm"); }

// With no mount path, or one of "/", the report path is already the answer. The volume's own root
// adds nothing to the mount path, so "/" under "/media/Data" gives "/media/Data" without a
// trailing slash.
std::string absolute(const SpaceHeldContext& c, const std::string& path) {
    if (!c.mountPath || *c.mountPath == "/") return path;
    return *c.mountPath + (path == "/" ? std::string() : path);
}

}  // namespace

QString spaceHeldTitle(const SpaceHeldContext& c) {
    return c.volumeMode() ? "Space held by snapshots: " + QString::fromStdString(c.volumeName)
                          : QString("Space held by this snapshot");
}

QString measuredCaption(const SpaceHeldContext& c) {
    return c.volumeMode() ? "measured snapshot total (btrfs quota)" : "measured private size (btrfs quota)";
}

QString shownPath(const SpaceHeldContext& c, const std::string& reportPath) {
    const std::string path = absolute(c, reportPath);
    const std::string& home = c.home;
    // The slash after the home folder keeps a sibling out: with home "/home/ann", "/home/ann/x"
    // becomes "~/x" but "/home/annex" stays as it is.
    if (!home.empty() && home != "/" && (path == home || path.rfind(home + "/", 0) == 0))
        return "~" + QString::fromStdString(path.substr(home.size()));
    return QString::fromStdString(path);
}

int64_t heldPercentage(int64_t part, int64_t total) {
    // Catches a zero divisor and a negative total.
    if (total < 1) return 0;
    const double p = static_cast<double>(part) / static_cast<double>(total) * 100;
    if (!std::isfinite(p)) return 0;
    // Casting a double outside the 64-bit range is undefined, so both ends are cut off at 9.2e18,
    // just inside the limit of about 9.223e18.
    if (p >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (p <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(p);
}

QString spaceHeldSummary(const SpaceHeldContext& c, const protocol::HostageReport& r) {
    const int64_t t = r.totalHeldEstimate;
    // This check comes first, so with nothing held no other figure in the report is mentioned.
    if (t == 0)
        return c.volumeMode() ? "Snapshots are not holding any deleted files. Everything they contain still exists on "
                                "the live volume."
                              : "This snapshot holds no files that were later deleted or replaced.";
    if (!c.volumeMode()) {
        QString text = (c.snapshotName ? QString::fromStdString(*c.snapshotName) : QString("this snapshot")) +
                       " retains up to " + bytes(t) + " of files that have since been deleted or replaced.";
        if (r.fsctlTotalBytes)
            text += " Deleting it alone frees " + bytes(*r.fsctlTotalBytes) + " (its exclusive blocks).";
        return text;
    }
    QString text = "Snapshots on " + QString::fromStdString(c.volumeName) + " keep up to " + bytes(t) +
                   " of deleted or replaced files alive.";
    // Only the first rollup is named, in the order the report gives; nothing is sorted here.
    if (!r.folderRollups.empty()) {
        const auto& first = r.folderRollups.front();
        text += " " + QString::number(heldPercentage(first.bytes, t)) + "% of it sits under " +
                shownPath(c, first.path) + ".";
    }
    // The clause needs both a cutoff date and at least one byte to reclaim.
    if (r.reclaimCutoff && r.reclaimEstimate >= 1)
        text += " Deleting snapshots older than " + abbreviatedDateAndTime(*r.reclaimCutoff) + " would reclaim up to " +
                bytes(r.reclaimEstimate) + ".";
    return text;
}

QString heldRowDetail(const SpaceHeldContext& c, const protocol::HostageRow& row) {
    const std::string path = absolute(c, row.path);
    const auto slash = path.rfind('/');
    QStringList parts;
    // A file directly under "/" has its slash at 0, where substr would give an empty parent, so
    // "/" is put in by hand. A path with no slash gets an empty parent.
    parts << QString::fromStdString(slash == 0 ? std::string("/") : slash == std::string::npos ? std::string() : path.substr(0, slash));
    parts << (row.reason == protocol::HostageRow::Reason::replaced ? "old version" : "deleted");
    if (row.sinceDate) parts << abbreviatedDate(*row.sinceDate);
    if (c.volumeMode())
        parts << "held by ~" + QString::number(row.holderCount) + " snapshot" + (row.holderCount == 1 ? "" : "s");
    return parts.join(QString::fromUtf8(" · "));
}

QString moreRowsText(size_t rows) {
    // Returning here also keeps the unsigned subtraction below from wrapping when fewer rows exist
    // than are shown.
    if (rows <= kHeldRowsShown) return {};
    return QString::fromUtf8("… and ") + QString::number(static_cast<qlonglong>(rows - kHeldRowsShown)) + " more";
}

}  // namespace tr::app
