// libexec/tessarune-service: the privileged steps of the application, with
// fixed verbs and nothing but argv. pkexec starts it for a user; the
// application runs it directly when it is root already. It checks every
// argument itself and reads TESSARUNE_ROOT only when pkexec did not start it.
//
//   register    enable and start the helper (systemd units, or the helper
//               itself where no systemd runs, adopting one that runs
//               already); registering twice succeeds
//   unregister  stop and disable it; returns once the helper has ended
//   cleanup [mount paths...]
//               the uninstall: stops and disables the helper and waits for
//               its end, unmounts the given snapshot mounts of the product
//               (any other path is refused with a line on standard error),
//               every mount the helper's record names and the users' mount
//               folders it left empty, then deletes the helper's state, logs and shared files and
//               the command-line links that lead to this installation; exits
//               75 when a mount it made stayed (one in use), 1 when the
//               record could not be read, after every other step
//   mounts      prints the snapshot mounts the helper made that are still
//               there, from its record (whether or not the helper runs), one
//               a line, with a backslash, control characters and blanks as
//               "\0ooo" (octal); the uninstall script reads them so. Exits 1
//               with a sentence when the record is there but unusable. Any
//               user may run it: the record is readable by everyone, and a
//               mount in a folder the caller cannot reach is not listed
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/ServiceManager.hpp"
#include "app/service/DirectHelper.hpp"
#include "platform/btrfs/SnapshotCalls.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/ProductSnapshotMounts.hpp"
#include "shared/mounts/SnapshotMountPlace.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tr;

constexpr int kUsage = 64;
const char* const kUnits[] = {"com.brambleoak.Tessarune.Helper.socket", "com.brambleoak.Tessarune.Helper.service"};

int usage() {
    std::fprintf(stderr, "usage: tessarune-service register|unregister|mounts|cleanup [mount paths...]\n");
    return kUsage;
}

int fail(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    return 1;
}

std::string helperPath() { return paths::installPrefix() + "/libexec/" + paths::kHelperExecutableName; }

std::string systemctl() { return fs::exists("/usr/bin/systemctl") ? "/usr/bin/systemctl" : "/bin/systemctl"; }

std::optional<std::string> runSystemctl(const std::vector<std::string>& args) {
    auto out = runtime::BoundedProcessRunner::run(systemctl(), args, std::string(), 120, 64 * 1024);
    if (out.status == 0) return std::nullopt;
    std::string text = out.stderrData;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "systemctl " + args.front() + " failed: " + (text.empty() ? "status " + std::to_string(out.status) : text);
}

int registerWithSystemd() {
    const std::string unitDir = paths::installPrefix() + "/share/systemd";
    for (const char* unit : kUnits)
        if (!fs::exists(unitDir + "/" + unit)) return fail("The helper's service units are missing from " + unitDir + ".");
    for (const char* unit : kUnits) {
        std::error_code ec;
        fs::copy_file(unitDir + "/" + unit, std::string("/etc/systemd/system/") + unit,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(std::string("Could not install ") + unit + ": " + ec.message() + ".");
        ::chmod((std::string("/etc/systemd/system/") + unit).c_str(), 0644);
    }
    if (auto e = runSystemctl({"daemon-reload"})) return fail(*e);
    if (auto e = runSystemctl({"enable", "--now", kUnits[0], kUnits[1]})) return fail(*e);
    return 0;
}

int unregisterWithSystemd() {
    // systemctl waits for the stop job, so the helper has ended on return.
    if (auto e = runSystemctl({"disable", "--now", kUnits[1], kUnits[0]})) return fail(*e);
    return 0;
}

// Without systemd: the same pid file and rule as scripts/helper.sh.
int startDirectly() {
    if (auto failed = directhelper::start(helperPath(), paths::helperLogFile())) return fail(*failed);
    return 0;
}

int stopDirectly() {
    if (auto failed = directhelper::stop(helperPath())) return fail(*failed);
    return 0;
}

void note(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Systemd units are disabled only where register installed them, so a
// second clean-up after a first one succeeds.
int disableWithSystemd() {
    bool installed = false;
    for (const char* unit : kUnits) installed = installed || fs::exists(std::string("/etc/systemd/system/") + unit);
    if (!installed) return 0;
    return unregisterWithSystemd();
}

// Unmounts the user-visible snapshot mounts named by the caller, each only
// when it is one of the product's read-only snapshot mounts now. False
// when one of them stayed mounted.
bool unmountOwned(const std::vector<std::string>& requested) {
    const auto table = MountTable::read();
    const std::string mountRoot = paths::userMountsDirectory();
    bool allUnmounted = true;
    for (const auto& path : requested) {
        if (auto why = ProductSnapshotMounts::refusal(path, mountRoot, table)) {
            note(*why);
            continue;
        }
        // Its path alone proves nothing: any user may make a read-only
        // subvolume below a folder of that name.
        if (!btrfs::isOwnSnapshotMount(path, table)) {
            note("Refusing " + path + ": the mount is not a snapshot in its volume's snapshot store.");
            continue;
        }
        // A mount still in use stays; the application lists it as busy. A
        // look of a moment into it is waited out.
        if (platform::unmount(path.c_str(), 0) != 0) {
            note("Could not unmount " + path + ": " + std::strerror(errno) + ".");
            allUnmounted = false;
            continue;
        }
        ::rmdir(path.c_str());
    }
    return allUnmounted;
}

// The mounts the helper's record names, its mounts of other tools'
// snapshots among them (nothing else tells those from another tool's
// mount of the same form). The record keeps those that stay, so a later
// clean-up still finds them. Run once the helper has stopped, so it makes
// no more. When the record cannot be read no mount is known to be gone,
// and it says so; so it does for each mount the record keeps as of
// unknown maker, which stays.
enum class RecordedMounts { gone, someStay, unknown };
RecordedMounts unmountRecorded() {
    const std::string mountRoot = paths::userMountsDirectory();
    auto recorded = SnapshotMountRecord::live(MountTable::read());
    if (!recorded) {
        note(recorded.error().description + " Nothing it may name was unmounted.");
        return RecordedMounts::unknown;
    }
    bool allUnmounted = true;
    for (const auto& path : recorded->made) {
        if (!SnapshotMountPlace::locate(path, mountRoot)) continue;
        // A mount still in use stays; the application lists it as busy.
        if (platform::unmount(path.c_str(), 0) != 0) {
            note("Could not unmount " + path + ": " + std::strerror(errno) + ".");
            allUnmounted = false;
            continue;
        }
        ::rmdir(path.c_str());
    }
    if (auto forgotten = SnapshotMountRecord::forgetEnded(); !forgotten) note(forgotten.error().description);
    // What the record still names once the unmounts are done: one made again
    // meanwhile at a path, or one the unmount above passed over, is left.
    auto left = SnapshotMountRecord::live(MountTable::read());
    if (!left) {
        note(left.error().description);
        return RecordedMounts::unknown;
    }
    for (const auto& path : left->made) {
        if (std::find(recorded->made.begin(), recorded->made.end(), path) == recorded->made.end() ||
            !SnapshotMountPlace::locate(path, mountRoot))
            note("Still mounted: " + path + ".");
        allUnmounted = false;
    }
    for (const auto& path : left->unknown) note(SnapshotMountRecord::unknownMakerSentence(path));
    if (!left->unknown.empty()) return RecordedMounts::unknown;
    return allUnmounted ? RecordedMounts::gone : RecordedMounts::someStay;
}

// One path a line: what would split a line or a shell word is escaped.
std::string escapedLine(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (c == '\\' || c <= ' ' || c == 0x7f) {
            char octal[6];
            std::snprintf(octal, sizeof octal, "\\0%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\n";
}

// The helper's mounts on standard output; each that may be its own or
// another program's named on standard error, and the status then says the
// list is not whole.
int listRecorded() {
    auto recorded = SnapshotMountRecord::live(MountTable::read());
    if (!recorded) return fail(recorded.error().description);
    for (const auto& path : recorded->made) std::fputs(escapedLine(path).c_str(), stdout);
    const bool written = std::fflush(stdout) == 0;
    for (const auto& path : recorded->unknown) note(SnapshotMountRecord::unknownMakerSentence(path));
    return written && recorded->unknown.empty() ? 0 : 1;
}

// The helper's own mounts for indexing, under its run folder.
void unmountIndexMounts() {
    const std::string dir = paths::helperMountsDirectory();
    auto folder = SafeFS::openDirectory(dir);
    if (!folder) return;
    auto names = SafeFS::rawEntries(*folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (!name.starts_with(".index-")) continue;
        const std::string path = dir + "/" + name;
        platform::unmount(path.c_str(), 0);
        ::unlinkat(folder->fd(), name.c_str(), AT_REMOVEDIR);
    }
}

// The users' mount folders the helper made, once empty: a folder of
// another form under such a name (a volume's mount point, a link, one that
// still holds a mount) is someone else's or still in use, and stays.
void removeUserMountFolders() {
    auto folder = SafeFS::openDirectory(paths::userMountsDirectory());
    if (!folder) return;
    auto names = SafeFS::rawEntries(*folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (!SnapshotMountPlace::isValidFolderName(name)) continue;
        if (auto removed = SafeFS::removeEmptyReaderOnlyDirectory(name, *folder); !removed)
            note("Could not remove " + paths::userMountsDirectory() + "/" + name + ": " + removed.error().description);
    }
}

// Removes a tree without following a link or entering a mount.
std::optional<std::string> removeTree(const std::string& path) {
    auto parent = SafeFS::pinParent(path);
    if (!parent) {
        if (parent.error().domain == SafeFS::kPOSIXFailureDomain && parent.error().code == ENOENT) return std::nullopt;
        return "Could not remove " + path + ": " + parent.error().description;
    }
    if (auto removed = SafeFS::removeTree(parent->second, parent->first); !removed)
        return "Could not remove " + path + ": " + removed.error().description;
    return std::nullopt;
}

// /usr/local/bin/trune and tessarune go only when they are links that lead
// to this installation's bin/trune; anything else there is someone else's.
std::optional<std::string> removeCommandLinks() {
    struct stat ours {};
    if (::stat((paths::installPrefix() + "/bin/" + paths::kCommandLineToolName).c_str(), &ours) != 0)
        return std::nullopt;
    auto folder = SafeFS::openDirectory(paths::commandLinkDirectory());
    if (!folder) return std::nullopt;
    for (const char* name : {"trune", "tessarune"}) {
        auto link = SafeFS::lstat(name, *folder);
        if (!link || !S_ISLNK(link->st_mode)) continue;
        struct stat target {};
        if (::fstatat(folder->fd(), name, &target, 0) != 0) continue;
        if (target.st_dev != ours.st_dev || target.st_ino != ours.st_ino) continue;
        if (::unlinkat(folder->fd(), name, 0) != 0 && errno != ENOENT)
            return "Could not remove " + paths::commandLinkDirectory() + "/" + name + ": " + std::strerror(errno) + ".";
    }
    return std::nullopt;
}

int cleanup(bool systemd, const std::vector<std::string>& mountPaths) {
    // The helper first, and wait for its end: a running helper would write
    // state and mount again while it is being deleted.
    if (int stopped = systemd ? disableWithSystemd() : 0; stopped != 0) return stopped;
    // A helper started directly (no systemd, or by hand beside it).
    if (int stopped = stopDirectly(); stopped != 0) return stopped;

    // A mount in use stays, and the rest of the clean-up still runs; the
    // exit status tells the caller that something is left.
    const bool ownedGone = unmountOwned(mountPaths);
    const RecordedMounts recordedGone = unmountRecorded();
    unmountIndexMounts();
    removeUserMountFolders();
    for (const auto& path : {paths::stateDirectory(), paths::supportDirectory(), paths::helperLogFile()})
        if (auto failed = removeTree(path)) return fail(*failed);
    ::rmdir(paths::helperMountsDirectory().c_str());
    ::rmdir(paths::runDirectory().c_str());
    if (auto failed = removeCommandLinks()) return fail(*failed);
    if (recordedGone == RecordedMounts::unknown) return 1;
    return ownedGone && recordedGone == RecordedMounts::gone ? 0 : static_cast<int>(app::kCleanupLeftMounts);
}

}  // namespace

int main(int argc, char** argv) {
    // Started by pkexec for a user: the installation's own root, never one
    // from the caller's environment.
    if (std::getenv("PKEXEC_UID")) ::unsetenv("TESSARUNE_ROOT");
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb != "cleanup" && (argc != 2 || (verb != "register" && verb != "unregister" && verb != "mounts")))
        return usage();
    // Listing reads what everyone may read: a user's uninstall lists its own mounts.
    if (verb == "mounts") return listRecorded();
    if (::geteuid() != 0) return fail("tessarune-service must run as root.");
    if (!fs::exists(helperPath())) return fail("The Tessarune helper is not installed at " + helperPath() + ".");
    // A test installation under TESSARUNE_ROOT never touches the machine's systemd.
    const bool systemd = sd_booted() > 0 && paths::root().empty();
    if (verb == "cleanup") return cleanup(systemd, std::vector<std::string>(argv + 2, argv + argc));
    if (verb == "register") return systemd ? registerWithSystemd() : startDirectly();
    return systemd ? unregisterWithSystemd() : stopDirectly();
}
