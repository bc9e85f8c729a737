// The tray icon and its panel: every volume's usage, the all-volume
// snapshot, the change-monitoring switch and the way into the windows,
// without the main window. The panel is a frameless popup under the icon.
#pragma once

#include <QFrame>
#include <QIcon>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QToolButton;
class QVBoxLayout;

namespace tr::app {

class MenuBarPanelModel;

class MenuBarPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;
    // The recent notifications at the top, made by their own subsystem.
    using NotificationsFactory = std::function<QWidget*(QWidget* parent)>;

    explicit MenuBarPanel(MenuBarPanelModel& model, NotificationsFactory notifications = {},
                          QWidget* parent = nullptr);

    MenuBarPanelModel& model() const { return model_; }
    // Ctrl+Shift+S, application-wide: the shell adds it to its main window
    // too, so it works while the panel is closed. Ctrl+Q is the shell's own
    // Quit action added to the panel: a second Ctrl+Q shortcut would make
    // both ambiguous while the main window shows, and neither would fire.
    QAction* snapshotAction() const { return snapshotAction_; }
    QPushButton* snapshotButton() const { return snapshotButton_; }
    QProgressBar* spinner() const { return spinner_; }
    QCheckBox* monitoringSwitch() const { return monitoring_; }
    QToolButton* searchButton() const { return search_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* settingsButton() const { return settings_; }
    QPushButton* aboutButton() const { return about_; }
    QPushButton* quitButton() const { return quit_; }
    QWidget* lowSpaceSection() const { return lowSpace_; }
    QLabel* scanningLabel() const { return scanning_; }
    // The volume rows in their order.
    std::vector<QWidget*> rows() const;

    // Rows and texts again from the controller; every change it publishes calls it.
    void redraw();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void redrawVolumes();
    void redrawLowSpace();
    void redrawSnapshotting();
    void redrawLicence();
    void syncMonitoring();
    void fitHeight();

    MenuBarPanelModel& model_;
    QToolButton* search_;
    QPushButton* open_;
    QWidget* lowSpace_;
    QVBoxLayout* lowSpaceLines_;
    QWidget* volumes_;
    QVBoxLayout* volumeRows_;
    std::vector<std::string> rowKeys_;  // the volumes the rows show, in order
    QLabel* scanning_;
    QPushButton* snapshotButton_;
    QProgressBar* spinner_;
    QAction* snapshotAction_;
    bool acts_ = false;  // the licence is accepted, as last read
    QCheckBox* monitoring_;
    QPushButton* settings_;
    QPushButton* about_;
    QPushButton* quit_;
};

// The tray icon that opens the panel under itself, or at the pointer when
// the tray gives no place.
class MenuBarExtra : public QObject {
    Q_OBJECT
public:
    MenuBarExtra(MenuBarPanel& panel, const QIcon& icon, QObject* parent = nullptr);

    QSystemTrayIcon* trayIcon() const { return tray_; }
    MenuBarPanel& panel() const { return panel_; }
    // Whether the desktop has a tray to show the icon in.
    static bool trayAvailable();
    void togglePanel();

private:
    MenuBarPanel& panel_;
    QSystemTrayIcon* tray_;
};

}  // namespace tr::app
