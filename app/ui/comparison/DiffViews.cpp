/*
 * Shows a comparison as a folder outline, a flat table or a waiting page, and builds the row menus
 * whose choices leave as signals. The window state is what the views share: its signals make a
 * view refresh its model or selection, and a user's click travels back into the state through
 * reportSelection. The applying_ flag breaks the loop between the two directions, so code that
 * changes a view's selection or expansion itself has to set it. The models translate between view
 * positions and the result rows or tree nodes that the state and the signals carry.
 */
#include "app/ui/comparison/DiffViews.hpp"

#include <algorithm>
#include <unordered_set>

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/ui/comparison/DiffModels.hpp"

namespace tr::app {

namespace {

// The selected rows, range by range. QItemSelectionModel's selectedRows()
// tests every row against every range: with thousands of rows picked one by
// one that is minutes of GUI time.
template <typename Visit>
void forEachSelectedRow(const QItemSelection& selection, Visit&& visit) {
    // The walk stays inside each range's bounds, so the cost follows the number of selected rows.
    // A range over rows 3 to 5 gives three visits, whatever its columns; two ranges that share a
    // row visit it twice, so the callers run dropRepeatedRows afterwards.
    for (const QItemSelectionRange& range : selection) {
        const QModelIndex parent = range.parent();
        for (int row = range.top(); row <= range.bottom(); ++row) visit(row, parent);
    }
}

// Ranges split by column may name a row twice; the first stays.
void dropRepeatedRows(std::vector<uint32_t>& values) {
    // The check runs on a sorted copy so that the caller's order survives. For {7, 3, 7} the copy
    // is {3, 7, 7}, two neighbours match, and the result is {7, 3}. Without a match the set is not
    // built.
    std::vector<uint32_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return;
    std::unordered_set<uint32_t> seen;
    // insert reports false for a value the set already holds, and that marks the repeat for
    // removal. The set is captured by reference because the algorithm may copy the predicate, and
    // the copies must share what was seen.
    std::erase_if(values, [&seen](uint32_t v) { return !seen.insert(v).second; });
}

QProgressBar* busyBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(200);
    return bar;
}

// The change-kind dot over the icon's lower trailing corner.
class BadgeDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const QVariant kind = index.data(diffKindRole);
        if (index.column() != 0 || !kind.isValid()) return;
        // The style can place the icon only from an option filled for this index; the one passed
        // in is const, so a copy is completed.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget* widget = option.widget;
        const QRect icon = (widget ? widget->style() : QApplication::style())
                               ->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, widget);
        // The same painter goes on to draw other cells, so the hint, brush and pen must not
        // outlast this dot.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(changeKindColor(static_cast<DiffResult::ChangeKind>(kind.toInt())));
        painter->setPen(QPen(option.palette.base().color(), 1));
        // QRect's right and bottom name the last pixel inside. For a 16 by 16 icon at the origin
        // both are 15, so the 7 pixel dot starts at 12 and ends at 19, about 3 pixels past the
        // icon's edge.
        painter->drawEllipse(QRectF(icon.right() - 5 + 2, icon.bottom() - 5 + 2, 7, 7));
        painter->restore();
    }
};

template <class View>
View* makeView(QWidget* parent) {
    auto* view = new View(parent);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setIconSize({16, 16});
    return view;
}

}  // namespace

// Decides the menu without touching a widget. With three files selected, a click on one of them
// gives restoreSelected = 3, while a click on a row outside the selection gives restoreOne for
// that row alone.
DiffRowMenu diffRowMenu(const DiffResult& result, const std::vector<uint32_t>& selectedRows,
                        std::optional<uint32_t> row, DiffResult::EntryType type, bool tree) {
    DiffRowMenu menu;
    const bool folder = type == DiffResult::EntryType::directory;
    menu.revealFolder = tree && folder;
    // A tree node without a result row has nothing to restore, so at most the folder reveal
    // remains.
    if (!row) return menu;
    menu.revealFile = !tree || !folder;
    const size_t files = selectedFileCount(result, selectedRows);
    // The binary search needs selectedRows in ascending order; in an unsorted list it could miss
    // the clicked row and offer the single restore instead.
    const bool inSelection = std::binary_search(selectedRows.begin(), selectedRows.end(), *row);
    if (files >= 2 && inSelection) menu.restoreSelected = files;
    else menu.restoreOne = true;
    return menu;
}

void DiffActions::fillMenu(QMenu& menu, DiffWindowState& state, std::optional<uint32_t> row,
                           std::optional<uint32_t> node, DiffResult::EntryType type, bool tree) {
    const auto& prepared = state.coordinator().result();
    if (!prepared) return;
    const auto items = diffRowMenu(prepared->result(), state.selectedRows(), row, type, tree);
    const QIcon find = QIcon::fromTheme("edit-find"), restore = QIcon::fromTheme("document-revert");
    if (items.revealFolder && node)
        menu.addAction(find, "Reveal Folder in File Manager", this, [this, n = *node] { emit revealNode(n); });
    // diffRowMenu sets revealFile and restoreOne only when a row was given, so reading *row is
    // valid in both places.
    if (items.revealFile)
        menu.addAction(find, "Reveal File from Snapshot in File Manager", this, [this, r = *row] { emit revealRow(r); });
    if (items.restoreSelected >= 2) {
        std::vector<uint32_t> files;
        for (uint32_t r : state.selectedRows())
            if (prepared->row(r).type == DiffResult::EntryType::file) files.push_back(r);
        // The action carries its own copy of the list, so a selection change while the menu is
        // open does not alter which files are requested.
        menu.addAction(restore, QString("Restore %1 Selected Files…").arg(items.restoreSelected), this,
                       [this, files] { emit restoreRows(files); });
    } else if (items.restoreOne) {
        menu.addAction(restore, "Restore File from Snapshot to…", this, [this, r = *row] { emit restoreRow(r); });
    }
}

// --- Outline -----------------------------------------------------------------

DiffTreeOutline::DiffTreeOutline(DiffWindowState& state, QWidget* parent)
    : DiffActions(parent), state_(state), pages_(new QStackedWidget(this)), view_(makeView<QTreeView>(this)),
      model_(new DiffTreeModel(this)) {
    view_->setUniformRowHeights(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages_);
    auto* building = new QWidget(pages_);
    auto* buildingLayout = new QVBoxLayout(building);
    buildingLayout->addStretch();
    buildingLayout->addWidget(busyBar(building), 0, Qt::AlignHCenter);
    auto* label = new QLabel("Building tree…", building);
    label->setObjectName("buildingTree");
    buildingLayout->addWidget(label, 0, Qt::AlignHCenter);
    buildingLayout->addStretch();
    // This becomes page 0 and the view added below becomes page 1. showTree switches by those
    // numbers, so the two calls must keep their order.
    pages_->addWidget(building);

    view_->setModel(model_);
    view_->setHeaderHidden(true);
    view_->setAlternatingRowColors(true);
    view_->setItemDelegate(new BadgeDelegate(view_));
    view_->header()->setStretchLastSection(false);
    view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    view_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    pages_->addWidget(view_);

    // Expansion is remembered by path, not by node number, because showTree looks the paths up
    // again in each new tree. Expansions that showTree makes itself are not reported.
    connect(view_, &QTreeView::expanded, this, [this](const QModelIndex& i) {
        if (!applying_) state_.setExpanded(std::string(model_->tree()->node(model_->nodeAt(i)).path()), true);
    });
    connect(view_, &QTreeView::collapsed, this, [this](const QModelIndex& i) {
        if (!applying_) state_.setExpanded(std::string(model_->tree()->node(model_->nodeAt(i)).path()), false);
    });
    // setModel gives the view a new selection model, so this connection has to come after it.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &DiffTreeOutline::reportSelection);
    connect(view_, &QWidget::customContextMenuRequested, this, &DiffTreeOutline::openMenu);
    connect(&state_, &DiffWindowState::treeChanged, this, &DiffTreeOutline::showTree);
    connect(&state_, &DiffWindowState::viewSelectionChanged, this, &DiffTreeOutline::followState);
    showTree();
}

void DiffTreeOutline::showTree() {
    const auto& tree = state_.tree();
    if (!tree) {
        pages_->setCurrentIndex(0);
        return;
    }
    // expand() emits expanded, whose handler would otherwise write to the state's expanded paths
    // while the loop below walks them.
    applying_ = true;
    model_->setTree(tree);
    // Folders that were open stay open where their paths still exist.
    for (const auto& path : state_.expanded())
        if (uint32_t n = tree->find(path); n != DiffTree::kNone) view_->expand(model_->indexOf(n));
    applying_ = false;
    pages_->setCurrentIndex(1);
}

void DiffTreeOutline::followState() {
    if (!model_->tree()) return;
    // The select call below emits selectionChanged; the flag keeps reportSelection from sending
    // the state its own selection back.
    applying_ = true;
    QItemSelection selection;
    for (uint32_t n : state_.treeSelection()) {
        const QModelIndex i = model_->indexOf(n);
        selection.select(i, i.siblingAtColumn(1));
    }
    // One call replaces the whole selection, and clears it when the state's is empty. Selecting
    // node by node would emit a change for each.
    view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    applying_ = false;
}

void DiffTreeOutline::reportSelection() {
    if (applying_ || !model_->tree()) return;
    std::vector<uint32_t> nodes;
    forEachSelectedRow(view_->selectionModel()->selection(), [&](int row, const QModelIndex& parent) {
        // Row numbers in a tree count from their parent, so row 0 can exist under many folders and
        // the parent is needed to find the node.
        nodes.push_back(model_->nodeAt(model_->index(row, 0, parent)));
    });
    dropRepeatedRows(nodes);
    state_.setTreeSelection(std::move(nodes));
}

void DiffTreeOutline::openMenu(const QPoint& at) {
    const QModelIndex index = view_->indexAt(at);
    const auto& tree = model_->tree();
    if (!index.isValid() || !tree) return;
    const uint32_t n = model_->nodeAt(index);
    const auto& node = tree->node(n);
    QMenu menu;
    // kNone marks a node without a result row; passed on as nullopt, it makes diffRowMenu leave
    // out the file and restore items.
    fillMenu(menu, state_, node.row == DiffTree::kNone ? std::nullopt : std::optional(node.row), n, node.type, true);
    if (!menu.isEmpty()) menu.exec(view_->viewport()->mapToGlobal(at));
}

// --- List --------------------------------------------------------------------

DiffFlatList::DiffFlatList(DiffWindowState& state, QWidget* parent)
    : DiffActions(parent), state_(state), view_(makeView<QTableView>(this)), model_(new DiffListModel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    view_->setModel(model_);
    view_->setShowGrid(false);
    view_->setWordWrap(false);
    view_->verticalHeader()->hide();
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 6);
    view_->horizontalHeader()->setHighlightSections(false);
    view_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view_->horizontalHeader()->setStretchLastSection(false);
    view_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    view_->horizontalHeader()->resizeSection(0, 64);  // the title, wider than a mark and its icon
    view_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    view_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    view_->setTextElideMode(Qt::ElideMiddle);
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &DiffFlatList::reportSelection);
    connect(view_, &QWidget::customContextMenuRequested, this, &DiffFlatList::openMenu);
    connect(&state_, &DiffWindowState::presentationChanged, this, &DiffFlatList::showRows);
    connect(&state_, &DiffWindowState::viewSelectionChanged, this, &DiffFlatList::followState);
    showRows();
}

void DiffFlatList::showRows() {
    // Selection changes caused by replacing the model's rows must not reach the state, or they
    // could overwrite the selection that followState puts back.
    applying_ = true;
    model_->setPresentation(state_.presentation());
    applying_ = false;
    followState();
}

void DiffFlatList::followState() {
    applying_ = true;
    // A selected row that the presentation leaves out has a negative position. It is skipped here
    // without being removed from the state.
    QItemSelection selection;
    for (uint32_t r : state_.listSelection())
        if (int at = model_->positionOf(r); at >= 0) selection.select(model_->index(at, 0), model_->index(at, 2));
    view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    applying_ = false;
}

void DiffFlatList::reportSelection() {
    if (applying_) return;
    std::vector<uint32_t> rows;
    forEachSelectedRow(view_->selectionModel()->selection(),
                       [&](int row, const QModelIndex&) { rows.push_back(model_->rowAt(row)); });
    dropRepeatedRows(rows);
    state_.setListSelection(std::move(rows));
}

void DiffFlatList::openMenu(const QPoint& at) {
    const QModelIndex index = view_->indexAt(at);
    if (!index.isValid() || !state_.coordinator().result()) return;
    const uint32_t r = model_->rowAt(index.row());
    QMenu menu;
    fillMenu(menu, state_, r, std::nullopt, state_.coordinator().result()->row(r).type, false);
    // The point counts from the viewport, which lies below the column header; mapping it from the
    // view itself would place the menu too high.
    menu.exec(view_->viewport()->mapToGlobal(at));
}

// --- Progress ----------------------------------------------------------------

DiffProgressView::DiffProgressView(VolumeIndexProgress& progress, bool fullScan, QWidget* parent)
    : QWidget(parent), fullScan_(fullScan), title_(new QLabel(this)), count_(new QLabel(this)),
      explanation_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addStretch();
    layout->addWidget(busyBar(this), 0, Qt::AlignHCenter);
    for (auto* label : {title_, count_, explanation_}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label, 0, Qt::AlignHCenter);
    }
    explanation_->setWordWrap(true);
    explanation_->setMaximumWidth(340);
    layout->addStretch();
    // The lambda keeps a reference to progress. With this view as the context object the
    // connection ends when either the view or the sender is destroyed.
    connect(&progress, &VolumeIndexProgress::progressChanged, this, [this, &progress] { update(progress); });
    update(progress);
}

void DiffProgressView::update(VolumeIndexProgress& progress) {
    const auto& p = progress.progress();
    if (!p) {
        title_->setText("Comparing snapshots…");
        count_->hide();
        explanation_->hide();
        return;
    }
    title_->setText("Preparing comparison…");
    count_->setVisible(p->filesScanned >= 1);
    // QLocale adds the digit grouping, so 12345 reads 12,345 in an English locale. The cast
    // settles which integer overload of toString is called.
    count_->setText("Scanning snapshot contents: " + QLocale().toString(static_cast<qlonglong>(p->filesScanned)) +
                    " files so far");
    explanation_->setText(fullScan_ ? "One-off full scan: every file is compared, ignoring the indexing exclusions. "
                                      "Nothing is saved, so this comparison is recomputed each time."
                                    : "These snapshots are not indexed yet, so their contents are scanned once. The "
                                      "scan is saved as their index, so comparing them again will be instant.");
    explanation_->show();
}

}  // namespace tr::app
