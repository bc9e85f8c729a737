// The settings window: panes by identifier, the one shown following the
// controller's `settingsTab`. The general pane holds the login item, the
// alerts, the Temporal Search key ("temporalHotkeyEnabled") and the update
// check; "snapshots" and "indexing" the helper's settings
// (HelperSettingsPanes). focusSettingsWindow brings the one open settings
// window forward.
#pragma once

#include <QWidget>

#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;

namespace tr::runtime {
class Clock;
}

namespace tr::app {

class AppController;
class EmailSettingsModel;
class LoginItemManager;
class NotificationSettings;
class Preferences;
class TemporalHotKey;
class Updater;

inline constexpr const char* kTemporalHotkeyEnabledKey = "temporalHotkeyEnabled";
// The key's value: off only for a stored false (or a number 0); absent is on.
bool temporalHotkeyEnabled(const Preferences& preferences);

struct SettingsServices {
    AppController& controller;
    Updater& updater;
    Preferences& preferences;
    LoginItemManager& loginItem;
    NotificationSettings& notifications;
    TemporalHotKey& hotKey;
    // The helper's mail settings, in the "notifications" pane; none: no pane.
    EmailSettingsModel* email = nullptr;
};

class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(SettingsServices services, QWidget* parent = nullptr);

    // Later panes add themselves here; `id` is what `settingsTab` names.
    void addPane(const std::string& id, const QString& title, QWidget* pane);
    std::string currentPane() const;

    QCheckBox* loginItemSwitch() const { return loginItem_; }
    QCheckBox* alertsSwitch() const { return alerts_; }
    QCheckBox* hotKeySwitch() const { return hotKey_; }
    QLabel* hotKeyNote() const { return hotKeyNote_; }
    QPushButton* updateButton() const { return update_; }
    QLabel* updateNote() const { return updateNote_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showTab();
    void showHotKeyNote();
    // The smallest size at which every text is whole: switches, buttons and
    // tab titles at their width, with room for the scroll bar; the panes
    // scroll, each wrapped note fitting whole at that width.
    void fitMinimumSize();

    SettingsServices services_;
    QTabWidget* tabs_;
    QCheckBox* loginItem_;
    QCheckBox* alerts_;
    QCheckBox* hotKey_;
    QLabel* hotKeyNote_;
    QPushButton* update_;
    QLabel* updateNote_;
};

// Whether a top-level window is the settings window: its identifier holds
// "Settings" or "Preferences"; else a titled window whose title ends so.
bool isSettingsWindow(const QWidget* window);
// The first settings window among the application's windows, shown or not.
QWidget* settingsWindow();
// Restores, raises and activates the settings window; tries again 0.05 s
// later, `attemptsLeft` times in all, while none is found or it did not
// become the active window.
void focusSettingsWindow(runtime::Clock& clock, int attemptsLeft);

}  // namespace tr::app
