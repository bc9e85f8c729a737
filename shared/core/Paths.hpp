// Every location the system uses, resolved under TESSARUNE_ROOT (unset: "/").
// The helper reads the root only from its own environment, never from a client.
#pragma once

#include <string>
#include <string_view>

namespace tr::paths {

// The root prefix without a trailing slash ("" for "/").
const std::string& root();
// Test hook: replaces the root for this process.
void setRootForTesting(std::string root);

// Maps an absolute system path ("/var/lib/...") below the root.
std::string underRoot(std::string_view absolutePath);

std::string stateDirectory();        // /var/lib/com.brambleoak.Tessarune (0700, root)
std::string historyDatabase();       // <state>/history.sqlite3
std::string supportDirectory();      // /var/lib/Tessarune (0755): logs, diff cache
std::string diffCacheDirectory();    // <support>/diff-cache
std::string helperLogFile();         // /var/log/com.brambleoak.tessarune.helper.log
std::string runDirectory();          // /run/com.brambleoak.tessarune
std::string helperMountsDirectory(); // /run/com.brambleoak.tessarune/mounts
std::string userMountsDirectory();   // /media: mounts that users see
std::string commandLinkDirectory();  // /usr/local/bin
std::string helperSocket();          // /run/com.brambleoak.tessarune.helper.sock
std::string helperPidFile();         // /run/com.brambleoak.tessarune.helper.pid: the helper started without systemd
std::string fstab();                 // /etc/fstab
std::string usersDirectory();        // /home
std::string passwdFile();            // /etc/passwd
std::string groupFile();             // /etc/group
std::string machineInfoFile();       // /etc/machine-info
std::string powerSupplyDirectory();  // /sys/class/power_supply
std::string mountInfo();             // /proc/self/mountinfo (never re-rooted)

// The running user's home: $HOME when it is an absolute path, else the
// account's, else "/".
std::string currentUserHome();

// Per-user application data: $XDG_DATA_HOME/Tessarune or <home>/.local/share/Tessarune.
std::string userDataDirectory(std::string_view home);

// The install prefix of the running executable: the folder above its bin/ or libexec/.
std::string installPrefix();
// Test hook: a test process names the prefix of the build it belongs to, and
// from then on may never run a program of the default installation.
void setInstallPrefixForTesting(std::string prefix);
// True when a test hook forbids running `executablePath` (a program of the
// default installation, which is not the build under test).
bool isForbiddenInstalledProgram(std::string_view executablePath);

inline constexpr const char* kDefaultInstallPrefix = "/opt/Tessarune";
inline constexpr const char* kHelperExecutableName = "com.brambleoak.Tessarune.Helper";
inline constexpr const char* kCommandLineToolName = "trune";
inline constexpr const char* kApplicationName = "Tessarune";
inline constexpr const char* kDiskutilName = "diskutil";

}  // namespace tr::paths
