/*
 * Lays out the strip and links the HelperManager to a HealthBannerState, which holds all that can
 * change. A health change goes from the manager into update(), and the state's changed signal
 * leads to redraw(), which copies the report text, the copied mark and the visibility into the
 * widgets. The buttons likewise act on the state and not on the labels.
 */
#include "app/ui/helper/HelperHealthBanner.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/helper/HealthBannerState.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

// The state is a child of the strip and is deleted with it; the manager is only referenced and has
// to outlive the strip.
HelperHealthBanner::HelperHealthBanner(HelperManager& manager, runtime::Clock& clock, QWidget* parent)
    : QWidget(parent), manager_(manager), state_(new HealthBannerState(clock, this)) {
    setObjectName("helperHealthBanner");
    // A QWidget subclass does not paint a style sheet background without this attribute. The
    // selector by object name keeps the colour off the child widgets.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#helperHealthBanner { background: rgba(215,55,47,36); }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("wrench.and.screwdriver.fill").pixmap(22, 22));
    row->addWidget(icon);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = plainLabel("Background service is degraded", this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    report_ = plainLabel("", this);
    report_->setObjectName("healthReport");
    report_->setWordWrap(true);
    report_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTint(report_, Tint::secondary);
    column->addWidget(title);
    column->addWidget(report_);
    row->addLayout(column, 1);
    copy_ = new QPushButton(this);
    copy_->setToolTip("Copy this message, including the reference id, for a bug report.");
    row->addWidget(copy_);
    dismiss_ = new QPushButton(this);
    dismiss_->setFlat(true);
    dismiss_->setIcon(symbolIcon("xmark"));
    dismiss_->setToolTip("Hide this until the problem changes or comes back.");
    dismiss_->setAccessibleName("Dismiss");
    row->addWidget(dismiss_);

    connect(copy_, &QPushButton::clicked, this, [this] {
        auto* clipboard = QApplication::clipboard();
        clipboard->clear();
        clipboard->setText(state_->reportText());
        state_->markCopied();
    });
    connect(dismiss_, &QPushButton::clicked, state_, &HealthBannerState::dismiss);
    connect(state_, &HealthBannerState::changed, this, &HelperHealthBanner::redraw);
    connect(&manager_, &HelperManager::healthChanged, this, [this] { state_->update(manager_.health()); });
    // Comes after the connections, so that a changed signal from this first update already reaches
    // redraw().
    state_->update(manager_.health());
}

// Reads everything afresh from the state, so it can run at any time and any number of times.
void HelperHealthBanner::redraw() {
    report_->setText(state_->reportText());
    const bool copied = state_->copied();
    copy_->setText(copied ? "Copied" : "Copy");
    copy_->setIcon(symbolIcon(copied ? "checkmark" : "doc.on.doc"));
    setVisible(state_->isVisible());
}

}  // namespace tr::app
