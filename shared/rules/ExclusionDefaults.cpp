// The built-in exclusion lists. Paths are from the root of the volume being
// indexed; "/home/*/..." rules are repeated for homes that live elsewhere.
#include "shared/rules/HelperSettings.hpp"

namespace tr {

const std::vector<std::string>& HelperSettings::defaultExcludedPathRules() {
    static const std::vector<std::string> rules = {
        // System, package-manager and mount areas.
        "/usr", "/boot", "/var/lib", "/opt", "/media", "/mnt", "/var/cache", "/var/log", "/var/tmp", "/tmp",
        "/var/crash", "/proc", "/sys", "/dev", "/run", "/.tessarune-snapshots",
        // Per-user caches, logs, state and trash.
        "/home/*/.cache", "/home/*/.local/state", "/home/*/.local/share/Trash", "/home/*/.local/share/baloo",
        // Sandboxed applications' caches and container images.
        "/home/*/.var/app/*/cache", "/home/*/.local/share/containers",
        // Package managers and toolchains in the home.
        "/home/*/.local/share/pnpm", "/home/*/.cargo", "/home/*/.cocoapods", "/home/*/.gradle", "/home/*/.m2",
        "/home/*/.npm", "/home/*/.nvm", "/home/*/.pyenv", "/home/*/.rubies", "/home/*/.rustup",
    };
    return rules;
}

const std::vector<std::string>& HelperSettings::defaultExcludedDirectoryNames() {
    static const std::vector<std::string> names = {".Trash", ".dropbox.cache", "node_modules"};
    return names;
}

const std::vector<ExclusionDefaultUpgrade>& HelperSettings::exclusionDefaultUpgrades() {
    static const std::vector<ExclusionDefaultUpgrade> upgrades = {
        {1, {"/var/crash", "/proc", "/sys", "/dev", "/run", "/.tessarune-snapshots"}},
    };
    return upgrades;
}

}  // namespace tr
