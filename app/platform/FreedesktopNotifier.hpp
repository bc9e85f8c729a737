// Desktop notifications through org.freedesktop.Notifications: Notify with
// a "default" action; ActionInvoked hands back the notification's link.
// Servers with "body-markup" read the body as markup, so a file name such
// as "<a href=…>" would become a link: the capabilities are asked once and
// the body escaped when markup is on (or unknown).
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <map>
#include <optional>
#include <vector>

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

    // &, < and > as entities: what a markup body shows as the plain text.
    static QString escapedBody(const QString& body);

private slots:
    void actionInvoked(uint id, const QString& action);
    void closed(uint id, uint reason);

private:
    struct Pending {
        std::string title, body;
        std::optional<std::string> deepLink;
    };
    void send(const Pending& n);

    QDBusConnection bus_;
    std::optional<bool> bodyMarkup_;
    bool askingCapabilities_ = false;
    std::vector<Pending> pending_;
    std::map<uint, std::string> links_;
    std::function<void(const std::string&)> activated_;
};

}  // namespace tr::app
