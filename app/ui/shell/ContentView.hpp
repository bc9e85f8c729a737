// The main window's content: the volume sidebar beside the selected
// volume's detail, the health banner and storage notice over the detail,
// the toolbar's actions, the "Action failed" alert and the setup gate over
// everything. Everything shown follows the controller; the view keeps no
// state of its own.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QAction;
class QLabel;
class QMessageBox;
class QSplitter;

namespace tr::runtime {
class Clock;
}

namespace tr::app {

class AppController;
class HelperHealthBanner;
class NotificationInbox;
class SetupGateOverlay;
class VolumeDetailView;
class VolumeListView;
struct VolumeViewsContext;

struct ContentServices {
    AppController& controller;
    NotificationInbox& inbox;
    VolumeViewsContext& volumes;
    runtime::Clock& clock;
    std::function<void()> openLoginItems = [] {};
    std::function<void()> openFullDiskAccess = [] {};
    // Opens a window by its identifier ("tessarune.search", ...).
    std::function<void(const std::string& id)> openWindow = [](const std::string&) {};
    // Starts a program given by absolute path; false when it is not there.
    std::function<bool(const QString& program)> launch;
    // Whether a program is there to start; empty: an executable file at the path.
    std::function<bool(const QString& program)> isInstalled;
};

class ContentView : public QWidget {
    Q_OBJECT
public:
    explicit ContentView(ContentServices services, QWidget* parent = nullptr);

    // The toolbar's items, in order: Terminal, Disk Utility, Temporal Search.
    const QList<QAction*>& toolbarActions() const { return toolbar_; }

    VolumeListView* sidebar() const { return sidebar_; }
    VolumeDetailView* detail() const { return detail_; }
    HelperHealthBanner* healthBanner() const { return banner_; }
    QWidget* storageNotice() const { return storage_; }
    SetupGateOverlay* gate() const { return gate_; }
    // The alert while it is up, else none.
    QMessageBox* actionAlert() const;
    // Re-reads the inbox's storage problem.
    void refreshStorageNotice();

private:
    void showActionError();
    void showGate();

    ContentServices services_;
    QSplitter* split_;
    VolumeListView* sidebar_;
    VolumeDetailView* detail_;
    HelperHealthBanner* banner_;
    QWidget* storage_;
    QLabel* storageText_;
    SetupGateOverlay* gate_;
    QPointer<QMessageBox> alert_;
    QList<QAction*> toolbar_;
};

// Where the toolbar's two tools are installed.
inline constexpr const char* kTerminalProgram = "/usr/bin/x-terminal-emulator";
inline constexpr const char* kDiskUtilityProgram = "/usr/bin/gnome-disks";
// Starts a program given by absolute path, argv only; false when it is not there.
bool launchProgram(const QString& program);

}  // namespace tr::app
