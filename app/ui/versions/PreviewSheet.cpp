/*
 * Builds the dialog around one PreviewView and keeps the window title, the elided name and the
 * preview on the same path. Stepping is not done here: Up and Down call onStep, and the sheet
 * changes when setPath or setLoading is called on it. The loading layer is a child of the preview
 * in no layout, so setLoading and resizeEvent fit it by hand.
 */
#include "app/ui/versions/PreviewSheet.hpp"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/versions/SheetParts.hpp"
#include "app/ui/versions/PreviewView.hpp"

namespace tr::app {

PreviewSheet::PreviewSheet(const QString& path, Reveal reveal, QWidget* parent, bool autostart)
    : SteppingPreviewSheet(parent), path_(path) {
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QFileInfo(path).fileName());
    setMinimumSize(680, 520);
    auto [column, header] = sheetFrame(this);
    name_ = new MiddleElidedLabel(QFileInfo(path).fileName(), this);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    header->addWidget(name_, 1);
    auto* showInFiles = new QPushButton(tr("Show in Files"), this);
    // Push buttons in a dialog are auto-default, so Return would press this one.
    showInFiles->setAutoDefault(false);
    showInFiles->setFocusPolicy(Qt::NoFocus);
    showInFiles->setToolTip(tr("Show this file from the snapshot in the file manager"));
    connect(showInFiles, &QPushButton::clicked, this, [this, reveal = std::move(reveal)] {
        // Reads path_ at the click, so after a step it reveals the item now shown.
        if (reveal) reveal(path_);
    });
    header->addWidget(showInFiles);

    column->addWidget(sheetDivider(QFrame::HLine, this));

    preview_ = new PreviewView(this);
    preview_->setMinimumSize(680, 480);
    preview_->setAutostart(autostart);
    column->addWidget(preview_, 1);

    // Over the preview while the next item loads.
    loading_ = new QWidget(preview_);
    // A child widget paints no background by default; unfilled, the old preview would show
    // through.
    loading_->setAutoFillBackground(true);
    auto* loadingColumn = new QVBoxLayout(loading_);
    loadingColumn->addStretch();
    auto* bar = new QProgressBar(loading_);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(200);
    loadingColumn->addWidget(bar, 0, Qt::AlignHCenter);
    auto* text = new QLabel(tr("Loading preview…"), loading_);
    text->setEnabled(false);
    loadingColumn->addWidget(text, 0, Qt::AlignHCenter);
    loadingColumn->addStretch();
    loading_->hide();

    // Escape closes every dialog; Space closes this one too.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    connect(space, &QShortcut::activated, this, &QDialog::reject);
    for (auto [key, step] : {std::pair{Qt::Key_Up, -1}, std::pair{Qt::Key_Down, 1}}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this, step] {
            if (onStep) onStep(step);
        });
    }
    // Last, so that autostart and the loading layer are in place before the first read starts.
    preview_->setPath(path);
}

void PreviewSheet::setPath(const QString& path) {
    // The same path is not read again, so playing media goes on undisturbed.
    if (path == path_) return;
    path_ = path;
    setWindowTitle(QFileInfo(path).fileName());
    name_->setFullText(QFileInfo(path).fileName());
    preview_->setPath(path);
}

void PreviewSheet::setLoading(bool on) {
    loading_->setGeometry(preview_->rect());
    loading_->setVisible(on);
    loading_->raise();
}

// Also false while the sheet itself is hidden, since isVisible() needs the ancestors shown too.
bool PreviewSheet::isLoading() const { return loading_->isVisible(); }

void PreviewSheet::resizeEvent(QResizeEvent* event) {
    SteppingPreviewSheet::resizeEvent(event);
    loading_->setGeometry(preview_->rect());
}

}  // namespace tr::app
