// The sidebar: the volumes grouped by file system, kept in step with the
// controller's selection, with a container's "+" button, each volume's
// context menu and the re-index confirmation; the activity panel below.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/volumes/VolumeSidebarModel.hpp"

class QAction;
class QLabel;
class QMenu;
class QMessageBox;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace tr::app {

struct VolumeViewsContext;
class AddVolumeSheet;
class ChangeMountpointSheet;

class VolumeListView : public QWidget {
    Q_OBJECT
public:
    explicit VolumeListView(VolumeViewsContext& context, QWidget* parent = nullptr);

    // The toolbar's two buttons.
    QAction* toggleSidebarAction() const { return toggleSidebar_; }
    QAction* refreshAction() const { return refresh_; }

    const std::optional<std::string>& selectedID() const { return selectedID_; }
    // A click on a row: what the list's selection does.
    void selectRow(const std::string& volumeID);
    QTreeWidget* tree() const { return tree_; }
    QLabel* scanningOverlay() const { return scanning_; }
    QLabel* refreshingChip() const { return refreshing_; }
    QWidget* activityInset() const { return inset_; }
    // The context menu of a volume, built as it is shown.
    QMenu* menuFor(const APFSVolume& volume, QWidget* parent);
    void openAddVolume(const AddVolumeTarget& target);
    void openChangeMount(const APFSVolume& volume);
    void confirmReindex(const APFSVolume& volume);
    QMessageBox* reindexConfirmation() const;
    AddVolumeSheet* addVolumeSheet() const;
    ChangeMountpointSheet* changeMountSheet() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void followController();
    void selectionClicked();
    void redrawLoading();
    void redrawInset();
    QWidget* groupHeader(const ContainerGroup& group);
    QWidget* volumeRow(const APFSVolume& volume);
    QTreeWidgetItem* itemFor(const std::string& volumeID) const;

    VolumeViewsContext& context_;
    std::optional<std::string> selectedID_;
    std::set<std::string> collapsed_;  // container ids the user collapsed
    std::vector<std::string> shape_;   // what the rows show apart from figures
    bool rebuilding_ = false;
    QSplitter* split_;
    QWidget* listArea_;
    QTreeWidget* tree_;
    QLabel* scanning_;
    QLabel* refreshing_;
    QVBoxLayout* insetLayout_;
    QWidget* inset_ = nullptr;
    std::optional<std::string> insetVolume_;
    QWidget* activity_ = nullptr;
    QAction* toggleSidebar_;
    QAction* refresh_;
    QPointer<QMessageBox> reindex_;
    QPointer<AddVolumeSheet> addSheet_;
    QPointer<ChangeMountpointSheet> mountSheet_;
};

}  // namespace tr::app
