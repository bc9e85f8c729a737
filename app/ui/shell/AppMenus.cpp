/*
 * Fills a menu bar and connects its entries to the services given. installAppMenus first gives the
 * empty services their defaults, except `uninstall`, then makes the menus from left to right and
 * returns pointers to the actions. The handlers run later and share one copy of the services, so
 * the objects it refers to must outlive the bar. Which tools and windows get an entry is settled
 * once, while the bar is filled.
 */
#include "app/ui/shell/AppMenus.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMenuBar>

#include "app/core/controller/AppController.hpp"
#include "app/core/update/Updater.hpp"
#include "app/ui/shell/ContentView.hpp"
#include "app/ui/shell/WindowRegistry.hpp"
#include "shared/core/Paths.hpp"

namespace tr::app {

namespace {

// With the application context a shortcut works whichever of the application's windows is active;
// Qt's default would tie it to the windows holding the action. A null `shortcut` leaves the item
// without one.
QAction* item(QMenu* menu, const QString& title, const char* shortcut = nullptr) {
    auto* a = menu->addAction(title);
    if (shortcut) {
        a->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
        a->setShortcutContext(Qt::ApplicationShortcut);
    }
    return a;
}

}  // namespace

AppMenus installAppMenus(QMenuBar* bar, MenuServices services) {
    // Shared because the handlers hold it past this function's return. The defaults below are set
    // on the shared copy, so the handlers can call those functions without testing them.
    auto s = std::make_shared<MenuServices>(std::move(services));
    if (!s->quit) s->quit = [] { QCoreApplication::quit(); };
    if (!s->openUrl) s->openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!s->launch) s->launch = launchProgram;
    if (s->helperLogFile.empty()) s->helperLogFile = paths::helperLogFile();
    if (!s->exists) s->exists = [](const std::string& p) { return QFileInfo(QString::fromStdString(p)).isFile(); };
    // With `bar` as the context object, its destruction ends the connections and releases the
    // handlers' hold on the services.
    auto on = [bar](QAction* a, auto fn) { QObject::connect(a, &QAction::triggered, bar, std::move(fn)); };
    auto openWindow = [s](const char* id) {
        s->activate();
        s->windows.open(id);
    };
    AppMenus m;

    auto* app = bar->addMenu("&Tessarune");
    m.about = item(app, "About Tessarune");
    on(m.about, [openWindow] { openWindow("about-tessarune"); });
    m.checkForUpdates = item(app, "Check for Updates\u2026");
    // A check the updater refuses changes nothing.
    on(m.checkForUpdates, [s] { s->updater.checkForUpdates(); });
    app->addSeparator();
    m.settings = item(app, "Settings\u2026", "Ctrl+,");
    on(m.settings, [s] { s->openSettings(); });
    app->addSeparator();
    m.quit = item(app, "Quit Tessarune", "Ctrl+Q");
    on(m.quit, [s] { s->quit(); });

    auto* assistant = bar->addMenu("&Assistant");
    m.setupAssistant = item(assistant, "Open Setup Assistant\u2026");
    on(m.setupAssistant, [s] { s->controller.openSetupAssistant(); });
    m.loginItems = item(assistant, "Open Autostart Folder\u2026");
    on(m.loginItems, [s] { s->openLoginItems(); });
    // Linux has no such settings page: an item that did nothing is not shown.
    m.fullDiskAccess = item(assistant, "Open Full Disk Access Settings\u2026");
    // Hidden and without a handler, it still goes into `all` and the returned struct.
    m.fullDiskAccess->setVisible(false);
    assistant->addSeparator();
    m.installHelper = item(assistant, "Install / Re-install Helper\u2026");
    on(m.installHelper, [s] { s->controller.helperManager().registerHelper(); });
    m.restartHelper = item(assistant, "Restart Helper");
    on(m.restartHelper, [s] { s->controller.helperManager().restartHelper(); });
    m.uninstall = item(assistant, "Uninstall and Disable Tessarune\u2026");
    on(m.uninstall, [s] {
        // Tested here because it has no default, and calling an empty std::function throws.
        if (s->uninstall) s->uninstall();
    });
    assistant->addSeparator();
    m.helperLogs = item(assistant, "View Helper Log\u2026");
    on(m.helperLogs, [s] {
        // Tested at each click, so a log written after the menus were made is found; without one
        // the click does nothing.
        if (s->exists(s->helperLogFile)) s->openUrl(QUrl::fromLocalFile(QString::fromStdString(s->helperLogFile)));
    });

    auto* utilities = bar->addMenu("&Utilities");
    m.temporalSearch = item(utilities, "Temporal Search\u2026", "Ctrl+Shift+F");
    on(m.temporalSearch, [openWindow] { openWindow("tessarune.search"); });
    utilities->addSeparator();
    m.diskUtility = item(utilities, "Open Disks");
    on(m.diskUtility, [s] { s->launch(kDiskUtilityProgram); });
    m.terminal = item(utilities, "Open Terminal");
    on(m.terminal, [s] { s->launch(kTerminalProgram); });
    // A tool that is not installed would fail without a word: it is not offered.
    m.diskUtility->setVisible(s->exists(kDiskUtilityProgram));
    // `exists` is asked once for each tool, so one installed later shows up only when the menus
    // are next built.
    m.terminal->setVisible(s->exists(kTerminalProgram));

    // One entry per window that has one; About has none.
    auto* window = bar->addMenu("&Window");
    for (const auto& scene : s->windows.scenes()) {
        if (!scene.inWindowMenu) continue;
        auto* a = item(window, scene.title, scene.id == "activity" ? "Ctrl+Shift+A" : nullptr);
        on(a, [s, id = scene.id] {
            s->activate();
            s->windows.open(id);
        });
        m.all << a;
    }

    auto* help = bar->addMenu("&Help");
    m.help = item(help, "Tessarune Help", "Ctrl+?");
    on(m.help, [s] { s->openUrl(QUrl(kDocumentationURL)); });

    // The window entries are already in the list, from the loop above. An action added to a menu
    // must be added here as well, or `all` will lack it.
    m.all << m.about << m.checkForUpdates << m.settings << m.quit << m.setupAssistant << m.loginItems
          << m.fullDiskAccess << m.installHelper << m.restartHelper << m.uninstall << m.helperLogs << m.temporalSearch
          << m.diskUtility << m.terminal << m.help;
    return m;
}

}  // namespace tr::app
