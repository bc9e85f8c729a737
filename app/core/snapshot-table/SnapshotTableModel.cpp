/*
 * Turns the host's snapshot list for one volume into sorted, searchable table rows and keeps them
 * current as time, mounts, schedules and indexing change. Data flows from the volume to expiry
 * estimates keyed by XID, then into `rows_`, and `shown_` holds the positions in `rows_` that
 * match the search, which is what a view's row numbers index. A full rebuild resets the model,
 * while the periodic tick edits rows in place and announces changed cells. The selection is a set
 * of snapshot names, so it outlives resets. Nothing shows until a volume is set.
 */
#include "app/core/snapshot-table/SnapshotTableModel.hpp"

#include <QDateTime>


#include "app/core/comparison/ComparisonClosed.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleTexts.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/common/Task.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::app {

using namespace snapshots;

namespace {

// The default reader behind `mountPoints_`. It reads the whole machine's table on each call;
// `volumeMountPoints` narrows the answer to one volume.
std::set<std::string> machineMountPoints() {
    std::set<std::string> out;
    for (auto& e : MountTable::read()) out.insert(e.mountPoint);
    return out;
}

QString lowered(const std::string& s) { return QString::fromStdString(s).toLower(); }

}  // namespace

// No volume is set yet, so the slots connected here must cope with an empty `volume_`. Tying each
// connection to `this` ends it with the model.
SnapshotTableModel::SnapshotTableModel(VolumeHost& host, ScheduleStore& schedules, FreeSpaceTracker& freeSpace,
                                       IndexProgressTracker& indexProgress, runtime::Clock& clock, QObject* parent)
    : QAbstractTableModel(parent),
      host_(host),
      schedules_(schedules),
      freeSpace_(freeSpace),
      indexProgress_(indexProgress),
      clock_(clock),
      mountPoints_(machineMountPoints) {
    connect(&host_, &VolumeHost::snapshotsChanged, this, &SnapshotTableModel::snapshotsDidChange);
    // The retention hours go into the estimates themselves, so new texts alone would not do.
    connect(&host_, &VolumeHost::safetyRetentionHoursChanged, this, &SnapshotTableModel::rebuildExpiries);
    connect(&host_, &VolumeHost::mountStateTickChanged, this, &SnapshotTableModel::tick);
    connect(&host_, &VolumeHost::isRefreshingSizesChanged, this, &SnapshotTableModel::sizesRefreshingDidChange);
    connect(&host_, &VolumeHost::refreshTickChanged, this, &SnapshotTableModel::loadSchedule);
    // Another volume's answer must not set this one's rotation.
    connect(&schedules_, &ScheduleStore::policyChanged, this, [this](const QString& uuid) {
        // Both sides are lower-cased, so a UUID that differs only in case still matches.
        if (volume_ && uuid.toLower() == lowered(volume_->id)) policyMayHaveChanged();
    });
    connect(&ComparisonClosed::shared(), &ComparisonClosed::closed, this, [this] {
        if (volume_) host_.refreshIndexedXIDs(volume_->id);
    });
    scheduleTick();
}

SnapshotTableModel::~SnapshotTableModel() {
    if (tick_) tick_->cancel();
}

void SnapshotTableModel::setMountPoints(MountPoints read) {
    mountPoints_ = std::move(read);
    refreshRows();
}

Date SnapshotTableModel::now() const { return Date::fromTimePoint(clock_.now()); }

// Each wait is armed after the previous tick has finished, so ticks do not overlap. `tick_` holds
// the latest wait, the one the destructor cancels.
void SnapshotTableModel::scheduleTick() {
    tick_ = Task::make();
    tick_->pause(clock_, kTickInterval, this, [this] {
        tick();
        scheduleTick();
    });
}

void SnapshotTableModel::setVolume(const volumes::APFSVolume& volume) {
    // Compared before `volume_` is overwritten below; afterwards the two would match in every
    // case.
    const bool same = volume_ && volume_->id == volume.id;
    // What rows show of the volume: mount paths from its name, the quota
    // sentence with its mount path. New space figures alone (every poll
    // that sees a write) rebuild rows only when an expiry moved.
    const bool rowsKept = same && volume_->name == volume.name && volume_->mountPath == volume.mountPath &&
                          volume_->quotasOff == volume.quotasOff;
    volume_ = volume;
    // Builds the path for XID 0 and drops the final "0", leaving the part all this volume's mount
    // paths share. `mountPath` then appends the XID: prefix plus "42" for XID 42. This needs the
    // XID to stay last in the path.
    mountPrefix_ = TessaruneXPC::mountPath(volume.name, volume.id, 0);
    mountPrefix_.pop_back();
    if (!same) {
        // A list change of the previous volume restores nothing here.
        snapshotsUpdatedAt_.reset();
        // The estimates are keyed by XID with no volume beside it, so the previous volume's must
        // not answer for an equal XID here.
        expiryByXID_.clear();
        watchIndexing();
        loadSchedule();
    }
    if (rowsKept) {
        // Recorded even when the rows stay, since `policyMayHaveChanged` compares against it to
        // decide whether a rebuild is due.
        expiryPolicy_ = schedules_.policy(volume_->id);
        auto expiries = estimatedExpiries();
        if (expiries == expiryByXID_) return;
    }
    rebuildExpiries();
}

// Drops the old connection first, or the previous volume's indexing would still reach this model.
// The current XID is read at once, giving `indexingXIDDidChange` a value to compare the next one
// with.
void SnapshotTableModel::watchIndexing() {
    disconnect(indexingConnection_);
    auto& progress = indexProgress_.progress(volume_->id);
    indexingXID_ = progress.indexingXID();
    indexingConnection_ =
        connect(&progress, &VolumeIndexProgress::indexingXIDChanged, this, &SnapshotTableModel::indexingXIDDidChange);
}

void SnapshotTableModel::indexingXIDDidChange() {
    if (!volume_) return;
    const auto before = indexingXID_;
    indexingXID_ = indexProgress_.progress(volume_->id).indexingXID();
    // Going from an XID to none means indexing stopped, so the indexed set is read again. A start
    // (none to 42) or a direct move (42 to 57) does not trigger that.
    if (before && !indexingXID_) host_.refreshIndexedXIDs(volume_->id);
    refreshRows();
}

void SnapshotTableModel::loadSchedule() {
    if (!volume_) return;
    // The store keeps each volume's answer under its own key; policyChanged
    // tells which volume it was for.
    const std::string uuid = volume_->id;
    // The answer may come after the model is gone or shows another volume, hence the guarded
    // pointer and the copied UUID. If `policyChanged` has already handled the same policy,
    // `policyMayHaveChanged` finds it equal and stops.
    QPointer<SnapshotTableModel> self(this);
    schedules_.load(uuid, [self, uuid](Result<SchedulePolicy>) {
        if (self && self->volume_ && self->volume_->id == uuid) self->policyMayHaveChanged();
    });
}

void SnapshotTableModel::policyMayHaveChanged() {
    // A read that failed keeps the policy last read, and a helper that does
    // not answer fails every read: each had rebuilt every row.
    if (!volume_ || schedules_.policy(volume_->id) == expiryPolicy_) return;
    rebuildExpiries();
}

void SnapshotTableModel::sizesRefreshingDidChange() {
    // With no rows the last index would be row -1. Otherwise one column is enough, because a
    // missing size shows as blank or as a dash depending on the host's refreshing state.
    if (shown_.empty()) return;
    const int size = int(Column::privateSize);
    emit dataChanged(index(0, size), index(int(shown_.size()) - 1, size), {Qt::DisplayRole});
}

// Needs `volume_` to be set; the callers check or assign it first. A policy not yet known goes in
// as null, and the pointer refers to the local copy, which lives through the call.
std::map<uint64_t, PruneRules::Expiry> SnapshotTableModel::estimatedExpiries() const {
    const auto policy = schedules_.policy(volume_->id);
    std::optional<Date> firstSeen;
    if (auto state = freeSpace_.state(volume_->id)) firstSeen = state->firstSeenAt;
    return estimateExpiries(host_.snapshots(), policy ? &*policy : nullptr, firstSeen, host_.safetyRetentionHours(),
                            now());
}

void SnapshotTableModel::rebuildExpiries() {
    if (!volume_) return;
    expiryPolicy_ = schedules_.policy(volume_->id);
    // Must come before `refreshRows`, which looks up each row's expiry in this map.
    expiryByXID_ = estimatedExpiries();
    refreshRows();
}

std::string SnapshotTableModel::mountPath(const SnapshotRecord& r) const {
    return volume_ ? mountPrefix_ + std::to_string(r.xid) : std::string();
}

std::set<std::string> SnapshotTableModel::volumeMountPoints() const {
    // Only this volume's mount points: with none, no row builds its path.
    std::set<std::string> out;
    if (mountPoints_)
        for (auto& p : mountPoints_())
            if (p.starts_with(mountPrefix_)) out.insert(std::move(p));
    // The prefix is only a coarse filter. Rows look up their whole path, so a mount of XID 42 does
    // not mark XID 4 as mounted.
    return out;
}

void SnapshotTableModel::refreshRows() {
    // Opens the reset before `rows_` is touched, because `shown_` still holds positions into the
    // old rows until it is recomputed below.
    beginResetModel();
    rows_.clear();
    mounted_.clear();
    if (volume_) {
        const auto points = volumeMountPoints();
        // One instant serves all rows, so their relative texts agree with each other and with the
        // day kept in `textsDay_`.
        const Date t = now();
        LocalTimes local;
        rows_.reserve(host_.snapshots().size());
        for (const auto& r : host_.snapshots()) {
            const bool mounted = !points.empty() && points.contains(mountPath(r));
            if (mounted) mounted_.insert(r.name);
            auto it = expiryByXID_.find(r.xid);
            rows_.push_back(
                makeRow(r, mounted, it == expiryByXID_.end() ? PruneRules::Expiry::unknown() : it->second, t, local));
        }
        // Sorting comes before the search, since `shown_` stores positions and a later sort would
        // leave them pointing at other rows.
        sortRows(rows_, sortOrder_);
        textsDay_ = local.at(t).date;
    }
    shown_ = matchingRows(rows_, searchText_);
    endResetModel();
    emit rowsChanged();
}

// Updates mount states and clock texts in place, without sorting again or estimating expiries
// anew, so a view keeps its place unless the search result changes.
void SnapshotTableModel::tick() {
    if (!volume_) return refreshRows();
    const Date t = now();
    LocalTimes local;
    const QDate today = local.at(t).date;
    // A new day changes every "Today" and "Yesterday" text.
    const bool allDates = textsDay_ != today;
    // Within a day, only snapshots created since local midnight get a new created text. At 15:00
    // one from 09:00 qualifies and one from 23:00 the evening before does not; the first tick
    // after midnight redoes both through `allDates`.
    const double startOfToday = double(QDateTime(today, QTime(0, 0)).toSecsSinceEpoch());
    const auto points = volumeMountPoints();
    mounted_.clear();
    // Flags are indexed by position in `rows_`; `announce` translates them through `shown_` into
    // view rows.
    std::vector<bool> mountChanged(rows_.size()), createdChanged(rows_.size()), expiryChanged(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
        auto& row = rows_[i];
        const bool mounted = !points.empty() && points.contains(mountPath(row.snapshot));
        mountChanged[i] = mounted != row.isMounted;
        row.isMounted = mounted;
        if (mounted) mounted_.insert(row.snapshot.name);
        const auto changed =
            refreshClockTexts(row, t, allDates || row.snapshot.createdAt.unixTime() >= startOfToday, local);
        createdChanged[i] = changed.created;
        expiryChanged[i] = changed.expiry;
    }
    textsDay_ = today;
    auto shown = matchingRows(rows_, searchText_);
    if (shown != shown_) {
        // The clock's texts took rows into or out of the search.
        beginResetModel();
        shown_ = std::move(shown);
        endResetModel();
        emit rowsChanged();
        return;
    }
    // Runs of changed cells, one signal each.
    const auto announce = [&](const std::vector<bool>& changed, int first, int last) {
        // With `shown_` = {0, 2, 3, 7} and rows 2 and 3 changed, view row 0 is skipped, the run
        // grows from 1 to 2 and goes out as one signal, and view row 3 is skipped.
        for (size_t p = 0; p < shown_.size();) {
            if (!changed[shown_[p]]) {
                ++p;
                continue;
            }
            size_t q = p;
            while (q + 1 < shown_.size() && changed[shown_[q + 1]]) ++q;
            emit dataChanged(index(int(p), first), index(int(q), last));
            p = q + 1;
        }
    };
    // The mounted dot and eject button sit in the row's cells.
    announce(mountChanged, 0, kColumnCount - 1);
    announce(createdChanged, int(Column::created), int(Column::created));
    announce(expiryChanged, int(Column::expiry), int(Column::expiry));
}

std::vector<SnapshotRecord> SnapshotTableModel::snapshotsInSelection() const {
    return inSelection(host_.snapshots(), selection_);
}

// For selection changes the model makes itself, which a view must be told of. `setSelection` and
// `viewSelectionChanged` store a selection without announcing it.
void SnapshotTableModel::publish(std::set<std::string> selection) {
    selection_ = std::move(selection);
    emit selectionChanged(selection_);
}

void SnapshotTableModel::snapshotsDidChange() {
    // Stamped before the rebuild, because a view may drop its selection during that reset and
    // `selectionDidChange` measures its window from here.
    snapshotsUpdatedAt_ = clock_.uptime();
    if (selection_.empty()) return rebuildExpiries();
    std::set<std::string> names;
    for (const auto& r : host_.snapshots()) names.insert(r.name);
    std::set<std::string> kept;
    for (const auto& n : selection_)
        if (names.contains(n)) kept.insert(n);
    rebuildExpiries();
    // Published after the reset, when the new rows exist. With {a, b} selected and b gone from the
    // list, {a} is published, even if the view cleared everything during the reset. An unchanged
    // selection sends no signal.
    if (kept != selection_) publish(std::move(kept));
}

void SnapshotTableModel::setSelection(const std::set<std::string>& names) { selection_ = names; }

void SnapshotTableModel::viewSelectionChanged(const std::set<std::string>& names) {
    if (names == selection_) return;
    const auto before = selection_;
    selection_ = names;
    selectionDidChange(before, names);
}

void SnapshotTableModel::selectionDidChange(const std::set<std::string>& before, const std::set<std::string>& after) {
    // Only a fall from some selection to none is a candidate for restoring; a smaller or different
    // selection is taken as it is.
    if (!after.empty() || before.empty()) return;
    // A relisting view may drop the selection; undo that, not a user's click.
    if (!snapshotsUpdatedAt_ || clock_.uptime() - *snapshotsUpdatedAt_ >= kRestoreWindow) return;
    std::set<std::string> names;
    for (const auto& r : host_.snapshots()) names.insert(r.name);
    // All or nothing: if one of the names has left the list, nothing is restored here, and
    // `snapshotsDidChange` publishes the survivors.
    for (const auto& n : before)
        if (!names.contains(n)) return;
    publish(before);
}

void SnapshotTableModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    // `snapshotsInSelection` draws on the whole list rather than the rows shown, so a selection
    // kept across a new search could include hidden snapshots.
    if (!selection_.empty()) publish({});
    beginResetModel();
    shown_ = matchingRows(rows_, searchText_);
    endResetModel();
    emit rowsChanged();
}

void SnapshotTableModel::sortBy(SortKey first) {
    if (!isSortable(first.column)) return;
    // Earlier keys remain as tie-breakers: with created first, choosing label sorts by label and
    // then by created.
    sortOrder_ = sortedBy(sortOrder_, first);
    refreshRows();
}

int SnapshotTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat, so a valid parent has no children.
    return parent.isValid() ? 0 : int(shown_.size());
}

int SnapshotTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant SnapshotTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return columnTitle(Column(section));
}

void SnapshotTableModel::sort(int column, Qt::SortOrder order) {
    sortBy(SortKey{Column(column), order == Qt::AscendingOrder});
}

QVariant SnapshotTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(shown_.size())) return {};
    const auto& row = shownRow(size_t(index.row()));
    const auto& s = row.snapshot;
    const auto column = Column(index.column());
    // The custom roles describe the whole row and answer alike in each column; the display,
    // tooltip and accessibility roles depend on the column.
    switch (role) {
    case RecordRole: return QString::fromStdString(s.name);
    case MountedRole: return row.isMounted;
    case IndexingRole: return indexingXID_ && *indexingXID_ == s.xid;
    case TagRole: return row.tagText ? QVariant(*row.tagText) : QVariant();
    case SelectedRole: return selection_.contains(s.name);
    case Qt::DisplayRole:
        switch (column) {
        case Column::created: return row.createdText;
        case Column::label: return oneLine(row.labelText);
        case Column::kind: return row.kindText;
        case Column::expiry: return row.expiryLabel;
        case Column::privateSize:
            // The size is unsigned but is formatted as signed, so values above INT64_MAX are
            // capped there instead of turning negative.
            if (s.reclaimSizeBytes)
                return byteText(int64_t(std::min<uint64_t>(*s.reclaimSizeBytes, uint64_t(INT64_MAX))));
            // Blank while sizes are being read, a dash when none is on its way;
            // `sizesRefreshingDidChange` repaints the cells when this flips.
            return host_.isRefreshingSizes() ? QVariant() : QVariant(QString("\u2014"));
        case Column::indexed: return {};
        }
        return {};
    case Qt::ToolTipRole:
        switch (column) {
        case Column::created: return plainTooltip(createdTooltip(s.createdAt, s.name));
        case Column::label: return plainTooltip(QString::fromStdString(s.name));
        case Column::kind: return {};
        case Column::expiry: return expiryHelp(row.expiryLabel);
        case Column::privateSize:
            // No size, and none can come: say why and what turns sizes on.
            if (!s.reclaimSizeBytes && volume_ && volume_->quotasOff && volume_->mountPath)
                return plainTooltip(
                    QString::fromStdString(volumes::quotasOffText(volume_->name, *volume_->mountPath) + "."));
            return "Space referenced only by this snapshot, about what deleting it frees";
        case Column::indexed:
            // Checked before `isIndexed`, so a running build wins over the ready text.
            if (indexingXID_ && *indexingXID_ == s.xid) return "Building snapshot index\u2026";
            return s.isIndexed ? QVariant("This snapshot is indexed and ready to compare") : QVariant();
        }
        return {};
    case Qt::AccessibleTextRole:
        // Badge and mount state are spoken with one cell per row, so they are not repeated across
        // the columns.
        if (column != Column::created) return {};
        return (QStringList{row.createdText} +
                iconAccessibilityLabels(row.isMounted, s.isProtected, s.isAutoProtected))
            .join(", ");
    default: return {};
    }
}

}  // namespace tr::app
