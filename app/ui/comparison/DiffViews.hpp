// The views of a comparison result: the folder outline, the flat list and
// the progress shown while the helper compares. They keep the window's
// selection in step and report reveal and restore requests as signals.
#pragma once

#include <QWidget>

#include <vector>

#include "app/core/comparison/DiffWindowState.hpp"

class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;
class QTreeView;

namespace tr::app {

class DiffListModel;
class DiffTreeModel;
class VolumeIndexProgress;

// What a row's menu offers, also for the tests: the reveal items and
// either the restore of several selected files or of this one item.
struct DiffRowMenu {
    bool revealFolder = false;
    bool revealFile = false;
    size_t restoreSelected = 0;  // 2 or more: "Restore N Selected Files…"
    bool restoreOne = false;
};
DiffRowMenu diffRowMenu(const DiffResult& result, const std::vector<uint32_t>& selectedRows,
                        std::optional<uint32_t> row, DiffResult::EntryType type, bool tree);

class DiffActions : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
signals:
    void revealRow(uint32_t row);
    void revealNode(uint32_t node);
    void restoreRow(uint32_t row);
    void restoreRows(std::vector<uint32_t> rows);

protected:
    void fillMenu(QMenu& menu, DiffWindowState& state, std::optional<uint32_t> row, std::optional<uint32_t> node,
                  DiffResult::EntryType type, bool tree);
};

class DiffTreeOutline final : public DiffActions {
    Q_OBJECT
public:
    explicit DiffTreeOutline(DiffWindowState& state, QWidget* parent = nullptr);
    QTreeView* view() const { return view_; }
    DiffTreeModel* model() const { return model_; }

private:
    void showTree();
    void followState();
    void reportSelection();
    void openMenu(const QPoint& at);

    DiffWindowState& state_;
    QStackedWidget* pages_;
    QTreeView* view_;
    DiffTreeModel* model_;
    bool applying_ = false;
};

class DiffFlatList final : public DiffActions {
    Q_OBJECT
public:
    explicit DiffFlatList(DiffWindowState& state, QWidget* parent = nullptr);
    // A table: a tree view keeps an item per row, 10 MiB at 250,000 rows.
    QTableView* view() const { return view_; }
    DiffListModel* model() const { return model_; }

private:
    void showRows();
    void followState();
    void reportSelection();
    void openMenu(const QPoint& at);

    DiffWindowState& state_;
    QTableView* view_;
    DiffListModel* model_;
    bool applying_ = false;
};

class DiffProgressView final : public QWidget {
public:
    DiffProgressView(VolumeIndexProgress& progress, bool fullScan, QWidget* parent = nullptr);
    QLabel* title() const { return title_; }
    QLabel* count() const { return count_; }
    QLabel* explanation() const { return explanation_; }

private:
    void update(VolumeIndexProgress& progress);
    bool fullScan_;
    QLabel* title_;
    QLabel* count_;
    QLabel* explanation_;
};

}  // namespace tr::app
