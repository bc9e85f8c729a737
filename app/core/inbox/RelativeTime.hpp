// "2 minutes ago", "yesterday": how every view of notices dates them.
#pragma once

#include <string>

#include "shared/core/Date.hpp"

namespace tr::app {

std::string relativeTimeText(Date then, Date now);

}  // namespace tr::app

namespace tr::app {

// The short form: "5 min. ago", "3 hr. ago", "2 days ago", "in 1 wk.".
std::string abbreviatedRelativeTimeText(Date then, Date now);

}  // namespace tr::app
