/*
 * Shows the notices of a NotificationStore in a window with a list and a detail pane, on a bell
 * button with a count, and in a short list for the tray; it also draws the tray icon's warning
 * dot. The store is the shared state: clicks call it to mark, remove or clear, and each widget
 * reads it afresh when itemsChanged arrives. The window remembers its selection by id, because the
 * list model is rebuilt on every change and row numbers don't last. Rebuilt widgets are deleted
 * later rather than at once, since a click on one of them may have caused the rebuild.
 */
#include "app/ui/inbox/NotificationViews.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/inbox/RelativeTime.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The style sheets below spell out the same red as #d7372f and rgba(215,55,47,...), so a change
// here has to be made there too.
const QColor kRed(0xd7, 0x37, 0x2f);

QLabel* textLabel(const QString& text, QWidget* parent, bool wrap = false) {
    auto* label = plainLabel(text, parent);
    label->setWordWrap(wrap);
    return label;
}

// Needs a font sized in points; one sized in pixels reports -1, and Qt refuses to set a size that
// isn't above zero. Bold is set either way, so leaving it out turns an already bold font regular.
// A 10 point font with factor 0.9 becomes 9 points.
QFont scaled(QFont font, double factor, bool bold = false) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

// One row: unread mark, category symbol, title, two lines of message, age.
class RowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Adds up the same lines and gaps that paint steps through; the 8 is paint's inset of 4 above
    // and below. With a title height of 16 and a caption height of 14 this gives 8 + 16 + 2 + 28 +
    // 2 + 14 = 70. The age is drawn in a smaller font than the caption height kept for it. The
    // index is ignored, so all rows are equally high, which the list's uniform item sizes depend
    // on.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        const QFontMetrics title(option.font), caption(scaled(option.font, 0.9));
        return {240, 8 + title.height() + 2 + 2 * caption.height() + 2 + caption.height()};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // With text and icon emptied, the style draws just the row's background and selection, and
        // the content is painted on top by hand. Left in, the title would appear twice.
        base.text.clear();
        base.icon = QIcon();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &base, p, base.widget);
        p->save();
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& pal = option.palette;
        const QRect r = option.rect.adjusted(6, 4, -6, -4);
        const bool unread = index.data(NotificationListModel::UnreadRole).toBool();
        p->setRenderHint(QPainter::Antialiasing);
        // A read row keeps the mark's place, so its text starts where an unread row's does.
        if (unread) {
            p->setPen(Qt::NoPen);
            p->setBrush(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Highlight));
            p->drawEllipse(QRect(r.left(), r.top() + 6, 7, 7));
        }
        const auto category = static_cast<NotificationCategory>(index.data(NotificationListModel::CategoryRole).toInt());
        p->drawPixmap(QRect(r.left() + 17, r.top() + 1, 16, 16), notificationSymbol(category, 16, option.widget));
        // The text starts 47 pixels in: 17 for the unread mark, 20 for the 16 pixel symbol and its
        // slack, and a gap of 10.
        const int x = r.left() + 17 + 20 + 10;
        const int width = r.right() - x;
        const QColor text = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
        QFont titleFont = option.font;
        titleFont.setBold(unread);
        const QFont caption = scaled(option.font, 0.9);
        const QFont small = scaled(option.font, 0.8);
        const QFontMetrics tm(titleFont), cm(caption), sm(small);
        int y = r.top();
        p->setFont(titleFont);
        p->setPen(text);
        p->drawText(QRect(x, y, width, tm.height()), Qt::AlignLeft | Qt::TextSingleLine,
                    tm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
        y += tm.height() + 2;
        p->setFont(caption);
        QColor secondary = text;
        secondary.setAlphaF(0.7f);
        p->setPen(secondary);
        // Turns line breaks and runs of blanks into single spaces, so the two lines are filled by
        // wrapping alone.
        const QString message = index.data(NotificationListModel::MessageRole).toString().simplified();
        // elidedText knows one line, so the two are measured as a single long one. Word wrap
        // leaves the first line somewhat short, and four average characters are held back for
        // that: a width of 300 with 7 pixel characters allows 572 instead of 600.
        p->drawText(QRect(x, y, width, 2 * cm.height()), Qt::AlignLeft | Qt::TextWordWrap,
                    cm.elidedText(message, Qt::ElideRight, 2 * width - cm.averageCharWidth() * 4));
        y += 2 * cm.height() + 2;
        p->setFont(small);
        secondary.setAlphaF(0.5f);
        p->setPen(secondary);
        p->drawText(QRect(x, y, width, sm.height()), Qt::AlignLeft | Qt::TextSingleLine,
                    index.data(NotificationListModel::TimeRole).toString());
        p->restore();
    }
};

QToolButton* toolButton(const QString& text, const char* symbol, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(text);
    b->setIcon(symbolIcon(symbol));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return b;
}

QPushButton* pushButton(const QString& text, const char* symbol, QWidget* parent) {
    auto* b = new QPushButton(symbolIcon(symbol), text, parent);
    // Stops a focused button from taking over as a dialog's default; showDetail names Open as the
    // default itself.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

// Returns a null pixmap when the icon has none to give, so callers have to allow for that. The
// size is in logical pixels: 16 at a ratio of 2 asks for 32 device pixels.
QPixmap inkedPixmap(const QIcon& icon, const QSize& size, qreal ratio, const QColor& ink) {
    QPixmap pm = icon.pixmap(size, ratio);
    if (pm.isNull()) return pm;
    QPainter p(&pm);
    // Only the symbol's own pixels take the ink; its alpha keeps the edges.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    // pm.rect() counts device pixels while the painter uses logical ones, so at a ratio of 2 the
    // fill runs past the edge and still covers the whole symbol.
    p.fillRect(pm.rect(), ink);
    return pm;
}

// A null widget is allowed here and counts as a pixel ratio of 1.
QPixmap notificationSymbol(NotificationCategory category, int size, const QWidget* widget) {
    return inkedPixmap(symbolIcon(categorySymbol(category)), QSize(size, size),
                       widget ? widget->devicePixelRatioF() : qreal(1), categoryTint(category, widget));
}

// The last group of cases and values outside the enum both end at the accent colour. The second
// matters because RowDelegate casts a plain int to the category. Without a default label,
// compilers can point out a newly added category that has no case.
QColor categoryTint(NotificationCategory c, const QWidget* widget) {
    switch (c) {
    case NotificationCategory::massChange:
    case NotificationCategory::lowSpace:
    case NotificationCategory::failure: return tintColor(Tint::red, widget);
    case NotificationCategory::lowSpaceEarly:
    case NotificationCategory::storageAdvice:
    case NotificationCategory::leftMounted: return tintColor(Tint::orange, widget);
    case NotificationCategory::success: return tintColor(Tint::green, widget);
    case NotificationCategory::prune:
    case NotificationCategory::discovered:
    case NotificationCategory::info: break;
    }
    return tintColor(Tint::accent, widget);
}

// ---- List model

NotificationListModel::NotificationListModel(NotificationStore& inbox, std::function<Date()> now, QObject* parent)
    : QAbstractListModel(parent), inbox_(inbox), now_(std::move(now)) {
    // Qt runs slots in the order they were connected. NotificationsWindow creates this model
    // before it connects its own handler, so the rows are already new when showState counts them.
    connect(&inbox_, &NotificationStore::itemsChanged, this, &NotificationListModel::refresh);
    refresh();
}

void NotificationListModel::setUnreadOnly(bool unreadOnly) {
    unreadOnly_ = unreadOnly;
    refresh();
}

// A full reset makes attached views forget their selection and current row; NotificationsWindow
// puts the selection back by id in showState. The rows are replaced as well, so a reference to one
// doesn't outlive the next refresh.
void NotificationListModel::refresh() {
    beginResetModel();
    rows_.clear();
    for (const auto& r : inbox_.items())
        if (!unreadOnly_ || !r.isRead) rows_.push_back(r);
    endResetModel();
}

int NotificationListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invalid root index has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Gives -1 for an id that isn't listed, which includes a read notice while the unread filter is
// on.
int NotificationListModel::rowOf(const std::string& id) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return static_cast<int>(i);
    return -1;
}

QVariant NotificationListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& r = at(index.row());
    switch (role) {
    case Qt::DisplayRole: return q(r.title);
    case Qt::AccessibleTextRole: return q(r.title);
    case IdRole: return q(r.id);
    case MessageRole: return q(r.message);
    // The age is worked out on each request rather than stored, so any repaint shows it as of that
    // moment.
    case TimeRole: return q(relativeTimeText(r.createdAt, now_()));
    case UnreadRole: return !r.isRead;
    case CategoryRole: return static_cast<int>(r.category());
    case Qt::ToolTipRole: return snapshots::plainTooltip(q(r.title));
    default: return {};
    }
}

// ---- Window

NotificationsWindow::NotificationsWindow(NotificationStore& inbox, std::function<Date()> now,
                                         std::function<void(const std::string&)> open, QWidget* parent)
    : QWidget(parent), inbox_(inbox), now_(std::move(now)), open_(std::move(open)) {
    setWindowTitle("Notifications");
    setMinimumSize(720, 440);
    auto* outer = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    all_ = toolButton("All", "", this);
    unread_ = toolButton("Unread (0)", "", this);
    for (auto* b : {all_, unread_}) {
        b->setCheckable(true);
        // Auto-exclusive buttons under one parent form a group, so checking one of these two
        // unchecks the other. setUnreadOnly counts on that and checks a single button.
        b->setAutoExclusive(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
    all_->setChecked(true);
    markAll_ = toolButton("Mark All Read", "envelope.open", this);
    clearAll_ = toolButton("Clear All", "trash", this);
    bar->addStretch();
    bar->addWidget(all_);
    bar->addWidget(unread_);
    bar->addSpacing(12);
    bar->addWidget(markAll_);
    bar->addWidget(clearAll_);
    outer->addLayout(bar);

    auto* split = new QSplitter(this);
    split->setChildrenCollapsible(false);
    listStack_ = new QStackedWidget(split);
    listStack_->setMinimumWidth(280);
    listStack_->setMaximumWidth(380);
    model_ = new NotificationListModel(inbox_, now_, this);
    list_ = new QListView(listStack_);
    list_->setObjectName("notificationList");
    list_->setModel(model_);
    list_->setItemDelegate(new RowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Lets the view measure one row for all, which holds as long as RowDelegate::sizeHint ignores
    // the index.
    list_->setUniformItemSizes(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    auto* empty = new QWidget(listStack_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch();
    auto* emptyIcon = new QLabel(empty);
    emptyIcon->setPixmap(symbolIcon("bell.slash").pixmap(32, 32));
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyTitle_ = textLabel({}, empty);
    emptyTitle_->setObjectName("emptyTitle");
    emptyTitle_->setFont(scaled(font(), 1.2, true));
    emptyText_ = textLabel({}, empty, true);
    for (auto* l : {emptyTitle_, emptyText_}) l->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle_);
    emptyLayout->addWidget(emptyText_);
    emptyLayout->addStretch();
    // showState picks the page by number, 0 for the list and 1 for the empty text, so the order of
    // these two calls matters.
    listStack_->addWidget(list_);
    listStack_->addWidget(empty);

    detailStack_ = new QStackedWidget(split);
    auto* placeholder = new QWidget(detailStack_);
    auto* pl = new QVBoxLayout(placeholder);
    pl->addStretch();
    auto* bell = new QLabel(placeholder);
    bell->setPixmap(symbolIcon("bell").pixmap(32, 32));
    bell->setAlignment(Qt::AlignCenter);
    auto* pickTitle = textLabel("Select a Notification", placeholder);
    pickTitle->setObjectName("detailPlaceholder");
    pickTitle->setFont(scaled(font(), 1.2, true));
    auto* pickText = textLabel("Pick a notification to see the details.", placeholder);
    for (auto* l : {pickTitle, pickText}) l->setAlignment(Qt::AlignCenter);
    pl->addWidget(bell);
    pl->addWidget(pickTitle);
    pl->addWidget(pickText);
    pl->addStretch();
    scroll_ = new QScrollArea(detailStack_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Page 0 is the placeholder and page 1 the details; showDetail switches between them by
    // number.
    detailStack_->addWidget(placeholder);
    detailStack_->addWidget(scroll_);
    split->addWidget(listStack_);
    split->addWidget(detailStack_);
    split->setSizes({320, 500});
    // Extra window width goes to the details, while the list side stays between its limits of 280
    // and 380.
    split->setStretchFactor(1, 1);
    outer->addWidget(split, 1);

    connect(all_, &QToolButton::clicked, this, [this] { setUnreadOnly(false); });
    connect(unread_, &QToolButton::clicked, this, [this] { setUnreadOnly(true); });
    connect(markAll_, &QToolButton::clicked, this, [this] { inbox_.markAllRead(); });
    connect(clearAll_, &QToolButton::clicked, this, [this] {
        // Should itemsChanged arrive before the selection is dropped, showDetail looks up an id
        // that is gone and falls back to the placeholder.
        inbox_.clearAll();
        select(std::nullopt);
    });
    // When a click picks a new row, selectionChanged has already called select; this second call
    // finds the same id and marks nothing.
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& i) {
        select(i.data(NotificationListModel::IdRole).toString().toStdString());
    });
    // The arrow keys move the list's selection: the detail follows it. A
    // focus that only sets the current row selects nothing, and reads nothing.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) {
                // showState moves the list's selection itself and raises showingState_ meanwhile.
                // Without the test, each redraw would come back here as if the user had chosen a
                // row. An empty selection means rows were only deselected, and the detail stays as
                // it is.
                if (showingState_ || selected.indexes().isEmpty()) return;
                select(selected.indexes().front().data(NotificationListModel::IdRole).toString().toStdString());
            });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex i = list_->indexAt(at);
        if (!i.isValid()) return;
        // A copy, because menu.exec runs an event loop: the store can change while the menu is
        // open, and the model would then replace the row.
        const auto row = model_->at(i.row());
        QMenu menu(this);
        menu.addAction(row.isRead ? "Mark as Unread" : "Mark as Read", this,
                       [this, row] { inbox_.markRead(row.id, !row.isRead); });
        menu.addAction("Delete", this, [this, row] { deleteRow(row.id); });
        // The position arrives in the viewport's coordinates, as is usual for scroll areas, not in
        // those of the list widget.
        menu.exec(list_->viewport()->mapToGlobal(at));
    });
    connect(&inbox_, &NotificationStore::itemsChanged, this, [this] {
        showState();
        showDetail();
    });
    showState();
    showDetail();
}

// The selection is left alone. A read notice that drops out of the filtered list keeps its details
// on show, with no row highlighted.
void NotificationsWindow::setUnreadOnly(bool unreadOnly) {
    unreadOnly_ = unreadOnly;
    (unreadOnly ? unread_ : all_)->setChecked(true);
    // The model goes first, since showState looks at its row count to choose between the list and
    // the empty text.
    model_->setUnreadOnly(unreadOnly);
    showState();
}

// Marks a notice read only when the selection moves to it. A selected notice set back to unread by
// hand therefore stays unread when clicked again. With the unread filter on, the chosen row
// becomes read and leaves the list, rowOf gives -1 and the highlight goes, but the details stay.
void NotificationsWindow::select(const std::optional<std::string>& id) {
    const bool changed = id != selection_;
    // Stored before markRead, so that a redraw set off by the store already works with the new
    // selection.
    selection_ = id;
    // Selecting reads a notice; nothing else here does but the buttons.
    if (changed && id)
        if (auto row = inbox_.find(*id); row && !row->isRead) inbox_.markRead(*id, true);
    // Needed even after markRead, as choosing a read notice or nothing changes no item and so
    // brings no signal.
    showState();
    showDetail();
}

void NotificationsWindow::deleteRow(const std::string& id) {
    // Clears the selection before the notice goes, so redraws after the removal don't search for
    // it. Other selections are kept.
    if (selection_ == id) select(std::nullopt);
    inbox_.remove(id);
}

void NotificationsWindow::showState() {
    unread_->setText(QString("Unread (%1)").arg(inbox_.unreadCount()));
    markAll_->setEnabled(inbox_.unreadCount() > 0);
    clearAll_->setEnabled(!inbox_.items().empty());
    const bool empty = model_->rowCount() == 0;
    listStack_->setCurrentIndex(empty ? 1 : 0);
    emptyTitle_->setText(unreadOnly_ ? "No Unread Notifications" : "No Notifications");
    emptyText_->setText(unreadOnly_ ? "You're all caught up."
                                    : "Alerts about snapshots, storage, and mass changes will appear here.");
    // Comes to -1 both without a selection and when the selected notice isn't in the filtered
    // list; either way the highlight is cleared.
    const int row = selection_ ? model_->rowOf(*selection_) : -1;
    showingState_ = true;
    if (row >= 0)
        list_->setCurrentIndex(model_->index(row));
    else
        list_->clearSelection();
    showingState_ = false;
}

void NotificationsWindow::showDetail() {
    // An id the store no longer knows gives no note, so a notice removed elsewhere leads to the
    // placeholder without a call to select.
    const auto note = selection_ ? inbox_.find(*selection_) : std::nullopt;
    detailStack_->setCurrentIndex(note ? 1 : 0);
    // A fresh pane each time; the old one goes later, as its button may be
    // the one being clicked.
    if (auto* old = scroll_->takeWidget()) {
        // takeWidget hands the pane over without a parent, so nobody else would delete it.
        old->hide();
        old->deleteLater();
    }
    detail_ = new QWidget;
    detail_->setObjectName("notificationDetail");
    detailLayout_ = new QVBoxLayout(detail_);
    detailLayout_->setContentsMargins(24, 24, 24, 24);
    detailLayout_->setSpacing(16);
    // QScrollArea wants the layout in place before it takes the widget; added later, the pane
    // might not show. Without a note this empty pane stays behind the placeholder page.
    scroll_->setWidget(detail_);
    if (!note) return;
    const auto category = note->category();

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* symbol = new QLabel(detail_);
    symbol->setObjectName("categorySymbol");
    symbol->setPixmap(notificationSymbol(category, 26, this));
    symbol->setFixedWidth(34);
    header->addWidget(symbol);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(2);
    auto* title = textLabel(q(note->title), detail_, true);
    title->setObjectName("detailTitle");
    title->setFont(scaled(font(), 1.25, true));
    heading->addWidget(title);
    QStringList caption{categoryTitle(category),
                        QLocale().toString(QDateTime::fromSecsSinceEpoch(
                                               static_cast<qint64>(note->createdAt.unixTime())),
                                           QLocale::ShortFormat)};
    if (note->volumeName) caption << q(*note->volumeName);
    auto* line = textLabel(caption.join("  ·  "), detail_);
    line->setObjectName("detailCaption");
    line->setFont(scaled(font(), 0.9));
    heading->addWidget(line);
    header->addLayout(heading, 1);
    if (note->isCritical()) {
        auto* badge = textLabel("Important", detail_);
        badge->setObjectName("importantBadge");
        badge->setFont(scaled(font(), 0.8, true));
        // Alpha in these style sheets runs to 255, so 38 tints the background with about 15
        // percent of the red.
        badge->setStyleSheet("color: #d7372f; background: rgba(215,55,47,38); border-radius: 8px; padding: 2px 6px;");
        header->addWidget(badge, 0, Qt::AlignVCenter);
    }
    detailLayout_->addLayout(header);

    auto* message = textLabel(q(note->message), detail_, true);
    message->setObjectName("detailMessage");
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailLayout_->addWidget(message);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    // deepLink is dereferenced inside, so opensAsURL has to be false for a missing link.
    if (opensAsURL(note->deepLink)) {
        auto* openButton = pushButton("Open", "arrow.up.forward.app", detail_);
        openButton->setObjectName("openLink");
        openButton->setDefault(true);
        connect(openButton, &QPushButton::clicked, this, [this, link = *note->deepLink] {
            if (open_) open_(link);
        });
        actions->addWidget(openButton);
    }
    auto* toggle = pushButton(note->isRead ? "Mark as Unread" : "Mark as Read",
                              note->isRead ? "envelope.badge" : "envelope.open", detail_);
    toggle->setObjectName("toggleRead");
    // Keeps the id and read state this pane was built with. Each itemsChanged builds a new pane,
    // so the button's label and its action change together.
    connect(toggle, &QPushButton::clicked, this, [this, id = note->id, read = note->isRead] {
        inbox_.markRead(id, !read);
    });
    actions->addWidget(toggle);
    actions->addStretch();
    auto* remove = pushButton("Delete", "trash", detail_);
    remove->setObjectName("deleteNotice");
    connect(remove, &QPushButton::clicked, this, [this, id = note->id] {
        // Swaps out the very pane this button sits in, while its click is still being handled; the
        // delayed deletion in showDetail makes that possible.
        select(std::nullopt);
        inbox_.remove(id);
    });
    actions->addWidget(remove);
    detailLayout_->addLayout(actions);
    detailLayout_->addStretch();
}

// ---- Bell

NotificationBell::NotificationBell(NotificationStore& inbox, std::function<void()> openWindow, QWidget* parent)
    : QToolButton(parent), inbox_(inbox) {
    setObjectName("notificationBell");
    setAutoRaise(true);
    setIconSize(QSize(16, 16));
    setMinimumSize(34, 28);
    setAccessibleName("Notifications");
    connect(this, &QToolButton::clicked, this, [openWindow = std::move(openWindow)] {
        if (openWindow) openWindow();
    });
    connect(&inbox_, &NotificationStore::itemsChanged, this, &NotificationBell::refresh);
    refresh();
}

// No unread notices give an empty text, which paintEvent takes as no badge. 5 gives "5", and 120
// is cut to "99" to keep the badge narrow.
QString NotificationBell::badgeText() const {
    const int n = inbox_.unreadCount();
    return n < 1 ? QString() : QString::number(std::min(n, 99));
}

void NotificationBell::refresh() {
    const int n = inbox_.unreadCount();
    QIcon base = symbolIcon(n > 0 ? "bell.badge.fill" : "bell");
    // The bell drawn in red while a critical notice waits.
    setIcon(inbox_.unreadCriticalCount() > 0 ? QIcon(inkedPixmap(base, iconSize(), devicePixelRatioF(), kRed)) : base);
    setProperty("critical", inbox_.unreadCriticalCount() > 0);
    // The tooltip has the full number, so 120 reads "120 unread notifications" while the badge
    // stops at 99; 1 gets no plural ending.
    setToolTip(n < 1 ? QString("Notifications")
                     : QString("%1 unread notification%2").arg(n).arg(n == 1 ? "" : "s"));
    // The count is painted by paintEvent and isn't part of the icon, so the button is asked to
    // repaint for it.
    update();
}

void NotificationBell::paintEvent(QPaintEvent* event) {
    // The button draws itself first, so the badge ends up on top.
    QToolButton::paintEvent(event);
    const QString text = badgeText();
    if (text.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = font();
    f.setPixelSize(9);
    f.setBold(true);
    p.setFont(f);
    const QFontMetrics fm(f);
    // Never narrower than high, so a single digit sits in a circle. With a font height of 11 the
    // badge is 13 high: a 5 pixel digit would need 11 and gets 13, while two digits of 10 pixels
    // get 16 and round ends.
    const int w = std::max(fm.horizontalAdvance(text) + 6, fm.height() + 2);
    const int h = fm.height() + 2;
    const QRect badge(width() - w - 1, 1, w, h);
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    p.drawRoundedRect(badge, h / 2.0, h / 2.0);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, text);
}

// ---- Tray list

MenuBarNotifications::MenuBarNotifications(NotificationStore& inbox, std::function<void()> openWindow,
                                           QWidget* parent)
    : QWidget(parent), inbox_(inbox), openWindow_(std::move(openWindow)), layout_(new QVBoxLayout(this)) {
    setObjectName("menuBarNotifications");
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    connect(&inbox_, &NotificationStore::itemsChanged, this, &MenuBarNotifications::refresh);
    refresh();
}

// Rebuilds the whole list from the store on each change instead of updating rows in place.
void MenuBarNotifications::refresh() {
    // Later, since a row may be the button being clicked; out of the tree now.
    while (auto* item = layout_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt gives the layout item to the caller, and deleting it doesn't touch the widget,
        // which is why the two are disposed of separately.
        delete item;
    }
    const auto rows = inbox_.recentUnread(3);
    // Without unread notices the whole widget hides and takes no room in its parent's layout.
    setVisible(!rows.empty());
    for (const auto& note : rows) {
        auto* row = new QPushButton(this);
        row->setObjectName("recentNotice");
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(8, 5, 8, 5);
        h->setSpacing(8);
        auto* icon = new QLabel(row);
        icon->setObjectName("categorySymbol");
        icon->setPixmap(notificationSymbol(note.category(), 16, this));
        icon->setFixedWidth(16);
        h->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        const int width = 240;
        auto* title = textLabel({}, row);
        title->setFont(scaled(font(), 0.9, true));
        // Shortened with the label's own font, so the font has to be set before the text is
        // measured.
        title->setText(QFontMetrics(title->font()).elidedText(q(note.title), Qt::ElideRight, width));
        auto* message = textLabel({}, row);
        message->setFont(scaled(font(), 0.8));
        message->setText(
            QFontMetrics(message->font()).elidedText(q(note.message).simplified(), Qt::ElideRight, width));
        // Lets clicks on the texts and the symbol through to the button beneath them.
        for (auto* l : {title, message}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(title);
        texts->addWidget(message);
        h->addLayout(texts, 1);
        // A QPushButton takes its size from its own text and icon and not from a layout inside it,
        // so without this the row would be too low for its two lines.
        row->setMinimumHeight(h->sizeHint().height());
        row->setToolTip(snapshots::plainTooltip(q(note.title)));
        row->setStyleSheet(note.isCritical()
                               ? "QPushButton { background: rgba(215,55,47,26); border-radius: 7px; text-align: left; }"
                               : "QPushButton { background: rgba(128,128,128,20); border-radius: 7px; text-align: left; }");
        // The id is captured by value because the list of rows is local. Marking the notice read
        // can rebuild this list and drop the clicked button, which the delayed deletion in refresh
        // allows for.
        connect(row, &QPushButton::clicked, this, [this, id = note.id] {
            if (openWindow_) openWindow_();
            inbox_.markRead(id, true);
        });
        layout_->addWidget(row);
    }
    // Five unread notices with three rows shown leave "2 more…"; two with two rows leave 0 and no
    // button.
    const int rest = inbox_.unreadCount() - static_cast<int>(rows.size());
    if (!rows.empty() && rest > 0) {
        auto* more = new QPushButton(QString::number(rest) + " more\u2026", this);
        more->setObjectName("moreNotices");
        more->setFlat(true);
        more->setFont(scaled(font(), 0.8));
        more->setStyleSheet("QPushButton { text-align: left; padding-left: 8px; }");
        connect(more, &QPushButton::clicked, this, [this] {
            if (openWindow_) openWindow_();
        });
        layout_->addWidget(more);
    }
}

// ---- Tray icon

bool paletteIsDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

// A null icon is replaced by a symbol, and without a critical notice the icon goes back unchanged.
// Otherwise each size is inked for a dark or light panel and gets a red dot in its top right
// corner.
QIcon badgedIcon(const QIcon& icon, bool hasCritical, bool dark) {
    if (icon.isNull()) return symbolIcon("square.3.layers.3d");
    if (!hasCritical) return icon;
    QIcon out;
    for (int size : {16, 18, 22, 24, 32, 48, 64}) {
        // Only the icon's own pixels take the panel's ink.
        QPixmap pm = inkedPixmap(icon, QSize(size, size), 1, dark ? Qt::white : Qt::black);
        // Sizes the icon can't deliver are left out of the result.
        if (pm.isNull()) continue;
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // Measured from the pixmap, as QIcon may hand out a smaller one than was asked for.
        const double w = pm.width() / pm.devicePixelRatio();
        // About a third of the width: 5.44 at 16 pixels and 7.48 at 22. The floor of 4 takes over
        // below 12 pixels, where the dot would be hard to see.
        const double d = std::max(w * 0.34, 4.0);
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawEllipse(QRectF(w - d, 0, d, d));
        // Painting has to end before the pixmap is copied into the icon.
        p.end();
        out.addPixmap(pm);
    }
    return out;
}

}  // namespace tr::app
