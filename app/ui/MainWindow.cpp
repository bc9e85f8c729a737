/*
 * Shows the state of the helper as a few lines of text and offers menu commands that act on it.
 * The HelperManager holds the state: each of its three change signals leads to showHelper, which
 * reads everything again and rebuilds the whole label. The helper commands call the manager and
 * leave the label alone, so the text follows the manager's signals and not the click.
 */
#include "app/ui/MainWindow.hpp"

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QVBoxLayout>

#include "app/core/HelperManager.hpp"

namespace tr::app {

QString installStateText(const HelperManager& helper) {
    const auto& s = helper.state();
    switch (s.kind) {
    case InstallState::Kind::enabled: return "Helper installed and enabled";
    case InstallState::Kind::notRegistered: return "Helper not installed";
    case InstallState::Kind::requiresApproval: return "Helper waiting for approval";
    case InstallState::Kind::error: return QString::fromStdString(s.message);
    }
    // The switch has no default, so a compiler that warns about unhandled enum values points here
    // when a kind is added. A value outside the enum gives an empty text.
    return {};
}

QString connectionText(const HelperManager& helper) {
    const auto& c = helper.connection();
    switch (c.kind) {
    case ConnectionState::Kind::online: return "Helper online, version " + QString::fromStdString(c.text);
    case ConnectionState::Kind::offline: return "Helper offline: " + QString::fromStdString(c.text);
    case ConnectionState::Kind::unknown: return "Checking the helper\u2026";
    }
    return {};
}

MainWindow::MainWindow(HelperManager& helper, QWidget* parent) : QMainWindow(parent), helper_(helper) {
    setObjectName("tessarune.main");
    setWindowTitle("Tessarune");
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    status_ = new QLabel(central);
    status_->setObjectName("helperStatus");
    // Carries the helper's own error texts: shown as they come, never as markup.
    status_->setTextFormat(Qt::PlainText);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);
    layout->addStretch();
    setCentralWidget(central);

    auto* window = menuBar()->addMenu("&Window");
    auto* activity = window->addAction("Activity");
    activity->setShortcut(QKeySequence("Ctrl+Shift+A"));
    // Makes the shortcut work from any window of the application, not just while this one is
    // active.
    activity->setShortcutContext(Qt::ApplicationShortcut);
    connect(activity, &QAction::triggered, this, &MainWindow::activityRequested);
    auto* helperMenu = menuBar()->addMenu("&Helper");
    connect(helperMenu->addAction("Install / Re-install Helper\u2026"), &QAction::triggered, this,
            [this] { helper_.registerHelper(); });
    connect(helperMenu->addAction("Restart Helper"), &QAction::triggered, this, [this] { helper_.restartHelper(); });

    connect(&helper_, &HelperManager::stateChanged, this, &MainWindow::showHelper);
    connect(&helper_, &HelperManager::connectionChanged, this, &MainWindow::showHelper);
    connect(&helper_, &HelperManager::healthChanged, this, &MainWindow::showHelper);
    // The signals report later changes only, so the label is filled once by hand. status_ must
    // exist by now.
    showHelper();
    resize(640, 400);
}

void MainWindow::showHelper() {
    QString text = installStateText(helper_) + "\n" + connectionText(helper_);
    // The health line needs both a health report and a problem summary in it; if either is absent,
    // the text ends after the connection.
    if (helper_.health())
        if (auto summary = helper_.health()->problemSummary()) text += "\nHealth: " + QString::fromStdString(*summary);
    status_->setText(text);
}

}  // namespace tr::app
