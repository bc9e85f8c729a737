#include "app/ui/versions/PreviewSheet.hpp"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/versions/SheetParts.hpp"
#include "app/ui/versions/PreviewView.hpp"

namespace tr::app {

PreviewSheet::PreviewSheet(const QString& path, Reveal reveal, QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QFileInfo(path).fileName());
    setMinimumSize(680, 520);
    auto [column, header] = sheetFrame(this);
    auto* name = new MiddleElidedLabel(QFileInfo(path).fileName(), this);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    header->addWidget(name, 1);
    auto* showInFiles = new QPushButton(tr("Show in Files"), this);
    showInFiles->setAutoDefault(false);
    connect(showInFiles, &QPushButton::clicked, this, [path, reveal = std::move(reveal)] {
        if (reveal) reveal(path);
    });
    header->addWidget(showInFiles);

    column->addWidget(sheetDivider(QFrame::HLine, this));

    preview_ = new PreviewView(this);
    preview_->setMinimumSize(680, 480);
    column->addWidget(preview_, 1);
    // Escape closes every dialog; Space closes this one too.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    connect(space, &QShortcut::activated, this, &QDialog::reject);
    preview_->setPath(path);
}

}  // namespace tr::app
