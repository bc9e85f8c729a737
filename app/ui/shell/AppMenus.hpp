// The application's menu bar: "Tessarune" (About, Check for Updates…,
// Settings…, Quit), "Assistant", "Utilities", "Window" and "Help". No File
// menu and no New item. Every shortcut is an application shortcut, and
// every window the registry makes carries the actions.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenuBar;
class QObject;

namespace tr::app {

class AppController;
class Updater;
class WindowRegistry;

inline constexpr const char* kDocumentationURL = "https://brambleoak.com/tessarune/help";

struct MenuServices {
    AppController& controller;
    Updater& updater;
    WindowRegistry& windows;
    // Brings the application forward before a window opens.
    std::function<void()> activate = [] {};
    std::function<void()> openSettings = [] {};
    std::function<void()> quit;                            // empty: QCoreApplication::quit
    std::function<void(const QUrl&)> openUrl;              // empty: the desktop's default handler
    std::function<bool(const QString& program)> launch;    // empty: started by absolute path, argv only
    std::function<void()> openLoginItems = [] {};
    // The uninstall flow; empty until it is built: the item does nothing.
    std::function<void()> uninstall;
    std::string helperLogFile;                             // empty: the installation's helper log
    std::function<bool(const std::string& path)> exists;   // empty: the file system
};

struct AppMenus {
    QAction* about = nullptr;
    QAction* checkForUpdates = nullptr;
    QAction* settings = nullptr;
    QAction* quit = nullptr;
    QAction* help = nullptr;
    QAction* setupAssistant = nullptr;
    QAction* loginItems = nullptr;
    QAction* fullDiskAccess = nullptr;
    QAction* installHelper = nullptr;
    QAction* restartHelper = nullptr;
    QAction* uninstall = nullptr;
    QAction* helperLogs = nullptr;
    QAction* temporalSearch = nullptr;
    QAction* diskUtility = nullptr;
    QAction* terminal = nullptr;
    // Every action with a shortcut or an entry, for the other windows.
    QList<QAction*> all;
};

// Fills `bar`; the actions belong to `bar`.
AppMenus installAppMenus(QMenuBar* bar, MenuServices services);

}  // namespace tr::app
