// A volume UUID to the mounted btrfs volume: mount table, subvolume info
// and sysfs.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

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

}  // namespace

Result<VolumeInfo> APFSManager::volumeInfo(std::string_view uuid) {
    const std::string wanted = toLower(uuid);
    for (auto& m : MountTable::read()) {
        if (m.fsType != "btrfs" || m.isReadOnly()) continue;
        UniqueFd fd(::open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        // Only mounts of a whole subvolume are volumes; a bind mount of a
        // folder inside one is not.
        if (::fstat(fd.get(), &st) != 0 || st.st_ino != btrfs::kSubvolumeRootInode) continue;
        btrfs::SubvolumeFacts sub;
        btrfs::FileSystemFacts fs;
        if (btrfs::subvolumeFacts(fd.get(), 0, sub) != 0) continue;
        bool topLevel = sub.id == btrfs::kTopLevelSubvolumeID || btrfs::isZeroUUID(sub.uuid);
        // A subvolume that is not the one asked for needs no file system
        // facts: every request names a volume, and a machine may mount many.
        if (!topLevel && btrfs::formatUUID(sub.uuid) != wanted) continue;
        if (btrfs::fileSystemFacts(fd.get(), fs) != 0) continue;
        if (topLevel && btrfs::formatUUID(fs.fsid) != wanted) continue;

        VolumeInfo v;
        v.uuid = std::string(uuid);
        std::string path;
        if (sub.id != btrfs::kTopLevelSubvolumeID) (void)btrfs::subvolumePath(fd.get(), sub.id, path);
        v.name = btrfs::volumeName(sub.id, fs.label, path);
        v.bsdName = fs.firstDeviceName + "s" + std::to_string(sub.id);
        v.mountPoint = m.mountPoint;
        v.role = std::nullopt;  // btrfs volumes have no role
        v.isAPFSData = true;
        v.isProtected = false;
        v.isInternalDevice = isInternal(fs.firstDeviceName);
        return v;
    }
    // A mounted volume of another kind is there, but snapshots are btrfs only:
    // say that instead of sending the user to look for a missing volume.
    for (auto& other : volumes::mountedVolumes())
        if (!other.isBtrfs() && toLower(other.uuid) == wanted)
            return TessaruneError::make(TessaruneErrorCode::volumeNotFound,
                                        volumes::cannotHoldSnapshotsText(other.fileSystemKind, other.mountPath));
    return TessaruneError::make(TessaruneErrorCode::volumeNotFound,
                                "No mounted APFS volume with UUID " + std::string(uuid));
}

}  // namespace tr::apfs
