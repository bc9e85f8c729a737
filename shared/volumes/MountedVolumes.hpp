// The writable volumes mounted on this machine, from the kernel's mount
// table: btrfs subvolumes (which can hold snapshots) and file systems of
// other kinds on block devices. Pseudo and network file systems, read-only
// mounts (snapshot mounts among them), bind mounts of folders and mounts
// hidden under a later mount are left out; a volume mounted twice is listed
// once, at its first mount.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tr::volumes {

struct MountedVolume {
    std::string uuid;           // upper case
    std::optional<std::string> name;
    std::string bsdName;        // btrfs: <device>s<subvolume id>; others: the device
    std::string device;         // kernel name of the (first) device
    std::string mountPath;
    std::string fileSystemKind; // mount table type
    uint64_t subvolumeID = 0;   // btrfs only
    std::string containerUUID;  // btrfs: the file system's UUID, upper case
    bool isBtrfs() const { return subvolumeID != 0; }
};

std::vector<MountedVolume> mountedVolumes(const std::string& mountInfoPath = "/proc/self/mountinfo");
// The same, none when the mount table cannot be read.
std::optional<std::vector<MountedVolume>> readMountedVolumes(const std::string& mountInfoPath);

// "loop0s256" -> "loop0"; a name without a trailing s<digits> stays as it is.
std::string containerKey(const std::string& bsdName);
// "loop0s256" -> 256; none without a trailing s<digits>.
std::optional<uint64_t> subvolumeIDOf(const std::string& bsdName);

}  // namespace tr::volumes
