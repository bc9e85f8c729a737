/*
 * Turns a comparison result into what two Qt views draw: a two-column folder tree and a flat
 * three-column list. Both models sit on shared const data and put numbers, not copies, into their
 * indexes: the tree stores a node number in internalId, the list relies on the position alone.
 * Free functions supply the colours, marks and size texts that data hands out. New data has to
 * arrive through setTree or setPresentation, which reset the model so that views drop indexes made
 * for the old data.
 */
#include "app/ui/comparison/DiffModels.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QLocale>

#include <algorithm>

#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

namespace {

QString fromView(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Digits are grouped by the default locale, so 1234 reads "1,234 changes" in US English; exactly 1
// takes the singular, 0 the plural.
QString changesText(int64_t count) {
    return QLocale().toString(static_cast<qlonglong>(count)) + (count == 1 ? " change" : " changes");
}

}  // namespace

QColor changeKindColor(DiffResult::ChangeKind kind) {
    switch (kind) {
        case DiffResult::ChangeKind::added: return QColor(0x34, 0xc7, 0x59);
        case DiffResult::ChangeKind::deleted: return QColor(0xff, 0x3b, 0x30);
        case DiffResult::ChangeKind::modified: return QColor(0xff, 0x95, 0x00);
        case DiffResult::ChangeKind::replaced: return QColor(0xaf, 0x52, 0xde);
        case DiffResult::ChangeKind::moved: return QColor(0x00, 0x7a, 0xff);
    }
    // The switch has no default, so a compiler that checks enum switches can point out a kind
    // added later. A value outside the enumerators ends here with an invalid colour.
    return {};
}

QString changeKindMark(DiffResult::ChangeKind kind) {
    switch (kind) {
        case DiffResult::ChangeKind::added: return "+";
        case DiffResult::ChangeKind::deleted: return QString(QChar(0x2212));
        case DiffResult::ChangeKind::modified: return "~";
        case DiffResult::ChangeKind::replaced: return QString(QChar(0x21BB));
        case DiffResult::ChangeKind::moved: return QString(QChar(0x2192));
    }
    return {};
}

// An added or deleted item has one side to show, and a dash stands in when that size is unknown.
// The other kinds weigh both sides and put "?" for a missing one.
QString diffSizeText(const DiffResult::Row& row) {
    const QString dash(QChar(0x2014));
    switch (row.kind) {
        case DiffResult::ChangeKind::added: return row.newSize ? byteText(*row.newSize) : dash;
        case DiffResult::ChangeKind::deleted: return row.oldSize ? byteText(*row.oldSize) : dash;
        default: break;
    }
    const QString before = row.oldSize ? byteText(*row.oldSize) : "?";
    const QString after = row.newSize ? byteText(*row.newSize) : "?";
    // Compares the rendered texts, not the byte counts: two sizes that round to the same text are
    // shown once, and two unknown sizes give a single "?".
    return before == after ? before : before + " " + QChar(0x2192) + " " + after;
}

// A file shows its size whether or not changes are counted on it. Other types stay blank below one
// change; a folder with 3 changes gives its changed size, a dot and "3 changes", and anything that
// is neither file nor folder gives the count alone.
QString diffNodeSummary(const DiffTree::Node& node) {
    using Type = DiffResult::EntryType;
    if (node.type == Type::file) return byteText(node.fileSize);
    if (node.changeCount < 1) return {};
    if (node.type == Type::directory)
        return byteText(node.changedFileSize) + QString::fromUtf8(" · ") + changesText(node.changeCount);
    return changesText(node.changeCount);
}

// The theme's disk, never a look at the mount: the GUI thread would wait in
// the kernel for as long as the volume's mount hangs.
QIcon diffVolumeIcon() { return symbolIcon("internaldrive"); }

// --- Tree --------------------------------------------------------------------

void DiffTreeModel::setTree(std::shared_ptr<const DiffTree> tree) {
    // Existing indexes hold node numbers of the old tree, so the swap sits inside a reset: views
    // let go of them before a number can be read against the new tree. A null tree is accepted and
    // leaves the model empty.
    beginResetModel();
    tree_ = std::move(tree);
    volumeIcon_ = diffVolumeIcon();
    endResetModel();
}

// An invalid index stands for Qt's invisible top level and gives kNone, not the root node, so the
// result needs a test before it is used to look into the tree.
uint32_t DiffTreeModel::nodeAt(const QModelIndex& index) const {
    return index.isValid() ? static_cast<uint32_t>(index.internalId()) : DiffTree::kNone;
}

// The inverse of nodeAt, in column 0. An index needs the row under its parent as well as the node
// number, and position supplies it.
QModelIndex DiffTreeModel::indexOf(uint32_t node) const {
    if (!tree_ || node >= tree_->size()) return {};
    return createIndex(static_cast<int>(tree_->position(node)), 0,
                       static_cast<quintptr>(node));
}

QModelIndex DiffTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (!tree_ || row < 0 || column < 0 || column > 1) return {};
    // The root node is itself a visible row and the sole one at the top level: without a parent,
    // row 0 maps to kRoot and row 1 does not exist.
    if (!parent.isValid()) return row == 0 ? createIndex(0, column, static_cast<quintptr>(DiffTree::kRoot)) : QModelIndex();
    const uint32_t p = nodeAt(parent);
    // Negative rows were turned away above, so the cast keeps the value. With 3 children, rows 0
    // to 2 pass and 3 is refused before child is asked.
    if (static_cast<uint32_t>(row) >= tree_->node(p).childCount) return {};
    return createIndex(row, column, static_cast<quintptr>(tree_->child(p, static_cast<uint32_t>(row))));
}

QModelIndex DiffTreeModel::parent(const QModelIndex& child) const {
    if (!tree_ || !child.isValid()) return {};
    const uint32_t p = tree_->parent(nodeAt(child));
    // A node without a parent maps to the invalid index, which ends the climb at the top level.
    return p == DiffTree::kNone ? QModelIndex() : indexOf(p);
}

int DiffTreeModel::rowCount(const QModelIndex& parent) const {
    if (!tree_) return 0;
    if (!parent.isValid()) return 1;
    // By Qt's convention children hang under column 0; the summary column reports none.
    if (parent.column() != 0) return 0;
    return static_cast<int>(tree_->node(nodeAt(parent)).childCount);
}

bool DiffTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant DiffTreeModel::data(const QModelIndex& index, int role) const {
    if (!tree_ || !index.isValid()) return {};
    const uint32_t i = nodeAt(index);
    const auto& node = tree_->node(i);
    const bool folder = node.type == DiffResult::EntryType::directory;
    // Column 1 is settled in full here and ends in an empty value, so the switch below serves the
    // name column. As a result diffKindRole answers in column 0 and not in column 1.
    if (index.column() == 1) {
        if (role == Qt::DisplayRole) return diffNodeSummary(node);
        if (role == Qt::ToolTipRole && folder && node.changeCount > 0)
            return QString("Total size of changed files in this folder");
        if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        if (role == Qt::ForegroundRole) return QColor(Qt::gray);
        return {};
    }
    switch (role) {
        case Qt::DisplayRole: {
            const auto name = tree_->displayName(i);
            return name.empty() ? QString("/") : fromView(name);
        }
        case Qt::DecorationRole:
            // The root uses the icon cached by setTree; other nodes get theirs by name and type on
            // request.
            return i == DiffTree::kRoot ? volumeIcon_ : fileIcon(fromView(node.name()), node.type);
        case Qt::FontRole: {
            QFont font;
            if (folder) font.setWeight(QFont::Medium);
            return font;
        }
        case diffKindRole:
            // kNone means the node has no result row of its own. The test must come first, because
            // row(i) is dereferenced right after it.
            return node.row == DiffTree::kNone ? QVariant() : QVariant(static_cast<int>(tree_->row(i)->kind));
        default: return {};
    }
}

// --- List --------------------------------------------------------------------

void DiffListModel::setPresentation(std::shared_ptr<const DiffPresentation> presentation) {
    // The member starts as an empty object and is dereferenced unchecked by the other methods, so
    // null must not be passed. The reset is needed because list indexes are bare positions, which
    // mean different rows after the swap.
    beginResetModel();
    presentation_ = std::move(presentation);
    endResetModel();
}

// A binary search, so the presentation's rows must be in ascending order. With rows 2, 5 and 9,
// row 5 is at position 1; row 6 lands on 9, differs and gives -1, as does a row beyond the last.
int DiffListModel::positionOf(uint32_t row) const {
    const auto& rows = presentation_->rows;
    auto it = std::lower_bound(rows.begin(), rows.end(), row);
    return it != rows.end() && *it == row ? static_cast<int>(it - rows.begin()) : -1;
}

QModelIndex DiffListModel::index(int row, int column, const QModelIndex& parent) const {
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column > 2) return {};
    return createIndex(row, column);
}

int DiffListModel::rowCount(const QModelIndex& parent) const {
    // Zero under a real item is what keeps the list flat in a tree view.
    return parent.isValid() ? 0 : static_cast<int>(presentation_->rows.size());
}

QVariant DiffListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto& row = presentation_->row(rowAt(index.row()));
    // Answered before the column is looked at, so the tint spans the whole row. An alpha of 0.055
    // is about 14 of 255, a faint wash behind the text.
    if (role == Qt::BackgroundRole) {
        QColor tint = changeKindColor(row.kind);
        tint.setAlphaF(0.055f);
        return tint;
    }
    if (role == diffKindRole) return static_cast<int>(row.kind);
    switch (index.column()) {
        case 0:
            if (role == Qt::DisplayRole) return changeKindMark(row.kind);
            if (role == Qt::ForegroundRole) return changeKindColor(row.kind);
            if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignCenter);
            if (role == Qt::FontRole) {
                QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
                font.setBold(true);
                return font;
            }
            return {};
        case 1:
            if (role == Qt::DisplayRole) return QString::fromStdString(row.path);
            if (role == Qt::ToolTipRole) return snapshots::plainTooltip(QString::fromStdString(row.path));
            if (role == Qt::DecorationRole) return fileIcon(QString::fromStdString(row.path), row.type);
            if (role == Qt::FontRole) return QFontDatabase::systemFont(QFontDatabase::FixedFont);
            return {};
        case 2:
            if (role == Qt::DisplayRole) return diffSizeText(row);
            if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
            if (role == Qt::ForegroundRole) return QColor(Qt::gray);
            return {};
        default: return {};
    }
}

QVariant DiffListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // The titles follow the column order in data. Another column needs a change here and in index,
    // columnCount and data together.
    static const char* titles[] = {"CHANGE", "PATH", "SIZE"};
    return section >= 0 && section < 3 ? QString(titles[section]) : QVariant();
}

}  // namespace tr::app
