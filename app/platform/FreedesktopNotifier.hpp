// Desktop notifications through org.freedesktop.Notifications: Notify with
// a "default" action; ActionInvoked hands back the notification's link.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <map>

#include "app/platform/DesktopNotifier.hpp"

namespace tr::app {

class FreedesktopNotifier final : public QObject, public DesktopNotifier {
    Q_OBJECT
public:
    explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    void probe(std::function<void(bool)> done) override;
    void notify(const std::string& title, const std::string& body,
                const std::optional<std::string>& deepLink) override;
    void onActivated(std::function<void(const std::string&)> handler) override;

private slots:
    void actionInvoked(uint id, const QString& action);
    void closed(uint id, uint reason);

private:
    QDBusConnection bus_;
    std::map<uint, std::string> links_;
    std::function<void(const std::string&)> activated_;
};

}  // namespace tr::app
