#include "app/platform/FreedesktopShell.hpp"

#include <QDBusMessage>
#include <QUrl>

namespace tr::app {

bool FreedesktopFileManager::call(const char* method, const std::string& path) {
    if (!bus_.isConnected()) return false;
    auto message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", method);
    message << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
    // A file manager that starts on demand may take a moment; nobody waits
    // for more than the answer that it was asked.
    auto reply = bus_.call(message, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool FreedesktopFileManager::showFolder(const std::string& path) { return call("ShowFolders", path); }
bool FreedesktopFileManager::showItem(const std::string& path) { return call("ShowItems", path); }

void DBusSettingsBroadcaster::settingsChanged() {
    if (!bus_.isConnected()) return;
    bus_.send(QDBusMessage::createSignal(kPath, kInterface, kSignal));
}

}  // namespace tr::app
