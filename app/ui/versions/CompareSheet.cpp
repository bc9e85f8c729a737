/*
 * Builds a window-modal sheet that sets two versions of one item side by side. The constructor
 * does nearly all the work: it lays out a header and a bar with the two version labels, then picks
 * one of two bodies by the alternative that the context's variant holds. Two files go into a pair
 * of preview panes, each given its own path; a folder gets a change list, which is filled later by
 * the comparison's callback. The pointers that belong to the other body stay null, so callers of
 * the accessors have to expect that.
 */
#include "app/ui/versions/CompareSheet.hpp"

#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/versions/FolderChangeList.hpp"
#include "app/ui/versions/SheetParts.hpp"
#include "app/ui/versions/PreviewView.hpp"

namespace tr::app {

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    label->setEnabled(false);
    return label;
}

// Whether two files hold the same bytes; read only when their sizes agree
// and only up to a few megabytes, as the sheet opens on the GUI thread.
// Unknown (unreadable, larger) counts as different: nothing is claimed.
bool sameBytes(const QString& a, const QString& b) {
    // 8 << 20 is 8 MiB: two files of exactly that size are still compared, one byte more counts as
    // different.
    constexpr qint64 kLargestCompared = 8 << 20;
    QFile first(a), second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)) return false;
    if (first.size() != second.size() || first.size() > kLargestCompared) return false;
    while (!first.atEnd()) {
        const QByteArray x = first.read(64 << 10), y = second.read(64 << 10);
        // An empty read before the end is a failed one; leaving here also keeps the loop from
        // running on without progress.
        if (x.isEmpty() || x != y) return false;
    }
    // The first file has ended; the second must have ended too, or it grew while it was being
    // read.
    return second.atEnd();
}

}  // namespace

CompareSheet::CompareSheet(CompareContext context, QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    // Closing deletes the sheet with its panes or list, so pointers taken from the accessors end
    // with it.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(860, 560);
    const bool files = std::holds_alternative<CompareContext::Files>(context.content);
    title_ = files ? tr("Compare Versions") : tr("Compare Folder");
    setWindowTitle(title_ + " — " + context.itemName);

    // The header's first item must be a widget, as its width is read below to balance the title.
    auto [column, header] = sheetFrame(this);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto* heading = new QLabel(title_, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignCenter);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    titles->addWidget(heading);
    auto* item = new MiddleElidedLabel(context.itemName, this);
    item->setEnabled(false);
    titles->addWidget(item);
    header->addLayout(titles, 1);
    // Balances the close button, so the title sits in the middle.
    header->addSpacing(header->itemAt(0)->widget()->sizeHint().width());
    column->addWidget(sheetDivider(QFrame::HLine, this));

    auto* labels = new QHBoxLayout;
    labels->setContentsMargins(0, 0, 0, 0);
    labels->setSpacing(0);
    labels->addWidget(caption(QString::fromUtf8("\u25F7 ") + context.baseLabel, this), 1);
    labels->addWidget(sheetDivider(QFrame::VLine, this));
    labels->addWidget(caption(QString::fromUtf8("\u25F4 ") + context.changedLabel, this), 1);
    auto* bar = new QWidget(this);
    bar->setFixedHeight(34);
    bar->setLayout(labels);
    column->addWidget(bar);
    column->addWidget(sheetDivider(QFrame::HLine, this));

    if (files) {
        const auto& paths = std::get<CompareContext::Files>(context.content);
        if (sameBytes(paths.basePath, paths.changedPath)) {
            noDifferences_ = caption(tr("No differences"), this);
            noDifferences_->setObjectName("noDifferences");
            // caption() hands out a greyed, disabled label; this one states a result and is drawn
            // in the normal text colour.
            noDifferences_->setEnabled(true);
            column->addWidget(noDifferences_);
        }
        auto* panes = new QHBoxLayout;
        panes->setSpacing(0);
        base_ = new PreviewView(this);
        changed_ = new PreviewView(this);
        panes->addWidget(base_, 1);
        panes->addWidget(sheetDivider(QFrame::VLine, this));
        panes->addWidget(changed_, 1);
        column->addLayout(panes, 1);
        base_->setPath(paths.basePath);
        changed_->setPath(paths.changedPath);
    } else {
        changes_ = new FolderChangeList(this);
        column->addWidget(changes_, 1);
        // The comparison may answer after the sheet has closed and deleted the list. The guarded
        // pointer is null by then and the result is dropped; that check relies on the callback
        // running on the GUI thread.
        QPointer<FolderChangeList> list(changes_);
        // An empty function is not called, and the list then stays on its loading message.
        if (auto run = std::get<RunComparison>(context.content))
            run([list](Result<DiffResult> result) {
                if (list) list->showResult(std::move(result));
            });
    }
}

QString CompareSheet::title() const { return title_; }

}  // namespace tr::app
