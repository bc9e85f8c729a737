// The application's own login item: an XDG autostart entry on Linux.
#pragma once

#include "shared/core/Result.hpp"

namespace tr::app {

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Present and not hidden.
    virtual bool isEnabled() = 0;
    virtual Status registerItem() = 0;
    virtual Status unregisterItem() = 0;
    virtual void openSettings() = 0;
};

}  // namespace tr::app
