/*
 * Shows the snapshots of the selected volume in a table, with a header of actions and search and
 * an overlay for busy and empty states. The model holds the rows, the sort order and the
 * selection, which is kept by snapshot name; the view mirrors it and a delegate paints the cells.
 * Signals from host and model lead to followVolume, updateHeader and updateOverlay, which work out
 * the button states and the overlay afresh. Actions copy the volume and the records before they
 * ask the user anything, so a late answer still applies to what was asked.
 */
#include "app/ui/snapshot-table/SnapshotTableView.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QToolTip>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "app/core/comparison/DiffRequest.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/widgets/PlainMessageBox.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/snapshot-table/SnapshotSheets.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/volumes/SnapshotCapability.hpp"

namespace tr::app {

using namespace snapshots;

namespace {

constexpr int kIconSide = 32;

// Widths in pixels: a section starts at the ideal width and cannot be dragged below the minimum.
struct ColumnWidth {
    int minimum, ideal;
};
// Indexed by the value of Column, so the entries must stay in the order of that enum. The
// assertion below catches a missing entry but not two that were swapped.
constexpr ColumnWidth kColumnWidths[] = {{210, 250}, {175, 200}, {123, 150}, {60, 70}, {68, 85}, {48, 60}};
static_assert(std::size(kColumnWidths) == kColumnCount);
constexpr int kCellPadding = 12;  // the delegate's 6 points on each side

// The widths above, with the expiry column at least as wide as its longest
// word in the table's font: its fixed widths cut "Low space" short.
std::array<ColumnWidth, kColumnCount> columnWidths(const QFontMetrics& fm) {
    std::array<ColumnWidth, kColumnCount> widths;
    std::copy(std::begin(kColumnWidths), std::end(kColumnWidths), widths.begin());
    int longest = 0;
    for (const char* word : {"Low space", "Forever", "13d 23h", "11h 59m"})
        longest = std::max(longest, fm.horizontalAdvance(QString::fromUtf8(word)));
    auto& expiry = widths[size_t(Column::expiry)];
    // Both values can only grow. Were the entry {68, 85} and the longest word 80 wide, the minimum
    // would become 80 + 12 = 92 and the ideal would be raised to 92 with it. With a longest word
    // of 60 the minimum would be 72 and the ideal would stay 85.
    expiry.minimum = std::max(expiry.minimum, longest + kCellPadding);
    expiry.ideal = std::max(expiry.ideal, expiry.minimum);
    return widths;
}

QIcon tableIcon(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(name, QApplication::style()->standardIcon(fallback));
}

// Paints every cell that is more than a text: the snapshot icon with its
// badge and mounted dot, the eject button, the tag chip, the size
// placeholder and the index state.
class SnapshotCellDelegate final : public QStyledItemDelegate {
public:
    // The delegate keeps a reference to the model and reads rows from it directly, so the model
    // must outlive it and the index rows must be rows of this model.
    SnapshotCellDelegate(SnapshotTableModel& model, QObject* parent)
        : QStyledItemDelegate(parent),
          model_(model),
          // Looked up once: a theme look-up asks the file system on every
          // call, and a cell is painted again for every frame of anything
          // animating above the table.
          eject_(tableIcon("media-eject", QStyle::SP_ArrowUp)),
          generic_(tableIcon("text-x-generic", QStyle::SP_FileIcon)) {}

    std::function<void(const SnapshotRecord&)> onEject;

    // Painting, clicking and the tooltip all take the button's place from here, so they cannot
    // drift apart. It expects the full cell rectangle without padding: in a cell from x = 0 to 249
    // the button covers 225 to 242.
    static QRect ejectRect(const QRect& cell) {
        return QRect(cell.right() - 24, cell.center().y() - 9, 18, 18);
    }

    // Lets the style draw the background and selection, then draws the content by column. The text
    // and icon are emptied first so that the style does not draw them underneath. The painter is
    // shared with the other cells, so the cases end in break and not return: restore() at the end
    // must match save().
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const auto column = Column(index.column());
        const auto& row = model_.shownRow(size_t(index.row()));
        const bool selected = opt.state & QStyle::State_Selected;
        // Background and selection from the style, the content our own.
        opt.text.clear();
        opt.icon = {};
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
        const QPalette& pal = opt.palette;
        const QColor text = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // Six pixels on each side make up the kCellPadding that columnWidths adds; the two must
        // change together.
        QRect r = opt.rect.adjusted(6, 0, -6, 0);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        switch (column) {
        case Column::created: {
            const QRect iconRect(r.left(), r.center().y() - kIconSide / 2, kIconSide, kIconSide);
            paintIcon(p, iconRect, row, pal);
            // The text starts 40 pixels in, after the icon and a gap of 8. On a mounted row it
            // also ends 28 pixels early: that is 34 short of the cell's right edge, and as the
            // eject button starts 24 short of it, 10 pixels stay free between them.
            QRect textRect = r.adjusted(kIconSide + 8, 0, row.isMounted ? -28 : 0, 0);
            p->setPen(text);
            p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                        opt.fontMetrics.elidedText(row.createdText, Qt::ElideRight, textRect.width()));
            if (row.isMounted) {
                const QRect e = ejectRect(opt.rect);
                eject_.paint(p, e);
            }
            break;
        }
        case Column::label: {
            const bool dash = row.labelText == "\u2014";
            const bool chip = row.tagText.has_value();
            QRect labelRect = r;
            // With a tag the cell is split at its centre: the label sits on the bottom of the
            // upper half and the chip starts two pixels below the centre. helpEvent relies on the
            // same split.
            if (chip) labelRect.setBottom(r.center().y());
            QColor c = text;
            if (dash && !selected) c.setAlphaF(0.45);
            p->setPen(c);
            p->drawText(labelRect, Qt::AlignLeft | (chip ? Qt::AlignBottom : Qt::AlignVCenter),
                        opt.fontMetrics.elidedText(oneLine(row.labelText), Qt::ElideMiddle, labelRect.width()));
            if (chip) {
                QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
                f.setPointSizeF(opt.font.pointSizeF() * 0.8);
                p->setFont(f);
                // Measured with the smaller chip font, not with the cell's metrics, or the chip
                // would come out too wide for its text.
                const QFontMetrics fm(f);
                // The 10 pixels taken off here are added again as the chip's side padding. In a
                // cell with 163 pixels inside the padding the tag is cut to 153 and the chip is at
                // most 163 wide, so it stays within the column.
                const QString tag = fm.elidedText(oneLine(*row.tagText), Qt::ElideMiddle, r.width() - 10);
                QRect chipRect(r.left(), r.center().y() + 2, fm.horizontalAdvance(tag) + 10, fm.height() + 2);
                // On a selected row the background already has the highlight colour, and a chip
                // tinted with it would vanish; the text colour of the selection is used instead.
                QColor fill = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Highlight);
                fill.setAlphaF(selected ? 0.25 : 0.14);
                QPainterPath path;
                path.addRoundedRect(chipRect, chipRect.height() / 2.0, chipRect.height() / 2.0);
                p->fillPath(path, fill);
                p->setPen(selected ? text : pal.color(QPalette::Highlight));
                p->drawText(chipRect, Qt::AlignCenter, tag);
            }
            break;
        }
        case Column::expiry: {
            QColor c = text;
            // Values that name no time left are greyed. On a selected row they keep the
            // selection's text colour, as grey would be hard to read there.
            if (!selected && (row.expiryLabel == "Forever" || row.expiryLabel == "\u2014" || row.expiryLabel == "Low space"))
                c = pal.color(QPalette::PlaceholderText);
            p->setPen(c);
            p->drawText(r, Qt::AlignVCenter | Qt::AlignLeft, row.expiryLabel);
            break;
        }
        case Column::privateSize: {
            // The size comes through the model's display role and not from the row. A null value
            // means there is no size to show yet, which is different from a size of zero.
            const QVariant v = index.data(Qt::DisplayRole);
            QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            f.setPointSizeF(opt.font.pointSizeF() * 0.85);
            p->setFont(f);
            if (v.isNull()) {
                // Where the size will appear: a grey bar as wide as "0 KB".
                const QFontMetrics fm(f);
                QRect bar(r.left(), r.center().y() - fm.height() / 3, fm.horizontalAdvance("0 KB"), fm.height() * 2 / 3);
                QColor g = pal.color(QPalette::PlaceholderText);
                g.setAlphaF(0.35);
                QPainterPath path;
                path.addRoundedRect(bar, 3, 3);
                p->fillPath(path, g);
            } else {
                p->setPen(text);
                p->drawText(r, Qt::AlignVCenter | Qt::AlignLeft, v.toString());
            }
            break;
        }
        case Column::indexed: {
            const QRect icon(r.left(), r.center().y() - 8, 16, 16);
            // Tested before isIndexed, so a snapshot that is being indexed again shows progress
            // and not its old tick. A snapshot in neither state leaves the cell empty.
            if (model_.indexingXID() == row.snapshot.xid) {
                // A still image of a spinner: the cell redraws as progress comes.
                QPen pen(pal.color(QPalette::PlaceholderText), 2);
                p->setPen(pen);
                // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock.
                // The arc starts at the top (90) and runs 270 degrees clockwise, which leaves the
                // upper left quarter open.
                p->drawArc(icon.adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
            } else if (row.snapshot.isIndexed) {
                p->setBrush(QColor(0x2e, 0x9e, 0x44));
                p->setPen(Qt::NoPen);
                p->drawEllipse(icon);
                QPen tick(Qt::white, 2);
                p->setPen(tick);
                p->drawPolyline(QPolygonF({QPointF(icon.left() + 4, icon.center().y()),
                                           QPointF(icon.left() + 7, icon.bottom() - 4),
                                           QPointF(icon.right() - 3, icon.top() + 4)}));
            }
            break;
        }
        case Column::kind:
            p->setPen(text);
            p->drawText(r, Qt::AlignVCenter | Qt::AlignLeft, row.kindText);
            break;
        }
        p->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        // The icon of 32 and a margin of 8 need a row of at least 40, the same height the table
        // sets as its default; a larger font can still make it taller.
        s.setHeight(std::max(s.height(), kIconSide + 8));
        return s;
    }

    // Handles the mouse on the eject button. Returning true means the event is used up, while
    // false passes it on, so clicks elsewhere in the cell select as usual. The press and the
    // double click are swallowed without effect and the release does the work, so one click
    // unmounts once.
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
            type != QEvent::MouseButtonDblClick)
            return false;
        if (Column(index.column()) != Column::created) return false;
        const auto& row = model_.shownRow(size_t(index.row()));
        auto* me = static_cast<QMouseEvent*>(event);
        if (!row.isMounted || !ejectRect(option.rect).contains(me->position().toPoint())) return false;
        // The view selects on the press: taking the press too keeps the
        // selection as it was.
        if (type == QEvent::MouseButtonRelease && onEject) onEject(row.snapshot);
        return true;
    }

    // Shows a tip for the part of the cell under the pointer: the icon, the eject button or the
    // tag chip. The rectangles repeat the geometry of paint() and must follow it. Anything else
    // goes to the base class, which shows the model's own tooltip if it has one.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (Column(index.column()) == Column::created) {
            const auto& row = model_.shownRow(size_t(index.row()));
            const QRect icon(option.rect.left() + 6, option.rect.center().y() - kIconSide / 2, kIconSide, kIconSide);
            QString tip;
            if (icon.contains(event->pos()))
                tip = iconTooltip(row.isMounted, row.snapshot.isProtected, row.snapshot.isAutoProtected);
            else if (row.isMounted && ejectRect(option.rect).contains(event->pos()))
                tip = "Unmount this snapshot";
            if (!tip.isEmpty()) {
                QToolTip::showText(event->globalPos(), tip, view);
                return true;
            }
        }
        if (Column(index.column()) == Column::label) {
            const auto& row = model_.shownRow(size_t(index.row()));
            // The whole lower half of the cell counts as the chip, not just its painted width. The
            // row's tagText is the sign that the record has a tag, which is why the tag is read
            // without another test.
            if (row.tagText && event->pos().y() > option.rect.center().y()) {
                // The tag as stored, line breaks included, never as markup.
                QToolTip::showText(event->globalPos(), plainTooltip(QString::fromStdString(*row.snapshot.tag)), view);
                return true;
            }
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

private:
    // Draws the icon with its marks on top. For the 32 pixel icon the padlock badge is 17.6 wide
    // at the lower left and the mounted dot 10.24 at the lower right; together they take 27.84, so
    // a snapshot that is both protected and mounted shows both without overlap.
    void paintIcon(QPainter* p, const QRect& rect, const SnapshotRow& row, const QPalette& pal) const {
        QIcon icon = SnapshotIconCache::shared().icon(row.snapshot.name);
        if (icon.isNull())
            generic_.paint(p, rect.adjusted(2, 2, -2, -2));
        else
            icon.paint(p, rect);
        if (row.snapshot.isProtected) {
            const double b = rect.width() * 0.55;
            QRectF badge(rect.left(), rect.bottom() - b, b, b);
            // Blue marks protection that was set automatically, green any other protection.
            p->setBrush(row.snapshot.isAutoProtected ? QColor(0x1f, 0x6f, 0xeb) : QColor(0x2e, 0x9e, 0x44));
            p->setPen(QPen(Qt::white, 1.2));
            p->drawEllipse(badge);
            // A small padlock in white.
            const QRectF body = badge.adjusted(b * 0.3, b * 0.48, -b * 0.3, -b * 0.24);
            p->setPen(Qt::NoPen);
            p->setBrush(Qt::white);
            p->drawRect(body);
            p->setBrush(Qt::NoBrush);
            // The upper half of an ellipse, drawn as an outline, makes the shackle. The brush is
            // cleared and the pen set again because the body was filled without an outline.
            p->setPen(QPen(Qt::white, 1.2));
            p->drawArc(QRectF(body.left() + body.width() * 0.15, badge.top() + b * 0.24, body.width() * 0.7,
                              b * 0.4),
                       0, 180 * 16);
        }
        if (row.isMounted) {
            const double d = rect.width() * 0.32;
            QRectF dot(rect.right() - d, rect.bottom() - d, d, d);
            p->setBrush(QColor(0x2e, 0x9e, 0x44));
            // A ring in the window colour sets the dot apart from the icon behind it.
            p->setPen(QPen(pal.color(QPalette::Window), 1.5));
            p->drawEllipse(dot);
        }
    }

    SnapshotTableModel& model_;
    QIcon eject_;
    QIcon generic_;
};

QPushButton* tableHeaderButton(const QString& text, const QIcon& icon, const QString& objectName, QWidget* parent) {
    auto* b = new QPushButton(icon, text, parent);
    b->setObjectName(objectName);
    b->setAutoDefault(false);
    return b;
}

// Prepares a warning that blocks its window but not the program. The caller adds the buttons and
// calls open(), which returns at once, so what follows an answer has to hang on the buttons'
// signals. The box deletes itself when it closes.
QMessageBox* tableConfirm(QWidget* parent, const QString& title, const QString& message) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    // Snapshot names come from other programs too: never markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    setPlainInformativeText(*box, message);
    return box;
}

}  // namespace

// Builds the widgets first, then the connections, and calls followVolume last, because that
// updates the header, the table and the overlay, which must all exist by then.
SnapshotTableView::SnapshotTableView(VolumeViewsContext& context, QWidget* parent)
    : SnapshotTableSeam(parent), context_(context) {
    setObjectName("snapshotTable");
    model_ = new SnapshotTableModel(context.host, context.schedules, context.freeSpace, context.indexProgress,
                                    context.clock, this);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(8, 8, 8, 8);
    auto* title = plainLabel("Snapshots", header);
    QFont tf = title->font();
    tf.setBold(true);
    title->setFont(tf);
    row->addWidget(title);
    info_ = new QToolButton(header);
    info_->setObjectName("storageInfo");
    info_->setIcon(tableIcon("help-about", QStyle::SP_MessageBoxInformation));
    info_->setAutoRaise(true);
    info_->setToolTip("How snapshots affect storage");
    connect(info_, &QToolButton::clicked, this, &SnapshotTableView::showStorageInfo);
    row->addWidget(info_);
    row->addStretch();
    auto* refresh = tableHeaderButton("Refresh", tableIcon("view-refresh", QStyle::SP_BrowserReload), "refresh", header);
    refresh->setToolTip("Re-read this volume's snapshots, sizes, and disk usage");
    connect(refresh, &QPushButton::clicked, this, [this] { context_.host.reloadVolumesThenSnapshots(true, {}); });
    row->addWidget(refresh);

    // The actions share one parent so that followVolume can hide them together on a backup volume,
    // while Refresh and the search stay.
    actions_ = new QWidget(header);
    auto* arow = new QHBoxLayout(actions_);
    arow->setContentsMargins(0, 0, 0, 0);
    create_ = tableHeaderButton("Create", tableIcon("list-add", QStyle::SP_FileDialogNewFolder), "create", actions_);
    connect(create_, &QPushButton::clicked, this, &SnapshotTableView::openCreate);
    delete_ = tableHeaderButton("Delete", tableIcon("edit-delete", QStyle::SP_TrashIcon), "delete", actions_);
    connect(delete_, &QPushButton::clicked, this, &SnapshotTableView::requestDeleteSelected);
    compare_ = tableHeaderButton("Compare", tableIcon("view-split-left-right", QStyle::SP_FileDialogDetailedView), "compare",
                            actions_);
    connect(compare_, &QPushButton::clicked, this, [this] { compareSelected(false); });
    compareMenu_ = new QToolButton(actions_);
    compareMenu_->setObjectName("compareMenu");
    // The arrow button has no action of its own, so a click opens the menu at once. The plain
    // comparison stays on the button beside it.
    compareMenu_->setPopupMode(QToolButton::InstantPopup);
    compareMenu_->setArrowType(Qt::DownArrow);
    auto* fullMenu = new QMenu(compareMenu_);
    fullMenu->addAction(tableIcon("edit-find", QStyle::SP_FileDialogContentsView), "Compare Everything (Full Scan)\u2026",
                        this, [this] { compareSelected(true); });
    compareMenu_->setMenu(fullMenu);
    analyze_ = tableHeaderButton("Analyze Space", tableIcon("drive-harddisk", QStyle::SP_DriveHDIcon), "analyzeSpace", actions_);
    connect(analyze_, &QPushButton::clicked, this, &SnapshotTableView::openAnalyzeSpace);
    reveal_ = tableHeaderButton("Reveal", tableIcon("system-file-manager", QStyle::SP_DirOpenIcon), "reveal", actions_);
    connect(reveal_, &QPushButton::clicked, this, &SnapshotTableView::revealSelected);
    for (QWidget* w : std::initializer_list<QWidget*>{create_, delete_, compare_, compareMenu_, analyze_, reveal_})
        arow->addWidget(w);
    row->addWidget(actions_);

    searchCount_ = plainLabel("", header);
    searchCount_->setObjectName("searchCount");
    setTint(searchCount_, Tint::secondary);
    searchCount_->setToolTip("Filtered by search. Clear the search to see all snapshots.");
    row->addWidget(searchCount_);
    search_ = new QLineEdit(header);
    search_->setObjectName("snapshotSearch");
    search_->setPlaceholderText("Search");
    search_->setClearButtonEnabled(true);
    search_->addAction(tableIcon("edit-find", QStyle::SP_FileDialogContentsView), QLineEdit::LeadingPosition);
    search_->setFixedWidth(150);
    search_->setToolTip("Filter by created time, label, kind, or expiry (for example \"today\", \"hourly\", "
                        "\"forever\"). Also matches the snapshot name and XID.");
    // The model does the filtering. The rows, the count and the overlay follow when it reports
    // rowsChanged.
    connect(search_, &QLineEdit::textChanged, model_, &SnapshotTableModel::setSearchText);
    connect(search_, &QLineEdit::returnPressed, search_, &QWidget::clearFocus);
    row->addWidget(search_);
    col->addWidget(header);

    table_ = new QTableView(this);
    table_->setObjectName("snapshotRows");
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(kIconSide + 8);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setMinimumWidth(400);
    // Built-in sorting would call the model's sort() for a single column. The order is kept by the
    // model as a list of keys, so clicks on the header are handled below.
    table_->setSortingEnabled(false);
    auto* h = table_->horizontalHeader();
    h->setSectionsClickable(true);
    h->setSortIndicatorShown(true);
    // Sets the arrow alone. With the built-in sorting off this does not reorder any rows.
    h->setSortIndicator(0, Qt::DescendingOrder);
    const auto widths = columnWidths(table_->fontMetrics());
    for (int i = 0; i < kColumnCount; ++i) table_->setColumnWidth(i, widths[size_t(i)].ideal);
    h->setStretchLastSection(true);
    // The header knows one minimum for all sections; each column has its own.
    connect(h, &QHeaderView::sectionResized, this, [h, widths](int section, int, int size) {
        if (section < kColumnCount && size < widths[size_t(section)].minimum)
            h->resizeSection(section, widths[size_t(section)].minimum);
    });
    connect(h, &QHeaderView::sectionClicked, this, [this, h](int section) {
        if (!isSortable(Column(section))) return;
        // A click on the leading column turns it round; another column leads.
        const auto& order = model_->sortOrder();
        bool ascending = true;
        // The new direction is worked out before sortBy changes the order that is being read. If
        // the leading key is this column, descending, the click makes it ascending; a column that
        // does not lead starts ascending.
        if (!order.empty() && order.front().column == Column(section)) ascending = !order.front().ascending;
        model_->sortBy(SortKey{Column(section), ascending});
        h->setSortIndicator(section, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    });
    // A view does not take ownership of its delegate, so the table is given as parent to have it
    // deleted in time.
    auto* delegate = new SnapshotCellDelegate(*model_, table_);
    delegate->onEject = [this](const SnapshotRecord& r) {
        if (model_->volume()) context_.host.unmountSnapshots({r}, *model_->volume());
    };
    table_->setItemDelegate(delegate);
    col->addWidget(table_, 1);

    // A child of the viewport covers the rows but leaves the column headers free. No layout
    // manages it there, so the event filter below and updateOverlay keep its size in step.
    overlay_ = new QWidget(table_->viewport());
    overlay_->setObjectName("tableOverlay");
    overlay_->setAutoFillBackground(false);
    auto* ocol = new QVBoxLayout(overlay_);
    ocol->setAlignment(Qt::AlignCenter);
    ocol->setSpacing(8);
    // A listing the helper does not answer keeps it up for as long as it
    // waits: a spinner that repaints only itself, eight times a second.
    auto* spinner = new BusySpinner(24, overlay_);
    spinner->setObjectName("overlaySpinner");
    ocol->addWidget(spinner, 0, Qt::AlignHCenter);
    overlayTitle_ = plainLabel("", overlay_);
    overlayTitle_->setAlignment(Qt::AlignCenter);
    QFont of = overlayTitle_->font();
    of.setBold(true);
    of.setPointSizeF(of.pointSizeF() * 1.3);
    overlayTitle_->setFont(of);
    overlayDetail_ = plainLabel("", overlay_);
    overlayDetail_->setAlignment(Qt::AlignCenter);
    overlayDetail_->setWordWrap(true);
    overlayDetail_->setMinimumWidth(300);
    overlayDetail_->setMaximumWidth(380);
    setTint(overlayDetail_, Tint::secondary);
    ocol->addWidget(overlayTitle_);
    ocol->addWidget(overlayDetail_, 0, Qt::AlignHCenter);
    table_->viewport()->installEventFilter(this);

    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // Built anew for each opening, because the entries depend on the selection and on what is
        // mounted at that moment. popup() returns at once, so the menu has to delete itself on
        // closing.
        auto* menu = buildContextMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(table_->viewport()->mapToGlobal(pos));
    });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // setSelection sets this flag while it changes the view. Without the test, the rows it
        // selects would come back here as if the user had picked them.
        if (syncing_) return;
        std::set<std::string> names;
        // Rows are turned into names at once, since a row number means another snapshot as soon as
        // the table is sorted, filtered or reloaded.
        for (const auto& i : table_->selectionModel()->selectedRows())
            names.insert(model_->shownRow(size_t(i.row())).snapshot.name);
        model_->viewSelectionChanged(names);
        emit selectionChanged(model_->selection());
        updateHeader();
    });
    // The way back, from model to view. When the names already equal the model's selection,
    // setSelection does not write them to the model again, which ends the round trip.
    connect(model_, &SnapshotTableModel::selectionChanged, this, [this](const std::set<std::string>& names) {
        setSelection(names);
        emit selectionChanged(names);
    });
    connect(model_, &SnapshotTableModel::rowsChanged, this, [this] {
        // The selected names may now stand in other rows or in none, so the view's selection is
        // rebuilt before the header and the overlay are worked out.
        setSelection(model_->selection());
        updateHeader();
        updateOverlay();
    });
    auto& host = context.host;
    connect(&host, &VolumeHost::selectedChanged, this, &SnapshotTableView::followVolume);
    connect(&host, &VolumeHost::isLoadingSnapshotsChanged, this, &SnapshotTableView::updateOverlay);
    connect(&host, &VolumeHost::blockingOperationChanged, this, &SnapshotTableView::updateOverlay);
    followVolume();
}

SnapshotTableView::~SnapshotTableView() = default;

// Points the table at the host's selected volume. With none selected it returns and the table
// keeps the volume it had. The model gets the volume first, because updateHeader and updateOverlay
// read it from there.
void SnapshotTableView::followVolume() {
    const auto& v = context_.host.selected();
    if (!v) return;
    model_->setVolume(*v);
    const bool backup = isBackupVolume(*v);
    actions_->setVisible(!backup);
    // A volume that cannot hold snapshots is offered no Create, and told why.
    const auto refusal = volumes::cannotHoldSnapshots(*v);
    create_->setEnabled(!refusal);
    create_->setToolTip(refusal ? plainTooltip(QString::fromStdString(*refusal))
                                : QString("Create a snapshot of this volume"));
    updateHeader();
    updateOverlay();
}

// Stores the names in the model if they differ, then selects the matching rows. With A and C
// selected and the rows A, B, C shown, rows 0 and 2 are selected; a selected name without a shown
// row gets no highlight. That is why the view must not report back during the change: it would
// pass on the shown part as the full selection.
void SnapshotTableView::setSelection(const std::set<std::string>& names) {
    if (names != model_->selection()) model_->setSelection(names);
    syncing_ = true;
    auto* sm = table_->selectionModel();
    QItemSelection sel;
    for (size_t i = 0; i < model_->shownCount(); ++i)
        if (model_->selection().contains(model_->shownRow(i).snapshot.name))
            sel.select(model_->index(int(i), 0), model_->index(int(i), kColumnCount - 1));
    // The ranges are gathered first and applied in one step that also clears the old ones, so the
    // view does not pass through half-made selections.
    sm->select(sel, QItemSelectionModel::ClearAndSelect);
    syncing_ = false;
    updateHeader();
}

// Derives the header's state from the model alone, so it can be called at any time and in any
// order. n counts the selected names and p the protected ones among the records found. With three
// selected and one protected, Delete is enabled and its help is worded for 3 and 1, while Compare
// needs exactly two and Reveal exactly one.
void SnapshotTableView::updateHeader() {
    const auto n = model_->selection().size();
    const auto sel = model_->snapshotsInSelection();
    size_t p = 0;
    for (const auto& r : sel) p += r.isProtected;
    delete_->setEnabled(!sel.empty());
    delete_->setToolTip(deleteHelpText(n, p));
    compare_->setEnabled(n == 2);
    compareMenu_->setEnabled(n == 2);
    compare_->setToolTip(compareHelp(n));
    // Nothing to analyze where no snapshot can be: the helper refuses it.
    const auto refusal = model_->volume() ? volumes::cannotHoldSnapshots(*model_->volume()) : std::nullopt;
    // A refusal by the volume goes before the rules about the selection, both for the state and
    // for the tooltip.
    analyze_->setEnabled(!refusal && !analyzeSpaceDisabled(n, sel));
    analyze_->setToolTip(refusal ? plainTooltip(QString::fromStdString(*refusal)) : analyzeSpaceHelp(n, sel));
    reveal_->setEnabled(n == 1);
    reveal_->setToolTip(revealHelp(n));
    const bool searching = isSearching(model_->searchText());
    searchCount_->setVisible(searching);
    searchCount_->setText(searchCountText(model_->shownCount(), model_->allRows().size()));
}

// Chooses one state, and the order of the tests matters. A blocking operation on this volume comes
// first, then loading, then an empty volume, then a search without matches. Loading has to come
// before the empty case, or a list that is still being read would be announced as having no
// snapshots.
void SnapshotTableView::updateOverlay() {
    const auto& v = model_->volume();
    const auto blocking = context_.host.blockingOperation();
    auto* spinner = overlay_->findChild<BusySpinner*>("overlaySpinner");
    // Set back on each call, since the overlay is reused: outside a blocking operation the mouse
    // must reach the table beneath, for example to open the context menu or to scroll.
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    overlay_->setStyleSheet({});
    // The two identifiers may differ in letter case, so they are compared without it. An operation
    // on another volume leaves this table usable.
    if (v && blocking && QString::fromStdString(blocking->volumeUUID).compare(QString::fromStdString(v->id),
                                                                               Qt::CaseInsensitive) == 0) {
        spinner->show();
        overlayTitle_->setText(blocking->title);
        overlayDetail_->setText(blocking->detail);
        overlayDetail_->show();
        // Covers the table: clicks stop here.
        overlay_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        overlay_->setAutoFillBackground(true);
        QPalette pal = overlay_->palette();
        QColor bg = pal.color(QPalette::Window);
        // Slightly see-through, so the rows remain visible behind the message although they cannot
        // be clicked.
        bg.setAlphaF(0.85);
        pal.setColor(QPalette::Window, bg);
        overlay_->setPalette(pal);
        overlay_->show();
    } else if (context_.host.isLoadingSnapshots()) {
        overlay_->setAutoFillBackground(false);
        spinner->show();
        overlayTitle_->clear();
        overlayDetail_->hide();
        overlay_->show();
    } else if (model_->allRows().empty()) {
        overlay_->setAutoFillBackground(false);
        spinner->hide();
        overlayTitle_->setText("No Snapshots");
        overlayDetail_->setText("This volume has no btrfs snapshots.");
        overlayDetail_->show();
        overlay_->show();
    } else if (model_->shownCount() == 0) {
        overlay_->setAutoFillBackground(false);
        spinner->hide();
        overlayTitle_->setText("No Results for \u201c" + model_->searchText() + "\u201d");
        overlayDetail_->setText("Check the spelling or try a new search.");
        overlayDetail_->show();
        overlay_->show();
    } else {
        overlay_->hide();
    }
    // The viewport may have changed size since the last call, and raise() puts the overlay above
    // anything else in it.
    overlay_->setGeometry(table_->viewport()->rect());
    overlay_->raise();
}

// Watches the resize without consuming it; the table needs the event too.
bool SnapshotTableView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) overlay_->setGeometry(table_->viewport()->rect());
    return SnapshotTableSeam::eventFilter(watched, event);
}

// Builds the menu for the current volume and selection. Without a volume it is empty. The volume
// is copied into the handlers, while the selection is read when an entry is chosen, so the enabled
// state shows what held at opening and the handlers have to test again.
QMenu* SnapshotTableView::buildContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("snapshotMenu");
    if (!model_->volume()) return menu;
    const auto volume = *model_->volume();
    const auto entries = contextMenu(volume, context_.host.snapshots(), model_->selection(), model_->mountedNames());
    using A = MenuEntry::Action;
    // Maps the symbol names of the entries to a theme icon and a style icon to fall back on. A
    // symbol that is not listed gives an entry without an icon.
    static const std::map<QString, std::pair<const char*, QStyle::StandardPixmap>> icons = {
        {"square.and.arrow.down", {"document-import", QStyle::SP_ArrowDown}},
        {"eject", {"media-eject", QStyle::SP_ArrowUp}},
        {"lock.fill", {"changes-prevent", QStyle::SP_MessageBoxWarning}},
        {"lock.open", {"changes-allow", QStyle::SP_DialogOpenButton}},
        {"rectangle.split.2x1", {"view-split-left-right", QStyle::SP_FileDialogDetailedView}},
        {"doc.text.magnifyingglass", {"edit-find", QStyle::SP_FileDialogContentsView}},
        {"tag", {"tag", QStyle::SP_FileDialogInfoView}},
        {"tag.slash", {"edit-clear", QStyle::SP_DialogResetButton}},
        {"bolt.badge.checkmark", {"system-run", QStyle::SP_MediaPlay}},
        {"arrow.clockwise.square", {"view-refresh", QStyle::SP_BrowserReload}},
        {"doc.on.doc", {"edit-copy", QStyle::SP_FileDialogContentsView}},
        {"trash", {"edit-delete", QStyle::SP_TrashIcon}},
    };
    for (const auto& e : entries) {
        if (e.action == A::separator) {
            menu->addSeparator();
            continue;
        }
        auto it = icons.find(e.symbol);
        QIcon icon = it == icons.end() ? QIcon() : tableIcon(it->second.first, it->second.second);
        auto* act = menu->addAction(icon, e.title);
        act->setEnabled(e.enabled);
        // Every action reads the selection again when it runs.
        connect(act, &QAction::triggered, this, [this, action = e.action, volume] {
            // The menu belongs to the volume it was opened on.
            if (!model_->volume() || model_->volume()->id != volume.id) return;
            const auto sel = model_->snapshotsInSelection();
            std::vector<SnapshotRecord> some;
            switch (action) {
            case A::mount:
                // A mixed selection is allowed: with two of three already mounted, just the third
                // is mounted. If none is left there is nothing to ask or do.
                for (const auto& r : sel)
                    if (!model_->isMounted(r.name)) some.push_back(r);
                if (some.empty()) return;
                if (volume.isProtected) return confirmMounts(some, false);
                return context_.host.mountSnapshots(some, volume);
            case A::unmount:
                for (const auto& r : sel)
                    if (model_->isMounted(r.name)) some.push_back(r);
                if (!some.empty()) context_.host.unmountSnapshots(some, volume);
                return;
            case A::protect:
            case A::unprotect: {
                // Both actions share the code and differ in the target state. Records that already
                // have it are left out, so no request is sent for them.
                const bool on = action == A::protect;
                for (const auto& r : sel)
                    if (r.isProtected != on) some.push_back(r);
                // One after the other; a failure does not stop the next.
                auto next = std::make_shared<std::function<void(size_t)>>();
                QPointer<SnapshotTableView> self(this);
                *next = [self, some, on, volume, next](size_t i) {
                    // Step i sends one request and its callback starts step i + 1. With three
                    // records the steps are 0, 1 and 2, and step 3 finds the end of the list. If
                    // the view is gone the chain stops, as there is no context left to call.
                    if (!self || i >= some.size()) return;
                    self->context_.host.setProtected(on, some[i], volume, [next, i] { (*next)(i + 1); });
                };
                (*next)(0);
                return;
            }
            case A::compare: return compareSelected(false);
            case A::compareFull: return compareSelected(true);
            case A::editTag:
                if (!sel.empty()) editTag(sel.front());
                return;
            case A::clearTag:
                // Clearing takes the same path as saving, with an empty text.
                if (!sel.empty()) saveTag("", sel.front(), volume);
                return;
            case A::index:
                if (!sel.empty()) reindex(sel.front(), volume);
                return;
            case A::copyXIDs: {
                const QString text = copyXIDsText(sel);
                // With nothing to copy, the clipboard keeps what it held.
                if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
                return;
            }
            case A::remove: return requestDeleteSelected();
            case A::separator: return;
            }
        });
    }
    return menu;
}

// Asks the helper and returns; success needs no message here. The view may have been closed before
// the reply comes, which is why the callback holds a QPointer and not this.
void SnapshotTableView::reindex(const SnapshotRecord& snapshot, const volumes::APFSVolume& volume) {
    QPointer<SnapshotTableView> self(this);
    context_.helper.reindexSnapshot(volume.id, snapshot.xid, [self](Status s) {
        if (!self || s) return;
        auto* box = new QMessageBox(QMessageBox::Warning, "Couldn't (re)index this snapshot", "",
                                    QMessageBox::Ok, self);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->setTextFormat(Qt::PlainText);
        setPlainInformativeText(*box, QString::fromStdString(s.error().localizedDescription()));
        self->reindexAlert = box;
        box->open();
    });
}

// First step of deleting. The records are copied and split by protection, and the user chooses
// what to delete. With three selected and one protected, the prompt is worded for 3 and 1, the
// button for the unprotected passes on two records and any other delete button passes on all
// three. The deletion goes through performDelete, which may ask again.
void SnapshotTableView::requestDeleteSelected() {
    const auto list = model_->snapshotsInSelection();
    if (list.empty() || !model_->volume()) return;
    std::vector<SnapshotRecord> unprotected;
    for (const auto& r : list)
        if (!r.isProtected) unprotected.push_back(r);
    // The request belongs to this volume, whatever the table shows when
    // the user answers.
    const auto volume = *model_->volume();
    const auto c = firstDeleteConfirm(list.size(), list.size() - unprotected.size());
    auto* box = tableConfirm(this, c.title, kDeleteMessage);
    box->setObjectName("firstDeleteConfirm");
    using B = FirstDeleteConfirm::Button;
    for (const auto& [kind, title] : c.buttons) {
        auto* b = box->addButton(title, kind == B::deleteUnprotected ? QMessageBox::AcceptRole
                                                                     : QMessageBox::DestructiveRole);
        const auto chosen = kind == B::deleteUnprotected ? unprotected : list;
        connect(b, &QAbstractButton::clicked, this, [this, chosen, volume] { performDelete(chosen, volume); });
    }
    // Cancel is the default, so pressing Enter by habit deletes nothing.
    box->setDefaultButton(box->addButton(QMessageBox::Cancel));
    firstConfirm = box;
    box->open();
}

// Tells whether the host still lists the volume, compared by id. It reports the error itself when
// it does not, so callers simply stop.
bool SnapshotTableView::stillListed(const volumes::APFSVolume& volume) {
    for (const auto& v : context_.host.volumes())
        if (v.id == volume.id) return true;
    context_.host.reportActionError("Couldn't delete snapshots",
                                    deleteVolumeGoneText(QString::fromStdString(volume.name)));
    return false;
}

// Second step of deleting. A list without protected snapshots goes straight to the host; a single
// protected one makes the whole list wait for another confirmation. An empty list does nothing.
void SnapshotTableView::performDelete(const std::vector<SnapshotRecord>& list, const volumes::APFSVolume& volume) {
    if (list.empty() || !stillListed(volume)) return;
    const bool anyProtected = std::any_of(list.begin(), list.end(), [](const auto& r) { return r.isProtected; });
    if (!anyProtected) return context_.host.deleteSnapshots(list, volume);
    const auto c = secondDeleteConfirm(list);
    auto* box = tableConfirm(this, c.title, c.message);
    box->setObjectName("secondDeleteConfirm");
    auto* go = box->addButton(c.buttonTitle, QMessageBox::DestructiveRole);
    connect(go, &QAbstractButton::clicked, this, [this, list, volume] {
        // Tested once more, because the volume can be unplugged while the second question is open.
        if (stillListed(volume)) context_.host.deleteSnapshots(list, volume);
    });
    box->setDefaultButton(box->addButton(QMessageBox::Cancel));
    secondConfirm = box;
    // After the first confirmation has gone.
    QMetaObject::invokeMethod(box, [box] { box->open(); }, Qt::QueuedConnection);
}

// Asks before snapshots of a protected volume are mounted, then either mounts the list or reveals
// its first entry. The model must have a volume, and for a reveal the list must not be empty; the
// callers test both.
void SnapshotTableView::confirmMounts(const std::vector<SnapshotRecord>& list, bool reveal) {
    const auto volume = *model_->volume();
    auto* box = tableConfirm(this, "Allow access to protected folders?",
                           "Mounting snapshots of this volume will allow access to protected folders within the "
                           "mounted snapshots.");
    box->setObjectName("protectedFoldersConfirm");
    auto* mount = box->addButton("Mount", QMessageBox::AcceptRole);
    connect(mount, &QAbstractButton::clicked, this, [this, list, reveal, volume] {
        if (reveal)
            context_.host.revealSnapshot(list.front(), volume);
        else
            context_.host.mountSnapshots(list, volume);
    });
    box->setDefaultButton(box->addButton(QMessageBox::Cancel));
    mountConfirm = box;
    box->open();
}

// Opens the comparison window for exactly two snapshots. The selection is tested here again
// although the button is disabled otherwise, because the context menu comes this way too. The
// window is opened by the request's key, so the volume, both records and the kind of scan must be
// set in the request first.
void SnapshotTableView::compareSelected(bool fullScan) {
    const auto sel = model_->snapshotsInSelection();
    if (sel.size() != 2 || !model_->volume()) return;
    const auto& v = *model_->volume();
    DiffRequest r{v.id, v.name, v.mountPath, sel[0], sel[1], fullScan};
    if (context_.openWindow) context_.openWindow(kDiffWindowID, r.key());
}

// Reveals the one selected snapshot. If it is already mounted, or the volume is not protected, no
// question is needed and the host is called directly. Only an unmounted snapshot of a protected
// volume goes through confirmMounts.
void SnapshotTableView::revealSelected() {
    const auto sel = model_->snapshotsInSelection();
    if (model_->selection().size() != 1 || sel.empty() || !model_->volume()) return;
    const auto& v = *model_->volume();
    const auto& s = sel.front();
    if (MountTable::isMountPoint(model_->mountPath(s)) || !v.isProtected) return context_.host.revealSnapshot(s, v);
    confirmMounts({s}, true);
}

// Opens the create sheet for the volume shown now. The volume is copied, so switching to another
// one while the sheet is open does not change where the snapshot is made.
void SnapshotTableView::openCreate() {
    if (!model_->volume() || volumes::cannotHoldSnapshots(*model_->volume())) return;
    // Taken by the first create, so a second call of the action makes nothing.
    auto createVolume = std::make_shared<std::optional<volumes::APFSVolume>>(*model_->volume());
    QPointer<SnapshotTableView> self(this);
    auto* sheet = new CreateSnapshotSheet(context_.host.safetyRetentionHours(),
                                          [self, createVolume](const QString& label, bool keep) {
                                              if (!self || !*createVolume) return;
                                              // Copied out before the reset, which destroys the
                                              // stored value. The reset comes before the call to
                                              // the host, so the request counts as used from then
                                              // on.
                                              auto v = **createVolume;
                                              createVolume->reset();
                                              self->context_.host.createSnapshot(v, label, keep);
                                          },
                                          this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    createSheet = sheet;
    sheet->open();
}

// Opens the editor with the snapshot's current tag, or empty if it has none. The heading uses the
// label parsed from the name and falls back to the full name when there is no label or it is
// empty.
void SnapshotTableView::editTag(const SnapshotRecord& snapshot) {
    const auto parsed = SnapshotNameInfo::parse(snapshot.name);
    const QString label = QString::fromStdString(parsed.label && !parsed.label->empty() ? *parsed.label : snapshot.name);
    if (!model_->volume()) return;
    auto* editor = new SnapshotTagEditor(label, QString::fromStdString(snapshot.tag.value_or("")), this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    connect(editor, &SnapshotTagEditor::cancelRequested, editor, &QDialog::reject);
    connect(editor, &QDialog::rejected, editor, [editor] { editor->setError(std::nullopt); });
    // Saving does not close the editor. saveTag does that when the host accepts the tag, and the
    // record and volume are captured by value so that a reload of the table in between does not
    // matter.
    connect(editor, &SnapshotTagEditor::saveRequested, this,
            [this, editor, snapshot, volume = *model_->volume()] { saveTag(editor->text(), snapshot, volume); });
    tagEditor = editor;
    editor->open();
}

// Sends the trimmed text to the host and acts on the answer. No error means success and closes the
// editor. The editor is tested as well as the view, since the user may have closed it before the
// answer came, or none was open because the tag was cleared from the menu.
void SnapshotTableView::saveTag(const QString& text, const SnapshotRecord& snapshot,
                                const volumes::APFSVolume& volume) {
    QPointer<SnapshotTableView> self(this);
    context_.host.setTag(trimmed(text), snapshot, volume, [self](std::optional<QString> error) {
        if (!self || !self->tagEditor) return;
        // A refusal keeps the editor open with the typed text.
        if (error) return self->tagEditor->setError(error);
        self->tagEditor->setError(std::nullopt);
        self->tagEditor->accept();
    });
}

// Opens the space analysis made by the factory, if there is one. With one snapshot selected its
// XID and name are passed on; with none the XID is 0 and the name is missing; with several the XID
// is 0 and the name is that of the first.
void SnapshotTableView::openAnalyzeSpace() {
    if (!model_->volume() || !context_.factories.spaceAnalysis || volumes::cannotHoldSnapshots(*model_->volume())) return;
    const auto sel = model_->snapshotsInSelection();
    const uint64_t xid = model_->selection().size() == 1 && !sel.empty() ? sel.front().xid : 0;
    std::optional<std::string> name;
    if (!sel.empty()) name = sel.front().name;
    auto* sheet = context_.factories.spaceAnalysis(*model_->volume(), xid, name, this);
    spaceSheet = sheet;
    // A dialog is opened modally through open(), which does not block; any other widget is just
    // shown.
    if (auto* d = qobject_cast<QDialog*>(sheet)) d->open();
    else sheet->show();
}

// Works as a switch: a call while the popup is open closes it, otherwise a new one is made.
void SnapshotTableView::showStorageInfo() {
    if (storagePopup) {
        storagePopup->close();
        return;
    }
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    auto* l = new QVBoxLayout(popup);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(makeStorageAdvisory(popup));
    // The size is settled before the popup is placed and shown, so that it does not jump. It hangs
    // from the lower left corner of the info button.
    popup->adjustSize();
    popup->move(info_->mapToGlobal(QPoint(0, info_->height())));
    storagePopup = popup;
    popup->show();
}

}  // namespace tr::app
