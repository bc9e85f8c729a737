// What the version sheets share: their close button and the label that
// names the item.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

#include "app/core/snapshot-table/SnapshotRows.hpp"

namespace tr::app {

// A one-line plain-text label that cuts its text in the middle when it does
// not fit, so both ends of a long file name stay visible; the whole text is
// its tooltip.
class MiddleElidedLabel final : public QLabel {
public:
    MiddleElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(snapshots::plainTooltip(full_));
    }

    void setFullText(QString text) {
        full_ = std::move(text);
        setToolTip(snapshots::plainTooltip(full_));
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString full_;
};

// The sheet's close button: a borderless cross that rejects the sheet.
inline QToolButton* sheetCloseButton(QDialog* sheet) {
    auto* close = new QToolButton(sheet);
    close->setIcon(QIcon::fromTheme("window-close", sheet->style()->standardIcon(QStyle::SP_DialogCloseButton)));
    close->setAutoRaise(true);
    close->setToolTip(QObject::tr("Close"));
    QObject::connect(close, &QToolButton::clicked, sheet, &QDialog::reject);
    return close;
}

// A sunken line across (HLine) or down (VLine).
inline QFrame* sheetDivider(QFrame::Shape shape, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A sheet's column, edge to edge, and its header row with the close button
// first; the caller adds the rest.
struct SheetFrame {
    QVBoxLayout* column;
    QHBoxLayout* header;
};
inline SheetFrame sheetFrame(QDialog* sheet) {
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 8);
    header->setSpacing(10);
    header->addWidget(sheetCloseButton(sheet));
    column->addLayout(header);
    return {column, header};
}

}  // namespace tr::app
