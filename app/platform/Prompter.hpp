// Modal questions to the user at start-up, before any window exists.
#pragma once

#include <string>
#include <vector>

namespace tr::app {

class Prompter {
public:
    enum class Style { informational, warning, critical };
    virtual ~Prompter() = default;
    // The index of the button chosen; -1 when the alert was closed otherwise.
    virtual int runModal(Style style, const std::string& message, const std::string& informative,
                         const std::vector<std::string>& buttons) = 0;
};

}  // namespace tr::app
