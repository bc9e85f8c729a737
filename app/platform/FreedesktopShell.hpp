// The session bus side of the desktop: org.freedesktop.FileManager1 for
// revealing, and the settings signal on com.brambleoak.tessarune.
#pragma once

#include <QDBusConnection>

#include "app/platform/FileManager.hpp"
#include "app/platform/SettingsBroadcaster.hpp"

namespace tr::app {

class FreedesktopFileManager final : public FileManager {
public:
    explicit FreedesktopFileManager(QDBusConnection bus = QDBusConnection::sessionBus()) : bus_(std::move(bus)) {}
    bool showFolder(const std::string& path) override;
    bool showItem(const std::string& path) override;
    // Waits up to 5 s for the file manager's answer: true only when one took
    // it. Blocks: for workers only.
    bool showItemAnswered(const std::string& path);

private:
    bool call(const char* method, const std::string& path);
    QDBusConnection bus_;
};

class DBusSettingsBroadcaster final : public SettingsBroadcaster {
public:
    static constexpr const char* kPath = "/com/brambleoak/tessarune";
    static constexpr const char* kInterface = "com.brambleoak.tessarune";
    static constexpr const char* kSignal = "badgesSettingChanged";
    explicit DBusSettingsBroadcaster(QDBusConnection bus = QDBusConnection::sessionBus()) : bus_(std::move(bus)) {}
    void settingsChanged() override;

private:
    QDBusConnection bus_;
};

}  // namespace tr::app
