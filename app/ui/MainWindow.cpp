#include "app/ui/MainWindow.hpp"

#include <QAction>
#include <QMenuBar>
#include <QToolBar>

#include "app/core/AppController.hpp"
#include "app/core/HelperManager.hpp"

namespace tr::app {

MainWindow::MainWindow(ContentServices services, QWidget* parent)
    : QMainWindow(parent), controller_(services.controller) {
    setObjectName("tessarune.main");
    setWindowTitle("Tessarune");
    content_ = new ContentView(std::move(services), this);
    setCentralWidget(content_);
    setMinimumSize(1200, 640);
    resize(1200, 640);

    auto* toolbar = addToolBar("Toolbar");
    toolbar->setObjectName("mainToolbar");
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(24, 24));
    toolbar->addActions(content_->toolbarActions());

    auto* window = menuBar()->addMenu("&Window");
    auto* activity = window->addAction("Activity");
    activity->setShortcut(QKeySequence("Ctrl+Shift+A"));
    activity->setShortcutContext(Qt::ApplicationShortcut);
    connect(activity, &QAction::triggered, this, &MainWindow::activityRequested);
    auto* helperMenu = menuBar()->addMenu("&Helper");
    auto& helper = controller_.helperManager();
    connect(helperMenu->addAction("Install / Re-install Helper\u2026"), &QAction::triggered, this,
            [&helper] { helper.registerHelper(); });
    connect(helperMenu->addAction("Restart Helper"), &QAction::triggered, this, [&helper] { helper.restartHelper(); });
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    controller_.bootstrap();
}

}  // namespace tr::app
