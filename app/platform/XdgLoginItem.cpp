/*
 * Switches starting at login on and off by writing, reading and deleting one desktop entry in an
 * autostart folder. Nothing is cached: each query opens the folder and reads the entry again, so a
 * change made by another program counts at the next call. Registering and unregistering are tied
 * together by the marker file, which the first leaves in a new folder and the second looks for
 * after deleting the entry.
 */
#include "app/platform/XdgLoginItem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "shared/safefs/SafeFS.hpp"

namespace tr::app {

XdgLoginItem::XdgLoginItem(std::string directory, std::string executable, std::function<void()> openFolder)
    : directory_(directory.empty() ? autostartDirectory() : std::move(directory)),
      executable_(std::move(executable)),
      openFolder_(std::move(openFolder)) {}

std::string XdgLoginItem::autostartDirectory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative value is passed over, as the XDG rules ask: "/cfg" gives "/cfg/autostart", while
    // "cfg" falls through to HOME.
    if (xdg && *xdg == '/') return std::string(xdg) + "/autostart";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.config/autostart";
}

std::string XdgLoginItem::entryText(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tessarune\n"
           "Comment=Snapshots of your volumes\n"
           "Exec=\"" + executable + "\"\n"
           "Icon=com.brambleoak.tessarune\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool XdgLoginItem::isEnabled() {
    auto dir = SafeFS::openDirectory(directory_);
    if (!dir) return false;
    // With O_NOFOLLOW a symbolic link under the entry's name fails to open, so it reads as
    // disabled.
    int fd = ::openat(dir->fd(), kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    UniqueFd owned(fd);
    std::string text;
    char buf[4096];
    // Reading stops after about 1 MiB, so a huge file cannot fill memory.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Hidden=true") return false;
    }
    return true;
}

Status XdgLoginItem::registerItem() {
    struct stat st {};
    // This must be looked up before the next step creates the folder; afterwards it would be found
    // every time and no marker would be written.
    const bool existed = ::lstat(directory_.c_str(), &st) == 0;
    auto dir = SafeFS::openCreatingIntermediates(directory_, 0700, [](const SafeFS::Directory&) { return Status(); });
    if (!dir) return dir.takeError();
    if (!existed)
        if (auto marked = SafeFS::writeFile("", kMadeMarkerName, *dir, 0600, ::getuid(), ::getgid()); !marked)
            return marked;
    return SafeFS::writeFile(entryText(executable_), kFileName, *dir, 0644, ::getuid(), ::getgid());
}

Status XdgLoginItem::unregisterItem() {
    auto dir = SafeFS::openDirectory(directory_);
    if (!dir) return {};
    // An entry that is already gone is no error, so unregistering twice succeeds.
    if (::unlinkat(dir->fd(), kFileName, 0) != 0 && errno != ENOENT)
        return SafeFS::POSIXFailure{"unlink", kFileName, errno}.toError();
    // A folder we made goes when it is empty; one that holds other entries is
    // shared from now on and stays, unmarked.
    if (::unlinkat(dir->fd(), kMadeMarkerName, 0) == 0) ::rmdir(directory_.c_str());
    return {};
}

void XdgLoginItem::openSettings() {
    if (openFolder_) openFolder_();
}

}  // namespace tr::app
