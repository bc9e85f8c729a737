/*
 * Builds binary property lists from the mounted-volume inventory and the block-device facts.
 * info() first turns its target into a BSD name, then looks for it among the mounted volumes and
 * after that among the devices. listContainers() groups the btrfs volumes by device, one container
 * for each. The overloads without an inventory call volumes::mountedVolumes() themselves, while
 * the others use just what the caller passed. Both kinds of answer end in encode(), which also
 * frees the tree.
 */
#include "platform/diskutil/VolumeCommands.hpp"

#include <btrfsutil.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <map>
#include <memory>
#include <set>

#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/volumes/BlockDevices.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::diskutil {
namespace {

namespace bd = volumes::BlockDevices;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

// Takes ownership of the root and frees it on success and failure alike, so callers must not touch
// the tree afterwards.
Outcome encode(plist_t root) {
    std::unique_ptr<void, PlistFree> owner(root);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    if (!bin) return failure("Could not encode the property list");
    Outcome o;
    o.out.assign(bin, length);
    plist_to_bin_free(bin);
    return o;
}

// plist_dict_set_item hands the new node to the dictionary, so nodes made here are freed with the
// root and need no cleanup of their own.
void setString(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}
void setNumber(plist_t dict, const char* key, uint64_t value) { plist_dict_set_item(dict, key, plist_new_uint(value)); }
void setBool(plist_t dict, const char* key, bool value) { plist_dict_set_item(dict, key, plist_new_bool(value)); }

struct Capacity {
    uint64_t total = 0, free = 0;
};
// Block counts are in units of f_frsize: 262144 blocks of 4096 bytes make 1073741824 bytes.
// f_bavail counts what unprivileged users can still take, so reserved blocks are left out. A
// failed statvfs gives zeros, and the answer is still produced.
Capacity capacityOf(const std::string& path) {
    struct statvfs sv {};
    if (::statvfs(path.c_str(), &sv) != 0) return {};
    return Capacity{sv.f_blocks * sv.f_frsize, sv.f_bavail * sv.f_frsize};
}

// The device facts every answer carries.
void addDeviceFacts(plist_t dict, const std::string& device) {
    setString(dict, "DeviceNode", "/dev/" + device);
    setString(dict, "ParentWholeDisk", bd::wholeDisk(device));
    // An unknown bus still gets a value, while an unknown model leaves the MediaName key out, so
    // readers must expect that key to be missing.
    setString(dict, "BusProtocol", bd::busKind(device).value_or("Unknown"));
    if (auto m = bd::model(device)) setString(dict, "MediaName", *m);
    setBool(dict, "Internal", !bd::isRemovable(device));
    setBool(dict, "Removable", bd::isRemovable(device));
    setBool(dict, "WritableMedia", !bd::isReadOnly(device));
    setNumber(dict, "Size", bd::sizeBytes(device));
    setBool(dict, "EncryptionThisVolumeProper", false);
}

Outcome volumeInfo(const volumes::MountedVolume& v) {
    plist_t dict = plist_new_dict();
    setString(dict, "DeviceIdentifier", v.bsdName);
    addDeviceFacts(dict, v.device);
    setString(dict, "VolumeUUID", v.uuid);
    // A volume without a name keeps the key, with an empty string.
    setString(dict, "VolumeName", v.name.value_or(""));
    setString(dict, "MountPoint", v.mountPath);
    setString(dict, "FilesystemType", v.fileSystemKind);
    setBool(dict, "Writable", true);
    auto c = capacityOf(v.mountPath);
    setNumber(dict, "TotalSize", c.total);
    setNumber(dict, "FreeSpace", c.free);
    // The container keys and the subvolume id are present for btrfs only; other file systems get
    // the common keys alone.
    if (v.isBtrfs()) {
        setString(dict, "APFSContainerReference", v.device);
        setString(dict, "APFSContainerUUID", v.containerUUID);
        setNumber(dict, "SubvolumeID", v.subvolumeID);
    }
    return encode(dict);
}

// Answers for a device that matched no mounted volume, so there are no mount point, UUID or free
// space keys.
Outcome deviceInfo(const std::string& device) {
    plist_t dict = plist_new_dict();
    setString(dict, "DeviceIdentifier", device);
    addDeviceFacts(dict, device);
    return encode(dict);
}

// What a path names: the volume it lies on, as a BSD name.
std::optional<std::string> bsdNameOfPath(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // A block device node stands for the device itself, not for the file system that holds the
    // node.
    if (S_ISBLK(st.st_mode)) return bd::kernelNameOfNode(path);
    // Any path inside a subvolume names it, not only its root.
    uint64_t subvolumeID = 0;
    btrfs::FileSystemFacts fs;
    // Both calls must succeed for the path to count as btrfs. A file inside subvolume 256 on loop0
    // gives "loop0s256", the same form that splitVolumeBSDName() takes apart.
    if (btrfs_util_subvolume_id_fd(fd.get(), &subvolumeID) == BTRFS_UTIL_OK &&
        btrfs::fileSystemFacts(fd.get(), fs) == 0)
        return fs.firstDeviceName + "s" + std::to_string(subvolumeID);
    // For other file systems st_dev leads to the device. btrfs reports anonymous device numbers
    // there, which is why it is handled first.
    return bd::kernelName(major(st.st_dev), minor(st.st_dev));
}

}  // namespace

Outcome info(const std::string& target) { return info(target, volumes::mountedVolumes()); }

Outcome listContainers() { return listContainers(volumes::mountedVolumes()); }

Outcome info(const std::string& target, const std::vector<volumes::MountedVolume>& mounted) {
    std::string bsd = target;
    // This test has to precede the one for '/', which such a path would also pass; the other
    // branch has to open the node before it can name it.
    if (target.rfind("/dev/", 0) == 0) {
        bsd = bd::kernelNameOfNode(target);
    } else if (!target.empty() && target[0] == '/') {
        bsd = bsdNameOfPath(target).value_or("");
    }
    // Covers an empty target as well as a path that could not be resolved.
    if (bsd.empty()) return failure("Could not find disk: " + target);
    // Mounted volumes come before bare devices, so a name that matches both gets the fuller
    // answer.
    for (auto& v : mounted)
        if (v.bsdName == bsd) return volumeInfo(v);
    if (bd::exists(bsd)) return deviceInfo(bsd);
    return failure("Could not find disk: " + target);
}

Outcome listContainers(const std::vector<volumes::MountedVolume>& mounted) {
    struct Container {
        std::string uuid;
        std::string mountPath;
        std::vector<volumes::MountedVolume> volumes;
    };
    // The map finds a container by device, but it sorts by name; the separate list keeps the
    // containers in the order in which the inventory first shows them.
    std::map<std::string, Container> byDevice;
    std::vector<std::string> order;
    for (auto& v : mounted) {
        if (!v.isBtrfs()) continue;
        // Only the first volume of a device sets the container's UUID and mount path. Later ones
        // leave the entry as it is and are just added to its volumes.
        auto [it, added] = byDevice.try_emplace(v.device, Container{v.containerUUID, v.mountPath, {}});
        if (added) order.push_back(v.device);
        it->second.volumes.push_back(v);
    }
    plist_t root = plist_new_dict();
    plist_t array = plist_new_array();
    for (auto& device : order) {
        auto& c = byDevice[device];
        plist_t dict = plist_new_dict();
        setString(dict, "ContainerReference", device);
        setString(dict, "APFSContainerUUID", c.uuid);
        // Measured through the first mounted volume and reported for the container as a whole.
        auto cap = capacityOf(c.mountPath);
        setNumber(dict, "CapacityCeiling", cap.total);
        setNumber(dict, "CapacityFree", cap.free);
        setString(dict, "DesignatedPhysicalStore", device);
        // The whole disks under the file system, through any mappers.
        plist_t stores = plist_new_array();
        for (const auto& disk : volumes::BlockDevices::physicalStores(device)) {
            plist_t sd = plist_new_dict();
            setString(sd, "DeviceIdentifier", disk);
            plist_array_append_item(stores, sd);
        }
        plist_dict_set_item(dict, "PhysicalStores", stores);
        plist_t vols = plist_new_array();
        for (auto& v : c.volumes) {
            plist_t vd = plist_new_dict();
            setString(vd, "DeviceIdentifier", v.bsdName);
            setString(vd, "APFSVolumeUUID", v.uuid);
            setString(vd, "Name", v.name.value_or(""));
            setString(vd, "MountPoint", v.mountPath);
            // Per-volume use is known only from quota groups.
            if (auto used = bd::btrfsReferencedBytes(c.uuid, v.subvolumeID))
                setNumber(vd, "CapacityInUse", static_cast<uint64_t>(*used));
            plist_dict_set_item(vd, "Roles", plist_new_array());
            setBool(vd, "Encryption", false);
            setBool(vd, "FileVault", false);
            setBool(vd, "Locked", false);
            plist_array_append_item(vols, vd);
        }
        plist_dict_set_item(dict, "Volumes", vols);
        plist_array_append_item(array, dict);
    }
    // From here the root holds every node built above, and encode() frees them together.
    plist_dict_set_item(root, "Containers", array);
    return encode(root);
}

}  // namespace tr::diskutil
