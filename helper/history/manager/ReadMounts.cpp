// Read-only views of snapshots for scans and restores. A user's mount is
// reused and pinned; otherwise an index mount in the helper's folder,
// shared by every reader of the snapshot and counted per reader, so one
// reader's release never pulls the mount from under another; last, any
// other mount of the snapshot. Whether a mount shows a snapshot is read
// from the mount table: the volume's device and the snapshot's subvolume.
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"
#include "helper/service/ServicePinRegistry.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::history {

namespace msg = HelperLog::history;

namespace {

constexpr const char* kPinReason = service::MountPinRegistry::kHelperReadReason;
constexpr double kPinLifetime = 86400;
constexpr uint64_t kSubvolumeBits = 0xFFFFF;

bool sameSnapshot(const MountEntry& mount, const MountEntry& volumeMount, uint64_t xid) {
    if (mount.fsType != volumeMount.fsType || mount.major != volumeMount.major || mount.minor != volumeMount.minor)
        return false;
    if (!mount.isReadOnly()) return false;
    auto subvolume = mount.btrfsSubvolumeID();
    return subvolume && (*subvolume & kSubvolumeBits) == (xid & kSubvolumeBits);
}

Error occupied(const std::string& path) {
    return SnapshotHistoryManager::historyError("Snapshot mount path " + path +
                                                " is occupied by another volume or snapshot");
}

// Another mount point of the snapshot, in mount-table order.
std::optional<std::string> otherMountOf(const apfs::VolumeInfo& volume, uint64_t xid) {
    auto volumeMount = MountTable::entryAt(volume.mountPoint);
    if (!volumeMount) return std::nullopt;
    for (const auto& entry : MountTable::read())
        if (sameSnapshot(entry, *volumeMount, xid)) return entry.mountPoint;
    return std::nullopt;
}

}  // namespace

std::string SnapshotHistoryManager::indexMountPath(const apfs::VolumeInfo& volume, uint64_t xid) {
    return paths::helperMountsDirectory() + "/.index-" +
           TessaruneXPC::snapshotMountComponent(volume.name, volume.uuid) + "-" + std::to_string(xid);
}

std::string SnapshotHistoryManager::userMountPath(const apfs::VolumeInfo& volume, uint64_t xid) {
    return TessaruneXPC::mountPath(volume.name, volume.uuid, xid);
}

bool SnapshotHistoryManager::showsSnapshot(const std::string& path, const apfs::VolumeInfo& volume, uint64_t xid) {
    auto mount = MountTable::entryAt(path);
    auto volumeMount = MountTable::entryAt(volume.mountPoint);
    return mount && volumeMount && sameSnapshot(*mount, *volumeMount, xid);
}

// Checked and counted under one lock, so a withdrawal either sees this
// reader and waits for it, or the reader sees the withdrawal.
bool SnapshotHistoryManager::registerIndexMountReader(const std::string& path) {
    std::lock_guard lock(activeMountsLock);
    if (withdrawnIndexMounts.contains(path)) return false;
    ++activeIndexMounts[path];
    return true;
}

std::set<std::string> SnapshotHistoryManager::activeIndexMountPaths() {
    std::lock_guard lock(activeMountsLock);
    std::set<std::string> out;
    for (const auto& [path, readers] : activeIndexMounts) out.insert(path);
    return out;
}

int SnapshotHistoryManager::indexMountReaders(const std::string& path) {
    std::lock_guard lock(activeMountsLock);
    auto it = activeIndexMounts.find(path);
    return it == activeIndexMounts.end() ? 0 : it->second;
}

SnapshotReadMount SnapshotHistoryManager::pinMountForReading(const std::string& path) {
    auto token = service::MountPinRegistry::shared().pin({path}, kPinReason, std::nullopt, kPinLifetime);
    return {.path = path, .mountedHere = false, .pinToken = token, .registered = false};
}

Result<SnapshotReadMount> SnapshotHistoryManager::mountSnapshotForReading(const apfs::VolumeInfo& volume,
                                                                          const std::string& name, uint64_t xid) {
    const std::string userPath = userMountPath(volume, xid);
    const std::string indexPath = indexMountPath(volume, xid);
    std::lock_guard decisions(readMountLock_);

    if (MountTable::isMountPoint(userPath)) {
        if (showsSnapshot(userPath, volume, xid)) return pinMountForReading(userPath);
        return occupied(userPath);
    }
    // A snapshot about to be deleted is not mounted again for reading.
    if (!registerIndexMountReader(indexPath)) return cancelledOperationError();
    auto unregister = [&] { releaseIndexMountReader(indexPath, false); };
    const SnapshotReadMount shared{.path = indexPath, .mountedHere = false, .pinToken = std::nullopt,
                                   .registered = true};

    if (MountTable::isMountPoint(indexPath)) {
        if (showsSnapshot(indexPath, volume, xid)) return shared;
        unregister();
        return occupied(indexPath);
    }
    auto mounted = apfs.mountSnapshot(volume, name, indexPath);
    if (mounted.ok()) {
        if (showsSnapshot(indexPath, volume, xid)) {
            ownedIndexMounts_.insert(indexPath);
            return SnapshotReadMount{.path = indexPath, .mountedHere = true, .pinToken = std::nullopt,
                                     .registered = true};
        }
        (void)apfs.unmountSnapshot(indexPath, true);
        unregister();
        return occupied(indexPath);
    }
    if (MountTable::isMountPoint(userPath) && showsSnapshot(userPath, volume, xid)) {
        unregister();
        return pinMountForReading(userPath);
    }
    if (MountTable::isMountPoint(indexPath) && showsSnapshot(indexPath, volume, xid)) return shared;
    unregister();
    if (auto elsewhere = otherMountOf(volume, xid)) {
        HelperLog::info(msg::readingFromExistingMount(name, *elsewhere));
        // A user's mount (in any user's folder) is pinned, so an unmount
        // waits for the scan instead of pulling the files from under it.
        if (TessaruneXPC::parseMountPath(*elsewhere)) return pinMountForReading(*elsewhere);
        return SnapshotReadMount{.path = *elsewhere, .mountedHere = false, .pinToken = std::nullopt,
                                 .registered = false};
    }
    if (MountTable::isMountPoint(userPath)) return occupied(userPath);
    if (MountTable::isMountPoint(indexPath)) return occupied(indexPath);
    return mounted.takeError();
}

// Caller holds readMountLock_. The last reader of a mount this run made
// unmounts it; a left-over mount that was only reused stays for the sweep.
void SnapshotHistoryManager::releaseIndexMountReader(const std::string& path, bool) {
    bool last = false;
    {
        std::lock_guard lock(activeMountsLock);
        auto it = activeIndexMounts.find(path);
        if (it == activeIndexMounts.end()) return;
        if (--it->second <= 0) {
            activeIndexMounts.erase(it);
            last = true;
        }
    }
    // Waiters take readMountLock_ after this, so they see the unmount done.
    if (last) indexMountReleased.notify_all();
    if (!last || !ownedIndexMounts_.erase(path)) return;
    if (auto done = apfs.unmountSnapshot(path, true); !done.ok())
        HelperLog::warn(msg::couldNotCleanIndexingMount(path, done.error().description));
}

void SnapshotHistoryManager::releaseReadMount(const SnapshotReadMount& mount) {
    if (mount.pinToken) service::MountPinRegistry::shared().unpin(*mount.pinToken);
    std::lock_guard decisions(readMountLock_);
    if (mount.registered) {
        releaseIndexMountReader(mount.path, mount.mountedHere);
    } else if (mount.mountedHere) {
        if (auto done = apfs.unmountSnapshot(mount.path, true); !done.ok())
            HelperLog::warn(msg::couldNotCleanIndexingMount(mount.path, done.error().description));
    }
}

}  // namespace tr::history
