/*
 * Builds the palette's widgets once and then keeps them in step with the model. Keys, chips and
 * row buttons call the model, and its signals come back to the rebuild and sync functions, which
 * read its state again and redraw one part. Rows and hits are matched by index, so new hits mean a
 * new list, while a change to one hit updates its row in place. A flag shared by the row rebuild
 * and the selection sync keeps the list's own selection changes from going back to the model.
 * Showing the palette refreshes and centres it, and a hide by the application closes the preview
 * before the model is told.
 */
#include "app/ui/search/TemporalSearchWindow.hpp"

#include <QAction>
#include <QApplication>
#include <QStyle>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/search/TemporalHitRow.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/versions/SheetParts.hpp"

namespace tr::app {

namespace {

// The length is passed, so a zero byte does not cut the text short. Bytes that are not valid UTF-8
// become U+FFFD instead of making the conversion fail.
QString paletteWindowText(const std::string& bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

// The symbols of the footer and the legend: the theme's, else the style's.
QIcon paletteSymbol(const std::string& symbol) {
    QStyle* style = QApplication::style();
    if (symbol == "checkmark.circle.fill")
        return QIcon::fromTheme("emblem-ok-symbolic", style->standardIcon(QStyle::SP_DialogApplyButton));
    if (symbol == "exclamationmark.triangle")
        return QIcon::fromTheme("dialog-warning", style->standardIcon(QStyle::SP_MessageBoxWarning));
    if (symbol == "arrow.uturn.backward.circle")
        return QIcon::fromTheme("edit-undo", style->standardIcon(QStyle::SP_ArrowBack));
    if (symbol == "eye") return QIcon::fromTheme("view-preview", style->standardIcon(QStyle::SP_FileDialogContentsView));
    // The clock symbol has no branch of its own and ends here, as does a name this function does
    // not know, so a caller gets some icon rather than a null one.
    return QIcon::fromTheme("document-open-recent", style->standardIcon(QStyle::SP_BrowserReload));
}

QLabel* paletteIconLabel(const std::string& symbol, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The pixmap is drawn once at this size; a later change of icon theme does not reach the
    // label.
    label->setPixmap(paletteSymbol(symbol).pixmap(size, size));
    return label;
}

QLabel* palettePlainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Without this QLabel guesses the format, and a file name in the footer such as "<b>x" would
    // be drawn as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFont paletteScaledFont(QFont f, double factor) {
    // Works on the point size, so the font must be given in points: pointSizeF() is -1 for one
    // sized in pixels. A 10 point font with factor 0.85 becomes 8.5 points. The font is a copy, so
    // the caller's stays as it was.
    f.setPointSizeF(f.pointSizeF() * factor);
    return f;
}

}  // namespace

// Builds the column from top to bottom, then connects the model, then draws its present state. The
// connections use the widgets, so they come after them, and the three calls at the end are needed
// because the model's signals report later changes, not the state it starts in.
TemporalSearchWindow::TemporalSearchWindow(TemporalSearchServices services,
                                           std::function<void(const QString&)> reveal, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<TemporalSearchModel>(std::move(services))), reveal_(std::move(reveal)) {
    // Above other windows, with a close button only.
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle("Temporal Search");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Ties the window's size to the layout's size hint. Showing or hiding the list, the empty
    // state or the chips therefore resizes the palette by itself, and the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);

    scopeArea_ = new QScrollArea(this);
    scopeArea_->setObjectName("scopeRow");
    scopeArea_->setFrameShape(QFrame::NoFrame);
    scopeArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scopeArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scopeArea_->setWidgetResizable(true);
    scopeArea_->setFixedWidth(kWidth);
    // The same widget under a plain QWidget pointer, which is what scopeRow() hands out.
    scope_ = scopeArea_;
    column->addWidget(scopeArea_);

    auto* searchRow = new QWidget(this);
    searchRow->setFixedWidth(kWidth);
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(14, 14, 14, 14);
    searchLayout->setSpacing(8);
    searchLayout->addWidget(paletteIconLabel("clock.arrow.circlepath", 22, searchRow));
    field_ = new QLineEdit(searchRow);
    field_->setObjectName("temporalSearchField");
    field_->setPlaceholderText("Search every file you ever had\u2026");
    field_->setFrame(false);
    field_->setFont(paletteScaledFont(field_->font(), 1.4));
    // The filter gets the keys before the line edit does, so eventFilter() can take the arrows,
    // Escape and Return while the field keeps the focus.
    field_->installEventFilter(this);
    searchLayout->addWidget(field_, 1);
    spinner_ = new QProgressBar(searchRow);
    // An equal minimum and maximum of 0 turn the bar into a busy indicator, as a search has no
    // known length.
    spinner_->setRange(0, 0);
    spinner_->setFixedSize(40, 8);
    spinner_->setTextVisible(false);
    spinner_->hide();
    searchLayout->addWidget(spinner_);
    column->addWidget(searchRow);

    resultsDivider_ = sheetDivider(QFrame::HLine, this);
    column->addWidget(resultsDivider_);
    list_ = new QListWidget(this);
    list_->setObjectName("temporalHits");
    list_->setFixedWidth(kWidth);
    list_->setFrameShape(QFrame::NoFrame);
    // A click on the list must not take the focus from the field, or typing and the filtered keys
    // would stop working.
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setMouseTracking(true);
    column->addWidget(list_);
    empty_ = new QWidget(this);
    empty_->setObjectName("emptyState");
    empty_->setFixedWidth(kWidth);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setContentsMargins(20, 20, 20, 20);
    emptyLayout->setSpacing(4);
    auto* noMatches = palettePlainLabel(TemporalSearchModel::kNoMatches, empty_);
    noMatches->setForegroundRole(QPalette::PlaceholderText);
    auto* excluded = palettePlainLabel(TemporalSearchModel::kExcludedNote, empty_);
    excluded->setFont(paletteScaledFont(excluded->font(), 0.85));
    excluded->setForegroundRole(QPalette::PlaceholderText);
    emptyLayout->addWidget(noMatches);
    emptyLayout->addWidget(excluded);
    column->addWidget(empty_);

    column->addWidget(sheetDivider(QFrame::HLine, this));
    auto* footer = new QWidget(this);
    footer->setObjectName("paletteFooter");
    footer->setFixedWidth(kWidth);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(14, 8, 14, 8);
    footerLayout->setSpacing(10);
    footerIcon_ = new QLabel(footer);
    footerIcon_->setObjectName("footerIcon");
    footerText_ = palettePlainLabel({}, footer);
    footerText_->setObjectName("footerText");
    footerText_->setFont(paletteScaledFont(footerText_->font(), 0.85));
    footerText_->setWordWrap(true);
    legend_ = new QWidget(footer);
    legend_->setObjectName("footerLegend");
    auto* legendLayout = new QHBoxLayout(legend_);
    legendLayout->setContentsMargins(0, 0, 0, 0);
    legendLayout->setSpacing(2);
    const std::pair<const char*, const char*> legendParts[] = {
        {"arrow.uturn.backward.circle", " restore a copy \u00b7 "},
        {"eye", " preview \u00b7 "},
        {"clock.arrow.circlepath", " version history. History spans your snapshots, indexed locations only."}};
    for (const auto& [symbol, text] : legendParts) {
        legendLayout->addWidget(paletteIconLabel(symbol, 12, legend_));
        auto* part = palettePlainLabel(text, legend_);
        part->setFont(paletteScaledFont(part->font(), 0.75));
        part->setForegroundRole(QPalette::PlaceholderText);
        legendLayout->addWidget(part);
    }
    footerLayout->addWidget(footerIcon_);
    footerLayout->addWidget(footerText_, 1);
    footerLayout->addWidget(legend_);
    // While the footer text is hidden, this stretch takes the spare width and keeps the legend at
    // the left.
    footerLayout->addStretch(1);
    column->addWidget(footer);

    restoreHovered_ = new QAction("Restore a Copy", this);
    restoreHovered_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    restoreHovered_->setShortcutContext(Qt::WindowShortcut);
    // The shortcut works only once the action belongs to a widget; with the window context it then
    // fires while the search field has the focus.
    addAction(restoreHovered_);
    connect(restoreHovered_, &QAction::triggered, this, [this] {
        // The hit is copied before the call because signals the model sends meanwhile may replace
        // the row's hit or rebuild the list. With no row under the pointer the shortcut does
        // nothing.
        if (hovered_ && hovered_->isHovering()) model_->restoreCopy(TemporalHit(hovered_->hit()));
    });

    auto& m = *model_;
    // textEdited reports the user's typing and not setText(), so a query that the model sets
    // itself is not sent back to it.
    connect(field_, &QLineEdit::textEdited, &m, [&m](const QString& text) { m.setQuery(text); });
    connect(&m, &TemporalSearchModel::queryChanged, this, [this] {
        // Setting an equal text again would still move the cursor to the end, which would disturb
        // someone typing in the middle of the query.
        if (field_->text() != model_->query()) field_->setText(model_->query());
    });
    connect(&m, &TemporalSearchModel::hitsChanged, this, [this] {
        rebuildRows();
        syncMiddle();
    });
    connect(&m, &TemporalSearchModel::hitChanged, this, [this](int index) {
        // One hit has changed but the order has not, so the row is updated in place and keeps its
        // hover state. An index without a row is ignored.
        if (auto* row = rowAt(index)) row->setHit(model_->hits()[size_t(index)]);
    });
    connect(&m, &TemporalSearchModel::selectionChanged, this, [this] { syncSelection(); });
    connect(&m, &TemporalSearchModel::searchingChanged, this, [this] {
        spinner_->setVisible(model_->isSearching());
        syncMiddle();
    });
    connect(&m, &TemporalSearchModel::statusChanged, this, [this] { syncFooter(); });
    connect(&m, &TemporalSearchModel::scopeChanged, this, [this] { rebuildScope(); });
    connect(&m, &TemporalSearchModel::previewRequested, this, [this](const QString& path) { showPreview(path); });
    connect(&m, &TemporalSearchModel::dismissRequested, this, [this] { close(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Lets through the user's own choice of row. Changes made while the list is being synced
        // are skipped, as is -1, which the list reports when no row is current.
        if (syncingSelection_ || row < 0 || size_t(row) >= model_->hits().size()) return;
        model_->setSelectedID(model_->hits()[size_t(row)].id());
    });

    rebuildScope();
    syncMiddle();
    syncFooter();
}

TemporalSearchWindow::~TemporalSearchWindow() = default;

// Null for an index outside the list, because QListWidget::item() returns null there.
TemporalHitRow* TemporalSearchWindow::rowAt(int index) const {
    auto* item = list_->item(index);
    return item ? qobject_cast<TemporalHitRow*>(list_->itemWidget(item)) : nullptr;
}

// Replaces the chips as a whole, so their titles, marks and number follow the model. Runs when the
// scope changes and again when the palette is shown.
void TemporalSearchWindow::rebuildScope() {
    auto* old = scopeArea_->takeWidget();
    // takeWidget() passes ownership to us. Deletion has to wait, because a chip's own click can
    // lead here, and a button must not be destroyed while its signal is still being delivered.
    if (old) old->deleteLater();
    scopeArea_->setVisible(model_->showsScopeRow());
    if (!model_->showsScopeRow()) return;
    auto* chips = new QWidget;
    auto* row = new QHBoxLayout(chips);
    row->setContentsMargins(14, 10, 14, 2);
    row->setSpacing(6);
    auto chip = [chips, row](const QString& title, bool selected) {
        auto* b = new QToolButton(chips);
        b->setText(title);
        b->setCheckable(true);
        b->setChecked(selected);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        QFont f = paletteScaledFont(b->font(), 0.85);
        f.setWeight(selected ? QFont::DemiBold : QFont::Normal);
        b->setFont(f);
        b->setStyleSheet(selected ? "QToolButton { border: 1px solid palette(highlight); border-radius: 9px; "
                                    "padding: 3px 9px; color: palette(highlight); }"
                                  : "QToolButton { border: none; border-radius: 9px; padding: 3px 9px; "
                                    "background: rgba(128,128,128,0.12); }");
        row->addWidget(b);
        return b;
    };
    // An empty set of selected volumes stands for all of them, so this chip is marked exactly when
    // no single volume is picked.
    auto* all = chip("All Volumes", model_->selectedVolumeIDs().empty());
    all->setObjectName("allVolumesChip");
    connect(all, &QToolButton::clicked, this, [this] { model_->selectAllVolumes(); });
    for (const auto& v : model_->searchableVolumes()) {
        auto* b = chip(paletteWindowText(v.name), model_->selectedVolumeIDs().count(v.id) > 0);
        b->setObjectName(QString::fromStdString("chip:" + v.id));
        // The id is copied into the lambda, since v refers to a loop element that is gone by the
        // time of the click.
        connect(b, &QToolButton::clicked, this, [this, id = v.id] { model_->toggleVolume(id); });
    }
    row->addStretch(1);
    scopeArea_->setWidget(chips);
    // Both scroll bars are off, so the area must be as tall as the chips or they would be cut off
    // with no way to reach them.
    scopeArea_->setFixedHeight(chips->sizeHint().height());
}

// Makes one row widget per hit, in the model's order; rowAt() and the selection code depend on the
// two having equal indexes. The hovered row is forgotten first, without waiting for the old
// widgets to go, so Ctrl+R cannot act on a row that has left the list.
void TemporalSearchWindow::rebuildRows() {
    hovered_ = nullptr;
    syncingSelection_ = true;
    // One layout pass for the whole list, not one per row.
    list_->setUpdatesEnabled(false);
    // Clearing and refilling can change the list's current row. The flag set above keeps those
    // changes from overwriting the selection held by the model.
    list_->clear();
    const bool showVolume = model_->showsVolumeName();
    for (const auto& hit : model_->hits()) {
        auto* item = new QListWidgetItem(list_);
        item->setSizeHint({kWidth - 20, TemporalHitRow::kHeight});
        auto* row = new TemporalHitRow(hit, showVolume);
        // The row was made without a parent; from here the list owns it and deletes it with its
        // item.
        list_->setItemWidget(item, row);
        const std::string id = hit.id();
        connect(row, &TemporalHitRow::timelineRequested, this, [this, row] {
            model_->openTimeline(TemporalHit(row->hit()));
        });
        connect(row, &TemporalHitRow::quickLookRequested, this, [this, row] {
            model_->quickLook(TemporalHit(row->hit()));
        });
        connect(row, &TemporalHitRow::restoreRequested, this, [this, row] {
            model_->restoreCopy(TemporalHit(row->hit()));
        });
        // The enter of a new row may be reported before the leave of the old one. A leave
        // therefore clears hovered_ only if it still names that same row.
        connect(row, &TemporalHitRow::hoverChanged, this, [this, row](bool on) {
            if (on)
                hovered_ = row;
            else if (hovered_ == row)
                hovered_ = nullptr;
        });
    }
    const int n = int(model_->hits().size());
    // The list grows with its rows up to the limit and scrolls beyond it: 6 hits give 52 * 6 + 12
    // = 324, while 8 would give 428 and are held at 420.
    list_->setFixedHeight(std::min(TemporalHitRow::kHeight * n + 12, kListLimit));
    list_->setUpdatesEnabled(true);
    syncingSelection_ = false;
    // Comes last because the new list has no selection of its own yet and the model's must be put
    // back; the call sets and clears the flag itself.
    syncSelection();
}

// Looks the selected id up among the hits and makes its row current. With nothing selected, or an
// id that is no longer among the hits, the row stays -1 and the list shows no selection.
void TemporalSearchWindow::syncSelection() {
    syncingSelection_ = true;
    int row = -1;
    if (const auto& id = model_->selectedID())
        for (size_t i = 0; i < model_->hits().size(); ++i)
            if (model_->hits()[i].id() == *id) row = int(i);
    list_->setCurrentRow(row);
    if (row >= 0) list_->scrollToItem(list_->item(row));
    syncingSelection_ = false;
}

void TemporalSearchWindow::syncMiddle() {
    const auto middle = model_->middle();
    const bool results = middle == TemporalSearchModel::Middle::results;
    list_->setVisible(results);
    if (results) list_->setFixedHeight(std::min(TemporalHitRow::kHeight * int(model_->hits().size()) + 12, kListLimit));
    empty_->setVisible(middle == TemporalSearchModel::Middle::empty);
    // With nothing in the middle this divider would lie directly against the one above the footer,
    // so it is hidden.
    resultsDivider_->setVisible(middle != TemporalSearchModel::Middle::nothing);
}

void TemporalSearchWindow::syncFooter() {
    const FooterLine line = model_->footer();
    const bool legend = line.tone == FooterLine::Tone::legend;
    legend_->setVisible(legend);
    footerIcon_->setVisible(!legend);
    footerText_->setVisible(!legend);
    // The legend's texts are fixed, so there is nothing more to set; the icon and text keep their
    // last values while hidden.
    if (legend) return;
    footerIcon_->setPixmap(paletteSymbol(line.symbol).pixmap(14, 14));
    // A pixmap does not tell which symbol it was drawn from, so the name is kept beside it as a
    // property that can be read back.
    footerIcon_->setProperty("symbol", QString::fromStdString(line.symbol));
    footerText_->setText(paletteWindowText(line.text));
    // The legend has already returned, so a tone that is neither success nor warning gets the red
    // of an error.
    const char* colour = line.tone == FooterLine::Tone::success ? "#248a3d"
                         : line.tone == FooterLine::Tone::warning ? "#c93400"
                                                                  : "#d70015";
    footerText_->setStyleSheet(QString("QLabel { color: %1; }").arg(colour));
}

void TemporalSearchWindow::showPreview(const QString& path) {
    // One preview at a time: the old one closes before its pointer is replaced. Previews delete
    // themselves on closing, and the QPointer turns null when that happens, so it can be tested at
    // any later moment.
    if (preview_) preview_->close();
    preview_ = new PreviewSheet(path, reveal_, this);
    preview_->setAttribute(Qt::WA_DeleteOnClose);
    preview_->open();
}

// Returning true keeps the key from the field. Other keys and events go on as usual, so editing is
// unaffected.
bool TemporalSearchWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Down:
            model_->moveSelection(+1);
            return true;
        case Qt::Key_Up:
            model_->moveSelection(-1);
            return true;
        case Qt::Key_Escape:
            // Closing leads to hideEvent(), where the palette's work is ended; nothing needs to be
            // undone here.
            close();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            model_->openSelected();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TemporalSearchWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // restored from minimised: as it was
    // The volumes may have changed while the palette was hidden, so the chips are made anew.
    rebuildScope();
    // The size must be settled before centring, which uses width() and height().
    adjustSize();
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // screenAt() returns null when the pointer's position lies on no screen.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        // For an available area of 1920 by 1080 at the origin the centre's x is 959, so a width of
        // 640 puts the left edge at 639.
        move(area.center().x() - width() / 2, area.center().y() - height() / 2);
    }
    field_->setFocus();
}

void TemporalSearchWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimised or on another workspace: the palette is still the user's.
    if (event->spontaneous()) return;
    // Kept by the registry when closed: hiding is this palette's end.
    if (preview_) preview_->close();
    // Follows the preview's closing, because the previewed file may lie on a snapshot mount that
    // the model gives up here.
    model_->disappeared();
}

}  // namespace tr::app
