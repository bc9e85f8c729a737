/*
 * Shows the changes inside a folder as a filterable list under coloured counts, or a centred
 * message while there are no rows to show. A result passes from showResult() to a work queue for
 * sorting, then to sorted(), which sets up the counts and calls refilter(); that queues the
 * filtering, and showRows() puts its answer into the model. Worker, widget and model share one
 * sorted set, and filtering yields only indices into it. Because answers can arrive late, each
 * request takes a generation number, and an answer whose number is no longer the newest is
 * dropped.
 */
#include "app/ui/versions/FolderChangeList.hpp"

#include <QAbstractListModel>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/core/helper/HelperCalls.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "app/ui/versions/VersionViewWork.hpp"

namespace tr::app {

namespace {

using Change = DiffResult::ChangeKind;

// Used for the count pills as well as for a row's mark and label, so both agree. A value outside
// the enum gives an invalid colour.
QColor kindColor(Change kind) {
    switch (kind) {
    case Change::added: return QColor(40, 167, 69);
    case Change::deleted: return QColor(220, 53, 69);
    case Change::modified: return QColor(240, 140, 0);
    case Change::replaced: return QColor(160, 80, 210);
    case Change::moved: return QColor(0, 122, 255);
    }
    return {};
}

// The kind's mark: a sign in the kind's colour. A folder added, removed or
// modified shows the folder icon instead, with its sign beside it.
QString kindSymbol(Change kind) {
    switch (kind) {
    case Change::added: return "\u2295";
    case Change::deleted: return "\u2296";
    case Change::modified: return "\u270E";
    case Change::replaced: return "\u27F3";
    case Change::moved: return "\u2192";
    }
    return {};
}

}  // namespace

// A flat list over the rows that passed the filter. kept_[i] is the index in the sorted set of the
// row shown at i: with kept_ = {0, 4, 7}, the view's row 1 is sorted row 4. data() offers just the
// path, so the delegate fetches the full row through row().
class FolderChangeModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Set and indices change together inside one reset, as indices made for one set can point at
    // wrong rows, or past the end, in another.
    void set(std::shared_ptr<const SortedChanges> changes, std::vector<int> kept) {
        beginResetModel();
        changes_ = std::move(changes);
        kept_ = std::move(kept);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(kept_.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return {};
        return changeDisplayPath(row(index.row()).path);
    }
    // Needs an earlier set() and an `at` from 0 to rowCount() - 1.
    const DiffResult::Row& row(int at) const { return changes_->rows[kept_[at]]; }

private:
    // Shared, so the rows stay valid for the view even after the widget has let go of its own
    // reference, as it does when a later comparison fails.
    std::shared_ptr<const SortedChanges> changes_;
    std::vector<int> kept_;
};

namespace {

// Draws a row from its outer ends inwards: the kind's label and the size at the right, the mark at
// the left, then the path in the width that remains. It holds the model by reference, so the model
// must live as long as rows are painted.
class ChangeRowDelegate final : public QStyledItemDelegate {
public:
    ChangeRowDelegate(const FolderChangeModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}
    void setTwoLines(bool on) { twoLines_ = on; }

    // The list uses uniform item sizes, so the height must not depend on the index. With a font
    // height of 16, a row is 16 + 4 = 20 high, or 2 * 16 + 1 + 4 = 37 with two lines.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        const int line = option.fontMetrics.height();
        return {200, (twoLines_ ? 2 * line + 1 : line) + 4};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // initStyleOption() has filled in the path from data(). Without clearing it, the style
        // would draw it underneath the text painted below; now it draws just the background and
        // selection.
        base.text.clear();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);
        const auto& row = model_.row(index.row());
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& pal = option.palette;
        const QColor text = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const QColor secondary = pal.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
        // A selected row drops the kind's colour, which might not stand out against the highlight.
        const QColor colour = selected ? text : kindColor(row.kind);
        QRect r = option.rect.adjusted(6, 2, -6, -2);
        painter->save();

        QFont small = option.font;
        small.setPointSizeF(option.font.pointSizeF() * 0.85);
        QFont labelFont = small;
        labelFont.setWeight(QFont::Medium);
        const QString label = changeKindLabel(row.kind);
        const QFontMetrics labelMetrics(labelFont);
        const int labelWidth = labelMetrics.horizontalAdvance(label);
        painter->setFont(labelFont);
        painter->setPen(colour);
        painter->drawText(QRect(r.right() - labelWidth, r.top(), labelWidth, r.height()), Qt::AlignVCenter, label);
        // `right` is the edge that the next piece may reach. In a row 400 wide starting at 0,
        // r.right() is 393; a label 50 wide leaves 333, and a size 40 wide then leaves 285. The
        // path starts at 34 and gets 251.
        int right = r.right() - labelWidth - 10;

        const QString size = changeSizeText(row);
        if (!size.isEmpty()) {
            painter->setFont(small);
            painter->setPen(secondary);
            const int width = QFontMetrics(small).horizontalAdvance(size);
            painter->drawText(QRect(right - width, r.top(), width, r.height()), Qt::AlignVCenter, size);
            right -= width + 8;
        }

        painter->setFont(option.font);
        painter->setPen(colour);
        const QRect mark(r.left(), r.top(), 22, r.height());
        if (row.type == DiffResult::EntryType::directory && row.kind != Change::replaced &&
            row.kind != Change::moved) {
            // Looked up once, at the first folder painted, and shared by every later one.
            static const QIcon folder = fileIcon("/", DiffResult::EntryType::directory);
            folder.paint(painter, QRect(mark.left(), mark.center().y() - 8, 16, 16));
            // A modified folder shows the icon alone; its label at the right names the kind.
            if (row.kind == Change::added || row.kind == Change::deleted) {
                painter->setFont(small);
                painter->drawText(QRect(mark.left() + 12, mark.center().y() - 2, 12, 12), Qt::AlignCenter,
                                  row.kind == Change::added ? "+" : "\u2212");
                painter->setFont(option.font);
            }
        } else {
            painter->drawText(mark, Qt::AlignCenter, kindSymbol(row.kind));
        }
        const int left = r.left() + 28;
        const QFontMetrics metrics(option.font);
        const int line = metrics.height();
        const bool second = row.kind == Change::moved && row.oldPath;
        // In a two-line list, a row without an old path is centred: with a line of 16 and r 33
        // high, its path starts (33 - 16) / 2 = 8 below the top. A row that has one starts at the
        // top to leave room for it.
        const int top = twoLines_ && !second ? r.top() + (r.height() - line) / 2 : r.top();
        painter->setPen(text);
        painter->drawText(QRect(left, top, right - left, line), Qt::AlignVCenter,
                          metrics.elidedText(changeDisplayPath(row.path), Qt::ElideMiddle, right - left));
        if (second) {
            painter->setFont(small);
            painter->setPen(secondary);
            const QString was = "was " + changeDisplayPath(*row.oldPath);
            painter->drawText(QRect(left, top + line + 1, right - left, line), Qt::AlignVCenter,
                              QFontMetrics(small).elidedText(was, Qt::ElideMiddle, right - left));
        }
        painter->restore();
    }

private:
    const FolderChangeModel& model_;
    bool twoLines_ = false;
};

// A rounded label in the given colour over a faint tint of it: alpha 31 of 255 is about 12 %. For
// added, the style sheet receives #28a745 and rgba(40, 167, 69, 31).
QLabel* pill(const QString& text, QColor colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    label->setStyleSheet(QString("QLabel { color: %1; background: rgba(%2, %3, %4, 31); border-radius: 8px;"
                                 " padding: 3px 9px; }")
                             .arg(colour.name())
                             .arg(colour.red())
                             .arg(colour.green())
                             .arg(colour.blue()));
    return label;
}

}  // namespace

// Builds two nested stacks. The outer one swaps the message page and the rows page; the inner one
// swaps just the list and the no-match text, so that counts and filter field stay in reach when
// nothing matches.
FolderChangeList::FolderChangeList(QWidget* parent) : QWidget(parent) {
    pages_ = new QStackedLayout(this);

    messagePage_ = new QWidget(this);
    auto* messageColumn = new QVBoxLayout(messagePage_);
    messageColumn->addStretch();
    messageTitle_ = new QLabel(messagePage_);
    QFont title = messageTitle_->font();
    title.setBold(true);
    title.setPointSizeF(title.pointSizeF() * 1.3);
    messageTitle_->setFont(title);
    messageText_ = new QLabel(messagePage_);
    for (auto* label : {messageTitle_, messageText_}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        messageColumn->addWidget(label);
    }
    messageText_->setEnabled(false);
    messageColumn->addStretch();
    pages_->addWidget(messagePage_);

    rowsPage_ = new QWidget(this);
    auto* column = new QVBoxLayout(rowsPage_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    counts_ = new QHBoxLayout;
    counts_->setContentsMargins(14, 9, 14, 7);
    counts_->setSpacing(12);
    // Pills are later inserted from index 0, ahead of this stretch, which keeps them at the left
    // and the truncation note at the right.
    counts_->addStretch();
    truncation_ = new QLabel(rowsPage_);
    truncation_->setTextFormat(Qt::PlainText);
    truncation_->setStyleSheet("QLabel { color: rgb(240, 140, 0); }");
    counts_->addWidget(truncation_);
    column->addLayout(counts_);
    filter_ = new QLineEdit(rowsPage_);
    filter_->setPlaceholderText(tr("Filter changes"));
    filter_->setClearButtonEnabled(true);
    // Qt's clear button carries no help of its own.
    if (auto* clear = filter_->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction")))
        clear->setToolTip(tr("Clear filter"));
    auto* filterRow = new QHBoxLayout;
    filterRow->setContentsMargins(14, 0, 14, 9);
    filterRow->addWidget(filter_);
    column->addLayout(filterRow);
    auto* listHolder = new QWidget(rowsPage_);
    listPages_ = new QStackedLayout(listHolder);
    list_ = new QListView(listHolder);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    model_ = new FolderChangeModel(this);
    list_->setModel(model_);
    list_->setItemDelegate(new ChangeRowDelegate(*model_, list_));
    listPages_->addWidget(list_);
    noMatch_ = new QLabel(listHolder);
    noMatch_->setTextFormat(Qt::PlainText);
    noMatch_->setAlignment(Qt::AlignCenter);
    noMatch_->setWordWrap(true);
    listPages_->addWidget(noMatch_);
    column->addWidget(listHolder, 1);
    pages_->addWidget(rowsPage_);

    // Text typed before there are rows queues nothing, as refilter() returns early; sorted() calls
    // it again and picks up the text then.
    connect(filter_, &QLineEdit::textChanged, this, [this] { refilter(); });
    showMessage(State::loading, tr("Comparing folders…"), {});
}

FolderChangeList::~FolderChangeList() = default;

void FolderChangeList::showResult(Result<DiffResult> result) {
    // Raised for a failure too, so that an older result still being sorted cannot replace the
    // failure message when it finishes.
    const uint64_t generation = ++resultGeneration_;
    if (!result) {
        sorting_ = false;
        changes_.reset();
        showMessage(State::failed, tr("Could not compare"), QString::fromStdString(result.error().description));
        emit settled();
        return;
    }
    sorting_ = true;
    // Held by pointer so that the job carries the result without copying its rows. The job moves
    // the rows out, so it may run only once.
    auto shared = std::make_shared<DiffResult>(std::move(*result));
    changeListWork().call<std::shared_ptr<const SortedChanges>>(
        this, [shared] { return sortChanges(std::move(*shared)); },
        [this, generation](std::shared_ptr<const SortedChanges> changes) {
            // A newer result has taken over, and sorting_ now belongs to it: clearing the flag
            // here would report the list as settled too early.
            if (generation != resultGeneration_) return;
            sorting_ = false;
            sorted(std::move(changes));
        });
}

void FolderChangeList::sorted(std::shared_ptr<const SortedChanges> changes) {
    changes_ = std::move(changes);
    if (changes_->rows.empty()) {
        showMessage(State::noChanges, tr("No changes"),
                    tr("Nothing inside this folder changed between the two versions."));
        emit settled();
        return;
    }
    // The pills of an earlier result go first. Deleting a widget also removes it from its layout,
    // so the new ones can start at index 0 again.
    for (auto* p : pills_) delete p;
    pills_.clear();
    const auto& r = changes_->result;
    struct Count {
        int64_t n;
        const char* word;
        Change kind;
    };
    std::vector<Count> counts = {{changes_->added, " added", Change::added},
                                 {changes_->deleted, " removed", Change::deleted},
                                 {changes_->modified, " modified", Change::modified}};
    // Added, removed and modified are shown even at zero, moves only when there are some: nine new
    // files alone read "9 added", "0 removed", "0 modified".
    if (changes_->moved >= 1) counts.push_back({changes_->moved, " moved", Change::moved});
    int at = 0;
    for (const auto& c : counts) {
        auto* label = pill(QString::number(c.n) + c.word, kindColor(c.kind), rowsPage_);
        counts_->insertWidget(at++, label);
        pills_.push_back(label);
    }
    const QLocale locale;
    // The first number is how many rows are held, the second how many the comparison found, both
    // grouped as the locale does: "first 250,000 of 1,200,000" in English.
    truncation_->setText(r.truncated ? QString("\u26A0 first %1 of %2")
                                           .arg(locale.toString(qlonglong(changes_->rows.size())))
                                           .arg(locale.toString(qlonglong(r.totalRowCount)))
                                     : QString());
    truncation_->setVisible(r.truncated);
    // One height for every row; two lines when any row has a second one.
    static_cast<ChangeRowDelegate*>(list_->itemDelegate())->setTwoLines(changes_->anyOldPath);
    // Must come before refilter(), which does nothing in any other state.
    state_ = State::rows;
    pages_->setCurrentWidget(rowsPage_);
    // The rows appear once the filter has answered. The model reset at that point makes the view
    // measure its rows again, which is why the delegate's line count is set beforehand.
    refilter();
}

void FolderChangeList::setFilterText(const QString& text) { filter_->setText(text); }

void FolderChangeList::refilter() {
    if (!changes_ || state_ != State::rows) return;
    const uint64_t generation = ++filterGeneration_;
    // Counts the answers still to come, outdated ones included; isSettled() needs it back at zero.
    ++pendingFilter_;
    // The job's own reference keeps this set alive if a new result replaces changes_ meanwhile.
    // Comparing the two pointers afterwards shows whether that has happened.
    auto changes = changes_;
    const QString text = filter_->text();
    changeListWork().call<std::shared_ptr<std::vector<int>>>(
        this, [changes, text] { return std::make_shared<std::vector<int>>(filterChanges(*changes, text)); },
        [this, generation, changes](std::shared_ptr<std::vector<int>> kept) {
            // Lowered before the check below, since a dropped answer that left the count raised
            // would keep the list from ever settling.
            --pendingFilter_;
            // A newer text or result is on its way; its answer shows.
            if (generation != filterGeneration_ || changes != changes_) return;
            showRows(*kept);
        });
}

void FolderChangeList::showRows(const std::vector<int>& kept) {
    const bool none = kept.empty();
    // Done for an empty answer as well, so that visibleRows() does not return the rows of the
    // previous filter.
    model_->set(changes_, kept);
    if (none) {
        // messageTitle() returns the part before the first newline, so the title has to stay in
        // front of it.
        noMatch_->setText(tr("No Results for “%1”").arg(filter_->text()) + "\n\n" +
                          tr("Check the spelling or try a new search."));
        listPages_->setCurrentWidget(noMatch_);
    } else {
        listPages_->setCurrentWidget(list_);
    }
    // Not settled while a newer result is being sorted; the signal then waits for that one.
    if (isSettled()) emit settled();
}

// Changing state_ is what puts the rows out of use: the model may still hold old ones, but
// visibleRows() and refilter() go by the state.
void FolderChangeList::showMessage(State state, const QString& title, const QString& text) {
    state_ = state;
    messageTitle_->setText(title);
    messageText_->setText(text);
    messageText_->setVisible(!text.isEmpty());
    pages_->setCurrentWidget(messagePage_);
}

std::vector<DiffResult::Row> FolderChangeList::visibleRows() const {
    std::vector<DiffResult::Row> rows;
    if (state_ != State::rows) return rows;
    for (int i = 0; i < model_->rowCount(); ++i) rows.push_back(model_->row(i));
    return rows;
}

QString FolderChangeList::countsText() const {
    QStringList parts;
    for (auto* p : pills_) parts << p->text();
    return parts.join(" · ");
}

// isHidden() reflects the label's own setting; isVisible() would also be false while the whole
// widget is not on screen.
QString FolderChangeList::truncationText() const { return truncation_->isHidden() ? QString() : truncation_->text(); }

QString FolderChangeList::messageTitle() const {
    // With rows on screen, only the no-match text counts as a message; a filled list has none.
    if (state_ == State::rows) return listPages_->currentWidget() == noMatch_ ? noMatch_->text().section('\n', 0, 0) : QString();
    return messageTitle_->text();
}

QString FolderChangeList::messageText() const { return state_ == State::rows ? QString() : messageText_->text(); }

}  // namespace tr::app
