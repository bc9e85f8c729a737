/*
 * Ties the version browser model and the timeline model to their widgets: a tree or a list of
 * search hits on the left, the versions of the selected item on the right. A click calls the
 * browser's select; its selectionChanged runs syncSelectionToViews, which marks the path in both
 * lists and hands it to the timeline. The sync methods redraw from the models, while syncing_ and
 * rowsChanging_ keep changes no user made from being taken as choices. The window and the tab wrap
 * the same view and differ in where the search field sits.
 */
#include "app/ui/versions/VersionControlView.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/versions/VersionRestoreActions.hpp"
#include "app/ui/versions/VersionTimelinePane.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {

namespace {

// Row measures in pixels. Each level of depth moves the arrow, and with it the icon and the name,
// by kIndent.
constexpr int kIndent = 14;
constexpr int kDisclosureWidth = 12;
constexpr int kIconSize = 16;
constexpr int kSpacing = 3;

QFrame* divider(QWidget* parent, QFrame::Shape shape = QFrame::HLine) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// An equal minimum and maximum make the bar a busy indicator. It starts hidden; syncSearch shows
// it while a search runs.
QProgressBar* spinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(16, 10);
    bar->hide();
    return bar;
}

// A capsule badge: "deleted" in red, "new" in blue.
int paintBadge(QPainter* p, const QRect& row, int x, const QString& text, const QColor& color, const QFont& font) {
    QFontMetrics fm(font);
    // Five pixels of padding on each side. VersionRowDelegate::paint counts on this 10 when it
    // reserves room for badges.
    const int w = fm.horizontalAdvance(text) + 10;
    const int h = fm.height() + 2;
    QRect r(x, row.center().y() - h / 2, w, h);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QColor fill = color;
    fill.setAlphaF(0.12);
    p->setPen(Qt::NoPen);
    p->setBrush(fill);
    p->drawRoundedRect(r, h / 2.0, h / 2.0);
    p->setPen(color);
    p->setFont(font);
    p->drawText(r, Qt::AlignCenter, text);
    p->restore();
    // The width drawn, so the caller can place what follows the badge.
    return w;
}

// Needs a font sized in points: pointSizeF() is -1 for one sized in pixels.
QFont smaller(const QFont& base, double scale) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * scale);
    return f;
}

// The search results: one row per hit, in the order the endpoint gave.
class SearchResultsModel final : public QAbstractListModel {
public:
    explicit SearchResultsModel(VersionBrowserModel& browser, QObject* parent) : QAbstractListModel(parent), b_(browser) {
        connect(&b_, &VersionBrowserModel::searchChanged, this, [this] {
            // Only a new list of results resets the rows.
            const auto* now = b_.searchResults() ? &*b_.searchResults() : nullptr;
            // A reset drops the list's current row and scroll position, so a signal that brings
            // the same results leaves the rows alone.
            if (now && shown_ == *now) return;
            beginResetModel();
            // A copy, so rowCount and data keep matching what the view knows until the next reset,
            // whatever the browser does with its own list. No results and an empty list both give
            // no rows.
            shown_ = now ? *now : std::vector<VersionControlItem>{};
            endResetModel();
        });
    }
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(shown_.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const auto& item = shown_[size_t(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(lastPathComponent(item.path));
        case Qt::ToolTipRole:
            return snapshots::plainTooltip(QString::fromStdString(item.path));
        // The same roles as in the tree's model, so the click handlers and the delegates read both
        // models alike.
        case VersionBrowserModel::PathRole:
            return QString::fromStdString(item.path);
        case VersionBrowserModel::TypeRole:
            return int(item.type);
        case VersionBrowserModel::DeletedRole:
            return item.isDeleted;
        default:
            return {};
        }
    }
    // The first row with this path, or -1 when the results do not have it.
    int rowOf(const std::string& path) const {
        for (size_t i = 0; i < shown_.size(); ++i)
            if (shown_[i].path == path) return int(i);
        return -1;
    }

private:
    VersionBrowserModel& b_;
    std::vector<VersionControlItem> shown_;
};

// A result: icon, name and "deleted", then the full path in small print.
class SearchResultDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Two lines of text and 6 pixels. With a font 16 high that is 38: paint takes 2 off the
        // top and bottom, and the remaining 34 hold 16 for the name, a gap of 1 and 16 for the
        // path.
        return {200, option.fontMetrics.height() * 2 + 6};
    }
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        // Without the text the style draws just the background and the selection; the icon, name
        // and path follow by hand.
        o.text.clear();
        o.widget->style()->drawControl(QStyle::CE_ItemViewItem, &o, p, o.widget);
        const bool deleted = index.data(VersionBrowserModel::DeletedRole).toBool();
        const QString path = index.data(VersionBrowserModel::PathRole).toString();
        const auto type = DiffResult::EntryType(index.data(VersionBrowserModel::TypeRole).toInt());
        const QRect r = option.rect.adjusted(4, 2, -4, -2);
        const int lineH = option.fontMetrics.height();
        QRect iconRect(r.left(), r.top() + (r.height() - kIconSize) / 2, kIconSize, kIconSize);
        p->save();
        // The opacity covers the icon alone. The name of a deleted item fades through the alpha of
        // its colour instead.
        p->setOpacity(deleted ? 0.6 : 1.0);
        fileIcon(path, type).paint(p, iconRect);
        p->restore();
        int x = iconRect.right() + 7;
        const QPalette::ColorRole text = o.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
        QColor nameColor = o.palette.color(text);
        if (deleted) nameColor.setAlphaF(0.6);
        const QString name = index.data(Qt::DisplayRole).toString();
        QRect nameRect(x, r.top(), r.right() - x, lineH);
        p->setPen(nameColor);
        p->setFont(o.font);
        // 60 pixels stay free for the badge, also on rows that have none.
        const QString shownName = o.fontMetrics.elidedText(name, Qt::ElideMiddle, nameRect.width() - 60);
        p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, shownName);
        if (deleted)
            paintBadge(p, nameRect, x + o.fontMetrics.horizontalAdvance(shownName) + 6, "deleted", QColor(Qt::red),
                       smaller(o.font, 0.8));
        QFont small = smaller(o.font, 0.8);
        p->setFont(small);
        QColor pathColor = o.palette.color(text);
        pathColor.setAlphaF(0.5);
        p->setPen(pathColor);
        QRect pathRect(x, r.top() + lineH + 1, r.right() - x, lineH);
        p->drawText(pathRect, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(small).elidedText(path, Qt::ElideMiddle, pathRect.width()));
    }
};

}  // namespace

// ---- Rows

QRect VersionRowDelegate::disclosureRect(const QRect& rect, int depth) {
    // Painting and the click test share this rectangle, so the arrow reacts where it is drawn. At
    // depth 2 in a row that starts at 0, it begins at 4 + 2 * 14 = 32.
    return {rect.left() + 4 + depth * kIndent, rect.center().y() - 7, kDisclosureWidth, 14};
}

QSize VersionRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The same height for each row, which setUniformRowHeights on the tree relies on: it measures
    // one row and uses that for the rest.
    return {200, std::max(option.fontMetrics.height(), kIconSize) + 6};
}

void VersionRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    // Text and icon are cleared so that the style draws only the background and the selection. The
    // rest is painted below, placed by the row's depth.
    o.text.clear();
    o.icon = QIcon();
    o.widget->style()->drawControl(QStyle::CE_ItemViewItem, &o, p, o.widget);

    const int depth = index.data(VersionBrowserModel::DepthRole).toInt();
    const auto type = DiffResult::EntryType(index.data(VersionBrowserModel::TypeRole).toInt());
    const bool deleted = index.data(VersionBrowserModel::DeletedRole).toBool();
    const bool untracked = index.data(VersionBrowserModel::UntrackedRole).toBool();
    const bool loading = index.data(VersionBrowserModel::LoadingRole).toBool();
    const bool expanded = index.data(VersionBrowserModel::ExpandedRole).toBool();
    const qint64 size = index.data(VersionBrowserModel::SizeRole).toLongLong();
    const QString path = index.data(VersionBrowserModel::PathRole).toString();
    const QPalette::ColorRole textRole = o.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;

    p->save();
    // A deleted entry: the whole row at 0.75, its icon at 0.6 within that.
    p->setOpacity(deleted ? 0.75 : 1.0);
    const QRect disclosure = disclosureRect(option.rect, depth);
    QColor secondary = o.palette.color(textRole);
    secondary.setAlphaF(0.6);
    // Only folders get an arrow, but other entries keep its space, so names at one depth line up.
    if (type == DiffResult::EntryType::directory) {
        QStyleOption arrow;
        arrow.rect = disclosure;
        arrow.palette = o.palette;
        arrow.palette.setColor(QPalette::ButtonText, secondary);
        arrow.palette.setColor(QPalette::WindowText, secondary);
        o.widget->style()->drawPrimitive(expanded ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowRight,
                                         &arrow, p, o.widget);
    }
    // QRect::right() is the last pixel inside, hence the + 1. At depth 2 in a row that starts at
    // 0, the arrow covers 32 to 43, the icon starts at 47 and the name at 66.
    int x = disclosure.right() + 1 + kSpacing;
    const QRect iconRect(x, option.rect.center().y() - kIconSize / 2, kIconSize, kIconSize);
    p->save();
    // setOpacity replaces the painter's value, so the row's own is multiplied in: a deleted icon
    // ends at 0.75 * 0.6 = 0.45.
    p->setOpacity(p->opacity() * (deleted ? 0.6 : 1.0));
    fileIcon(path, type).paint(p, iconRect);
    p->restore();
    x = iconRect.right() + 1 + kSpacing;

    QString sizeText;
    // Folders and empty files show no size.
    if (type == DiffResult::EntryType::file && size > 0) sizeText = QString::fromStdString(byteCountText(size));
    const QFont caption = smaller(o.font, 0.85);
    const int sizeWidth = sizeText.isEmpty() ? 0 : QFontMetrics(caption).horizontalAdvance(sizeText) + 8;
    const QFont badgeFont = smaller(o.font, 0.75);
    // Measured before the name is drawn. A badge takes its text, 10 of padding and a gap of 4,
    // hence 14; the loading dots take 14 in all.
    const int badges = (deleted ? QFontMetrics(badgeFont).horizontalAdvance("deleted") + 14 : 0) +
                       (untracked ? QFontMetrics(badgeFont).horizontalAdvance("new") + 14 : 0) + (loading ? 14 : 0);
    // The name gets what is left, so a long one is cut in the middle while the badges and the size
    // stay whole. In a row from 0 to 299 with x = 66, a size of 50 and no badge, that is 299 - 4 -
    // 50 - 66 = 179.
    const int room = option.rect.right() - 4 - sizeWidth - x - badges;
    const QString name = o.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, room);
    p->setPen(deleted ? secondary : o.palette.color(textRole));
    p->setFont(o.font);
    p->drawText(QRect(x, option.rect.top(), room, option.rect.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
    // Badges follow the name as drawn, not the right edge, so x moves by the width of the cut
    // text.
    x += o.fontMetrics.horizontalAdvance(name) + 4;
    if (deleted) x += paintBadge(p, option.rect, x, "deleted", QColor(Qt::red), badgeFont) + 4;
    if (untracked) x += paintBadge(p, option.rect, x, "new", QColor(0, 122, 255), badgeFont) + 4;
    if (loading) {
        p->setPen(secondary);
        p->drawText(QRect(x, option.rect.top(), 14, option.rect.height()), Qt::AlignCenter, QStringLiteral("\u22ef"));
    }
    if (!sizeText.isEmpty()) {
        p->setFont(caption);
        p->setPen(secondary);
        // The 4 pixels off the right edge are the same 4 taken off in `room`.
        p->drawText(option.rect.adjusted(0, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter, sizeText);
    }
    p->restore();
}

// Opens or closes a folder when the mouse is released on its arrow. The tree's own expansion is
// switched off in buildBrowserColumn, so the click has to reach the model from here. Returning
// false leaves the event to the view.
bool VersionRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const int depth = index.data(VersionBrowserModel::DepthRole).toInt();
    if (DiffResult::EntryType(index.data(VersionBrowserModel::TypeRole).toInt()) != DiffResult::EntryType::directory)
        return false;
    // Two pixels more on each side make the small arrow easier to hit.
    if (!disclosureRect(option.rect, depth).adjusted(-2, -2, 2, 2).contains(mouse->position().toPoint())) return false;
    model_.toggleFolder(index.data(VersionBrowserModel::PathRole).toString().toStdString());
    return true;
}

// ---- The view

VersionControlView::VersionControlView(const VersionControlServices& services, bool embedded, QWidget* parent)
    : QWidget(parent),
      services_(services),
      embedded_(embedded),
      browser_(std::make_unique<VersionBrowserModel>(services.endpoint, services.clock, embedded)),
      timeline_(std::make_unique<VersionTimelineModel>(services.endpoint)) {
    setObjectName("versionControl");
    setMinimumWidth(780);
    if (!embedded) setMinimumHeight(500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    // A folder's new listing replaces its rows by a removal and an
    // insertion. The tree's selection model moves the current row off the
    // removed ones (to a neighbour such as "/shared"): no choice of the
    // user's. Connected before the tree, so the flag is up when it does;
    // the selected path is put back once the rows are in.
    connect(browser_.get(), &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { rowsChanging_ = true; });
    // The flag goes down before the sync. If the selected row was among those removed, the sync
    // clears the tree's current row but leaves browser_'s selection alone, so the sync after the
    // insertion can find the path again.
    connect(browser_.get(), &QAbstractItemModel::rowsRemoved, this, [this] {
        rowsChanging_ = false;
        syncSelectionToViews();
    });
    connect(browser_.get(), &QAbstractItemModel::rowsInserted, this, &VersionControlView::syncSelectionToViews);

    auto* split = new QSplitter(Qt::Horizontal, pages_);
    split->setObjectName("versionSplit");
    split->setChildrenCollapsible(false);
    auto* column = new QWidget(split);
    column->setObjectName("browserColumn");
    column->setMinimumWidth(220);
    column->setMaximumWidth(360);
    buildBrowserColumn(column);
    pane_ = new VersionTimelinePane(*timeline_, services_, split);
    // Given as a function rather than a value, so the pane can ask for the holder that is current
    // at that time.
    pane_->setMountHolder([this] { return browser_->mountHolder(); });
    pane_->setMinimumWidth(250);
    // Without restore services the pane gets no restore actions.
    if (services_.restore) {
        auto* restore = new VersionRestoreActions(*timeline_, services_, *services_.restore,
                                                  [this] { return browser_->mountHolder(); }, pane_);
        pane_->setRestoreActions(restore);
        // A finished restore changed the live item: its header and its row
        // show it as it is now.
        connect(&restore->monitor(), &RestoreMonitor::restoreMessageChanged, this, [this, restore] {
            // The signal also comes when the message is cleared, which calls for no new read.
            if (!restore->monitor().restoreMessage()) return;
            timeline_->readLiveAgain();
            browser_->refreshFromButton();
        });
    }
    split->addWidget(column);
    split->addWidget(pane_);
    // Extra width goes to the timeline; the browser column stays between 220 and 360 pixels.
    split->setStretchFactor(1, 1);
    split->setSizes({240, 540});
    pages_->addWidget(split);
    // The second page. syncAvailability switches by index, 0 for the split and 1 for this one, so
    // the order of the two addWidget calls matters.
    pages_->addWidget(unavailableContent("", "", pages_, &unavailableTitle_, &unavailableText_));

    connect(browser_.get(), &VersionBrowserModel::availabilityChanged, this, &VersionControlView::syncAvailability);
    connect(browser_.get(), &VersionBrowserModel::browserErrorChanged, this, &VersionControlView::syncError);
    connect(browser_.get(), &VersionBrowserModel::searchChanged, this, &VersionControlView::syncSearch);
    connect(browser_.get(), &VersionBrowserModel::selectionChanged, this, &VersionControlView::syncSelectionToViews);
    connect(browser_.get(), &VersionBrowserModel::scrollRequested, this, &VersionControlView::scrollToTarget);
    connect(browser_.get(), &VersionBrowserModel::refreshingChanged, this, [this] {
        // The refresh button exists only in the embedded view.
        if (refresh_) refresh_->setEnabled(!browser_->isRefreshing());
        // A refresh of the tree refreshes the live item's header too.
        if (!browser_->isRefreshing()) timeline_->readLiveAgain();
    });
    // Carries the browser's request, refresh signal and search text over to the timeline and the
    // search field. Without a request the timeline keeps the one it has.
    connect(browser_.get(), &VersionBrowserModel::requestChanged, this, [this] {
        if (browser_->request()) timeline_->setRequest(*browser_->request());
        timeline_->setReloadSignal(browser_->refreshSignal());
        // Compared first, because setText moves the cursor to the end even when the text is the
        // same, which would disturb someone typing.
        if (search_ && search_->text() != browser_->searchText()) search_->setText(browser_->searchText());
    });
    connect(browser_.get(), &VersionBrowserModel::mountHolderReleased, this, [this](const std::string& holder) {
        if (services_.releaseMounts) services_.releaseMounts(holder);
    });
    // Rows that move keep the selection by path.
    connect(browser_.get(), &QAbstractItemModel::modelReset, this, &VersionControlView::syncSelectionToViews);
    // The signals report only changes, so the first state is read here, once the widgets exist.
    syncAvailability();
    syncError();
    syncSearch();
}

// browser_ and timeline_ are members, so they are destroyed before the base class deletes the
// child widgets. Both lists are therefore taken off their models here, while the models still
// exist.
VersionControlView::~VersionControlView() {
    // The tree's view goes with its widget; the models outlive it by a step.
    tree_->setModel(nullptr);
    results_->setModel(nullptr);
}

// Builds the left column from top to bottom: search row, error row, tree or results, footer. Only
// the embedded view gets the search row. In the window search_, searchSpinner_, clearSearch_ and
// refresh_ are not made, which is why other methods test for them first.
void VersionControlView::buildBrowserColumn(QWidget* column) {
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (embedded_) {
        auto* row = new QWidget(column);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(8, 8, 8, 8);
        h->setSpacing(6);
        auto* glass = new QLabel(row);
        glass->setPixmap(QIcon::fromTheme("edit-find").pixmap(14, 14));
        h->addWidget(glass);
        search_ = new QLineEdit(row);
        search_->setObjectName("versionSearch");
        search_->setPlaceholderText("Search current and deleted files");
        search_->setFrame(false);
        h->addWidget(search_, 1);
        searchSpinner_ = spinner(row);
        h->addWidget(searchSpinner_);
        clearSearch_ = new QToolButton(row);
        clearSearch_->setObjectName("clearSearch");
        clearSearch_->setAutoRaise(true);
        clearSearch_->setIcon(QIcon::fromTheme("edit-clear"));
        clearSearch_->setToolTip("Clear search");
        clearSearch_->hide();
        h->addWidget(clearSearch_);
        auto* bar = divider(row, QFrame::VLine);
        bar->setFixedHeight(16);
        h->addWidget(bar);
        refresh_ = new QToolButton(row);
        refresh_->setObjectName("refreshTree");
        refresh_->setAutoRaise(true);
        refresh_->setIcon(QIcon::fromTheme("view-refresh"));
        refresh_->setToolTip("Refresh to pick up files created or deleted since the last snapshot");
        h->addWidget(refresh_);
        layout->addWidget(row);
        layout->addWidget(divider(column));
        connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
            browser_->setSearchText(text);
            syncSearch();  // the clear button follows the text at once
        });
        // Clearing the field emits textChanged, so the browser's search text is cleared by the
        // same path as typing.
        connect(clearSearch_, &QToolButton::clicked, this, [this] { search_->clear(); });
        connect(refresh_, &QToolButton::clicked, this, [this] { browser_->refreshFromButton(); });
    }

    errorRow_ = new QWidget(column);
    errorRow_->setObjectName("browserError");
    auto* e = new QHBoxLayout(errorRow_);
    e->setContentsMargins(8, 8, 8, 8);
    e->setSpacing(6);
    auto* warn = new QLabel(errorRow_);
    warn->setPixmap(QIcon::fromTheme("dialog-warning").pixmap(14, 14));
    e->addWidget(warn, 0, Qt::AlignTop);
    // Selectable, so the user can copy the error.
    errorText_ = plainLabel("", errorRow_);
    errorText_->setWordWrap(true);
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTint(errorText_, Tint::red);
    e->addWidget(errorText_, 1);
    e->addSpacing(8);
    auto* retry = new QPushButton("Retry", errorRow_);
    retry->setObjectName("retryBrowser");
    e->addWidget(retry, 0, Qt::AlignTop);
    connect(retry, &QPushButton::clicked, this, [this] { browser_->retry(); });
    layout->addWidget(errorRow_);

    // syncSearch switches these pages by index: 0 is the tree, 1 the results.
    lists_ = new QStackedWidget(column);
    tree_ = new QTreeView(lists_);
    tree_->setObjectName("versionTree");
    tree_->setHeaderHidden(true);
    // The delegate draws indents and arrows itself from the row's depth, so the tree's own
    // decoration and expansion are off.
    tree_->setRootIsDecorated(false);
    tree_->setItemsExpandable(false);
    tree_->setUniformRowHeights(true);
    tree_->setAlternatingRowColors(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setTextElideMode(Qt::ElideMiddle);
    // setModel gives the tree a new selection model, so the connection to currentChanged below
    // must come after it.
    tree_->setModel(browser_.get());
    tree_->setItemDelegate(new VersionRowDelegate(*browser_, tree_));
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // Not a user's choice: syncSelectionToViews is setting the row, a listing is being
        // replaced, or the current row was cleared and there is no path to read.
        if (syncing_ || rowsChanging_ || !current.isValid()) return;
        browser_->select(current.data(VersionBrowserModel::PathRole).toString().toStdString());
    });
    lists_->addWidget(tree_);

    auto* resultsPage = new QWidget(lists_);
    auto* r = new QVBoxLayout(resultsPage);
    r->setContentsMargins(0, 0, 0, 0);
    noMatches_ = plainLabel("No matches in current files or snapshot history.", resultsPage);
    noMatches_->setObjectName("noMatches");
    noMatches_->setContentsMargins(8, 8, 8, 8);
    setTint(noMatches_, Tint::secondary);
    moreMatches_ = plainLabel("Showing the first 2,000 matches. Refine the search to see omitted results.", resultsPage);
    moreMatches_->setObjectName("moreMatches");
    moreMatches_->setWordWrap(true);
    moreMatches_->setContentsMargins(8, 4, 8, 4);
    setTint(moreMatches_, Tint::orange);
    r->addWidget(noMatches_);
    r->addWidget(moreMatches_);
    results_ = new QListView(resultsPage);
    results_->setObjectName("versionResults");
    results_->setUniformItemSizes(true);
    results_->setAlternatingRowColors(true);
    // Made before the constructor connects syncSearch to the same searchChanged signal. Slots run
    // in the order they were connected, so the rows are already new when syncSearch switches the
    // page.
    resultsModel_ = new SearchResultsModel(*browser_, this);
    results_->setModel(resultsModel_);
    results_->setItemDelegate(new SearchResultDelegate(results_));
    connect(results_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // No test of rowsChanging_ here, since the result rows change only by a reset,
                // never by a removal.
                if (syncing_ || !current.isValid()) return;
                browser_->select(current.data(VersionBrowserModel::PathRole).toString().toStdString());
            });
    // A reset loses the current row; this marks the selected path again if the new results have
    // it.
    connect(resultsModel_, &QAbstractItemModel::modelReset, this, &VersionControlView::syncSelectionToViews);
    r->addWidget(results_, 1);
    lists_->addWidget(resultsPage);
    layout->addWidget(lists_, 1);

    layout->addWidget(divider(column));
    auto* footer = new QWidget(column);
    auto* f = new QHBoxLayout(footer);
    f->setContentsMargins(8, 8, 8, 8);
    f->setSpacing(6);
    auto* clock = new QLabel(footer);
    clock->setPixmap(QIcon::fromTheme("document-open-recent").pixmap(14, 14));
    f->addWidget(clock, 0, Qt::AlignTop);
    auto* hint = plainLabel("Dimmed rows exist only in snapshots. Select any item to see and restore its versions. Items "
                            "excluded from indexing (in Settings, Indexing) are not shown.",
                            footer);
    hint->setWordWrap(true);
    hint->setFont(smaller(hint->font(), 0.8));
    setTint(hint, Tint::secondary);
    f->addWidget(hint, 1);
    // Made for the window and the tab alike, while searchSpinner_ is only in the embedded search
    // row.
    footerSpinner_ = spinner(footer);
    f->addWidget(footerSpinner_);
    layout->addWidget(footer);
}

// Shows the browser for any availability other than none. Otherwise the second page says why there
// is nothing to browse: an error if the check failed, or else that no indexed snapshot exists yet.
void VersionControlView::syncAvailability() {
    if (browser_->availability() != SnapshotAvailability::none) {
        pages_->setCurrentIndex(0);
        return;
    }
    if (const auto& error = browser_->availabilityError()) {
        // The page's two labels are reused, so a change from one cause to the other only swaps
        // their texts.
        unavailableTitle_->setText("Version Control Unavailable");
        unavailableText_->setText("Tessarune could not verify an owned indexed snapshot: " +
                                  QString::fromStdString(*error));
    } else {
        unavailableTitle_->setText("Version Control Not Ready");
        unavailableText_->setText("Version Control becomes available after Tessarune creates and indexes its first "
                                  "snapshot on this volume. Snapshots other tools made remain visible in Snapshots but "
                                  "are not used as Tessarune history.");
    }
    pages_->setCurrentIndex(1);
}

// Without an error the row is hidden and its text emptied, so an old message cannot come back with
// the next one.
void VersionControlView::syncError() {
    const auto& error = browser_->browserError();
    errorRow_->setVisible(error.has_value());
    errorText_->setText(error ? QString::fromStdString(*error) : QString());
}

void VersionControlView::syncSearch() {
    const auto& results = browser_->searchResults();
    // No results at all means the tree is shown; an empty list of results still shows the results
    // page, where the "no matches" line stands.
    lists_->setCurrentIndex(results ? 1 : 0);
    // Held back while the search runs, because an empty list is not final until then.
    noMatches_->setVisible(results && results->empty() && !browser_->isSearching());
    moreMatches_->setVisible(browser_->searchHasMore());
    footerSpinner_->setVisible(browser_->isSearching());
    if (searchSpinner_) {
        searchSpinner_->setVisible(browser_->isSearching());
        // The spinner and the clear button take turns: the button shows only when no search runs
        // and there is text to clear.
        clearSearch_->setVisible(!browser_->isSearching() && !search_->text().isEmpty());
    }
}

// Marks the browser's selected path in both lists and passes it to the timeline. It runs after
// selection changes, resets, removals and insertions, because row numbers do not survive those and
// the path does.
void VersionControlView::syncSelectionToViews() {
    const auto& selection = browser_->selection();
    // A flag instead of blocked signals: the views themselves need currentChanged to repaint, and
    // only the two handlers that call select must ignore it.
    syncing_ = true;
    // -1 when nothing is selected or the path has no row in the tree; the tree's mark is then
    // cleared.
    const int treeRow = selection ? browser_->rowOf(*selection) : -1;
    if (treeRow >= 0)
        tree_->selectionModel()->setCurrentIndex(browser_->index(treeRow), QItemSelectionModel::ClearAndSelect);
    else
        tree_->selectionModel()->clear();
    const int resultRow =
        selection ? static_cast<SearchResultsModel*>(resultsModel_)->rowOf(*selection) : -1;
    if (resultRow >= 0)
        results_->selectionModel()->setCurrentIndex(resultsModel_->index(resultRow), QItemSelectionModel::ClearAndSelect);
    else
        results_->selectionModel()->clear();
    syncing_ = false;
    // Passed on even when neither list has a row for the path, so the timeline keeps showing an
    // item that is out of sight on the left.
    timeline_->setSelection(selection, browser_->selectedItemDeleted());
}

// Brings the requested row to the middle of the tree. The target is used once: it is cleared even
// when its path has no row, so a later change of rows does not make the tree jump.
void VersionControlView::scrollToTarget() {
    const auto& target = browser_->scrollTarget();
    if (!target) return;
    const int row = browser_->rowOf(*target);
    if (row >= 0) tree_->scrollTo(browser_->index(row), QAbstractItemView::PositionAtCenter);
    browser_->clearScrollTarget();
}

// Starts both models on the first real show. appeared_ pairs each appear with one disappear,
// however many show and hide events come in between.
void VersionControlView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous() || appeared_) return;  // a restored minimised window
    appeared_ = true;
    browser_->appear();
    timeline_->appear();
}

void VersionControlView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Spontaneous events come from the window system. Hiding by the program, such as leaving a
    // tab, is not spontaneous and stops both models.
    if (event->spontaneous() || !appeared_) return;  // minimised
    appeared_ = false;
    timeline_->disappear();
    browser_->disappear();
}

// ---- Window and tab

VersionControlWindow::VersionControlWindow(const VersionControlServices& services,
                                           const std::optional<VersionControlRequest>& request, QWidget* parent)
    : QMainWindow(parent) {
    // Without a volume the window is only a message: no view, no toolbar and no search field are
    // made.
    if (!request) {
        title_ = "Version Control";
        setMinimumSize(700, 460);
        setCentralWidget(unavailableContent("No Volume", "Open Version Control from a volume.", this));
        return;
    }
    title_ = "Version Control: " + QString::fromStdString(request->volumeName);
    view_ = new VersionControlView(services, false, this);
    // Set before the window is shown, so the request is already there when the first showEvent
    // calls appear().
    view_->browser().setRequest(*request);
    setCentralWidget(view_);
    auto* toolbar = addToolBar("Search");
    toolbar->setMovable(false);
    auto* spacer = new QWidget(toolbar);
    // The expanding spacer pushes the search field to the right end of the toolbar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    search_ = new QLineEdit(toolbar);
    search_->setObjectName("versionSearch");
    search_->setPlaceholderText("Search current and deleted files");
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(280);
    toolbar->addWidget(search_);
    // The view was made with embedded off and has no field of its own, so this one feeds the
    // browser directly.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { view_->browser().setSearchText(text); });
}

void VersionControlWindow::showEvent(QShowEvent* event) {
    // The registry names the group's windows alike; this one names its volume.
    setWindowTitle(title_);
    QMainWindow::showEvent(event);
}

VersionControlTab::VersionControlTab(const VersionControlServices& services, QWidget* parent)
    : VersionControlSeam(parent) {
    setObjectName("versionControl");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Embedded, so the search field and the refresh button sit in the browser column.
    view_ = new VersionControlView(services, true, this);
    layout->addWidget(view_);
}

// Can be called again with another request, while the window sets its request once, in its
// constructor.
void VersionControlTab::present(const VersionControlRequest& request, const QStringList& snapshotSignal) {
    view_->browser().present(request, snapshotSignal);
}

}  // namespace tr::app
