#include "app/core/volumes/VolumeDetailModel.hpp"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <limits>

#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "shared/protocol/HomeDirectories.hpp"
#include "shared/rules/SnapshotCadence.hpp"

namespace tr::app {
namespace {

int64_t clamp0(int64_t x) { return std::max<int64_t>(x, 0); }

int64_t addSaturating(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
    return out;
}

double fractionOf(int64_t value, int64_t total) { return static_cast<double>(value) / static_cast<double>(total); }

}  // namespace

QString tabTitle(DetailTab tab) { return tab == DetailTab::versionControl ? "Version Control" : "Snapshots"; }

QString tabSymbol(DetailTab tab) {
    return tab == DetailTab::versionControl ? "clock.arrow.circlepath" : "camera.aperture";
}

bool anySnapshotIndexed(const std::vector<SnapshotRecord>& snapshots) {
    return std::any_of(snapshots.begin(), snapshots.end(), [](const SnapshotRecord& r) { return r.isIndexed; });
}

DetailTab effectiveTab(DetailTab selected, bool isBackup, bool anyIndexed) {
    if (isBackup) return DetailTab::snapshots;
    if (!anyIndexed && selected == DetailTab::versionControl) return DetailTab::snapshots;
    return selected;
}

std::vector<DetailTab> visibleTabs(bool isBackup, bool anyIndexed) {
    if (anyIndexed && !isBackup) return {DetailTab::versionControl, DetailTab::snapshots};
    return {DetailTab::snapshots};
}

std::optional<std::string> homeFocusPath(const APFSVolume& volume, const std::string& resolvedHome,
                                         const MountLocator& locate) {
    auto location = locate(resolvedHome);
    if (!location || !volume.mountPath) return std::nullopt;
    const auto& [mount, relative] = *location;
    if (HomeDirectories::normalizedMount(mount) == HomeDirectories::normalizedMount(*volume.mountPath) &&
        relative != "/")
        return relative;
    return std::nullopt;
}

std::optional<std::string> homeFocusPath(const APFSVolume& volume) {
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    if (home.isEmpty()) return std::nullopt;
    return homeFocusPath(volume, home.toStdString(), HomeDirectories::mountLocation);
}

std::optional<std::set<std::string>> keptSelection(const std::set<std::string>& selection,
                                                   const std::vector<SnapshotRecord>& snapshots) {
    std::set<std::string> names;
    for (const auto& r : snapshots) names.insert(r.name);
    std::set<std::string> kept;
    for (const auto& n : selection)
        if (names.count(n)) kept.insert(n);
    if (kept.size() == selection.size()) return std::nullopt;
    return kept;
}

QStringList versionControlSignal(const std::vector<SnapshotRecord>& snapshots, int refreshTick) {
    QStringList out;
    out.reserve(static_cast<qsizetype>(snapshots.size()) + 1);
    for (const auto& r : snapshots) out << QString::fromStdString(r.name);
    out << "refresh-" + QString::number(refreshTick);
    return out;
}

std::optional<Badge> encryptionBadge(const APFSVolume& v) {
    if (v.isLocked)
        return Badge{"Locked", "lock.fill", Tint::orange,
                     "Encrypted with LUKS and currently locked. Unlock it with its passphrase to access."};
    if (v.isFileVault)
        return Badge{"LUKS", "lock.shield.fill", Tint::green,
                     "Encrypted with LUKS on the system disk. Its passphrase is asked for at startup to unlock it."};
    if (v.isEncrypted)
        return Badge{"Encrypted", "lock.fill", Tint::secondary,
                     "Encrypted at rest with LUKS. It unlocks with its passphrase, or at boot from a key file stored "
                     "on this computer."};
    return std::nullopt;
}

QString connectionSymbol(const std::string& bus, bool isInternal) {
    const QString b = QString::fromStdString(bus).toLower();
    if (b.contains("thunderbolt")) return "bolt.horizontal.fill";
    if (b.contains("usb")) return "cable.connector";
    if (b.contains("fabric") || isInternal) return "internaldrive.fill";
    return "externaldrive.fill";
}

Badge connectionBadge(const APFSVolume& v) {
    const QString place = v.isInternal ? "Internal" : "External";
    if (!v.connectionBus || v.connectionBus->empty())
        return Badge{place, v.isInternal ? "internaldrive.fill" : "externaldrive.fill", Tint::secondary,
                     v.isInternal ? "Internal drive" : "External drive"};
    const QString bus = QString::fromStdString(*v.connectionBus);
    return Badge{bus, connectionSymbol(*v.connectionBus, v.isInternal), Tint::secondary,
                 "Connection: " + bus + " \u00b7 " + place};
}

QString volumeSymbol(const APFSVolume& v) { return v.isInternal ? "internaldrive.fill" : "externaldrive.fill"; }

QString UsageSegment::label() const {
    switch (kind) {
    case Kind::used: return "Used";
    case Kind::snapshots: return "Snapshots";
    case Kind::otherVolumes: return "Other Volumes";
    case Kind::notFree: return "Not Free";
    case Kind::free: return "Free";
    }
    return {};
}

QString UsageFigures::totalText() const {
    if (late) return "Unknown: reading this volume\u2019s space is late.";
    if (unread) return "Unknown: this volume\u2019s space could not be read.";
    return "Total: " + byteText(totalBytes);
}

UsageFigures usageFigures(const APFSVolume& v, std::optional<int64_t> snapshotBytes) {
    using K = UsageSegment::Kind;
    UsageFigures f;
    f.totalBytes = v.totalBytes;
    // No figures were read: none is shown, not zeros or a bar of old ones.
    if (!v.figuresKnown()) {
        f.late = v.figuresLate;
        f.unread = v.figuresUnread;
        return f;
    }
    // Every legend adds up to the file system's size, and the bar is scaled
    // to it. Free is df's available count, as `trune list`'s AVAIL; what is
    // neither free nor in a part named for what it holds (metadata, what
    // btrfs keeps back, snapshot data no total covers) is Not Free. Every
    // record carries figures of one reading; only the snapshot total is
    // older, and it is cut to what the file system uses beside the volume.
    const int64_t used = clamp0(v.usedBytes);
    const int64_t free = clamp0(v.availableBytes);
    const int64_t size = std::max(clamp0(v.totalBytes), addSaturating(used, free));
    const int64_t total = std::max<int64_t>(size, 1);
    if (!v.ownUsedBytes) {
        // Quotas off: df's used bytes, with the snapshots' total out of them.
        const int64_t snap = snapshotBytes ? std::min(clamp0(*snapshotBytes), used) : 0;
        const int64_t notFree = clamp0(size - used - free);
        f.segments = {{K::used, used - snap, fractionOf(used - snap, total), true},
                      {K::snapshots, snap, fractionOf(snap, total), snap > 0},
                      {K::notFree, notFree, fractionOf(notFree, total), notFree > 0},
                      {K::free, free, 0, true}};
        return f;
    }
    // Used is the volume's quota figure, as the sidebar and `trune list`
    // say. On btrfs that figure never holds what only snapshots keep (data
    // the volume has since deleted), so Snapshots comes on top of it, not
    // out of it. Other Volumes is the other volumes' quota figures of the
    // same reading, cut to what is left.
    const int64_t own = std::min(clamp0(volumeUsedBytes(v)), used);
    const int64_t snap = snapshotBytes ? std::min(clamp0(*snapshotBytes), used - own) : 0;
    const int64_t rest = clamp0(size - free - own - snap);
    const int64_t other = std::min(clamp0(v.otherVolumesUsedBytes.value_or(0)), rest);
    const int64_t notFree = rest - other;
    f.segments = {{K::used, own, fractionOf(own, total), true},
                  {K::snapshots, snap, fractionOf(snap, total), snap > 0},
                  {K::otherVolumes, other, fractionOf(other, total), other > 0},
                  {K::notFree, notFree, fractionOf(notFree, total), notFree > 0},
                  {K::free, free, 0, true}};
    return f;
}

LowSpacePruning lowSpacePruning(const std::optional<SchedulePolicy>& policy, bool prunesOnLowSpace,
                                std::optional<bool> automaticDeletionOn, bool deletionPausedByHealth) {
    using P = LowSpacePruning;
    if (!policy) return P::unknown;
    // The helper's pass takes tracked volumes only; the card that would
    // turn pruning on is disabled while the volume is not tracked.
    if (policy->pruneOnLowSpace && !policy->isTracked()) return P::untracked;
    if (!prunesOnLowSpace) return P::offForVolume;
    if (!automaticDeletionOn) return P::unknown;
    if (!*automaticDeletionOn) return P::switchedOff;
    if (deletionPausedByHealth) return P::paused;
    return P::active;
}

namespace {
QString pruningSentence(LowSpacePruning pruning) {
    switch (pruning) {
    case LowSpacePruning::active: return "Automatic pruning is active.";
    case LowSpacePruning::offForVolume:
        return "Automatic deletion on low space is off; turn on \u201CPrune when free space drops below\u201D in "
               "the Automatic Snapshot card\u2019s Configure\u2026 settings.";
    case LowSpacePruning::untracked:
        return "No snapshot is deleted while this volume is not tracked; turn on Track Volume to let low-space "
               "pruning run.";
    case LowSpacePruning::switchedOff:
        return "No snapshot is deleted: \u201CDelete snapshots automatically\u201D is off in the Snapshots "
               "settings.";
    case LowSpacePruning::paused:
        return "No snapshot is deleted for now: automatic snapshot deletion is paused while a store of the "
               "helper is unhealthy.";
    case LowSpacePruning::unknown: break;
    }
    return {};
}
}  // namespace

std::optional<LowSpaceNotice> lowSpaceNotice(const APFSVolume& v, std::optional<VolumeFreeSpaceState> state,
                                             bool shown, LowSpacePruning pruning) {
    if (!state) return std::nullopt;
    // The helper measures on its ticks, minutes apart; the volume's own
    // figures (the same statistics) are read every few seconds. Its report
    // gives the threshold.
    if (v.totalBytes > 0) {
        state->totalBytes = v.totalBytes;
        state->freeBytes = v.availableBytes;
        // Figures read every few seconds hover around the threshold: once
        // shown, the notice goes only where the helper's pruning stops.
        const int64_t limit = shown ? ScheduleLimits::lowSpaceReleaseBytes(state->lowSpaceBytesThreshold)
                                    : state->lowSpaceBytesThreshold;
        if (state->freeBytes >= limit) return std::nullopt;
    } else if (!state->isLow()) {
        return std::nullopt;
    }
    LowSpaceNotice n;
    n.title = "Low free space on " + QString::fromStdString(v.name);
    n.detail = QString::asprintf("%.1f%% free (", state->freePercent()) + byteText(state->freeBytes) + " of " +
               byteText(state->totalBytes) + ").";
    // Nothing is promised about a schedule or a switch that could not be read.
    if (const QString sentence = pruningSentence(pruning); !sentence.isEmpty()) n.detail += " " + sentence;
    return n;
}

StatusText helperStatus(const InstallState& state, const ConnectionState& connection, bool removed) {
    using S = InstallState::Kind;
    using C = ConnectionState::Kind;
    // Whatever the service manager still lists: "enabled, not responding"
    // had stood after an administrator removed Tessarune.
    if (removed && connection.kind != C::online) return {"Helper: removed with Tessarune", Tint::red};
    switch (state.kind) {
    case S::notRegistered: return {"Helper: not installed", Tint::red};
    case S::requiresApproval: return {"Helper: needs approval in Login Items", Tint::orange};
    case S::error: return {"Helper: " + QString::fromStdString(state.message), Tint::red};
    case S::enabled: break;
    }
    switch (connection.kind) {
    case C::online: return {"Helper: running \u00b7 v" + QString::fromStdString(connection.text), Tint::green};
    case C::offline:
        return {"Helper: enabled, not responding (" + QString::fromStdString(connection.text) + ")", Tint::orange};
    case C::unknown: break;
    }
    return {"Helper: enabled, checking\u2026", Tint::secondary};
}

QString selectionSummary(int selected, int total, std::optional<uint64_t> reclaimBytes) {
    if (selected < 1) return QString::number(total) + " snapshot" + (total == 1 ? "" : "s");
    QString s = QString::number(selected) + " of " + QString::number(total) + " selected";
    if (reclaimBytes) s += ", " + byteText(*reclaimBytes) + " reclaimable";
    return s;
}

std::optional<std::pair<uint64_t, uint64_t>> selectionXIDRange(const std::set<std::string>& selection,
                                                               const std::vector<SnapshotRecord>& snapshots) {
    if (selection.size() < 2) return std::nullopt;
    std::vector<uint64_t> xids;
    for (const auto& r : snapshots)
        if (selection.count(r.name)) xids.push_back(r.xid);
    if (xids.size() < 2) return std::nullopt;
    const auto [lo, hi] = std::minmax_element(xids.begin(), xids.end());
    const uint64_t first = *lo, last = *hi;
    const auto inRange = std::count_if(snapshots.begin(), snapshots.end(),
                                       [&](const SnapshotRecord& r) { return r.xid >= first && r.xid <= last; });
    if (static_cast<size_t>(inRange) != xids.size()) return std::nullopt;
    return std::pair{first, last};
}

std::optional<QString> indexBadgeText(const std::optional<IndexProgress>& progress) {
    if (!progress) return std::nullopt;
    if (progress->filesScanned < 1) return QString("Updating snapshot index\u2026");
    return "Indexing " + QLocale().toString(static_cast<qlonglong>(progress->filesScanned)) + " files\u2026";
}

}  // namespace tr::app
