// Sleep and wake from logind's PrepareForSleep signal. Without logind on
// the bus the signal never comes and the monitor is never paused.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <vector>

#include "app/platform/PowerEvents.hpp"

namespace tr::app {

class LogindPowerEvents final : public QObject, public PowerEvents {
    Q_OBJECT
public:
    explicit LogindPowerEvents(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    void subscribe(std::function<void(bool)> handler) override;

private slots:
    void prepareForSleep(bool sleeping);

private:
    QDBusConnection bus_;
    bool connected_ = false;
    std::vector<std::function<void(bool)>> handlers_;
};

}  // namespace tr::app
