// The file-manager extension's registration. Until the extension brings its
// own registration the Linux registry knows nothing: the bundle is missing
// and every probe is undetermined.
#pragma once

#include <optional>
#include <string>

namespace tr::app {

class ExtensionRegistry {
public:
    virtual ~ExtensionRegistry() = default;
    // The extension's installed path, absent when missing. Quick.
    virtual std::optional<std::string> extensionPath() = 0;
    // The rest block; callers run them off the GUI thread.
    virtual int registerExtension(const std::string& path) = 0;  // exit status
    virtual int enableExtension() = 0;                           // exit status
    // true enabled, false disabled, absent undetermined.
    virtual std::optional<bool> probeEnabled() = 0;
    virtual void restartFileManager(const std::string& user) = 0;
};

}  // namespace tr::app
