// Methods the helper refuses with 1060 while it drains for a restart.
#pragma once

#include <string_view>

#include "shared/protocol/Selectors.hpp"

namespace tr::protocol {

inline constexpr const char* kHelperRestartingMessage = "Tessarune helper is restarting; try again in a moment.";

constexpr bool isRefusedWhileDraining(std::string_view selector) {
    const SelectorInfo* s = findSelector(selector);
    return s && s->refusedWhileDraining;
}

}  // namespace tr::protocol
