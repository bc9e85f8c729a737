/*
 * Asks the desktop's file manager over the session bus to show a path, and broadcasts a signal
 * when settings change. The plain show methods share one asynchronous call whose failure is only
 * logged, while the answered variant blocks and reports the outcome. Without a bus connection each
 * of them gives up at once.
 */
#include "app/platform/FreedesktopShell.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QUrl>

#include "shared/core/OSLog.hpp"

namespace tr::app {

// True means the request was handed to the bus, not that a file manager accepted it.
bool FreedesktopFileManager::call(const char* method, const std::string& path) {
    if (!bus_.isConnected()) return false;
    auto message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", method);
    message << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
    // A file manager that starts on demand may take seconds to answer; the
    // GUI thread never waits for it, and a refusal only reaches the log.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, 5000));
    // The watcher has no parent and is its own context, so the reply is still handled if this
    // object is gone by then. It therefore has to delete itself, and the lambda keeps its own copy
    // of the method name.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [method = std::string(method)](QDBusPendingCallWatcher* w) {
                         if (w->isError())
                             oslog::write("com.brambleoak.tessarune", "app", oslog::Level::error,
                                          "The file manager did not take " + method + ": " +
                                              w->error().message().toStdString());
                         w->deleteLater();
                     });
    return true;
}

bool FreedesktopFileManager::showFolder(const std::string& path) { return call("ShowFolders", path); }
bool FreedesktopFileManager::showItem(const std::string& path) { return call("ShowItems", path); }

bool FreedesktopFileManager::showItemAnswered(const std::string& path) {
    if (!bus_.isConnected()) return false;
    auto message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems");
    message << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
    // A timeout after 5 seconds also comes back as an error message, so silence and refusal both
    // end in false.
    const QDBusMessage reply = bus_.call(message, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        oslog::write("com.brambleoak.tessarune", "app", oslog::Level::error,
                     "The file manager did not show " + path + ": " + reply.errorMessage().toStdString());
        return false;
    }
    return true;
}

void DBusSettingsBroadcaster::settingsChanged() {
    if (!bus_.isConnected()) return;
    // The signal carries no arguments: a listener learns that something changed, not what.
    bus_.send(QDBusMessage::createSignal(kPath, kInterface, kSignal));
}

}  // namespace tr::app
