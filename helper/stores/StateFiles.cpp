#include "helper/stores/StateFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::stores {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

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
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return posixError("create directory", path, ENOTDIR);
    }
    std::string parent = parentOf(path);
    if (parent != path && parent != "/" && parent != ".") {
        if (auto s = makeDirectories(parent, mode); !s) return s;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return posixError("create directory", path, errno);
    return {};
}

// Opens a directory without following a link in its last component.
Result<UniqueFd> openDirectory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return posixError("open directory", path, errno);
    return fd;
}

Status makePrivateDirectory(const std::string& path) {
    if (auto s = makeDirectories(path, kDirectoryMode); !s) return s;
    auto dir = openDirectory(path);
    if (!dir) return dir.takeError();
    if (::fchmod(dir->get(), kDirectoryMode) != 0) return posixError("set permissions of", path, errno);
    if (::fchown(dir->get(), 0, 0) != 0) return posixError("set owner of", path, errno);
    return {};
}

std::string temporaryName(const std::string& name) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.tmp-{}-{:016x}", name, ::getpid(), rng());
}

// Replaces `name` inside the open directory: a new 0600 root:root file is
// created exclusively (so the secret-bearing bytes never sit in a wider
// file), filled, fsync-ed, renamed over the target, and the directory fsync-ed.
Status replaceFileInDirectory(int dirFd, const std::string& dirPath, const std::string& name, std::string_view data) {
    const std::string path = dirPath + "/" + name;
    const std::string tmp = temporaryName(name);
    UniqueFd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd) return posixError("create file", path, errno);
    auto fail = [&](std::string_view operation, int code) {
        fd.reset();
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return posixError(operation, path, code);
    };
    if (::fchown(fd.get(), 0, 0) != 0) return fail("set owner of", errno);
    if (::fchmod(fd.get(), kFileMode) != 0) return fail("set permissions of", errno);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write", errno);
        if (n == 0) return fail("write", EIO);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail("fsync", errno);
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) return fail("commit", errno);
    fd.reset();
    if (::fsync(dirFd) != 0) return posixError("fsync directory", dirPath, errno);
    return {};
}

void hardenEntry(int dirFd, const char* name, mode_t mode) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return;
    (void)::fchmod(fd.get(), mode);
    (void)::fchown(fd.get(), 0, 0);
}

}  // namespace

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
    if (!dirFd) return;
    (void)::fchmod(dirFd->get(), kDirectoryMode);
    (void)::fchown(dirFd->get(), 0, 0);
    for (const char* name : {kSchedulesFile, kVolumeClocksFile, kProtectionFile, kSettingsFile, kEmailFile,
                             kEmailOutboxFile, kNotificationsStateFile, kForeignProtectionMarker, kSnapshotNamesFile})
        hardenEntry(dirFd->get(), name, kFileMode);
    for (const char* name : {kSnapshotSizesDirectory, kSnapshotXIDsDirectory}) {
        UniqueFd sub(::openat(dirFd->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        (void)::fchmod(sub.get(), kDirectoryMode);
        (void)::fchown(sub.get(), 0, 0);
        int listFd = ::dup(sub.get());
        if (listFd < 0) continue;
        DIR* d = ::fdopendir(listFd);
        if (!d) {
            ::close(listFd);
            continue;
        }
        while (auto* entry = ::readdir(d)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            hardenEntry(sub.get(), entry->d_name, kFileMode);
        }
        ::closedir(d);
    }
}

Status ensurePrivateStateDirectory() { return makePrivateDirectory(paths::stateDirectory()); }

Status writeFileCreatingPrivateDirectory(std::string_view data, const std::string& path) {
    const std::string parent = parentOf(path);
    (void)makePrivateDirectory(parent);
    auto dir = openDirectory(parent);
    if (!dir) return dir.takeError();
    return replaceFileInDirectory(dir->get(), parent, lastComponent(path), data);
}

Status writeStateFile(std::string_view name, std::string_view data) {
    const std::string dirPath = paths::stateDirectory();
    auto dir = openDirectory(dirPath);
    if (!dir) return dir.takeError();
    return replaceFileInDirectory(dir->get(), dirPath, std::string(name), data);
}

Status createEmptyStateFile(std::string_view name) {
    const std::string path = stateFilePath(name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd) return posixError("create file", path, errno);
    if (::fchown(fd.get(), 0, 0) != 0) return posixError("set owner of", path, errno);
    if (::fchmod(fd.get(), kFileMode) != 0) return posixError("set permissions of", path, errno);
    return {};
}

FileRead readWholeFile(const std::string& path) {
    FileRead r;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return r;
        r.outcome = FileRead::Outcome::failed;
        r.error = posixError("open", path, errno);
        return r;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.outcome = FileRead::Outcome::failed;
            r.error = posixError("read", path, errno);
            r.data.clear();
            return r;
        }
        if (n == 0) break;
        r.data.append(buf, static_cast<size_t>(n));
    }
    r.outcome = FileRead::Outcome::read;
    return r;
}

bool stateFileExists(std::string_view name) {
    struct stat st {};
    return ::lstat(stateFilePath(name).c_str(), &st) == 0;
}

}  // namespace tr::stores
