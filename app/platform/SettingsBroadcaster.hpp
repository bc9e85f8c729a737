// Tells other processes of the session that the helper-wide settings
// changed; they read the settings from the helper themselves.
#pragma once

namespace tr::app {

class SettingsBroadcaster {
public:
    virtual ~SettingsBroadcaster() = default;
    virtual void settingsChanged() = 0;
};

}  // namespace tr::app
