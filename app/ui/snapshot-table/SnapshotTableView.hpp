// The snapshot table of the selected volume: header actions, search, the
// table with its delegate, the context menu, the sheets and confirmations.
#pragma once

#include <QPointer>

#include "app/core/snapshot-table/SnapshotTableModel.hpp"
#include "app/ui/widgets/SharedViews.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QPushButton;
class QTableView;
class QToolButton;

namespace tr::app {

class CreateSnapshotSheet;
class SnapshotTagEditor;

class SnapshotTableView final : public SnapshotTableSeam {
    Q_OBJECT
public:
    SnapshotTableView(VolumeViewsContext& context, QWidget* parent);
    ~SnapshotTableView() override;

    void setSelection(const std::set<std::string>& names) override;

    SnapshotTableModel& model() { return *model_; }
    QTableView* table() const { return table_; }
    QLineEdit* searchField() const { return search_; }

    // The menu of the selection at this moment.
    QMenu* buildContextMenu(QWidget* parent);
    void requestDeleteSelected();
    void compareSelected(bool fullScan);
    void revealSelected();
    void openCreate();
    void editTag(const snapshots::SnapshotRecord& snapshot);
    void saveTag(const QString& text, const snapshots::SnapshotRecord& snapshot, const volumes::APFSVolume& volume);
    void openAnalyzeSpace();

    // Open sheets and confirmations, for tests and screenshots.
    QPointer<QMessageBox> firstConfirm, secondConfirm, mountConfirm, reindexAlert;
    QPointer<CreateSnapshotSheet> createSheet;
    QPointer<SnapshotTagEditor> tagEditor;
    QPointer<QWidget> storagePopup, spaceSheet;
    QWidget* overlay() const { return overlay_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateHeader();
    void updateOverlay();
    void followVolume();
    void performDelete(const std::vector<snapshots::SnapshotRecord>& list, const volumes::APFSVolume& volume);
    // False, and said to the user, once the volume has gone from the list.
    bool stillListed(const volumes::APFSVolume& volume);
    void confirmMounts(const std::vector<snapshots::SnapshotRecord>& list, bool reveal);
    void reindex(const snapshots::SnapshotRecord& snapshot, const volumes::APFSVolume& volume);
    void showStorageInfo();

    VolumeViewsContext& context_;
    SnapshotTableModel* model_;
    QTableView* table_;
    QLineEdit* search_;
    QLabel* searchCount_;
    QWidget* actions_;
    QPushButton *create_, *delete_, *compare_, *analyze_, *reveal_;
    QToolButton* compareMenu_;
    QToolButton* info_;
    QWidget* overlay_;
    QLabel* overlayTitle_;
    QLabel* overlayDetail_;
    bool syncing_ = false;
};

}  // namespace tr::app
