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

#include "app/ui/versions/PreviewView.hpp"

namespace tr::app {

namespace {

// A name too long for its place, cut in its middle so both ends show.
class ElidedName final : public QLabel {
public:
    ElidedName(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAlignment(Qt::AlignCenter);
        QFont bold = font();
        bold.setBold(true);
        setFont(bold);
        setToolTip(full_.toHtmlEscaped());
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString full_;
};

}  // namespace

PreviewSheet::PreviewSheet(const QString& path, Reveal reveal, QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QFileInfo(path).fileName());
    setMinimumSize(680, 520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 8);
    header->setSpacing(10);
    auto* close = new QToolButton(this);
    close->setIcon(QIcon::fromTheme("window-close", style()->standardIcon(QStyle::SP_DialogCloseButton)));
    close->setAutoRaise(true);
    close->setToolTip(tr("Close"));
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    header->addWidget(new ElidedName(QFileInfo(path).fileName(), this), 1);
    auto* showInFiles = new QPushButton(tr("Show in Files"), this);
    showInFiles->setAutoDefault(false);
    connect(showInFiles, &QPushButton::clicked, this, [path, reveal = std::move(reveal)] {
        if (reveal) reveal(path);
    });
    header->addWidget(showInFiles);
    column->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    preview_ = new PreviewView(this);
    preview_->setMinimumSize(680, 480);
    column->addWidget(preview_, 1);
    // Escape closes every dialog; Space closes this one too.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    connect(space, &QShortcut::activated, this, &QDialog::reject);
    preview_->setPath(path);
}

}  // namespace tr::app
