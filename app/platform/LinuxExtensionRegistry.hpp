// The file-manager extension registry until the extension brings its own
// registration: the extension is missing and every probe is undetermined.
#pragma once

#include "app/platform/ExtensionRegistry.hpp"

namespace tr::app {

class LinuxExtensionRegistry final : public ExtensionRegistry {
public:
    std::optional<std::string> extensionPath() override { return std::nullopt; }
    int registerExtension(const std::string&) override { return -1; }
    int enableExtension() override { return -1; }
    std::optional<bool> probeEnabled() override { return std::nullopt; }
    void restartFileManager(const std::string&) override {}
};

}  // namespace tr::app
