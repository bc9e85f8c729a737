// "2 minutes ago", "yesterday": how every view of notices dates them.
#pragma once

#include <string>

#include "shared/core/Date.hpp"

namespace tr::app {

std::string relativeTimeText(Date then, Date now);

}  // namespace tr::app
