// The state of a volume's snapshot table: rows, selection, search, sort,
// expiry estimates, mounted states and the indexing XID. One model serves
// whichever volume the detail shows; everything a view draws comes from it.
// GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QDate>
#include <QPointer>

#include <functional>
#include <memory>

#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

class FreeSpaceTracker;
class IndexProgressTracker;
class ScheduleStore;
class Task;
class VolumeHost;

class SnapshotTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { RecordRole = Qt::UserRole + 1, MountedRole, IndexingRole, TagRole, SelectedRole };
    // The mount points of the machine, read once per rebuild.
    using MountPoints = std::function<std::set<std::string>()>;

    SnapshotTableModel(VolumeHost& host, ScheduleStore& schedules, FreeSpaceTracker& freeSpace,
                       IndexProgressTracker& indexProgress, runtime::Clock& clock, QObject* parent = nullptr);
    ~SnapshotTableModel() override;

    void setMountPoints(MountPoints read);
    void setVolume(const volumes::APFSVolume& volume);
    const std::optional<volumes::APFSVolume>& volume() const { return volume_; }

    // Every row in sort order, and those the search shows.
    const std::vector<snapshots::SnapshotRow>& allRows() const { return rows_; }
    size_t shownCount() const { return shown_.size(); }
    const snapshots::SnapshotRow& shownRow(size_t i) const { return rows_[shown_[i]]; }
    const std::map<uint64_t, PruneRules::Expiry>& expiryByXID() const { return expiryByXID_; }
    bool isMounted(const std::string& name) const { return mounted_.contains(name); }
    const std::set<std::string>& mountedNames() const { return mounted_; }
    std::optional<uint64_t> indexingXID() const { return indexingXID_; }
    std::string mountPath(const snapshots::SnapshotRecord& record) const;

    const std::set<std::string>& selection() const { return selection_; }
    // The listed records of the selection, in list order.
    std::vector<snapshots::SnapshotRecord> snapshotsInSelection() const;
    // The detail pane sets the selection: it decides what a new volume shows.
    void setSelection(const std::set<std::string>& names);
    // The table's rows changed it (a click, or a relisting that dropped it).
    void viewSelectionChanged(const std::set<std::string>& names);

    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    const std::vector<snapshots::SortKey>& sortOrder() const { return sortOrder_; }
    void sortBy(snapshots::SortKey first);

    // Recomputes the estimates for the current list and policy.
    void rebuildExpiries();
    std::map<uint64_t, PruneRules::Expiry> estimatedExpiries() const;
    // Rows, texts, mounted states and order again, without new estimates.
    void refreshRows();
    // What the clock moves: mounted states (one read of the mount table),
    // relative texts, and the search over them; no new rows, no sort. Only
    // the cells that changed are announced, unless the search shows others.
    void tick();
    void loadSchedule();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

    static constexpr auto kTickInterval = std::chrono::seconds(30);
    static constexpr auto kRestoreWindow = std::chrono::milliseconds(500);

signals:
    // The selection changed here (pruned, restored, cleared by a search).
    void selectionChanged(const std::set<std::string>& names);
    void rowsChanged();

private:
    void snapshotsDidChange();
    // A schedule answer for the shown volume: new estimates only when its
    // policy is not the one they were made with.
    void policyMayHaveChanged();
    // Only the size column shows whether sizes are coming.
    void sizesRefreshingDidChange();
    void selectionDidChange(const std::set<std::string>& before, const std::set<std::string>& after);
    void indexingXIDDidChange();
    void scheduleTick();
    void watchIndexing();
    void publish(std::set<std::string> selection);
    Date now() const;
    std::set<std::string> volumeMountPoints() const;

    VolumeHost& host_;
    ScheduleStore& schedules_;
    FreeSpaceTracker& freeSpace_;
    IndexProgressTracker& indexProgress_;
    runtime::Clock& clock_;
    MountPoints mountPoints_;

    std::optional<volumes::APFSVolume> volume_;
    std::vector<snapshots::SnapshotRow> rows_;
    std::vector<size_t> shown_;  // positions in rows_
    std::map<uint64_t, PruneRules::Expiry> expiryByXID_;
    std::optional<SchedulePolicy> expiryPolicy_;  // the store's policy when the estimates were made
    std::set<std::string> mounted_;
    std::set<std::string> selection_;
    QString searchText_;
    std::vector<snapshots::SortKey> sortOrder_ = snapshots::defaultSortOrder();
    std::optional<uint64_t> indexingXID_;
    std::optional<runtime::Uptime> snapshotsUpdatedAt_;
    QMetaObject::Connection indexingConnection_;
    std::shared_ptr<Task> tick_;
    std::optional<QDate> textsDay_;  // the local day the created texts were made on
    std::string mountPrefix_;        // the volume's mount paths less the XID
};

}  // namespace tr::app
