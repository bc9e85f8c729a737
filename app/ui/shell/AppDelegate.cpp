/*
 * Reacts to application-wide events and keeps the activation policy, which without a tray decides
 * whether the application goes on running. applicationDidFinishLaunching makes the router and
 * installs the event filter; until it has run, no window close leads to a policy check. Follow-up
 * work is queued with zero-length timers bound to the delegate, so it runs on a later turn of the
 * event loop and is dropped if the delegate is destroyed first.
 */
#include "app/ui/shell/AppDelegate.hpp"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/inbox/NotificationRouter.hpp"
#include "app/platform/TemporalHotKey.hpp"
#include "app/ui/settings/SettingsView.hpp"

namespace tr::app {

namespace {

// Popups, tool windows and splash screens have other window types and do not count; a minimized
// window does, since Qt still calls it visible.
bool isTitled(const QWidget* w) {
    if (!w->isWindow() || !w->isVisible()) return false;
    const auto type = w->windowType();
    if (type != Qt::Window && type != Qt::Dialog) return false;
    return !w->windowFlags().testFlag(Qt::FramelessWindowHint);
}

}  // namespace

AppDelegate::AppDelegate(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    if (!services_.quit) services_.quit = [] { QCoreApplication::quit(); };
}

AppDelegate::~AppDelegate() {
    // qApp is null when the application object was destroyed first.
    if (watching_ && qApp) qApp->removeEventFilter(this);
}

void AppDelegate::applicationDidFinishLaunching() {
    router_ = std::make_unique<NotificationRouter>(services_.notifier, services_.links);
    if (temporalHotkeyEnabled(services_.preferences))
        QTimer::singleShot(0, this, [this] { services_.hotKey.setRegistered(true); });
    if (!watching_) {
        qApp->installEventFilter(this);
        watching_ = true;
    }
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Seen before the window handles it: one that refuses the close is still visible at the check
    // and keeps the policy regular.
    if (event->type() == QEvent::Close && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        // Once the closing window is off the screen.
        QTimer::singleShot(0, this, &AppDelegate::updateActivationPolicy);
    return QObject::eventFilter(watched, event);
}

bool AppDelegate::hasVisibleTitledWindow() {
    for (auto* w : QApplication::topLevelWidgets())
        if (isTitled(w)) return true;
    return false;
}

void AppDelegate::updateActivationPolicy() {
    policy_ = hasVisibleTitledWindow() ? ActivationPolicy::regular : ActivationPolicy::accessory;
    // No tray icon to come back from: the last window's close ends the run.
    if (policy_ == ActivationPolicy::accessory && !services_.hasTray()) services_.quit();
}

bool AppDelegate::continueUserActivity(const std::string& activityType,
                                       const std::optional<std::string>& identifier) {
    if (activityType != kSearchItemActivityType || !identifier) return false;
    auto link = spotlightIdentifierLink(*identifier);
    if (!link) return false;
    // The link is copied into the timer's function, as the local is gone when it runs.
    QTimer::singleShot(0, this, [this, link = *link] { services_.links.dispatch(link); });
    return true;
}

bool AppDelegate::shouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows)
        QTimer::singleShot(0, this, [this] {
            makeRegular();
            if (services_.openMainWindow) services_.openMainWindow();
        });
    return true;
}

void AppDelegate::reopen() {
    const bool visible = hasVisibleTitledWindow();
    shouldHandleReopen(visible);
    if (!visible) return;
    QWidget* front = QApplication::activeWindow();
    // There is no active window while another application has the focus; the first titled window
    // found is then brought forward.
    if (!front)
        for (auto* w : QApplication::topLevelWidgets())
            if (isTitled(w)) {
                front = w;
                break;
            }
    if (front) {
        front->raise();
        front->activateWindow();
    }
}

}  // namespace tr::app
