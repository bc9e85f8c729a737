// The application's windows by identifier, and the content each gets. Views
// that come with later versions (comparison, version browser, Temporal
// Search, notifications, disk health, the bell and the tray's parts) sit
// behind factories that give a placeholder now.
#pragma once

#include <QIcon>

#include <functional>
#include <optional>
#include <string>

#include "app/core/shell/DeepLinks.hpp"

class QWidget;

namespace tr::app {

class WindowRegistry;

inline constexpr const char* kMainWindowID = "tessarune.main";
inline constexpr const char* kActivityWindowID = "activity";
inline constexpr const char* kDiskHealthWindowID = "tessarune.disk-health";
inline constexpr const char* kDiffWindowID = "com.brambleoak.tessarune.diff";
inline constexpr const char* kVersionControlWindowID = "tessarune.versioncontrol";
inline constexpr const char* kTemporalSearchWindowID = "tessarune.search";
inline constexpr const char* kAboutWindowID = "about-tessarune";
inline constexpr const char* kNotificationsWindowID = "notifications";
// The settings window's identifier holds "Settings", so the lookup finds it.
inline constexpr const char* kSettingsWindowID = "tessarune.Settings";

struct SceneFactories {
    std::function<QWidget*()> activityWindow;
    // The three keyed groups get their value as its canonical text.
    std::function<QWidget*(const std::string& diskHealthRequest)> diskHealthWindow;
    std::function<QWidget*(const std::optional<std::string>& diffRequest)> snapshotDiffHost;
    std::function<QWidget*(const std::optional<VersionControlRequest>& request)> versionControlWindow;
    std::function<QWidget*()> temporalSearchWindow;
    std::function<QWidget*()> aboutWindow;
    std::function<QWidget*()> notificationsWindow;
    std::function<QWidget*()> settingsWindow;
    // Seams outside the window list: the toolbar bell, the tray panel's
    // notification list and the tray icon.
    std::function<QWidget*(QWidget* parent)> notificationBell;
    std::function<QWidget*(QWidget* parent)> menuBarNotifications;
    std::function<QIcon()> menuBarLabel;
};

// Every factory set to its placeholder.
SceneFactories placeholderScenes();
// A window that says its feature is not in this version.
QWidget* placeholderWindow(const QString& feature);

// Registers the scenes, the main window first (adopted, made elsewhere).
void registerScenes(WindowRegistry& windows, QWidget* mainWindow, const SceneFactories& factories);

}  // namespace tr::app
