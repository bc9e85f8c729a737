// Whether the application may post desktop notifications: alerts turned on
// in its preferences and a notification service that answers. The answer
// is asked once and kept; concurrent callers share one question.
#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/DesktopNotifier.hpp"

namespace tr::app {

class NotificationAuthorization : public QObject {
    Q_OBJECT
public:
    NotificationAuthorization(DesktopNotifier& notifier, std::function<bool()> alertsEnabled,
                              QObject* parent = nullptr);

    void ensureAuthorized(std::function<void(bool)> done);
    void post(const std::string& title, const std::string& body, const std::optional<std::string>& deepLink = {});

private:
    DesktopNotifier& notifier_;
    std::function<bool()> alertsEnabled_;
    std::optional<bool> answer_;
    std::vector<std::function<void(bool)>> waiting_;
};

}  // namespace tr::app
