// Clicked notifications: the notification server's ActionInvoked brings
// back the notification's link, which goes to the one link dispatcher.
#pragma once

#include <string>

#include "app/core/shell/DeepLinks.hpp"
#include "app/platform/DesktopNotifier.hpp"

namespace tr::app {

class NotificationRouter {
public:
    NotificationRouter(DesktopNotifier& notifier, DeepLinkDispatcher& links) : links_(links) {
        notifier.onActivated([this](const std::string& link) { open(link); });
    }
    void open(const std::string& link) { links_.dispatch(link); }

private:
    DeepLinkDispatcher& links_;
};

}  // namespace tr::app
