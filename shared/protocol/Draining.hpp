// Methods the helper refuses with 1060 while it drains for a restart.
#pragma once

#include <string_view>

#include "shared/core/Error.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::protocol {

inline constexpr const char* kHelperRestartingMessage = TessaruneError::kHelperRestarting;

constexpr bool isRefusedWhileDraining(std::string_view selector) {
    const SelectorInfo* s = findSelector(selector);
    return s && s->refusedWhileDraining;
}

}  // namespace tr::protocol
