/*
 * Creates or corrects the command links in one system directory, as long as the target, the homes
 * and the directories pass their checks. reconcile runs these checks in order and stops at the
 * first that fails; then it opens the directory once and handles each name relative to that
 * descriptor. Outcomes go to the log, not to the caller.
 */
#include "helper/daemon/CLISymlinkReconciler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/ReadLink.hpp"

namespace tr::daemon {

namespace msg = HelperLog::daemon;

namespace {
// Reads errno, so it has to be called before another call can overwrite it.
std::string reason() { return std::strerror(errno); }

// In a directory with the sticky bit, users cannot remove or rename entries of others, so mode
// 1777 passes while 0775 and 0777 do not.
bool writableWithoutSticky(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}
}  // namespace

CLISymlinkReconciler::Options CLISymlinkReconciler::defaultOptions() {
    Options o;
    o.target = paths::installPrefix() + "/bin/" + paths::kCommandLineToolName;
    o.usrDirectory = paths::underRoot("/usr");
    o.usrLocalDirectory = paths::underRoot("/usr/local");
    o.binDirectory = paths::commandLinkDirectory();
    o.homes = [] { return HomeDirectories::all(Date::now()); };
    return o;
}

// Compares text only and does not need the destination to exist, so links to a removed
// installation are recognised too. "/opt/Tessarune/bin/trune" leaves "/opt/Tessarune", which ends
// in the marker; "/opt/MyTessarune/bin/trune" fails because the marker begins with a slash.
bool CLISymlinkReconciler::isOwnLinkDestination(const std::string& destination) {
    const std::string suffix = "/bin/trune";
    if (destination.size() <= suffix.size() ||
        destination.compare(destination.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string installation = destination.substr(0, destination.size() - suffix.size());
    const std::string marker = "/Tessarune";
    return installation.size() >= marker.size() &&
           installation.compare(installation.size() - marker.size(), marker.size(), marker) == 0;
}

void CLISymlinkReconciler::reconcile() const {
    if (!targetIsRegularExecutable()) {
        HelperLog::warn(msg::linkTargetNotExecutable(o_.target));
        return;
    }
    if (!homeCheckAllowsLinking()) return;
    if (!ensureBinDirectory()) return;
    // O_NOFOLLOW refuses a symlink put in the directory's place since the check. The later calls
    // use this descriptor, so they stay in the directory opened here even if its path changes.
    UniqueFd dir(::open(o_.binDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        HelperLog::warn(msg::linkDirectoryOpenFailed(reason()));
        return;
    }
    for (const char* name : kLinkNames) reconcileLink(name, dir.get());
}

// lstat does not follow links, so a target that is itself a symlink is refused.
bool CLISymlinkReconciler::targetIsRegularExecutable() const {
    struct stat st {};
    return ::lstat(o_.target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// A tool inside somebody's home is linked for the whole system only when that is the sole home;
// with two or more it is refused. Without a homes function the check is skipped.
bool CLISymlinkReconciler::homeCheckAllowsLinking() const {
    if (!o_.homes) return true;
    const auto homes = o_.homes();
    for (const auto& home : homes) {
        // The added slash keeps the match to whole path components: home "/home/a" contains
        // "/home/a/x" but not "/home/ab/x".
        const bool inside = o_.target == home.path ||
                            (o_.target.size() > home.path.size() && o_.target.compare(0, home.path.size() + 1, home.path + "/") == 0);
        if (!inside) continue;
        if (homes.size() == 1) return true;
        HelperLog::warn(msg::linkTargetInsideHome(o_.target, home.username, homes.size()));
        return false;
    }
    return true;
}

bool CLISymlinkReconciler::ensureBinDirectory() const {
    // Both parents must already exist as real directories; only the last directory is ever created
    // here. lstat makes a symlinked parent fail the directory test.
    for (const auto& path : {o_.usrDirectory, o_.usrLocalDirectory}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            HelperLog::warn(msg::linkParentMissing(path));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            HelperLog::warn(msg::linkParentNotDirectory(path));
            return false;
        }
        if (writableWithoutSticky(st)) {
            HelperLog::warn(msg::linkParentWritable(path));
            return false;
        }
    }
    struct stat st {};
    if (::lstat(o_.binDirectory.c_str(), &st) != 0) {
        // Any lstat failure leads here, not just a missing directory; in the other cases mkdir
        // fails as well and its error is logged.
        if (::mkdir(o_.binDirectory.c_str(), 0755) != 0) {
            HelperLog::warn(msg::linkDirectoryCreateFailed(reason()));
            return false;
        }
        // The umask may have narrowed the mode; owner and mode are fixed here.
        (void)!::chown(o_.binDirectory.c_str(), 0, 0);
        (void)!::chmod(o_.binDirectory.c_str(), 0755);
        HelperLog::info(msg::linkDirectoryCreated());
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        HelperLog::warn(msg::linkDirectoryNotDirectory());
        return false;
    }
    if (writableWithoutSticky(st)) {
        HelperLog::warn(msg::linkDirectoryWritable());
        return false;
    }
    return true;
}

void CLISymlinkReconciler::reconcileLink(const char* name, int directory) const {
    struct stat st {};
    // Looks at the entry itself, so a dangling link counts as present instead of being taken for a
    // free name.
    if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return createLink(name, directory);
        HelperLog::warn(msg::linkStatFailed(name, reason()));
        return;
    }
    if (!S_ISLNK(st.st_mode)) {
        HelperLog::warn(msg::linkNotSymlink(name));
        return;
    }
    // A link that cannot be read, or that points elsewhere, falls through to the warning at the
    // end and stays untouched.
    if (std::string destination; readLinkAt(directory, name, destination) == 0) {
        if (destination == o_.target) return;
        if (isOwnLinkDestination(destination)) {
            // symlinkat does not replace an existing name, so the old link has to go first. For a
            // moment the name does not exist.
            if (::unlinkat(directory, name, 0) != 0) {
                HelperLog::warn(msg::linkReplaceFailed(name, reason()));
                return;
            }
            return createLink(name, directory);
        }
    }
    HelperLog::warn(msg::linkUnrelated(name));
}

void CLISymlinkReconciler::createLink(const char* name, int directory) const {
    // Fails if the name has appeared in the meantime, so nothing is overwritten.
    if (::symlinkat(o_.target.c_str(), directory, name) != 0) {
        HelperLog::warn(msg::linkCreateFailed(name, reason()));
        return;
    }
    HelperLog::info(msg::linkCreated(name, o_.target));
}

}  // namespace tr::daemon
