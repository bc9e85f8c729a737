/*
 * Shows APFS containers as tree headers with their volumes as rows, and ties the highlighted row
 * to the host's selected volume. The host's signals drive the drawing: a changed volume list
 * rebuilds the tree or refreshes its figures in place, a changed selection moves the highlight and
 * swaps the activity inset, and a loading change shows or hides the overlay labels. A click goes
 * the other way, ending in a call to the host, whose selection then comes back by signal. The
 * chosen id, the collapsed groups and the last drawn shape are kept as members, because tree items
 * do not survive a rebuild. Menus and header buttons open the sheets, and only one sheet of each
 * kind is open at a time.
 */
#include "app/ui/volumes/VolumeSidebar.hpp"

#include <QAction>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "app/ui/shell/ActivityWindow.hpp"
#include "app/ui/volumes/VolumeSheets.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

QIcon volumeIcon(const volumes::APFSVolume& volume);  // VolumeDetailPane.cpp

namespace {
// Volume rows carry only kIdRole and headers only kGroupRole, so a null kIdRole is how the
// handlers tell a header from a volume.
constexpr int kIdRole = Qt::UserRole;
constexpr int kGroupRole = Qt::UserRole + 1;
}  // namespace

// Builds the widgets first, then connects the signals, then draws once by hand, since the host may
// have had its volumes and selection before this view was there to hear of them.
VolumeListView::VolumeListView(VolumeViewsContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName("volumeList");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    split_ = new QSplitter(Qt::Vertical, this);
    outer->addWidget(split_);

    listArea_ = new QWidget(split_);
    listArea_->setMinimumHeight(220);
    auto* listLayout = new QVBoxLayout(listArea_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    tree_ = new QTreeWidget(listArea_);
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    listLayout->addWidget(tree_, 1);
    insetLayout_ = new QVBoxLayout;
    insetLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout->addLayout(insetLayout_);

    // Both labels are children of the viewport and sit in no layout, so they float over the rows;
    // redrawLoading must place them again whenever the size changes.
    scanning_ = plainLabel("Scanning volumes\u2026", tree_->viewport());
    scanning_->setAlignment(Qt::AlignCenter);
    scanning_->setAutoFillBackground(true);
    setTint(scanning_, Tint::secondary);
    refreshing_ = plainLabel("Refreshing\u2026", tree_->viewport());
    refreshing_->setStyleSheet("border: 1px solid rgba(128,128,128,64); border-radius: 10px; padding: 5px 10px;");
    refreshing_->setAutoFillBackground(true);
    setTint(refreshing_, Tint::secondary);
    split_->addWidget(listArea_);

    if (context.activity) {
        activity_ = new ActivityPanel(*context.activity, split_);
        split_->addWidget(activity_);
    }
    // Extra height goes to the volume list; the activity pane, if there is one, keeps its size.
    split_->setStretchFactor(0, 1);

    toggleSidebar_ = new QAction(symbolIcon("sidebar.leading"), "Toggle Sidebar", this);
    toggleSidebar_->setToolTip("Show or hide sidebar");
    refresh_ = new QAction(symbolIcon("arrow.clockwise"), "Refresh", this);
    refresh_->setToolTip("Re-scan volumes and refresh helper / permission state");
    connect(toggleSidebar_, &QAction::triggered, this, [this] {
        // Collapses the window splitter's first pane, where the sidebar sits.
        for (QWidget* w = this; w; w = w->parentWidget()) {
            auto* splitter = qobject_cast<QSplitter*>(w->parentWidget());
            // Climbs past splitters that hold this branch in another pane. If no ancestor splitter
            // has it as pane 0, the action does nothing.
            if (!splitter || splitter == split_ || splitter->indexOf(w) != 0) continue;
            auto sizes = splitter->sizes();
            const bool shown = sizes.value(0) > 0;
            if (shown) {
                // The freed width goes to the neighbour: sizes of 260 and 740 become 0 and 1000.
                // This relies on the splitter having a second pane.
                sizes[1] += sizes[0];
                sizes[0] = 0;
            } else {
                // A collapsed pane has no width left to restore, so it reopens at its size hint,
                // or 240 if that is larger. The sum may exceed the splitter's width; setSizes
                // shares out the difference.
                sizes[0] = std::max(240, w->sizeHint().width());
            }
            splitter->setSizes(sizes);
            return;
        }
    });
    connect(refresh_, &QAction::triggered, this, [this] { context_.host.recheckFullDiskAccess(); });

    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &VolumeListView::selectionClicked);
    // Remembers collapsed groups by container id so that rebuild can restore them. The flag keeps
    // changes made by rebuild itself from being recorded as the user's.
    connect(tree_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (!rebuilding_) collapsed_.insert(item->data(0, kGroupRole).toString().toStdString());
    });
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (!rebuilding_) collapsed_.erase(item->data(0, kGroupRole).toString().toStdString());
    });
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        auto* item = tree_->itemAt(at);
        // Empty space and container headers have no context menu.
        if (!item || item->data(0, kIdRole).isNull()) return;
        const auto id = item->data(0, kIdRole).toString().toStdString();
        for (const auto& v : context_.host.volumes())
            if (v.id == id) {
                // popup returns at once, so the menu has to outlive this handler and deletes
                // itself on closing.
                auto* menu = menuFor(v, this);
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(tree_->viewport()->mapToGlobal(at));
                return;
            }
    });

    auto& host = context.host;
    connect(&host, &VolumeHost::volumesChanged, this, &VolumeListView::rebuild);
    connect(&host, &VolumeHost::selectedChanged, this, &VolumeListView::followController);
    connect(&host, &VolumeHost::isLoadingVolumesChanged, this, &VolumeListView::redrawLoading);

    // Has to come before rebuild, which highlights the row with this id.
    if (const auto& s = host.selected()) selectedID_ = s->id;
    rebuild();
    redrawInset();
}

QMessageBox* VolumeListView::reindexConfirmation() const { return reindex_; }
AddVolumeSheet* VolumeListView::addVolumeSheet() const { return addSheet_; }
ChangeMountpointSheet* VolumeListView::changeMountSheet() const { return mountSheet_; }

void VolumeListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The activity pane may take at most half the height: 601 gives 300.
    if (activity_) activity_->setMaximumHeight(std::max(0, height() / 2));
    redrawLoading();
}

// Returns a widget without a parent; setItemWidget in rebuild hands it to the tree.
QWidget* VolumeListView::groupHeader(const ContainerGroup& g) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(4);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* label = plainLabel(g.label(), w);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    auto* total = plainLabel(g.totalText(), w);
    // rebuild finds this label by its object name to refresh the total in place; under another
    // name the figure would go stale until the next full rebuild.
    total->setObjectName("groupTotal");
    setTint(total, Tint::secondary);
    texts->addWidget(label);
    texts->addWidget(total);
    row->addLayout(texts);
    row->addStretch();
    if (g.canAddVolume) {
        auto* plus = new QPushButton(symbolIcon("plus"), QString(), w);
        plus->setObjectName("addVolume");
        plus->setFlat(true);
        plus->setToolTip(snapshots::plainTooltip(g.addTooltip()));
        // Copied, because the groups are local to rebuild and gone by the time the button is
        // clicked.
        const AddVolumeTarget target{g.id, g.label()};
        connect(plus, &QPushButton::clicked, this, [this, target] { openAddVolume(target); });
        row->addWidget(plus);
    }
    return w;
}

QWidget* VolumeListView::volumeRow(const APFSVolume& v) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(8);
    auto* icon = new QLabel(w);
    icon->setPixmap(volumeIcon(v).pixmap(48, 48));
    icon->setFixedSize(48, 48);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    auto* name = plainLabel(QString::fromStdString(v.name), w);
    name->setObjectName("volumeName");
    auto* chip = plainLabel(QString::fromStdString(v.bsdName), w);
    chip->setStyleSheet("background: rgba(128,128,128,38); border-radius: 7px; padding: 2px 6px;");
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    line->addWidget(name, 1);
    line->addWidget(chip);
    texts->addLayout(line);
    auto* used = plainLabel(usedText(v), w);
    // Looked up by this name in rebuild, like the header's groupTotal.
    used->setObjectName("volumeUsed");
    setTint(used, Tint::secondary);
    texts->addWidget(used);
    if (v.mountPath) {
        const QString full = QString::fromStdString(*v.mountPath);
        auto* path = plainLabel(full, w);
        setTint(path, Tint::secondary);
        // The tooltip keeps the whole path, as the label text is cut to 170 pixels.
        path->setToolTip(snapshots::plainTooltip(full));
        // Truncated in the middle, where a long path says least.
        path->setText(path->fontMetrics().elidedText(full, Qt::ElideMiddle, 170));
        texts->addWidget(path);
    }
    row->addLayout(texts, 1);
    return w;
}

namespace {

// What the rows show apart from the figures.
std::vector<std::string> listShape(const std::vector<ContainerGroup>& groups) {
    // One string per header and per volume, in display order. A group with two volumes gives three
    // strings; renaming a volume changes its string, while a new used size changes none. Anything
    // newly shown in a row must be added here, or be refreshed in rebuild's in-place branch, or it
    // will not update.
    std::vector<std::string> shape;
    for (const auto& g : groups) {
        shape.push_back("g\n" + g.id + "\n" + g.label().toStdString() + "\n" + (g.canAddVolume ? "+" : "-") + "\n" +
                        g.addTooltip().toStdString());
        for (const auto* v : g.volumes)
            shape.push_back("v\n" + v->id + "\n" + v->name + "\n" + v->bsdName + "\n" + v->mountPath.value_or("") +
                            "\n" + (v->isInternal ? "i" : "e"));
    }
    return shape;
}

}  // namespace

void VolumeListView::rebuild() {
    const auto groups = containerGroups(context_.host.volumes());
    auto shape = listShape(groups);
    // New figures of the same volumes (the space poll's, every 5 s) go into
    // the rows there are: a rebuild loses the scroll position and the
    // current row.
    if (shape == shape_ && tree_->topLevelItemCount() == static_cast<int>(groups.size())) {
        // Equal shapes mean the same groups and volumes in the same order, so items and data can
        // be paired by index.
        for (int i = 0; i < static_cast<int>(groups.size()); ++i) {
            const auto& g = groups[static_cast<size_t>(i)];
            auto* group = tree_->topLevelItem(i);
            if (auto* header = tree_->itemWidget(group, 0))
                if (auto* total = header->findChild<QLabel*>("groupTotal")) total->setText(g.totalText());
            for (int j = 0; j < group->childCount() && j < static_cast<int>(g.volumes.size()); ++j)
                if (auto* row = tree_->itemWidget(group->child(j), 0))
                    if (auto* used = row->findChild<QLabel*>("volumeUsed"))
                        used->setText(usedText(*g.volumes[static_cast<size_t>(j)]));
        }
        redrawLoading();
        return;
    }
    shape_ = std::move(shape);
    rebuilding_ = true;
    {
        // Clearing and selecting would otherwise emit selection signals, which selectionClicked
        // would take for clicks.
        QSignalBlocker block(tree_);
        tree_->clear();
        for (const auto& g : groups) {
            auto* group = new QTreeWidgetItem(tree_);
            group->setData(0, kGroupRole, QString::fromStdString(g.id));
            // Without the selectable flag a click on a header leaves the host's selection alone.
            group->setFlags(Qt::ItemIsEnabled);  // headers are not selectable
            tree_->setItemWidget(group, 0, groupHeader(g));
            for (const auto* v : g.volumes) {
                auto* item = new QTreeWidgetItem(group);
                item->setData(0, kIdRole, QString::fromStdString(v->id));
                // Leaves room for the 48 pixel icon and the row's margins of 2 above and below, 52
                // in all.
                item->setSizeHint(0, QSize(0, 58));
                tree_->setItemWidget(item, 0, volumeRow(*v));
            }
            // A container not seen before is not in the set and so starts expanded.
            group->setExpanded(!collapsed_.count(g.id));
        }
        // The highlight stays on the chosen id, also one that left the list.
        if (selectedID_)
            if (auto* item = itemFor(*selectedID_)) item->setSelected(true);
    }
    rebuilding_ = false;
    redrawLoading();
}

// Searches both levels of the tree. Null means the id is not listed, and callers then highlight
// nothing.
QTreeWidgetItem* VolumeListView::itemFor(const std::string& id) const {
    for (int g = 0; g < tree_->topLevelItemCount(); ++g) {
        auto* group = tree_->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i)
            if (group->child(i)->data(0, kIdRole).toString().toStdString() == id) return group->child(i);
    }
    return nullptr;
}

// Brings the highlight in line with the host, clearing it when nothing is selected. Signals are
// blocked so that this does not return through selectionClicked as a new choice.
void VolumeListView::followController() {
    const auto& s = context_.host.selected();
    std::optional<std::string> id;
    if (s) id = s->id;
    if (id != selectedID_) selectedID_ = id;
    {
        QSignalBlocker block(tree_);
        tree_->clearSelection();
        if (selectedID_)
            if (auto* item = itemFor(*selectedID_)) {
                item->setSelected(true);
                // The current item moves too, so keyboard navigation starts from it; NoUpdate
                // leaves the selection just made as it is.
                tree_->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
            }
    }
    redrawInset();
}

void VolumeListView::selectionClicked() {
    if (rebuilding_) return;
    auto* item = tree_->currentItem();
    // The current item need not be the selected one, so the selection decides when they differ. An
    // empty selection ends below without telling the host.
    if (!item || !item->isSelected()) {
        auto items = tree_->selectedItems();
        item = items.isEmpty() ? nullptr : items.front();
    }
    if (!item || item->data(0, kIdRole).isNull()) return;
    selectRow(item->data(0, kIdRole).toString().toStdString());
}

void VolumeListView::selectRow(const std::string& id) {
    // Stored before the host is called, so a rebuild set off by the reload already highlights the
    // new row.
    selectedID_ = id;
    const auto& s = context_.host.selected();
    // Clicking the volume the host already has selected does not reload it.
    if (s && s->id == id) return;
    for (const auto& v : context_.host.volumes())
        if (v.id == id) {
            // Returns straight after the call, so the loop does not go on over a list that the
            // reload might have replaced.
            context_.host.recheckAccessAndReload(v);
            return;
        }
    // A row whose volume is gone: the controller keeps its selection.
}

void VolumeListView::redrawLoading() {
    const bool loading = context_.host.isLoadingVolumes();
    const bool empty = context_.host.volumes().empty();
    // A first scan covers the empty tree with the large label; a scan with rows present shows only
    // the small badge, so the rows stay usable.
    scanning_->setVisible(loading && empty);
    scanning_->setGeometry(tree_->viewport()->rect());
    refreshing_->setVisible(loading && !empty);
    refreshing_->adjustSize();
    const QRect r = tree_->viewport()->rect();
    // Needs the size set by adjustSize. In a 300 by 400 viewport a badge of 100 by 30 lands at x
    // 149 - 50 = 99 and y 399 - 10 - 30 = 359.
    refreshing_->move(r.center().x() - refreshing_->width() / 2, r.bottom() - 10 - refreshing_->height());
    refreshing_->raise();
}

void VolumeListView::redrawInset() {
    const auto& s = context_.host.selected();
    std::optional<std::string> id;
    if (s) id = s->id;
    // Keeps the present inset while the same volume stays selected, so its state survives repeated
    // signals. The second test makes sure a widget exists exactly when a volume is selected.
    if (id == insetVolume_ && (inset_ != nullptr) == id.has_value()) return;
    delete inset_;
    inset_ = nullptr;
    insetVolume_ = id;
    if (!s) return;
    inset_ = new QWidget(listArea_);
    inset_->setObjectName("activityInset");
    auto* layout = new QVBoxLayout(inset_);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->addWidget(context_.factories.volumeActivity(*s, inset_));
    insetLayout_->addWidget(inset_);
}

// The actions capture copies of the volume or its path, since the host's list can change while the
// menu is open.
QMenu* VolumeListView::menuFor(const APFSVolume& v, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const auto m = volumeMenu(v);
    auto* open = menu->addAction("Open in File Manager");
    open->setEnabled(m.openEnabled);
    if (v.mountPath) {
        const QString path = QString::fromStdString(*v.mountPath);
        connect(open, &QAction::triggered, this, [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    }
    if (m.showChangeMount)
        connect(menu->addAction("Change Mount Point\u2026"), &QAction::triggered, this, [this, v] { openChangeMount(v); });
    if (m.showReindex) {
        menu->addSeparator();
        connect(menu->addAction("Re-index Snapshots"), &QAction::triggered, this, [this, v] { confirmReindex(v); });
    }
    return menu;
}

void VolumeListView::openAddVolume(const AddVolumeTarget& target) {
    // A request made while a sheet is open is dropped, even if it is for another container.
    if (addSheet_) return;
    auto* sheet = new AddVolumeSheet(target.id, target.label, context_.host, context_.helper, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    addSheet_ = sheet;
    sheet->open();
}

void VolumeListView::openChangeMount(const APFSVolume& volume) {
    if (mountSheet_) return;
    auto* sheet = new ChangeMountpointSheet(volume, context_.host, context_.helper, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    mountSheet_ = sheet;
    sheet->open();
}

void VolumeListView::confirmReindex(const APFSVolume& volume) {
    if (reindex_) return;
    auto* box = new QMessageBox(QMessageBox::Question, reindexTitle(volume), reindexMessage(), QMessageBox::NoButton,
                                window());
    // Keeps a volume name that contains markup from being rendered as rich text.
    box->setTextFormat(Qt::PlainText);
    auto* go = box->addButton("Re-index", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The helper's answer can arrive after the host is destroyed; the guarded pointer then reads
    // null and the error is dropped.
    QPointer<VolumeHost> host(&context_.host);
    auto* helper = &context_.helper;
    const std::string id = volume.id;
    connect(box, &QMessageBox::finished, this, [box, go, host, helper, id] {
        // Cancel and closing the box both end here; only the Re-index button goes on to the
        // helper.
        if (box->clickedButton() != go) return;
        helper->reindexVolume(id, [host](Status s) {
            if (!s.ok() && host)
                host->reportActionError("Couldn't re-index snapshots", QString::fromStdString(s.error().description));
        });
    });
    reindex_ = box;
    // Does not block: the choice arrives later through finished, so everything the handler needs
    // is captured by value.
    box->open();
}

}  // namespace tr::app
