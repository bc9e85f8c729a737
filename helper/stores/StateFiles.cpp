/*
 * Reads, writes, creates and removes files of the helper's state directory, and keeps them owned
 * by root with private modes. The writers open the target directory first and hand it to SafeFS
 * with the data; they differ in whether the directory is created beforehand and in how much is
 * synced. Hardening works through descriptors and ignores failures, while the other operations
 * report theirs, with errno kept in the error where a system call made here failed. Reading keeps
 * a missing file apart from a failed read, so that a store can start empty without hiding an
 * error.
 */
#include "helper/stores/StateFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::stores {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "."; the last two are where makeDirectories()
// stops climbing.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p: every directory it creates gets `mode`.
Status makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return posixError("create directory", path, ENOENT);
    struct stat st {};
    // stat follows links, so a link to a directory passes as an existing directory here.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return posixError("create directory", path, ENOTDIR);
    }
    std::string parent = parentOf(path);
    // Parents come first: with only "/a" present, "/a/b/c" creates "/a/b" and then "/a/b/c".
    if (parent != path && parent != "/" && parent != ".") {
        if (auto s = makeDirectories(parent, mode); !s) return s;
    }
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return posixError("create directory", path, errno);
    return {};
}

// Opens a directory without following a link in its last component.
Result<UniqueFd> openDirectory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return posixError("open directory", path, errno);
    return fd;
}

// The parent is created as needed; the directory itself is reached without
// following a link and gets 0700 root:root through its descriptor (a link or
// file in its place is replaced).
Result<SafeFS::Directory> makePrivateDirectory(const std::string& path) {
    (void)makeDirectories(parentOf(path), kDirectoryMode);
    auto pinned = SafeFS::pinParent(path);
    if (!pinned) return pinned.takeError();
    return SafeFS::ensureChildDirectory(pinned->second, pinned->first, kDirectoryMode, 0, 0);
}

// An existing directory, its last component not followed.
Result<SafeFS::Directory> openExistingDirectory(const std::string& path) {
    auto pinned = SafeFS::pinParent(path);
    if (!pinned) return pinned.takeError();
    return SafeFS::openChildDirectory(pinned->second, pinned->first);
}

// Mode and owner are set through the descriptor, so they reach the file that was opened even if
// its name is replaced meanwhile. A link fails to open and is left alone, as is a missing file.
// O_NONBLOCK keeps the open from waiting for a writer when the entry is a named pipe.
void hardenEntry(int dirFd, const char* name, mode_t mode) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return;
    (void)::fchmod(fd.get(), mode);
    (void)::fchown(fd.get(), 0, 0);
}

}  // namespace

// The caller passes the code because errno may change during formatting. Operation "open", path
// "/x" and ENOENT give "open failed for /x: No such file or directory".
Error posixError(std::string_view operation, std::string_view path, int code) {
    Error e;
    e.domain = kPOSIXErrorDomain;
    e.code = code;
    e.description = fmt::format("{} failed for {}: {}", operation, path, std::strerror(code));
    return e;
}

std::string stateFilePath(std::string_view name) { return paths::stateDirectory() + "/" + std::string(name); }

void hardenStateDirectory() {
    const std::string dir = paths::stateDirectory();
    (void)makeDirectories(dir, kDirectoryMode);
    auto dirFd = openDirectory(dir);
    // Without the directory's descriptor nothing below can be reached, so the pass ends quietly.
    if (!dirFd) return;
    (void)::fchmod(dirFd->get(), kDirectoryMode);
    (void)::fchown(dirFd->get(), 0, 0);
    for (const char* name : {kSchedulesFile, kVolumeClocksFile, kProtectionFile, kSettingsFile, kEmailFile,
                             kEmailOutboxFile, kNotificationsStateFile, kForeignProtectionMarker, kSnapshotNamesFile,
                             kHistoryDatabaseFile, kHistoryLogFile, kHistoryIndexFile, kHistoryLoadMarkerFile,
                             kRestoreOrphansFile, kLowSpaceWaitsFile})
        hardenEntry(dirFd->get(), name, kFileMode);
    // The names inside the cache folders are not fixed, so each folder is listed and its entries
    // are hardened one by one.
    for (const char* name : {kSnapshotSizesDirectory, kSnapshotXIDsDirectory}) {
        UniqueFd sub(::openat(dirFd->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        (void)::fchmod(sub.get(), kDirectoryMode);
        (void)::fchown(sub.get(), 0, 0);
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
        // serves the listing, while sub stays open for hardenEntry().
        int listFd = ::dup(sub.get());
        if (listFd < 0) continue;
        DIR* d = ::fdopendir(listFd);
        // A failed fdopendir has not taken the descriptor over, so it must be closed by hand.
        if (!d) {
            ::close(listFd);
            continue;
        }
        while (auto* entry = ::readdir(d)) {
            // Hardening "." would give the folder itself mode 0600 and take away the search
            // permission needed to reach its files; ".." would do the same to the state directory.
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            hardenEntry(sub.get(), entry->d_name, kFileMode);
        }
        ::closedir(d);
    }
}

void hardenStateFile(std::string_view name) {
    auto dirFd = openDirectory(paths::stateDirectory());
    if (!dirFd) return;
    hardenEntry(dirFd->get(), std::string(name).c_str(), kFileMode);
}

Status ensurePrivateStateDirectory() {
    auto dir = makePrivateDirectory(paths::stateDirectory());
    if (!dir) return dir.takeError();
    return {};
}

// A failure to create or adjust the parent is not returned. The open that follows decides, so a
// parent that exists and can be opened still gets its file.
Status writeFileCreatingPrivateDirectory(std::string_view data, const std::string& path) {
    const std::string parent = parentOf(path);
    (void)makePrivateDirectory(parent);
    auto dir = openExistingDirectory(parent);
    if (!dir) return dir.takeError();
    return SafeFS::writeFile(data, lastComponent(path), *dir, kFileMode, 0, 0);
}

Status writeCacheFileCreatingPrivateDirectory(std::string_view data, const std::string& path) {
    const std::string parent = parentOf(path);
    (void)makePrivateDirectory(parent);
    auto dir = openExistingDirectory(parent);
    if (!dir) return dir.takeError();
    return SafeFS::writeCacheFile(data, lastComponent(path), *dir, kFileMode, 0, 0);
}

// Does not create the directory: when it is missing, the open fails and its error is returned.
Status writeStateFile(std::string_view name, std::string_view data) {
    auto dir = openExistingDirectory(paths::stateDirectory());
    if (!dir) return dir.takeError();
    return SafeFS::writeFile(data, name, *dir, kFileMode, 0, 0);
}

Status writeStateFileWithoutFolderSync(std::string_view name, std::string_view data) {
    auto dir = openExistingDirectory(paths::stateDirectory());
    if (!dir) return dir.takeError();
    return SafeFS::writeFileWithoutFolderSync(data, name, *dir, kFileMode, 0, 0);
}

Status writeStateFileEnsuringDirectory(std::string_view name, std::string_view data) {
    if (auto s = ensurePrivateStateDirectory(); !s) return s;
    return writeStateFile(name, data);
}

Status createEmptyStateFile(std::string_view name) {
    const std::string path = stateFilePath(name);
    // O_EXCL makes an existing file, or a link of that name, fail with EEXIST and stay untouched.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd) return posixError("create file", path, errno);
    if (::fchown(fd.get(), 0, 0) != 0) return posixError("set owner of", path, errno);
    // The mode given to open is reduced by the process umask; this sets exactly 0600.
    if (::fchmod(fd.get(), kFileMode) != 0) return posixError("set permissions of", path, errno);
    return {};
}

Status removeStateFilesWithPrefix(std::string_view prefix) {
    const std::string dir = paths::stateDirectory();
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // No directory means there is nothing to remove, which counts as success.
    if (!dirFd) return errno == ENOENT ? Status{} : posixError("open", dir, errno);
    auto folder = SafeFS::adoptDirectory(std::move(dirFd));
    if (!folder) return folder.takeError();
    auto names = SafeFS::rawEntries(*folder);
    if (!names) return names.takeError();
    // The prefix "history.sqlite3-staging" matches the staging file of each volume but not
    // "history.sqlite3-wal". A file that vanished in the meantime is accepted; another error ends
    // the loop, leaving later matches in place.
    for (const auto& name : *names)
        if (std::string_view(name).starts_with(prefix) && ::unlinkat(folder->fd(), name.c_str(), 0) != 0 &&
            errno != ENOENT)
            return posixError("remove", dir + "/" + name, errno);
    return {};
}

FileRead readWholeFile(const std::string& path) {
    FileRead r;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Only ENOENT leaves the default outcome, missing. A link in the last component is refused
        // by O_NOFOLLOW and counts as failed.
        if (errno == ENOENT) return r;
        r.outcome = FileRead::Outcome::failed;
        r.error = posixError("open", path, errno);
        return r;
    }
    char buf[65536];
    // One read may return less than the buffer holds, so only 0 marks the end. A file of 150000
    // bytes may arrive as 65536, 65536 and 18928 bytes, then 0.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.outcome = FileRead::Outcome::failed;
            r.error = posixError("read", path, errno);
            // Drops the part already read, so a caller cannot mistake it for the whole file.
            r.data.clear();
            return r;
        }
        if (n == 0) break;
        r.data.append(buf, static_cast<size_t>(n));
    }
    r.outcome = FileRead::Outcome::read;
    return r;
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing. Other
// lstat failures also answer false.
bool stateFileExists(std::string_view name) {
    struct stat st {};
    return ::lstat(stateFilePath(name).c_str(), &st) == 0;
}

}  // namespace tr::stores
