// Modal alerts at start-up through QMessageBox.
#pragma once

#include "app/platform/Prompter.hpp"

namespace tr::app {

class MessageBoxPrompter final : public Prompter {
public:
    int runModal(Style style, const std::string& message, const std::string& informative,
                 const std::vector<std::string>& buttons) override;
};

}  // namespace tr::app
