// The login item as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/com.brambleoak.tessarune.desktop, written
// descriptor-relative and atomically. Enabled: present and not Hidden=true.
// A folder it had to make holds a marker, so the folder goes again with the
// entry once nothing else is in it; a folder that was there always stays.
#pragma once

#include <functional>
#include <string>

#include "app/platform/LoginItemService.hpp"

namespace tr::app {

class XdgLoginItem final : public LoginItemService {
public:
    static constexpr const char* kFileName = "com.brambleoak.tessarune.desktop";
    static constexpr const char* kMadeMarkerName = ".com.brambleoak.tessarune.made-this-folder";
    // `directory` empty: autostartDirectory(). `executable`: what the entry starts.
    XdgLoginItem(std::string directory, std::string executable, std::function<void()> openFolder = {});

    static std::string autostartDirectory();
    // The entry's text for an executable.
    static std::string entryText(const std::string& executable);

    bool isEnabled() override;
    Status registerItem() override;
    Status unregisterItem() override;
    void openSettings() override;

private:
    std::string directory_;
    std::string executable_;
    std::function<void()> openFolder_;
};

}  // namespace tr::app
