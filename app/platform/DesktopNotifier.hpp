// Desktop notifications. Answers arrive on the GUI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tr::app {

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Whether a notification service answers.
    virtual void probe(std::function<void(bool available)> done) = 0;
    virtual void notify(const std::string& title, const std::string& body,
                        const std::optional<std::string>& deepLink) = 0;
    // Called with the deep link of a notification the user clicked.
    virtual void onActivated(std::function<void(const std::string& deepLink)> handler) = 0;
};

}  // namespace tr::app
