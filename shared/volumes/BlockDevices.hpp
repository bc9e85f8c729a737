// Facts of block devices from sysfs and their file systems' UUIDs
// (/dev/disk/by-uuid, else a libblkid probe, which needs root).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tr::volumes::BlockDevices {

// Tests and fuzzing: sysfs is read from <folder>/sys instead of /sys. Set
// before the first read, from one thread.
void setSysfsParentForTesting(std::string folder);

// Kernel name ("loop0", "nvme0n1p2", "dm-0") of a device number; "" when unknown.
std::string kernelName(unsigned major, unsigned minor);
// Kernel name of a device node such as /dev/sda1; "" when it is none.
std::string kernelNameOfNode(const std::string& node);
// The whole disk of a partition ("sda" for "sda1"), the name itself otherwise.
std::string wholeDisk(const std::string& name);
bool exists(const std::string& name);
// A disk itself, not a partition: listed in /sys/block and without a
// "partition" file. Device mappers and md arrays count, as the kernel lists them.
bool isWholeDisk(const std::string& name);
// The device number from sysfs ("dev"), or nothing.
std::optional<dev_t> deviceNumber(const std::string& name);
// The kernel's sequence number of the disk ("diskseq"): new for every disk
// attached under a name, so a name reused after a replug tells apart.
// Nothing on kernels without it.
std::optional<uint64_t> diskSequence(const std::string& name);
// The whole disks that hold a device: for a member of a btrfs file system
// every member of it, each followed through "slaves/" (dm-crypt, LVM, md)
// to the disks below, unique and in plain text order. Other devices give
// their own whole disk. Empty for an unknown name.
std::vector<std::string> physicalStores(const std::string& name);
bool isRemovable(const std::string& name);
bool isReadOnly(const std::string& name);
std::optional<std::string> model(const std::string& name);
uint64_t sizeBytes(const std::string& name);
// How the device is attached: "USB", "NVMe", "SATA / AHCI", "SD Card",
// "Thunderbolt", "Virtio", "PCI-Express", "Loop"; nothing when unknown.
std::optional<std::string> busKind(const std::string& name);
struct FileSystemIdentity {
    std::optional<std::string> uuid;   // canonical upper case, only in UUID form
    std::optional<std::string> label;
};
FileSystemIdentity fileSystemIdentity(const std::string& name);
// The same, asked of the file system mounted at `mountPath` (FS_IOC_GETFSUUID,
// ext4's own before Linux 6.8, FS_IOC_GETFSLABEL): any user who can open its
// root may ask, where only root may read the device. No UUID when the file
// system keeps none (vfat's serial number is none) or the root is closed.
FileSystemIdentity mountedFileSystemIdentity(const std::string& mountPath);
// The sysfs folder of a btrfs file system's quota groups (the file
// system's UUID in any case): it exists only while quotas are on.
std::string btrfsQuotaGroupsFolder(const std::string& fileSystemUUID);
// Whether quotas are on for the btrfs file system; snapshot sizes need them.
bool btrfsQuotasOn(const std::string& fileSystemUUID);
// The referenced bytes of a subvolume's quota group (0/<id>): what the
// subvolume's own tree reaches. None while quotas are off.
std::optional<int64_t> btrfsReferencedBytes(const std::string& fileSystemUUID, uint64_t subvolumeID);

}  // namespace tr::volumes::BlockDevices
