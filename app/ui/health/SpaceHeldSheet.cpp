/*
 * Builds a window-modal dialog in two stages: the constructor lays out the title, scroll area and
 * footer with a busy bar, then starts the fetch, and show() later replaces the bar with the report
 * or with one error line. The title, summary, captions and paths are all worded by helpers that
 * read context_, so it is filled before the first of them is called. The part that changes hangs
 * on content_, which clear() empties and show() refills; the title bar and footer stay as built.
 */
#include "app/ui/health/SpaceHeldSheet.hpp"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/widgets/HorizontalDivider.hpp"
#include "shared/core/ByteCount.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

namespace {

// A size of 0 keeps the font plainLabel() gave, and the primary tint leaves its colour untouched,
// so a caller names only what differs.
QLabel* text(const QString& t, QWidget* parent, double points = 0, Tint tint = Tint::primary) {
    auto* l = plainLabel(t, parent);
    if (points > 0) {
        QFont f = l->font();
        f.setPointSizeF(points);
        l->setFont(f);
    }
    if (tint != Tint::primary) setTint(l, tint);
    return l;
}

// A box with rounded corners filled with one colour.
class Box final : public QFrame {
public:
    Box(QColor fill, QWidget* parent) : QFrame(parent), fill_(fill) {}

protected:
    // With no pen there is no outline, and QFrame's own painting is not called, so the fill is all
    // that is drawn. Child labels paint themselves on top.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawRoundedRect(rect(), 8, 8);
    }

private:
    QColor fill_;
};

// The colour is taken by value, so the caller's copy keeps its alpha. The factor runs from 0
// (clear) to 1 (opaque).
QColor faded(QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
}

QString bytes(int64_t n) { return QString::fromStdString(byteCountText(n)); }

}  // namespace

SpaceHeldSheet::SpaceHeldSheet(const volumes::APFSVolume& volume, uint64_t snapshotXID,
                               const std::optional<std::string>& snapshotName, Fetch fetch, QWidget* parent)
    : QDialog(parent) {
    // Must come before setWindowTitle() and the title label, since both get their wording from
    // context_.
    context_.volumeName = volume.name;
    context_.mountPath = volume.mountPath;
    context_.snapshotXID = snapshotXID;
    context_.snapshotName = snapshotName;
    context_.home = QDir::homePath().toStdString();
    setObjectName("spaceAnalysis");
    // The sheet frees itself once closed, so a caller must not keep a plain pointer to it past
    // that point.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setMinimumSize(600, 460);
    setWindowTitle(spaceHeldTitle(context_));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(12, 12, 12, 12);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("externaldrive.badge.timemachine").pixmap(16));
    titleBar->addWidget(icon);
    auto* title = text(spaceHeldTitle(context_), this);
    title->setObjectName("spaceTitle");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titleBar->addWidget(title);
    titleBar->addStretch(1);
    layout->addLayout(titleBar);
    layout->addWidget(horizontalDivider(this));

    auto* scroll = new QScrollArea(this);
    // Makes the inner widget follow the width of the scroll area, which is what lets the
    // word-wrapped labels break instead of running out sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    // Being the layout of the inner widget, content_ can give that widget back through
    // parentWidget(); show() relies on this to parent the labels it makes later.
    content_ = new QVBoxLayout(inner);
    content_->setContentsMargins(12, 12, 12, 12);
    content_->setSpacing(12);
    scroll->setWidget(inner);
    layout->addWidget(scroll, 1);
    layout->addWidget(horizontalDivider(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    auto* note = text("Estimates are upper bounds. btrfs shares and compresses blocks, so the rows do not add up "
                      "exactly to the measured total.",
                      this, 8, Tint::secondary);
    note->setWordWrap(true);
    footer->addWidget(note, 1);
    auto* done = new QPushButton("Done", this);
    done->setObjectName("spaceDone");
    connect(done, &QPushButton::clicked, this, &QDialog::reject);  // Escape closes it too
    footer->addWidget(done);
    layout->addLayout(footer);

    // Loading.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(30, 30, 30, 30);
    row->addStretch(1);
    // The widgets of this row are children of the inner widget, not of the row, so clear() has to
    // delete them one by one.
    auto* bar = new QProgressBar(inner);
    bar->setObjectName("spaceProgress");
    // An empty range from 0 to 0 turns the bar into a busy indicator, as the fetch reports no
    // progress.
    bar->setRange(0, 0);
    bar->setMaximumWidth(120);
    row->addWidget(bar);
    row->addWidget(text("Analyzing…", inner));
    row->addStretch(1);
    content_->addLayout(row);
    content_->addStretch(1);

    // The answer may arrive after the user has closed and so destroyed the sheet; the QPointer is
    // null by then and the answer is dropped. The fetch is the last step because a callback that
    // runs at once already needs content_ in place. The check holds only if the callback runs on
    // the GUI thread, where the sheet is destroyed.
    QPointer<SpaceHeldSheet> guard(this);
    fetch(volume.id, snapshotXID, [guard](Result<protocol::HostageReport> answer) {
        if (guard) guard->show(answer);
    });
}

// Empties content_ from the front until takeAt() returns null. Deleting a layout item does not
// delete its widget, hence the separate deletes; for stretches and layouts widget() is null and
// that delete does nothing. It looks one level into a nested layout, which is how deep the loading
// row goes.
void SpaceHeldSheet::clear() {
    while (auto* item = content_->takeAt(0)) {
        if (auto* l = item->layout()) {
            while (auto* inner = l->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item->widget();
        delete item;
    }
}

// Runs on the answer, whether it is a report or an error, so isLoading() turns false in both
// cases. The name hides QWidget::show() within this class.
void SpaceHeldSheet::show(const Result<protocol::HostageReport>& answer) {
    loading_ = false;
    clear();
    QWidget* parent = content_->parentWidget();
    if (!answer.ok()) {
        auto* row = new QHBoxLayout;
        auto* icon = new QLabel(parent);
        icon->setPixmap(symbolIcon("exclamationmark.triangle").pixmap(16));
        row->addWidget(icon, 0, Qt::AlignTop);
        // The message can be selected with the mouse so that it can be copied. Nothing of the
        // report is built after it.
        auto* error = text(QString::fromStdString(answer.error().description), parent, 0, Tint::red);
        error->setObjectName("spaceError");
        error->setWordWrap(true);
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(error, 1);
        content_->addLayout(row);
        content_->addStretch(1);
        return;
    }
    const auto& r = *answer;
    auto* summaryBox = new Box(faded(QColor(175, 82, 222), 0.07), parent);
    auto* sb = new QVBoxLayout(summaryBox);
    sb->setContentsMargins(10, 10, 10, 10);
    auto* summary = text(spaceHeldSummary(context_, r), summaryBox);
    summary->setObjectName("spaceSummary");
    summary->setWordWrap(true);
    sb->addWidget(summary);
    content_->addWidget(summaryBox);

    auto* figures = new QHBoxLayout;
    figures->setSpacing(20);
    // Adds one figure with its caption below to the row. The font is read back from the label so
    // that the heavier weight keeps the 14 points text() has just set.
    const auto tile = [&](int64_t value, const QString& caption, const char* name) {
        auto* t = new QVBoxLayout;
        t->setSpacing(0);
        auto* v = text(bytes(value), parent, 14);
        v->setObjectName(name);
        QFont f = v->font();
        f.setWeight(QFont::DemiBold);
        v->setFont(f);
        t->addWidget(v);
        t->addWidget(text(caption, parent, 8, Tint::secondary));
        figures->addLayout(t);
    };
    tile(r.totalHeldEstimate, "estimated held (upper bound)", "spaceEstimate");
    // Tests whether a measured total is present, not its value: without one there is no tile,
    // while a measured 0 would still get its own.
    if (r.fsctlTotalBytes) tile(*r.fsctlTotalBytes, measuredCaption(context_), "spaceMeasured");
    figures->addStretch(1);
    content_->addLayout(figures);

    // Adds a headed box to content_ and returns it with its layout: the box is the parent for the
    // row widgets, the layout takes the rows. Callers skip it for an empty list, so no heading
    // stands alone.
    const auto box = [&](const QString& heading, int spacing, const char* name) {
        auto* b = new Box(faded(palette().color(QPalette::Base), 0.6), parent);
        b->setObjectName(name);
        auto* v = new QVBoxLayout(b);
        v->setContentsMargins(10, 10, 10, 10);
        v->setSpacing(spacing);
        auto* h = text(heading, b, 9, Tint::secondary);
        QFont f = h->font();
        f.setWeight(QFont::DemiBold);
        h->setFont(f);
        v->addWidget(h);
        content_->addWidget(b);
        return std::pair{b, v};
    };
    if (!r.folderRollups.empty()) {
        auto [b, v] = box("By folder", 5, "spaceFolders");
        for (const auto& f : r.folderRollups) {
            auto* row = new QHBoxLayout;
            const QString path = shownPath(context_, f.path);
            row->addWidget(new FileIconView(path, DiffResult::EntryType::directory, false, 16, b));
            auto* name = text(path, b);
            // An explicit minimum overrides the label's own, which is the full text width, so a
            // long path can be cut off rather than force the whole sheet wider.
            name->setMinimumWidth(40);
            row->addWidget(name, 1);
            row->addWidget(text(bytes(f.bytes), b, 0, Tint::secondary));
            v->addLayout(row);
        }
    }
    if (!r.rows.empty()) {
        auto [b, v] = box("Largest items held", 4, "spaceItems");
        // Caps the widgets made for a long report: with 61 rows, 60 are built and the line below
        // the list reads "… and 1 more".
        const size_t shown = std::min(r.rows.size(), kHeldRowsShown);
        for (size_t i = 0; i < shown; ++i) {
            const auto& item = r.rows[i];
            auto* row = new QHBoxLayout;
            row->setSpacing(6);
            row->addWidget(new FileIconView(shownPath(context_, item.path), DiffResult::EntryType::file,
                                            item.reason == protocol::HostageRow::Reason::deleted, 16, b));
            auto* names = new QVBoxLayout;
            names->setSpacing(0);
            // Shows only the part after the last slash: "/f0" becomes "f0", and a path without a
            // slash is shown whole.
            const auto slash = item.path.rfind('/');
            auto* fileName = text(QString::fromStdString(slash == std::string::npos ? item.path : item.path.substr(slash + 1)), b);
            fileName->setObjectName("spaceItemName");
            names->addWidget(fileName);
            auto* detail = text(heldRowDetail(context_, item), b, 8, Tint::secondary);
            detail->setObjectName("spaceItemDetail");
            detail->setMinimumWidth(40);
            names->addWidget(detail);
            row->addLayout(names, 1);
            row->addWidget(text(bytes(item.heldBytes), b, 0, Tint::secondary));
            v->addLayout(row);
        }
        // Takes the full row count, not the remainder, and gives an empty text when there is
        // nothing to add.
        if (auto more = moreRowsText(r.rows.size()); !more.isEmpty()) {
            auto* m = text(more, b, 9, Tint::secondary);
            m->setObjectName("spaceMore");
            v->addWidget(m);
        }
    }
    // The stretch takes up the spare height, so a short report stays at the top.
    content_->addStretch(1);
}

}  // namespace tr::app
