/*
 * Builds the system paths by putting one process-wide root prefix in front of fixed absolute
 * paths, and works out the user's folders and the install prefix from the environment, the account
 * database and the running executable. The root comes from the environment at its first use and
 * stays until the test hook replaces it. One mutex guards both the root and the install prefix
 * override. The install prefix and the per-user folders do not go through the root.
 */
#include "shared/core/Paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "shared/core/ReadLink.hpp"

namespace tr::paths {
namespace {

// "/srv/x//" becomes "/srv/x" and "/" becomes "", so that joining with a path that starts with "/"
// never doubles the slash.
std::string normalizeRoot(std::string r) {
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}

// Callers hold rootMutex(). The environment is read once, at the first call; a later change to the
// variable has no effect.
std::string& rootStorage() {
    static std::string value = [] {
        const char* env = std::getenv("TESSARUNE_ROOT");
        return normalizeRoot(env ? env : "");
    }();
    return value;
}

}  // namespace

const std::string& root() {
    std::lock_guard lock(rootMutex());
    return rootStorage();
}

void setRootForTesting(std::string r) {
    std::lock_guard lock(rootMutex());
    rootStorage() = normalizeRoot(std::move(r));
}

// Plain joining: the argument must start with "/". With root "/srv/x", "/etc/fstab" gives
// "/srv/x/etc/fstab".
std::string underRoot(std::string_view absolutePath) { return root() + std::string(absolutePath); }

std::string stateDirectory() { return underRoot("/var/lib/com.brambleoak.Tessarune"); }
std::string historyDatabase() { return stateDirectory() + "/history.sqlite3"; }
std::string supportDirectory() { return underRoot("/var/lib/Tessarune"); }
std::string diffCacheDirectory() { return supportDirectory() + "/diff-cache"; }
std::string helperLogFile() { return underRoot("/var/log/com.brambleoak.tessarune.helper.log"); }
std::string runDirectory() { return underRoot("/run/com.brambleoak.tessarune"); }
std::string helperMountsDirectory() { return runDirectory() + "/mounts"; }
std::string userMountsDirectory() { return underRoot("/media"); }
std::string commandLinkDirectory() { return underRoot("/usr/local/bin"); }
std::string helperSocket() { return underRoot("/run/com.brambleoak.tessarune.helper.sock"); }
std::string helperPidFile() { return underRoot("/run/com.brambleoak.tessarune.helper.pid"); }
std::string fstab() { return underRoot("/etc/fstab"); }
std::string usersDirectory() { return underRoot("/home"); }
std::string passwdFile() { return underRoot("/etc/passwd"); }
std::string groupFile() { return underRoot("/etc/group"); }
std::string machineInfoFile() { return underRoot("/etc/machine-info"); }
std::string powerSupplyDirectory() { return underRoot("/sys/class/power_supply"); }
std::string mountInfo() { return "/proc/self/mountinfo"; }

std::string currentUserHome() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with `found` null means that there is no such account. pw_dir points into
    // `buffer`, so the path is copied into the returned string before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

// An absolute XDG_DATA_HOME wins over `home`, whichever home the caller passes; a relative one is
// ignored.
std::string userDataDirectory(std::string_view home) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/Tessarune";
    return std::string(home) + "/.local/share/Tessarune";
}

namespace {
std::string& installPrefixOverride() {
    static std::string value;
    return value;
}
}  // namespace

void setInstallPrefixForTesting(std::string prefix) {
    std::lock_guard lock(rootMutex());
    installPrefixOverride() = std::move(prefix);
}

// Without an override nothing is forbidden. Otherwise the test is by text, on a whole folder name:
// "/opt/Tessarune/bin/trune" matches, "/opt/Tessarune2/trune" does not.
bool isForbiddenInstalledProgram(std::string_view executablePath) {
    {
        std::lock_guard lock(rootMutex());
        if (installPrefixOverride().empty()) return false;
    }
    const std::string_view installed = kDefaultInstallPrefix;
    return executablePath.substr(0, installed.size()) == installed &&
           (executablePath.size() == installed.size() || executablePath[installed.size()] == '/');
}

std::string installPrefix() {
    {
        std::lock_guard lock(rootMutex());
        if (!installPrefixOverride().empty()) return installPrefixOverride();
    }
    std::string exe;
    if (readLinkAt(AT_FDCWD, "/proc/self/exe", exe) != 0 || exe.empty()) return kDefaultInstallPrefix;
    // "/opt/Tessarune/bin/trune" gives the folder "/opt/Tessarune/bin", the leaf "bin" and the
    // prefix "/opt/Tessarune". An executable in any other kind of folder gets the default prefix.
    auto slash = exe.rfind('/');
    if (slash == std::string::npos || slash == 0) return kDefaultInstallPrefix;
    std::string dir = exe.substr(0, slash);
    auto parent = dir.rfind('/');
    std::string leaf = dir.substr(parent + 1);
    if (leaf != "bin" && leaf != "libexec") return kDefaultInstallPrefix;
    // "/bin/trune" has its parent slash at 0, where substr would give an empty prefix instead of
    // "/".
    return parent == 0 ? std::string("/") : dir.substr(0, parent);
}

}  // namespace tr::paths
