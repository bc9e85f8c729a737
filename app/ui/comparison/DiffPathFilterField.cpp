/*
 * Builds a framed text field with a search glyph and a clear button. QLineEdit's two signals
 * divide the work: textChanged, sent for typing and code alike, drives the button's visibility,
 * while textEdited, sent for the user's edits, is passed on to the owner. setText therefore
 * changes the field without an echo.
 */
#include "app/ui/comparison/DiffPathFilterField.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include "app/core/volumes/VolumeDetailModel.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

DiffPathFilterField::DiffPathFilterField(QWidget* parent)
    : QFrame(parent), edit_(new QLineEdit(this)), clear_(new QToolButton(this)) {
    setObjectName("diffPathFilter");
    setFixedWidth(240);
    QColor outline = tintColor(Tint::secondary, this);
    outline.setAlphaF(0.25f);
    // The ID selector keeps the border off the child widgets. HexArgb keeps the alpha in the
    // colour text: 0.25 becomes the leading pair 40.
    setStyleSheet(QString("#diffPathFilter { background: palette(base); border: 1px solid %1; border-radius: 6px; }")
                      .arg(outline.name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 5, 8, 5);
    row->setSpacing(6);

    auto* glass = new QLabel(this);
    glass->setPixmap(symbolIcon("magnifyingglass").pixmap(14, 14));
    row->addWidget(glass);

    edit_->setFrame(false);
    edit_->setPlaceholderText("Filter paths…");
    edit_->setStyleSheet("QLineEdit { background: transparent; }");
    row->addWidget(edit_, 1);

    clear_->setIcon(symbolIcon("xmark.circle.fill"));
    clear_->setIconSize({14, 14});
    clear_->setAutoRaise(true);
    clear_->setToolTip("Clear");
    clear_->setFocusPolicy(Qt::NoFocus);
    clear_->hide();
    row->addWidget(clear_);

    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& t) { clear_->setVisible(!t.isEmpty()); });
    connect(edit_, &QLineEdit::textEdited, this, &DiffPathFilterField::textEdited);
    connect(clear_, &QToolButton::clicked, this, [this] {
        edit_->clear();
        // clear() counts as a change by code and sends no textEdited, so the signal is emitted by
        // hand, once the field is already empty.
        emit textEdited({});
    });
}

QString DiffPathFilterField::text() const { return edit_->text(); }

void DiffPathFilterField::setText(const QString& text) {
    // QLineEdit::setText moves the cursor to the end, which would disturb typing in mid-text if
    // the owner handed the same text back.
    if (edit_->text() != text) edit_->setText(text);
}

}  // namespace tr::app
