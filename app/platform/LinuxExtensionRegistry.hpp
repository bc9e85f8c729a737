// The file-manager extension's registration on Linux: the shim this
// installation ships, and the link to it in the file manager's extension
// folder that scripts/setup.sh makes (as root, once). Nothing here asks
// for root: registering and enabling only check that link.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/platform/ExtensionRegistry.hpp"

namespace tr::app {

class LinuxExtensionRegistry final : public ExtensionRegistry {
public:
    static constexpr const char* kShimName = "libtessarune-nautilus.so";

    struct Options {
        std::string prefix;           // empty: this installation's
        std::string extensionFolder;  // empty: the file manager's, as built against
        // Runs argv (no shell); returns the exit status.
        std::function<int(const std::vector<std::string>&)> run;
        // Asks the running host to quit; empty: its bus method.
        std::function<void()> quitHost;
    };
    LinuxExtensionRegistry();
    explicit LinuxExtensionRegistry(Options options);

    std::optional<std::string> extensionPath() override;
    int registerExtension(const std::string& path) override;
    int enableExtension() override;
    std::optional<bool> probeEnabled() override;
    void restartFileManager(const std::string& user) override;

private:
    std::string shimPath() const;
    Options options_;
};

}  // namespace tr::app
