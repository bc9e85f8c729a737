// What needs the application rather than a window: at launch the
// notification router and the Temporal Search key; on every window close
// the activation policy (regular while a titled window shows, else
// accessory, and without a tray an accessory application quits); a search
// item opened as a version-browser link; a second start's Activate.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tr::app {

class DeepLinkDispatcher;
class DesktopNotifier;
class NotificationRouter;
class Preferences;
class TemporalHotKey;

// The activity type of an opened search item.
inline constexpr const char* kSearchItemActivityType = "com.brambleoak.tessarune.searchItem";

class AppDelegate : public QObject {
    Q_OBJECT
public:
    enum class ActivationPolicy { regular, accessory };

    struct Services {
        Preferences& preferences;
        TemporalHotKey& hotKey;
        DesktopNotifier& notifier;
        DeepLinkDispatcher& links;
        std::function<bool()> hasTray = [] { return false; };
        std::function<void()> quit;            // empty: QCoreApplication::quit
        std::function<void()> openMainWindow;  // a reopen with no window showing
    };

    explicit AppDelegate(Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    // True when the activity was an opened search item; its link opens one
    // turn later.
    bool continueUserActivity(const std::string& activityType, const std::optional<std::string>& identifier);
    // Always true; with no window showing the application first becomes
    // regular and the main window opens, one turn later.
    bool shouldHandleReopen(bool hasVisibleWindows);
    // A second start's Activate: reopen, or bring the showing window forward.
    void reopen();

    ActivationPolicy activationPolicy() const { return policy_; }
    void makeRegular() { policy_ = ActivationPolicy::regular; }
    void updateActivationPolicy();
    static bool hasVisibleTitledWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Services services_;
    std::unique_ptr<NotificationRouter> router_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    bool watching_ = false;
};

}  // namespace tr::app
