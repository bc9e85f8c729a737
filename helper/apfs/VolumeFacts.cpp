// A volume UUID to the mounted btrfs volume: mount table, subvolume info
// and sysfs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "helper/apfs/APFSManager.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/volumes/APFSVolume.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::apfs {
namespace {

// A device counts as internal unless the kernel calls it removable.
bool isInternal(const std::string& device) {
    std::ifstream in("/sys/class/block/" + device + "/removable");
    std::string v;
    return !(in >> v) || v != "1";
}

// The volume `wanted` when the mount at `mountPoint` is a whole subvolume
// that holds it; every fact is read now, so a label is never stale.
std::optional<VolumeInfo> volumeMountedAt(const std::string& mountPoint, const std::string& wanted,
                                          std::string_view uuid) {
    UniqueFd fd(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    // Only mounts of a whole subvolume are volumes; a bind mount of a
    // folder inside one is not.
    if (::fstat(fd.get(), &st) != 0 || st.st_ino != btrfs::kSubvolumeRootInode) return std::nullopt;
    btrfs::SubvolumeFacts sub;
    btrfs::FileSystemFacts fs;
    if (btrfs::subvolumeFacts(fd.get(), 0, sub) != 0) return std::nullopt;
    bool topLevel = sub.id == btrfs::kTopLevelSubvolumeID || btrfs::isZeroUUID(sub.uuid);
    // A subvolume that is not the one asked for needs no file system
    // facts: every request names a volume, and a machine may mount many.
    if (!topLevel && btrfs::formatUUID(sub.uuid) != wanted) return std::nullopt;
    if (btrfs::fileSystemFacts(fd.get(), fs) != 0) return std::nullopt;
    if (topLevel && btrfs::formatUUID(fs.fsid) != wanted) return std::nullopt;

    VolumeInfo v;
    v.uuid = std::string(uuid);
    std::string path;
    if (sub.id != btrfs::kTopLevelSubvolumeID) (void)btrfs::subvolumePath(fd.get(), sub.id, path);
    v.name = btrfs::volumeName(sub.id, fs.label, path);
    v.bsdName = fs.firstDeviceName + "s" + std::to_string(sub.id);
    v.mountPoint = mountPoint;
    v.role = std::nullopt;  // btrfs volumes have no role
    v.isAPFSData = true;
    v.isProtected = false;
    v.isInternalDevice = isInternal(fs.firstDeviceName);
    return v;
}

// Where each volume was found, kept while the mount table stays as it was:
// a call then probes that one mount, not every btrfs mount of the machine.
struct KnownVolumeMounts {
    std::mutex lock;
    MountTableChanges changes;
    uint64_t tableGeneration = 0;
    std::unordered_map<std::string, std::string> mountOf;
};

KnownVolumeMounts& knownVolumeMounts() {
    static auto* known = new KnownVolumeMounts;
    return *known;
}

bool isWritableMount(const std::string& mountPoint) {
    struct statvfs st {};
    return ::statvfs(mountPoint.c_str(), &st) == 0 && !(st.f_flag & ST_RDONLY);
}

}  // namespace

Result<VolumeInfo> APFSManager::volumeInfo(std::string_view uuid) {
    const std::string wanted = toLower(uuid);
    auto& known = knownVolumeMounts();
    std::optional<std::string> knownMount;
    uint64_t generation = 0;
    {
        std::lock_guard lock(known.lock);
        if (known.changes.changedSinceLastAsked()) {
            known.mountOf.clear();
            ++known.tableGeneration;
        } else if (auto it = known.mountOf.find(wanted); it != known.mountOf.end()) {
            knownMount = it->second;
        }
        generation = known.tableGeneration;
    }
    // The table has not changed, but the mount is checked as the scan
    // would: writable, a whole subvolume, the one asked for.
    if (knownMount && isWritableMount(*knownMount))
        if (auto v = volumeMountedAt(*knownMount, wanted, uuid)) return *v;
    for (auto& m : MountTable::read()) {
        if (m.fsType != "btrfs" || m.isReadOnly()) continue;
        auto v = volumeMountedAt(m.mountPoint, wanted, uuid);
        if (!v) continue;
        std::lock_guard lock(known.lock);
        // Only from a table read since the last change was seen.
        if (known.tableGeneration == generation) known.mountOf[wanted] = m.mountPoint;
        return *v;
    }
    // A mounted volume of another kind is there, but snapshots are btrfs only:
    // say that instead of sending the user to look for a missing volume.
    if (auto refusal = cannotHoldSnapshots(uuid)) return *refusal;
    return TessaruneError::make(TessaruneErrorCode::volumeNotFound,
                                "No mounted btrfs volume with UUID " + std::string(uuid));
}

std::optional<Error> APFSManager::cannotHoldSnapshots(std::string_view uuid) {
    const std::string wanted = toLower(uuid);
    for (auto& other : volumes::mountedVolumes())
        if (!other.isBtrfs() && toLower(other.uuid) == wanted)
            return TessaruneError::make(TessaruneErrorCode::volumeNotFound,
                                        volumes::cannotHoldSnapshotsText(other.fileSystemKind, other.mountPath));
    return std::nullopt;
}

}  // namespace tr::apfs
