/*
 * Prepares the folder a volume is to be mounted on and hands that folder's ownership to the
 * mounted volume afterwards. Paths first go through resolvedMountpointPath, so the place checks
 * and the opening work on a path whose links are followed as far as possible.
 * refuseMountpointTarget judges a path by name and accepts a missing one,
 * createMountpointDirectory fills the gap, and openMountpointTarget needs the folder to exist and
 * repeats the checks on one open descriptor. adoptMountpointOwnership belongs after the mount,
 * since it refuses a path with nothing mounted on it. No state is kept between calls.
 */
#include "helper/service/ServiceMountPoints.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <plist/plist.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/VolumeServiceMessages.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/core/PathBelow.hpp"
#include "shared/core/ReadLink.hpp"

namespace tr::service {

namespace msg = HelperLog::service;

namespace {

// realpath needs every component to exist, so a missing path, a dangling link and a directory that
// may not be searched all give nothing.
std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return std::string(buffer);
    return std::nullopt;
}

// Splits at the last slash: "/mnt/usb" gives "/mnt" and "usb", "/usb" gives "/" and "usb", and
// "usb" gives "." and "usb". A trailing slash leaves the last part empty.
std::pair<std::string, std::string> splitParent(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// An empty root matches nothing. "/" is answered here without asking isBelow.
bool isUnder(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    return root == "/" || isBelow(path, root);
}

// Nothing comes back for an unknown uid, an empty home field, or an entry that does not fit the
// buffer, which getpwuid_r reports as an error. The caller then simply has one allowed place
// fewer.
std::optional<std::string> homeOf(uint32_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir || !*pw.pw_dir)
        return std::nullopt;
    return std::string(pw.pw_dir);
}

// `why` completes the sentence that begins with the mount point's name, so it starts with a verb
// and has no full stop.
Error mountpointRefusal(const std::string& path, std::string_view why) {
    return TessaruneError::make(TessaruneErrorCode::invalidMountPath,
                                fmt::format("Mountpoint \"{}\" {}.", path, why));
}

// Under the user mount root, /mnt or the requesting user's home (each also
// as its links resolve).
bool isAllowedPlace(const std::string& resolved, std::optional<uint32_t> peerUID) {
    std::vector<std::string> roots;
    for (const std::string& root : {paths::userMountsDirectory(), paths::underRoot("/mnt")}) {
        roots.push_back(root);
        if (auto r = realPath(root)) roots.push_back(*r);
    }
    // Without a peer uid no home counts, which leaves only the two shared places.
    if (peerUID)
        if (auto home = homeOf(*peerUID)) {
            roots.push_back(*home);
            if (auto r = realPath(*home)) roots.push_back(*r);
        }
    // A root of "/" is skipped: an account whose home is "/" would otherwise make the whole file
    // system an allowed place.
    bool allowed = false;
    for (const auto& root : roots) allowed = allowed || (root != "/" && isUnder(resolved, root));
    return allowed;
}

// Opens a path for O_PATH use without following a link anywhere on it.
UniqueFd openWithoutLinks(const std::string& path) {
    // openat2 applies the no-link rule to every component, whereas O_NOFOLLOW covers just the last
    // one. An invalid result leaves the reason in errno, which the callers turn into their message
    // or log line.
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(static_cast<int>(fd));
    // Kernels before 5.6: one component at a time, none of them a link.
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t i = 0;
    // For "/mnt/usb" the first slash yields an empty part that is skipped, then "mnt" and "usb"
    // are opened in turn. Doubled slashes are skipped the same way, and a failed step ends the
    // loop with an invalid descriptor.
    while (at && i < path.size()) {
        auto next = path.find('/', i);
        if (next == std::string::npos) next = path.size();
        if (next > i) {
            const std::string part = path.substr(i, next - i);
            // openat is evaluated before reset closes the old descriptor, so each step starts from
            // a directory that is still held open.
            at.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        i = next + 1;
    }
    return at;
}

}  // namespace

// With "/mnt/new" missing, "/mnt" is resolved and "/new" appended; a parent of "/" becomes empty
// first, so the result is "/new" and not "//new". Only one missing level is bridged: if the parent
// is missing too, the path returns as given and may still contain links.
std::string resolvedMountpointPath(const std::string& path) {
    if (auto r = realPath(path)) return *r;
    auto [parent, last] = splitParent(path);
    if (auto r = realPath(parent)) return (*r == "/" ? "" : *r) + "/" + last;
    return path;
}

std::optional<MountpointOwner> directoryOwner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return MountpointOwner{st.st_uid, st.st_gid};
}

// Example: a root-owned "/media/ann/usb" in a folder of uid 1000 yields 1000. If both belong to
// root, the answer is root, and adoptMountpointOwnership then changes nothing.
std::optional<MountpointOwner> mountpointOwner(const std::string& path) {
    const std::string resolved = resolvedMountpointPath(path);
    auto own = directoryOwner(resolved);
    auto parent = directoryOwner(splitParent(resolved).first);
    if (!own) return parent;
    if (own->uid == 0 && parent && parent->uid != 0) return parent;
    return own;
}

std::optional<MountpointOwner> peerOwner(std::optional<uint32_t> peerUID) {
    if (!peerUID || *peerUID == 0) return std::nullopt;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(*peerUID, &pw, buf.data(), buf.size(), &result) != 0 || !result) return std::nullopt;
    return MountpointOwner{*peerUID, pw.pw_gid};
}

// Nothing returned means accepted. The answer describes the path only at this moment, so
// openMountpointTarget checks again on the descriptor that is used for the mount.
std::optional<Error> refuseMountpointTarget(const std::string& path, std::optional<uint32_t> peerUID) {
    const std::string resolved = resolvedMountpointPath(path);
    if (!isAllowedPlace(resolved, peerUID))
        return mountpointRefusal(path, "must lie under /media, /mnt or your home folder");
    // lstat does not follow a link in the last component. A dangling link, which realpath could
    // not resolve, is therefore seen as a link and refused as not being a directory.
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0) {
        // A missing folder is acceptable here, because createMountpointDirectory can make it
        // later.
        if (errno == ENOENT) return std::nullopt;
        return mountpointRefusal(path, fmt::format("cannot be checked ({})", std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return mountpointRefusal(path, "exists and is not a directory");
    // Asked before the emptiness test, so that an occupied mount point gets this reason and not
    // the one about its contents.
    if (TessaruneXPC::isMountedSnapshotPath(resolved)) return mountpointRefusal(path, "already has a volume mounted on it");
    UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto empty = fd ? SafeFS::isEmptyDirectory(fd.get()) : std::nullopt;
    if (!empty) return mountpointRefusal(path, "cannot be opened");
    if (!*empty) return mountpointRefusal(path, "is not an empty directory");
    return std::nullopt;
}

// The process id is written out because "/proc/self" would mean the child once the child reads it.
// The text is valid only while this object keeps the descriptor open.
std::string MountpointTarget::mountArgument() const {
    // The mount runs in a child process (our diskutil): it reaches the
    // descriptor through this process's /proc entry.
    return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_.get());
}

// The folder must exist already: a missing one fails in openWithoutLinks and is refused as "cannot
// be opened".
Result<MountpointTarget> openMountpointTarget(const std::string& path, std::optional<uint32_t> peerUID) {
    const std::string resolved = resolvedMountpointPath(path);
    MountpointTarget target;
    target.fd_ = openWithoutLinks(resolved);
    if (!target.fd_) {
        // These tests read the errno left by openWithoutLinks, so no other call may come between.
        // openat2 reports ELOOP when it meets a link, and resolvedMountpointPath has already
        // followed those it could.
        if (errno == ENOTDIR) return mountpointRefusal(path, "exists and is not a directory");
        if (errno == ELOOP || errno == EXDEV) return mountpointRefusal(path, "changed while it was being checked");
        return mountpointRefusal(path, fmt::format("cannot be opened ({})", std::strerror(errno)));
    }
    // The kernel's link for the descriptor names the folder actually opened. The place check below
    // uses that name and not `resolved`, which may have come to mean another folder since.
    const std::string self = fmt::format("/proc/self/fd/{}", target.fd_.get());
    if (readLinkAt(AT_FDCWD, self.c_str(), target.path_) != 0 || target.path_.empty())
        return mountpointRefusal(path, "cannot be opened");
    if (!isAllowedPlace(target.path_, peerUID))
        return mountpointRefusal(path, "must lie under /media, /mnt or your home folder");
    // An empty path with AT_EMPTY_PATH makes statx look at the descriptor itself, so the path is
    // not walked a second time.
    struct statx sx {};
    if (::statx(target.fd_.get(), "", AT_EMPTY_PATH, STATX_TYPE, &sx) != 0 || !S_ISDIR(sx.stx_mode))
        return mountpointRefusal(path, "exists and is not a directory");
    // The mask says whether the kernel reports this attribute at all. Where it does not, this test
    // refuses nothing and the emptiness test below still applies.
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return mountpointRefusal(path, "already has a volume mounted on it");
    auto empty = SafeFS::isEmptyDirectory(target.fd_.get());
    if (!empty) return mountpointRefusal(path, "cannot be opened");
    if (!*empty) return mountpointRefusal(path, "is not an empty directory");
    return target;
}

// Success means that an entry exists, not that it is a directory or has the wanted owner. Only the
// last directory is given to `owner`; parents created on the way are not.
Status createMountpointDirectory(const std::string& path, const std::optional<MountpointOwner>& owner) {
    const std::string resolved = resolvedMountpointPath(path);
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) == 0) return {};
    auto [parentPath, last] = splitParent(resolved);
    auto parent = SafeFS::openCreatingIntermediates(parentPath, 0755, nullptr);
    if (!parent.ok()) return parent.error();
    auto created = SafeFS::createChildDirectory(last, *parent, 0755);
    if (!created.ok()) {
        // Another process may create the directory between the lstat and this call. That counts as
        // an existing entry, and its owner stays as it is.
        if (SafeFS::isPOSIXFailure(created.error()) && created.error().code == EEXIST) return {};
        return created.error();
    }
    // Changed through the new directory's descriptor, so the change cannot land on something else
    // of that name. A failure is only logged, since the directory is there and can be mounted on.
    if (owner && owner->uid != 0 && ::fchown(created->fd(), owner->uid, owner->gid) != 0)
        HelperLog::warn(msg::mountpointChownNewFailed(resolved, std::strerror(errno)));
    return {};
}

// A failed command, empty or unreadable output, a root that is not a dictionary and a missing or
// non-text entry all give the same empty answer, so callers cannot tell these cases apart.
std::optional<std::string> volumeUUIDForDevice(const std::string& deviceOrPath) {
    auto out = runtime::BoundedProcessRunner::run(apfs::APFSManager::diskutilPath(), {"info", "-plist", deviceOrPath},
                                                  std::string(), 120, 8388608);
    if (out.status != 0 || out.stdoutData.empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(out.stdoutData.data(), static_cast<uint32_t>(out.stdoutData.size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::string> uuid;
    if (plist_get_node_type(root) == PLIST_DICT)
        if (plist_t node = plist_dict_get_item(root, "VolumeUUID"); node && plist_get_node_type(node) == PLIST_STRING) {
            // plist_get_string_val allocates a copy that must be freed here. The node itself
            // belongs to `root` and goes with it in plist_free, which is why `root` is released
            // last.
            char* value = nullptr;
            plist_get_string_val(node, &value);
            if (value) uuid = std::string(value);
            ::free(value);
        }
    plist_free(root);
    return uuid;
}

// False covers both "nothing to do" (no owner, or root) and a refusal or failure.
bool adoptMountpointOwnership(const std::optional<MountpointOwner>& owner, const std::string& path,
                              const std::optional<std::string>& expectedVolumeUUID) {
    if (!owner || owner->uid == 0) return false;
    const std::string resolved = resolvedMountpointPath(path);
    // No link anywhere on the way: the chown must reach the volume that was
    // mounted there, never a folder a link points at now.
    UniqueFd held = openWithoutLinks(resolved);
    // fchown does not accept an O_PATH descriptor, so the folder is opened again for reading.
    // Opening "." relative to `held` reaches the same folder without walking the path again.
    UniqueFd fd(held ? ::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!fd) {
        HelperLog::warn(msg::mountpointOpenFailed(resolved, std::strerror(errno)));
        return false;
    }
    struct stat st {};
    struct stat parent {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lstat(splitParent(resolved).first.c_str(), &parent) != 0) return false;
    // Every btrfs subvolume has a device number of its own, so the mount
    // table, not st_dev, tells whether something is mounted here.
    if (!TessaruneXPC::isMountedSnapshotPath(resolved)) {
        HelperLog::warn(msg::mountpointNotMounted(resolved));
        return false;
    }
    // Comes before the UUID check, so a volume that already has the right owner does not cost a
    // diskutil run.
    if (st.st_uid == owner->uid && st.st_gid == owner->gid) return true;
    // UUIDs are compared without regard to case. Only a UUID that was found and differs stops the
    // change; when none can be read, it goes ahead.
    if (expectedVolumeUUID)
        if (auto found = volumeUUIDForDevice(resolved); found && toLower(*found) != toLower(*expectedVolumeUUID)) {
            HelperLog::warn(msg::mountpointHoldsOther(resolved, *found, *expectedVolumeUUID));
            return false;
        }
    if (::fchown(fd.get(), owner->uid, owner->gid) != 0) {
        HelperLog::warn(msg::mountpointChownFailed(resolved, owner->uid, owner->gid, std::strerror(errno)));
        return false;
    }
    HelperLog::info(msg::mountpointOwned(resolved, owner->uid, owner->gid));
    return true;
}

}  // namespace tr::service
