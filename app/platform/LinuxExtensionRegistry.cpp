/*
 * Tells whether the file manager's extension folder links to the shim under this installation's
 * prefix. Registering and enabling change nothing and only turn that probe into an exit status.
 * The constructor fills in whatever options the caller left empty, so the process runner and the
 * bus call can be replaced.
 */
#include "app/platform/LinuxExtensionRegistry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include "shared/core/Paths.hpp"
#include "shared/core/ReadLink.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

#ifndef TESSARUNE_NAUTILUS_EXTENSION_DIR
#define TESSARUNE_NAUTILUS_EXTENSION_DIR ""
#endif

namespace tr::app {

LinuxExtensionRegistry::LinuxExtensionRegistry() : LinuxExtensionRegistry(Options{}) {}

LinuxExtensionRegistry::LinuxExtensionRegistry(Options options) : options_(std::move(options)) {
    if (options_.prefix.empty()) options_.prefix = paths::installPrefix();
    if (options_.extensionFolder.empty()) options_.extensionFolder = TESSARUNE_NAUTILUS_EXTENSION_DIR;
    if (!options_.run)
        options_.run = [](const std::vector<std::string>& argv) {
            // argv must hold at least the program, since the arguments are taken from the second
            // element on.
            std::vector<std::string> args(argv.begin() + 1, argv.end());
            return int(runtime::BoundedProcessRunner::run(argv[0], args, std::string(), 15, 65536).status);
        };
    if (!options_.quitHost)
        options_.quitHost = [] {
            auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune.findersync",
                                                       "/com/brambleoak/tessarune/findersync",
                                                       "com.brambleoak.tessarune.FinderSync", "Quit");
            // No auto-start: a host that is not running needs no quitting.
            call.setAutoStartService(false);
            QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
        };
}

std::string LinuxExtensionRegistry::shimPath() const { return options_.prefix + "/lib/nautilus/" + kShimName; }

std::optional<std::string> LinuxExtensionRegistry::extensionPath() {
    struct ::stat st {};
    // stat follows links, so a link to a regular file counts as present, while a directory or a
    // dangling link does not.
    if (::stat(shimPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return shimPath();
}

std::optional<bool> LinuxExtensionRegistry::probeEnabled() {
    struct ::stat st {};
    // Another file manager (Dolphin, Nemo, Thunar...): nothing to tell.
    if (options_.extensionFolder.empty() || ::stat(options_.extensionFolder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return std::nullopt;
    std::string target;
    // Reading fails when the name is absent or is not a link, so a plain copy of the shim in the
    // folder also counts as disabled.
    if (readLinkAt(AT_FDCWD, (options_.extensionFolder + "/" + kShimName).c_str(), target) != 0) return false;
    // Compares the link's text exactly. With prefix /opt/t it must read /opt/t/lib/nautilus/
    // followed by the shim's name; another route to the same file gives false.
    return target == shimPath();
}

// Undetermined and disabled both compare unequal to true, so either gives 1.
int LinuxExtensionRegistry::registerExtension(const std::string&) { return probeEnabled() == true ? 0 : 1; }

int LinuxExtensionRegistry::enableExtension() { return probeEnabled() == true ? 0 : 1; }

void LinuxExtensionRegistry::restartFileManager(const std::string&) {
    // The host reads the new roots on its next start; the file manager
    // loads the extension only when it starts.
    options_.quitHost();
    options_.run({"/usr/bin/nautilus", "--quit"});
}

}  // namespace tr::app
