/*
 * Covers a host widget with a dimmed layer that shows one setup state: an icon or a busy bar, a
 * title, a detail text and the actions that fit. The constructor builds the lasting widgets once;
 * after that each new state comes in through setReadiness, which stores it, updates the labels and
 * has the row of actions built anew. The copy button reads the stored state, while the other
 * buttons are wired straight to members of the overlay.
 */
#include "app/ui/onboarding/SetupGateOverlay.hpp"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tr::app {
namespace {

using Kind = SetupReadiness::Kind;

QLabel* centredPlainLabel(QWidget* parent) {
    auto* l = new QLabel(parent);
    // Helper texts are shown as they come, never as markup.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignHCenter);
    return l;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    auto f = b->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    b->setFont(f);
    return b;
}

}  // namespace

// The host must not be null. Qt does not resize a child along with its parent, so the overlay
// takes the host's size here and follows later changes through the event filter.
SetupGateOverlay::SetupGateOverlay(QWidget* host) : QWidget(host) {
    setAttribute(Qt::WA_StyledBackground, false);
    setAutoFillBackground(false);
    host->installEventFilter(this);
    setGeometry(host->rect());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(36, 36, 36, 36);
    // This stretch and the equal one below the column share the spare height, which keeps the
    // content centred vertically.
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(18);
    outer->addLayout(column);
    outer->addStretch(1);

    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignHCenter);
    spinner_ = new QProgressBar(this);
    // An empty range turns the bar into a busy indicator with no percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedWidth(120);
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    column->addWidget(spinner_, 0, Qt::AlignHCenter);

    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    title_ = centredPlainLabel(this);
    auto tf = title_->font();
    tf.setBold(true);
    tf.setPointSizeF(tf.pointSizeF() * 1.25);
    title_->setFont(tf);
    title_->setWordWrap(true);
    // A wrapping label needs a width to grow downwards from.
    title_->setFixedWidth(480);
    detail_ = centredPlainLabel(this);
    detail_->setWordWrap(true);
    detail_->setFixedWidth(420);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setForegroundRole(QPalette::PlaceholderText);
    text->addWidget(title_, 0, Qt::AlignHCenter);
    text->addWidget(detail_, 0, Qt::AlignHCenter);
    column->addLayout(text);

    actions_ = new QWidget(this);
    actionsLayout_ = new QVBoxLayout(actions_);
    actionsLayout_->setContentsMargins(0, 0, 0, 0);
    actionsLayout_->setSpacing(10);
    column->addWidget(actions_, 0, Qt::AlignHCenter);
    // Has to come last, since it writes to the labels, the spinner and the actions row created
    // above.
    setReadiness(SetupReadiness::ready());
}

bool SetupGateOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Uses rect(), not geometry(), because a child is placed in its parent's own coordinates,
    // starting at 0, 0.
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

// A translucent backdrop: the content behind shows through, dimmed.
void SetupGateOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = palette().color(QPalette::Window);
    // 232 of 255 is about 91% opaque.
    c.setAlpha(232);
    p.fillRect(rect(), c);
}

void SetupGateOverlay::setReadiness(const SetupReadiness& readiness) {
    readiness_ = readiness;
    const auto k = readiness.kind;
    // The two kinds that show the spinner have no icon name below, so the spinner and the icon
    // never appear together.
    spinner_->setVisible(k == Kind::healing || k == Kind::checking);
    const char* iconName = k == Kind::helperUnavailable     ? "dialog-warning"
                           : k == Kind::needsHelperApproval ? "security-high"
                           : k == Kind::needsFullDiskAccess ? "security-medium"
                           : k == Kind::uninstalled         ? "dialog-information"
                                                            : nullptr;
    icon_->setVisible(iconName != nullptr);
    // The fallback is the warning icon for every kind, used when the desktop theme lacks the named
    // one.
    if (iconName) icon_->setPixmap(QIcon::fromTheme(iconName, style()->standardIcon(QStyle::SP_MessageBoxWarning)).pixmap(34, 34));
    title_->setText(QString::fromStdString(readiness.title()));
    detail_->setText(QString::fromStdString(readiness.detail()));
    // Every line shows: the labels grow downwards, never truncate.
    title_->setFixedHeight(title_->heightForWidth(title_->width()));
    // The height depends on the wrapped text, so this must follow setText; the width is fixed at
    // 420.
    detail_->setFixedHeight(detail_->heightForWidth(detail_->width()));
    rebuildActions();
}

void SetupGateOverlay::rebuildActions() {
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    while (auto* item = actionsLayout_->takeAt(0)) {
        if (auto* w = item->widget()) {
            // deleteLater only acts once control returns to the event loop, so the old button is
            // hidden at once. The delay also allows a rebuild from within that button's own click.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // A copy timer may still be pending, and setCopied must not reach a button that is going away.
    copyButton_ = nullptr;
    auto prominent = [this](const QString& text, void (SetupGateOverlay::*signal)()) {
        auto* b = new QPushButton(text, actions_);
        b->setDefault(true);
        connect(b, &QPushButton::clicked, this, signal);
        actionsLayout_->addWidget(b, 0, Qt::AlignHCenter);
    };
    auto watching = [this] {
        auto* l = centredPlainLabel(actions_);
        l->setText("Tessarune is watching for the change");
        l->setForegroundRole(QPalette::PlaceholderText);
        actionsLayout_->addWidget(l, 0, Qt::AlignHCenter);
    };
    switch (readiness_.kind) {
    case Kind::helperUnavailable: {
        prominent("Try Again", &SetupGateOverlay::retry);
        // copied_ outlives a rebuild, so a state arriving within the two seconds keeps the label
        // at "Copied".
        copyButton_ = linkButton(copied_ ? "Copied" : "Copy Details", actions_);
        copyButton_->setToolTip("Copy the error for a bug report.");
        connect(copyButton_, &QPushButton::clicked, this, &SetupGateOverlay::copyDetails);
        actionsLayout_->addWidget(copyButton_, 0, Qt::AlignHCenter);
        break;
    }
    case Kind::needsHelperApproval:
        prominent("Open Autostart Folder\u2026", &SetupGateOverlay::openLoginItems);
        watching();
        break;
    case Kind::needsFullDiskAccess: {
        prominent("Open Full Disk Access\u2026", &SetupGateOverlay::openFullDiskAccess);
        watching();
        auto* b = linkButton("Continue Without It", actions_);
        connect(b, &QPushButton::clicked, this, &SetupGateOverlay::dismissAdvisory);
        actionsLayout_->addWidget(b, 0, Qt::AlignHCenter);
        break;
    }
    default: break;
    }
    // Kinds without actions leave the layout empty, and the row is then hidden.
    actions_->setVisible(actionsLayout_->count() > 0);
}

// Each press starts its own reset; the first to end turns the label back.
void SetupGateOverlay::copyDetails() {
    QApplication::clipboard()->setText(QString::fromStdString(readiness_.text));
    setCopied(true);
    // With the overlay as context, the timer is dropped if the overlay is destroyed first. Presses
    // at 0 and 1.5 seconds turn the label back at 2 seconds, not 3.5.
    QTimer::singleShot(2000, this, [this] { setCopied(false); });
}

void SetupGateOverlay::setCopied(bool v) {
    copied_ = v;
    if (copyButton_) copyButton_->setText(v ? "Copied" : "Copy Details");
}

}  // namespace tr::app
