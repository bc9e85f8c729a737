#include "shared/volumes/MountedVolumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "shared/mounts/MountTable.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/volumes/BlockDevices.hpp"

namespace tr::volumes {
namespace {

std::optional<MountedVolume> btrfsVolume(const MountEntry& m) {
    UniqueFd fd(::open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    // A mount of a folder inside a subvolume is no volume.
    if (::fstat(fd.get(), &st) != 0 || st.st_ino != btrfs::kSubvolumeRootInode) return std::nullopt;
    btrfs::SubvolumeFacts sub;
    btrfs::FileSystemFacts fs;
    if (btrfs::subvolumeFacts(fd.get(), 0, sub) != 0 || btrfs::fileSystemFacts(fd.get(), fs) != 0) return std::nullopt;
    if (sub.readOnly || BlockDevices::isReadOnly(fs.firstDeviceName)) return std::nullopt;
    MountedVolume v;
    bool topLevel = sub.id == btrfs::kTopLevelSubvolumeID || btrfs::isZeroUUID(sub.uuid);
    v.uuid = toUpper(btrfs::formatUUID(topLevel ? fs.fsid : sub.uuid));
    v.containerUUID = toUpper(btrfs::formatUUID(fs.fsid));
    v.subvolumeID = sub.id;
    v.device = fs.firstDeviceName;
    v.bsdName = fs.firstDeviceName + "s" + std::to_string(sub.id);
    // The mount's root is the subvolume's path (readable without privileges).
    v.name = btrfs::volumeName(sub.id, fs.label, m.root);
    v.mountPath = m.mountPoint;
    v.fileSystemKind = m.fsType;
    return v;
}

std::optional<MountedVolume> blockVolume(const MountEntry& m) {
    if (m.root != "/") return std::nullopt;  // a bind mount of a folder
    auto device = BlockDevices::kernelName(m.major, m.minor);
    if (device.empty() || BlockDevices::isReadOnly(device)) return std::nullopt;
    auto identity = BlockDevices::fileSystemIdentity(device);
    // Where no udev names it, only root may read the device: every user
    // who reaches the mount asks the file system itself, so a user lists
    // what root lists. Never a FUSE one, whose daemon may not answer.
    if (!identity.uuid && m.fsType.rfind("fuse", 0) != 0)
        identity = BlockDevices::mountedFileSystemIdentity(m.mountPoint);
    if (!identity.uuid) return std::nullopt;
    MountedVolume v;
    v.uuid = *identity.uuid;
    v.name = identity.label && !identity.label->empty() ? *identity.label : std::string(btrfs::kUntitledVolumeName);
    v.device = device;
    v.bsdName = device;
    v.mountPath = m.mountPoint;
    v.fileSystemKind = m.fsType;
    return v;
}

}  // namespace

namespace {
// Where the subvolume id of "<device>s<id>" starts; 0 when there is none.
size_t subvolumeIDStart(const std::string& bsd) {
    size_t i = bsd.size();
    while (i > 0 && bsd[i - 1] >= '0' && bsd[i - 1] <= '9') --i;
    if (i == bsd.size() || i == 0 || bsd[i - 1] != 's') return 0;
    return i;
}
}  // namespace

std::string containerKey(const std::string& bsd) {
    const size_t i = subvolumeIDStart(bsd);
    return i == 0 ? bsd : bsd.substr(0, i - 1);
}

std::optional<uint64_t> subvolumeIDOf(const std::string& bsd) {
    const size_t i = subvolumeIDStart(bsd);
    if (i == 0 || bsd.size() - i > 19) return std::nullopt;
    return std::stoull(bsd.substr(i));
}

std::vector<MountedVolume> mountedVolumes(const std::string& mountInfoPath) {
    return readMountedVolumes(mountInfoPath).value_or(std::vector<MountedVolume>());
}

std::optional<std::vector<MountedVolume>> readMountedVolumes(const std::string& mountInfoPath) {
    auto read = MountTable::readIfReadable(mountInfoPath);
    if (!read) return std::nullopt;
    const auto& table = *read;
    std::vector<MountedVolume> out;
    std::set<std::string> seen;
    std::map<std::string, size_t> lastAt;  // a later mount at the same path hides the earlier one
    for (size_t i = 0; i < table.size(); ++i) lastAt[table[i].mountPoint] = i;
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& m = table[i];
        if (m.isReadOnly() || lastAt[m.mountPoint] != i) continue;
        auto v = m.fsType == "btrfs" ? btrfsVolume(m) : blockVolume(m);
        if (!v || !seen.insert(toLower(v->uuid)).second) continue;
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace tr::volumes
