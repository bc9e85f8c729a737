/*
 * Passes logind's PrepareForSleep signal on to the handlers, in the order they subscribed.
 */
#include "app/platform/LogindPowerEvents.hpp"

namespace tr::app {

LogindPowerEvents::LogindPowerEvents(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

void LogindPowerEvents::subscribe(std::function<void(bool)> handler) {
    handlers_.push_back(std::move(handler));
    // One bus connection serves all handlers; after a failed attempt the flag stays false, so the
    // next subscribe tries again.
    if (connected_ || !bus_.isConnected()) return;
    connected_ = bus_.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void LogindPowerEvents::prepareForSleep(bool sleeping) {
    for (auto& h : handlers_) h(sleeping);
}

}  // namespace tr::app
