/*
 * Fills a set of window factories with placeholder content and enters such a set in the window
 * registry under fixed identifiers. registerScenes takes the factories its caller passes, so a
 * real view replaces a placeholder by assigning one member before that call. Disk health,
 * comparison and version control are groups whose factory works from an optional text value; the
 * main window is adopted ready-made and the others are single windows. The bell, the tray's
 * notification list and the tray icon travel in the same set but are not registered here.
 */
#include "app/ui/shell/AppScenes.hpp"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/ui/shell/WindowRegistry.hpp"

namespace tr::app {

// The widget has no parent, so the caller takes ownership; layout and label go with it. The
// feature opens a sentence and must read as a singular subject: "Disk health" gives "Disk health
// is not available in this version of Tessarune."
QWidget* placeholderWindow(const QString& feature) {
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    auto* text = new QLabel(feature + " is not available in this version of Tessarune.", w);
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    return w;
}

SceneFactories placeholderScenes() {
    SceneFactories f;
    f.activityWindow = [] { return placeholderWindow("The activity history"); };
    f.diskHealthWindow = [](const std::string&) { return placeholderWindow("Disk health"); };
    f.snapshotDiffHost = [](const std::optional<std::string>&) {
        return placeholderWindow("The snapshot comparison browser");
    };
    f.versionControlWindow = [](const std::optional<VersionControlRequest>&) {
        return placeholderWindow("The version browser");
    };
    f.temporalSearchWindow = [] { return placeholderWindow("Temporal Search"); };
    f.aboutWindow = [] { return placeholderWindow("About"); };
    f.notificationsWindow = [] { return placeholderWindow("The notifications window"); };
    f.settingsWindow = [] { return placeholderWindow("Settings"); };
    f.notificationBell = [](QWidget* parent) {
        auto* bell = new QToolButton(parent);
        bell->setObjectName("notificationBell");
        bell->setIcon(QIcon::fromTheme("preferences-system-notifications"));
        bell->setToolTip("Notifications");
        return static_cast<QWidget*>(bell);
    };
    f.menuBarNotifications = [](QWidget* parent) {
        auto* none = new QWidget(parent);
        none->setObjectName("menuBarNotifications");
        // A child hidden explicitly stays hidden when its parent is shown, and a layout gives it
        // no room.
        none->hide();
        return none;
    };
    // A plain icon until the label with its unread dot comes.
    f.menuBarLabel = [] { return QIcon::fromTheme("com.brambleoak.tessarune"); };
    return f;
}

void registerScenes(WindowRegistry& windows, QWidget* mainWindow, const SceneFactories& f) {
    using Scene = WindowRegistry::Scene;
    // Groups open with a value only, so they have no Window menu entry.
    windows.adoptWindow({kMainWindowID, "Tessarune", {1200, 640}}, mainWindow);
    windows.addWindow({kActivityWindowID, "Tessarune Activity", {}}, f.activityWindow);
    // A window reopened without a value shows nothing and makes no model.
    windows.addGroup(Scene{kDiskHealthWindowID, "Disk Health", {780, 720}, false},
                     [make = f.diskHealthWindow](const std::optional<std::string>& value) {
                         // make is the lambda's own copy, so the factory does not depend on the
                         // caller's f still existing when a window is opened later.
                         return value ? make(*value) : new QWidget;
                     });
    windows.addGroup(Scene{kDiffWindowID, "Snapshot Comparison Browser", {}, false}, f.snapshotDiffHost);
    windows.addGroup(Scene{kVersionControlWindowID, "Version Control", {}, false},
                     [make = f.versionControlWindow](const std::optional<std::string>& value) {
                         // Unlike the disk health group, this calls the factory even without a
                         // value, so the factory has to cope with an absent request.
                         return make(value ? VersionControlRequest::fromKey(*value) : std::nullopt);
                     });
    windows.addWindow({kTemporalSearchWindowID, "Temporal Search", {}}, f.temporalSearchWindow);
    windows.addWindow({kAboutWindowID, "About Tessarune", {}, false}, f.aboutWindow);
    windows.addWindow({kNotificationsWindowID, "Notifications", {820, 520}}, f.notificationsWindow);
    windows.addWindow({kSettingsWindowID, "Tessarune Settings", {}, false}, f.settingsWindow);
}

}  // namespace tr::app
