// Item models of a comparison window over its shared result: the folder
// tree and the flat list answer from node and row indices and make no row
// copies.
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QIcon>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "app/core/comparison/DiffTree.hpp"

namespace tr::app {

QColor changeKindColor(DiffResult::ChangeKind kind);
QString changeKindMark(DiffResult::ChangeKind kind);
// The SIZE column: one size, or "old → new" when they read differently.
QString diffSizeText(const DiffResult::Row& row);
// A tree row's trailing text: folder totals, a count, or a file's size.
QString diffNodeSummary(const DiffTree::Node& node);
// A generic disk: the volume's mount is never looked at on the GUI thread.
QIcon diffVolumeIcon();

enum DiffItemRole { diffKindRole = Qt::UserRole + 1 };

class DiffTreeModel final : public QAbstractItemModel {
public:
    explicit DiffTreeModel(QObject* parent = nullptr) : QAbstractItemModel(parent) {}
    void setTree(std::shared_ptr<const DiffTree> tree);
    const std::shared_ptr<const DiffTree>& tree() const { return tree_; }

    uint32_t nodeAt(const QModelIndex& index) const;
    QModelIndex indexOf(uint32_t node) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return 2; }
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::shared_ptr<const DiffTree> tree_;
    QIcon volumeIcon_;
};

class DiffListModel final : public QAbstractItemModel {
public:
    explicit DiffListModel(QObject* parent = nullptr) : QAbstractItemModel(parent) {}
    void setPresentation(std::shared_ptr<const DiffPresentation> presentation);
    // The result row shown at a list position, and back.
    uint32_t rowAt(int position) const { return presentation_->rows[static_cast<size_t>(position)]; }
    int positionOf(uint32_t row) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex&) const override { return {}; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return 3; }
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::shared_ptr<const DiffPresentation> presentation_ = std::make_shared<const DiffPresentation>();
};

}  // namespace tr::app
