// Creating, deleting, mounting and unmounting snapshots, and the sweep of
// indexing mounts an earlier run left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/HookRegistry.hpp"
#include "helper/apfs/SnapshotLayerLog.hpp"
#include "helper/stores/StateFiles.hpp"
#include "platform/btrfs/SnapshotCalls.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::apfs {
namespace {

// Counts the first, unsuffixed name: the retries use -2 to -8.
constexpr int kMaxCreateNames = 8;
constexpr const char* kIndexingPrefix = ".index-";

Error make(TessaruneErrorCode code, std::string text) { return TessaruneError::make(code, std::move(text)); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// mkdir -p: each missing component with `mode`, root-owned. An existing
// directory is accepted unchanged.
Status makeDirectories(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return stores::posixError("create directory", path, ENOTDIR);
    }
    auto slash = path.rfind('/');
    // Recurses until a component exists. For /a/b/c with only /a present, /a/b is made first and
    // then /a/b/c. A slash at position 0 means that the parent is the root, which needs no making.
    if (slash != std::string::npos && slash > 0) {
        auto parent = makeDirectories(path.substr(0, slash), mode);
        if (!parent) return parent;
    }
    // EEXIST is accepted because another thread may have made the directory since the stat above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return stores::posixError("create directory", path, errno);
    ::chmod(path.c_str(), mode);  // the umask must not widen or narrow it
    if (::chown(path.c_str(), 0, 0) != 0) return stores::posixError("set owner of", path, errno);
    return {};
}

// The creation order of each volume (lower-case UUID), process-wide: every
// creator takes it from its creation to its registration.
std::mutex& creationOrderOf(const std::string& volumeUUID) {
    static std::mutex registryLock;
    static auto* orders = new std::map<std::string, std::unique_ptr<std::mutex>>();
    std::string key = volumeUUID;
    // The same UUID in upper and lower case must lead to the same mutex, or two creators could
    // work on one volume side by side.
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Guards the map, not the creation: it is released on return, so waiting for one volume does
    // not hold up the others. Entries are never removed, which keeps the returned reference valid.
    std::lock_guard guard(registryLock);
    auto& order = (*orders)[key];
    if (!order) order = std::make_unique<std::mutex>();
    return *order;
}

// Only under a test root (see kTestRootCreationHoldFile).
void waitWhileTestHoldsCreation(std::string_view label) {
    if (paths::root().empty()) return;
    const std::string hold = paths::underRoot(kTestRootCreationHoldFile);
    for (;;) {
        std::ifstream in(hold);
        if (!in) return;
        std::string held;
        std::getline(in, held);
        // Looks again every 50 ms until the file is gone, or its first line is empty or names
        // another label.
        if (held.empty() || held != label) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

APFSManager::APFSManager() : log_("com.brambleoak.tessarune.helper", "snapshots") {}

std::string APFSManager::permissionDeniedDescription(const std::string& path, int err) {
    std::string text = "open(" + path + ") failed: " + std::strerror(err);
    if (err == EACCES || err == EPERM)
        text += ". Tessarune does not have permission to read this volume."
                " Its helper runs as root, so a security policy (such as AppArmor or SELinux)"
                " may be refusing it; allow it, then re-index the volume.";
    return text;
}

std::string APFSManager::makeSnapshotName(std::string_view label, SnapshotNameInfo::Kind kind, Date date) {
    return SnapshotNameInfo::compose(kind, label, date);
}

// Returns the name that was really used, which differs from the first composed one if that was
// taken. Only EEXIST leads to another try; other errors end the call at once.
Result<std::string> APFSManager::createSnapshot(const VolumeInfo& volume, std::string_view label,
                                                SnapshotNameInfo::Kind kind, Date date) const {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make(TessaruneErrorCode::snapshotCreateFailed, permissionDeniedDescription(volume.mountPoint, errno));
    const std::string sanitized = SnapshotNameInfo::sanitizeLabel(label);
    std::string name = makeSnapshotName(label, kind, date);
    for (int attempt = 1;; ++attempt) {
        if (platform::fs_snapshot_create(fd.get(), name.c_str(), 0) == 0) break;
        int err = errno;
        if (err != EEXIST || attempt == kMaxCreateNames)
            return make(TessaruneErrorCode::snapshotCreateFailed, std::string("fs_snapshot_create failed: ") + std::strerror(err));
        // The suffix must survive the length cap, or every retry would
        // compose the name that already exists: shorten the label instead.
        const std::string suffix = "-" + std::to_string(attempt + 1);
        // What the cap leaves for the label after the label-free name and one separator. With a
        // cap of 64 and a label-free name of 40, room is 23, so "-2" leaves 21 bytes for the
        // label. The subtractions are unsigned, so the cap has to leave room for at least the
        // suffix.
        const size_t room = SnapshotNameInfo::maxComposedNameLength - makeSnapshotName("", kind, date).size() - 1;
        // Starts from the original label each time, so the suffixes replace one another (-2, then
        // -3) and do not pile up.
        std::string base = sanitized.size() + suffix.size() > room ? sanitized.substr(0, room - suffix.size()) : sanitized;
        name = makeSnapshotName(base + suffix, kind, date);
    }
    log_.info(fmt::format("Created snapshot {} on {}", name, volume.bsdName));
    // Runs on this thread before the name is returned. Under createSnapshotInOrder the volume's
    // creation order is still held, so a handler that takes it for the same volume would deadlock.
    if (auto handler = hooks().changedHandler()) handler(volume.uuid);
    return name;
}

Result<std::string> APFSManager::createSnapshotInOrder(const VolumeInfo& volume, std::string_view label,
                                                       SnapshotNameInfo::Kind kind, Date date,
                                                       const CreationRegistrar& registrar) const {
    std::lock_guard order(creationOrderOf(volume.uuid));
    auto created = createSnapshot(volume, label, kind, date);
    if (!created.ok()) return created;
    waitWhileTestHoldsCreation(label);
    if (!registrar) return created;
    // From here on the snapshot exists, so a failed or empty lookup is logged and the name is
    // still returned as a success. The registrar runs with the order held and must not take it
    // again.
    auto record = snapshotRecordNamed(volume, *created);
    if (record.ok() && *record) registrar(**record);
    else log_.error(fmt::format("Created snapshot {} on {} but could not read its XID; the next reconcile records it",
                                *created, volume.bsdName));
    return created;
}

// The lock belongs to the caller. It must be released before the same thread calls
// createSnapshotInOrder for this volume, because the mutex is not recursive.
std::unique_lock<std::mutex> APFSManager::holdCreationOrder(const VolumeInfo& volume) const {
    return std::unique_lock(creationOrderOf(volume.uuid));
}

Status APFSManager::deleteSnapshot(const VolumeInfo& volume, const std::string& name) const {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make(TessaruneErrorCode::snapshotDeleteFailed, permissionDeniedDescription(volume.mountPoint, errno));
    if (platform::fs_snapshot_delete(fd.get(), name.c_str(), 0) != 0) {
        // btrfs refuses to delete a subvolume that is mounted: say which and how.
        if (errno == EBUSY)
            return make(TessaruneErrorCode::snapshotDeleteFailed,
                        fmt::format("The snapshot {} is mounted or in use, so it cannot be deleted. Unmount it first "
                                    "(trune unmount {}@{}), or delete it with trune destroy -f.",
                                    name, volume.name, name));
        return make(TessaruneErrorCode::snapshotDeleteFailed, std::string("fs_snapshot_delete failed: ") + std::strerror(errno));
    }
    // Closed first, so that the volume is not kept open through this descriptor while the handler
    // works.
    fd.reset();
    if (auto handler = hooks().changedHandler()) handler(volume.uuid);
    return {};
}

Status APFSManager::ensureMountRoot(const std::string& directory) {
    const std::string internal = TessaruneXPC::internalMountRoot();
    // The helper's own mounts show snapshots with their old rights, reached
    // by no one else: the folder above them is 0700 root, made so each time.
    if (startsWith(directory, internal + "/")) {
        // Splits the path at its last slash: /x/y/z gives /x/y and z. The parent is opened without
        // following symbolic links, and the child is then made relative to that descriptor, not by
        // looking the path up again.
        const auto slash = internal.rfind('/');
        if (auto made = makeDirectories(internal.substr(0, slash), 0755); !made) return made;
        auto parent = SafeFS::openDirectoryResolved(internal.substr(0, slash), SafeFS::kResolveNoSymlinks);
        if (!parent) return make(TessaruneErrorCode::snapshotMountFailed, parent.error().description);
        auto root = SafeFS::ensureChildDirectory(internal.substr(slash + 1), *parent, 0700, 0, 0);
        if (!root) return make(TessaruneErrorCode::snapshotMountFailed, root.error().description);
        return {};
    }
    const std::string root = TessaruneXPC::mountRoot();
    struct stat st {};
    // lstat does not follow links, so a symbolic link in this place is refused even if it leads to
    // a directory.
    if (::lstat(root.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return make(TessaruneErrorCode::snapshotMountFailed, "Mount root exists but is not a directory: " + root);
    }
    return makeDirectories(root, 0755);
}

Status APFSManager::mountSnapshot(const VolumeInfo& volume, const std::string& name, const std::string& directory) const {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make(TessaruneErrorCode::snapshotMountFailed, permissionDeniedDescription(volume.mountPoint, errno));
    // Must come before makeDirectories, which would otherwise create a missing mount root with
    // this directory's 0700 instead of 0755.
    if (auto root = ensureMountRoot(directory); !root) return root;
    if (auto dir = makeDirectories(directory, 0700); !dir) return dir;
    uint32_t flags = platform::kMntReadOnly | platform::kMntNoSUID | platform::kMntNoDev;
    if (volume.isProtected) flags |= platform::kMntIgnoreOwnership;
    if (platform::fs_snapshot_mount(fd.get(), directory.c_str(), name.c_str(), flags) == 0) return {};
    int err = errno;
    // Clears the empty directory after a failed mount, unless a snapshot is mounted there already.
    // The error was saved first because these calls can change errno.
    if (!TessaruneXPC::isMountedSnapshotPath(directory)) ::rmdir(directory.c_str());
    if (err == EBUSY)
        return make(TessaruneErrorCode::snapshotInUse,
                    "Snapshot \"" + name + "\" is already mounted, so it cannot be mounted again right now.");
    return make(TessaruneErrorCode::snapshotMountFailed, std::string("fs_snapshot_mount failed: ") + std::strerror(err));
}

// Goes through the same steps as mountSnapshot, but shows a snapshot from a mount that exists
// already. ENOENT is therefore reported as snapshotInUse, not as a missing snapshot.
Status APFSManager::mountSnapshotView(const VolumeInfo& volume, const std::string& name,
                                      const std::string& directory) const {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make(TessaruneErrorCode::snapshotMountFailed, permissionDeniedDescription(volume.mountPoint, errno));
    if (auto root = ensureMountRoot(directory); !root) return root;
    if (auto dir = makeDirectories(directory, 0700); !dir) return dir;
    if (platform::fs_snapshot_mount_view(fd.get(), directory.c_str(), name.c_str()) == 0) return {};
    int err = errno;
    if (!TessaruneXPC::isMountedSnapshotPath(directory)) ::rmdir(directory.c_str());
    if (err == ENOENT)
        return make(TessaruneErrorCode::snapshotInUse,
                    "Snapshot \"" + name + "\" is not mounted anywhere it could be shown from.");
    return make(TessaruneErrorCode::snapshotMountFailed,
                std::string("fs_snapshot_mount_view failed: ") + std::strerror(err));
}

// Gives access to a snapshot without a mount directory, so there is nothing to unmount afterwards.
// The caller owns the returned descriptor; the one on the volume closes on return.
Result<UniqueFd> APFSManager::openSnapshotRoot(const VolumeInfo& volume, const std::string& name) const {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make(TessaruneErrorCode::snapshotMountFailed, permissionDeniedDescription(volume.mountPoint, errno));
    UniqueFd root(platform::fs_snapshot_open(fd.get(), name.c_str()));
    if (!root)
        return make(TessaruneErrorCode::snapshotMountFailed,
                    "Cannot open snapshot " + name + ": " + std::strerror(errno));
    return root;
}

Status APFSManager::unmountSnapshot(const std::string& path, bool force, bool detachWhenBusy) const {
    int rc = platform::unmount(path.c_str(), force ? platform::kMntForce : 0);
    // A busy mount gets a second, forced try only with detachWhenBusy. With force set the first
    // try was forced already, so its failure stands.
    if (rc != 0 && !force && errno == EBUSY) {
        if (!detachWhenBusy)
            return make(TessaruneErrorCode::snapshotInUse,
                        "This snapshot is in use: a program has files open in " + path +
                            ". Close them, then try again; only an administrator can detach a mount in use.");
        rc = platform::unmount(path.c_str(), platform::kMntForce);
    }
    // EINVAL is what unmount gives for a path that is not a mount point. It passes, so that a
    // directory left without its mount is still removed below.
    if (rc != 0 && errno != EINVAL)
        return make(TessaruneErrorCode::snapshotUnmountFailed, "unmount(" + path + ") failed: " + std::strerror(errno));
    // A directory that is already gone counts as success, so the call can be repeated.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    int err = errno;
    log_.error(fmt::format("rmdir({}) failed after unmount: {}", path, std::strerror(err)));
    return make(TessaruneErrorCode::snapshotUnmountFailed, "rmdir(" + path + ") failed: " + std::strerror(err));
}

// Goes through the entries with the indexing prefix and leaves the paths in keep alone. A failure
// is logged and the sweep moves on, so one stuck mount does not block the rest.
void APFSManager::removeStaleIndexingMounts(const std::set<std::string>& keep) const {
    const std::string root = TessaruneXPC::internalMountRoot();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir) return;
    // Names are collected before anything is removed, so the directory does not change while
    // readdir walks it.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get()))
        if (startsWith(e->d_name, kIndexingPrefix)) names.emplace_back(e->d_name);
    for (auto& name : names) {
        const std::string path = root + "/" + name;
        // keep holds full paths, not bare names, and they must be spelled as root + "/" + name to
        // match.
        if (keep.count(path)) continue;
        if (TessaruneXPC::isAPFSSnapshotMount(path)) {
            auto done = unmountSnapshot(path, true);
            if (done) HelperLog::removedStaleIndexingMount(path);
            else HelperLog::staleIndexingMountRemovalFailed(path, done.error());
            continue;
        }
        // Not a snapshot mount, so just an empty leftover is removed. A directory with contents
        // stays, without a log line.
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY)
            HelperLog::staleIndexingDirectoryRemovalFailed(path);
    }
}

}  // namespace tr::apfs
