/*
 * Describes block devices and the file systems on them, mostly from sysfs. A device goes by its
 * kernel name, such as sda1: the number and node lookups produce such names, and the other device
 * queries take them. A failed read gives an empty, false, zero or absent answer, or the name
 * unchanged, rather than an error. Text, link and folder reads pass through KernelReadScope keyed
 * by path, while the plain stat checks ask the kernel each time. A file system's identity comes
 * from udev links or the superblock for a device, and from ioctls for a mount.
 */
#include "shared/volumes/BlockDevices.hpp"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/ReadFile.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::volumes::BlockDevices {
namespace {

// Prefix put before "/sys" in the sysfs paths built here. It has no lock, so it must be set before
// other threads read. The /dev paths do not use it.
std::string& sysfsParent() {
    static std::string parent;
    return parent;
}

std::string sysBlock(const std::string& name) { return sysfsParent() + "/sys/class/block/" + name; }

// The first line of a small sysfs file. Every command lists the volumes and
// reads several of these a volume, so plain reads rather than a stream, and
// within a KernelReadScope once a listing.
std::string readLine(const std::string& path) {
    // The lambda returns an empty string on failure, never nullopt, because the result is
    // dereferenced unchecked below. A missing file and an empty one therefore look the same to
    // callers.
    auto line = KernelReadScope::once("line:" + path, [&]() -> std::optional<std::string> {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::string();
        char buf[512];
        ssize_t n;
        do n = ::read(fd.get(), buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return std::string();
        return std::string(buf, static_cast<size_t>(n));
    });
    // Some attributes are padded: "Disk  \n" becomes "Disk".
    if (auto end = line->find('\n'); end != std::string::npos) line->resize(end);
    while (!line->empty() && (line->back() == ' ' || line->back() == '\n' || line->back() == '\t')) line->pop_back();
    size_t i = 0;
    while (i < line->size() && (*line)[i] == ' ') ++i;
    return line->substr(i);
}

std::string resolved(const std::string& path) {
    return *KernelReadScope::once("realpath:" + path, [&]() -> std::optional<std::string> {
        char buf[PATH_MAX];
        return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
    });
}

std::string baseName(const std::string& path) {
    auto s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// Kernel names never hold "/" or "..": they come from sysfs, but callers
// may pass a name from the command line.
bool isPlainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

void setSysfsParentForTesting(std::string folder) { sysfsParent() = std::move(folder); }

std::string kernelName(unsigned major, unsigned minor) {
    // Major 0 marks anonymous devices, such as the number stat reports for files on btrfs, which
    // have no block device behind them.
    if (major == 0) return {};
    // The entry is a link into the device tree: 8:1 may resolve to a path ending in sda/sda1,
    // whose last part is the name.
    auto target = resolved(sysfsParent() + "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    return target.empty() ? std::string() : baseName(target);
}

std::string kernelNameOfNode(const std::string& node) {
    struct stat st {};
    // stat follows links, so a /dev/disk/by-uuid path works too. The number wanted is st_rdev, the
    // device the node stands for, not st_dev, the file system holding the node.
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return kernelName(major(st.st_rdev), minor(st.st_rdev));
}

bool exists(const std::string& name) {
    struct stat st {};
    return isPlainName(name) && ::stat(sysBlock(name).c_str(), &st) == 0;
}

std::string wholeDisk(const std::string& name) {
    if (!isPlainName(name)) return name;
    struct stat st {};
    // Only partitions have this attribute, so a device without it is already the whole disk.
    if (::stat((sysBlock(name) + "/partition").c_str(), &st) != 0) return name;
    // The class entry is a link, and ".." applies after it is followed: from sda1 it leads to the
    // sda folder, not to /sys/class/block. Cutting the path as text would give the wrong parent.
    auto parent = resolved(sysBlock(name) + "/..");
    return parent.empty() ? name : baseName(parent);
}

bool isWholeDisk(const std::string& name) {
    if (!isPlainName(name)) return false;
    struct stat st {};
    const std::string entry = sysfsParent() + "/sys/block/" + name;
    if (::stat(entry.c_str(), &st) != 0) return false;
    // Only a partition attribute known to be missing counts; any other stat error answers false.
    return ::stat((entry + "/partition").c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<dev_t> deviceNumber(const std::string& name) {
    if (!isPlainName(name)) return std::nullopt;
    auto text = readLine(sysBlock(name) + "/dev");
    unsigned major = 0, minor = 0;
    char tail = 0;
    // The extra %c catches trailing text: "8:1" converts two fields and passes, "8:1x" converts
    // three and "8" only one, and both are refused.
    if (std::sscanf(text.c_str(), "%u:%u%c", &major, &minor, &tail) != 2) return std::nullopt;
    return makedev(major, minor);
}

std::optional<uint64_t> diskSequence(const std::string& name) {
    if (!isPlainName(name)) return std::nullopt;
    auto text = readLine(sysBlock(name) + "/diskseq");
    unsigned long long sequence = 0;
    char tail = 0;
    // The first character is checked because %llu would also accept leading blanks and a sign,
    // turning "-1" into a huge number.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    if (std::sscanf(text.c_str(), "%llu%c", &sequence, &tail) != 1) return std::nullopt;
    return static_cast<uint64_t>(sequence);
}

namespace {

// A folder's names but "." and "..", in the order the kernel gives them.
std::vector<std::string> entriesOf(const std::string& folder) {
    // NUL never occurs in a name: it separates them.
    auto joined = KernelReadScope::once("entries:" + folder, [&]() -> std::optional<std::string> {
        std::string names;
        DIR* d = ::opendir(folder.c_str());
        // A folder that cannot be opened gives the same empty list as an empty one.
        if (!d) return names;
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
        while (auto* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            names.append(name);
            names.push_back('\0');
        }
        return names;
    });
    std::vector<std::string> out;
    // Each name ends with a NUL, the last one included, so "a\0b\0" gives a and b and no empty
    // name after them.
    for (size_t from = 0, end; (end = joined->find('\0', from)) != std::string::npos; from = end + 1)
        out.emplace_back(*joined, from, end - from);
    return out;
}

// Every member of the btrfs file system that holds `name`, else just `name`.
std::vector<std::string> btrfsMembers(const std::string& name) {
    const std::string root = sysfsParent() + "/sys/fs/btrfs/";
    for (const auto& fsid : entriesOf(root)) {
        // An entry without a devices folder yields no members and is passed over.
        auto members = entriesOf(root + fsid + "/devices");
        if (std::find(members.begin(), members.end(), name) != members.end()) return members;
    }
    return {name};
}

}  // namespace

std::string btrfsQuotaGroupsFolder(const std::string& fileSystemUUID) {
    // The kernel names these folders by lower-case UUID, while volume ids are kept in upper case.
    return sysfsParent() + "/sys/fs/btrfs/" + toLower(fileSystemUUID) + "/qgroups";
}

bool btrfsQuotasOn(const std::string& fileSystemUUID) {
    // A slash would let the text name some other folder, and an empty UUID would drop a path
    // level.
    if (fileSystemUUID.empty() || fileSystemUUID.find('/') != std::string::npos) return false;
    struct stat st {};
    // The kernel shows the qgroups folder only while quotas are on, so its presence is the answer.
    return ::stat(btrfsQuotaGroupsFolder(fileSystemUUID).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<int64_t> btrfsReferencedBytes(const std::string& fileSystemUUID, uint64_t subvolumeID) {
    if (fileSystemUUID.empty() || fileSystemUUID.find('/') != std::string::npos) return std::nullopt;
    const std::string text =
        readLine(btrfsQuotaGroupsFolder(fileSystemUUID) + "/0_" + std::to_string(subvolumeID) + "/referenced");
    // With digits only and at most 19 of them, stoull cannot throw: its limit has 20 digits.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<int64_t>(std::stoull(text));
}

std::vector<std::string> physicalStores(const std::string& name) {
    if (!isPlainName(name) || !exists(name)) return {};
    // The disks set removes duplicates and sorts the result; seen stops a device shared by two
    // branches from being walked twice.
    std::set<std::string> disks, seen;
    // Depth-bounded: a stack of mappers is a handful deep, never a loop.
    std::function<void(const std::string&, int)> descend = [&](const std::string& device, int depth) {
        if (!isPlainName(device) || !seen.insert(device).second) return;
        // Slaves are looked up on the whole disk, so a partition of a mapped or RAID device still
        // leads down. For dm-0 on sda2, the walk goes from dm-0 to sda2, finds no slaves under sda
        // and records sda.
        auto slaves = entriesOf(sysBlock(wholeDisk(device)) + "/slaves");
        if (slaves.empty() || depth > 16) {
            disks.insert(wholeDisk(device));
            return;
        }
        for (const auto& s : slaves) descend(s, depth + 1);
    };
    for (const auto& member : btrfsMembers(name)) descend(member, 0);
    return {disks.begin(), disks.end()};
}

bool isRemovable(const std::string& name) {
    // The kernel keeps this attribute on the disk, not on its partitions; the ro flag below exists
    // for each partition and is read from the name itself.
    return isPlainName(name) && readLine(sysBlock(wholeDisk(name)) + "/removable") == "1";
}

bool isReadOnly(const std::string& name) { return isPlainName(name) && readLine(sysBlock(name) + "/ro") == "1"; }

std::optional<std::string> model(const std::string& name) {
    if (!isPlainName(name)) return std::nullopt;
    auto m = readLine(sysBlock(wholeDisk(name)) + "/device/model");
    if (m.empty()) return std::nullopt;
    return m;
}

uint64_t sizeBytes(const std::string& name) {
    if (!isPlainName(name)) return 0;
    auto s = readLine(sysBlock(name) + "/size");
    char* end = nullptr;
    // Unreadable or empty text converts to 0, so 0 means unknown as well as empty. A size of 2048
    // gives 1048576 bytes.
    unsigned long long sectors = std::strtoull(s.c_str(), &end, 10);
    return sectors * 512;  // sysfs counts 512-byte sectors whatever the device's own size
}

std::optional<std::string> busKind(const std::string& name) {
    if (!isPlainName(name)) return std::nullopt;
    auto path = resolved(sysBlock(name));
    if (path.empty()) return std::nullopt;
    // Order matters: USB, NVMe and SATA controllers all sit on PCI.
    static const std::pair<const char*, const char*> table[] = {
        {"/usb", "USB"},       {"/thunderbolt", "Thunderbolt"}, {"/nvme", "NVMe"}, {"/mmc", "SD Card"},
        {"/ata", "SATA / AHCI"}, {"/virtio", "Virtio"},         {"/pci", "PCI-Express"},
    };
    // A USB disk's path holds both "/pci" and "/usb"; the first needle that matches wins, so it is
    // reported as USB.
    for (auto& [needle, kind] : table)
        if (path.find(needle) != std::string::npos) return std::string(kind);
    // Loop devices sit under the virtual device tree and match no needle, so the name decides.
    if (name.rfind("loop", 0) == 0) return std::string("Loop");
    return std::nullopt;
}

namespace {

// A link in /dev/disk/by-<kind> that points at the device.
std::optional<std::string> udevLink(const std::string& kind, const std::string& name) {
    const std::string folder = "/dev/disk/by-" + kind;
    // Links are compared by the device they resolve to, and the first match in folder order is
    // returned.
    for (const auto& link : entriesOf(folder))
        if (baseName(resolved(folder + "/" + link)) == name) return link;
    return std::nullopt;
}

}  // namespace

FileSystemIdentity fileSystemIdentity(const std::string& name) {
    FileSystemIdentity id;
    if (!isPlainName(name)) return id;
    // udev's links, where udev runs: readable by every user.
    if (auto u = udevLink("uuid", name); u && isValidVolumeUUID(*u)) {
        // The id is upper case on each route, so the same file system compares equal whichever one
        // supplied it.
        id.uuid = toUpper(*u);
        id.label = udevLink("label", name);  // udev escapes some characters; good enough for a display name
        return id;
    }
    // Otherwise read the superblock (root only).
    blkid_probe probe = blkid_new_probe_from_filename(("/dev/" + name).c_str());
    if (!probe) return id;
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> guard(probe, blkid_free_probe);
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // Anything but 0 means that nothing was recognised, that signatures conflict or that reading
    // failed; the identity then stays empty.
    if (blkid_do_safeprobe(probe) != 0) return id;
    const char* value = nullptr;
    size_t length = 0;
    // The looked-up values belong to the probe, so they are copied into strings before the guard
    // frees it.
    if (blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value && isValidVolumeUUID(value))
        id.uuid = toUpper(value);
    if (blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value && *value) id.label = value;
    return id;
}

namespace {

// Newer than the kernel headers we build with (Linux 6.8, and ext4's since 6.0).
struct GenericFsUUID {
    uint8_t length;
    uint8_t uuid[16];
};
// _IOR encodes the struct's size in the request number, so GenericFsUUID must keep its 17 bytes or
// the kernel will not know the call.
constexpr unsigned long kGetFsUUID = _IOR(0x15, 0, GenericFsUUID);
struct Ext4FsUUIDHeader {
    uint32_t length;
    uint32_t flags;
};
struct Ext4FsUUID {
    Ext4FsUUIDHeader header;
    uint8_t uuid[16];
};
// The number is built from the 8-byte header alone, though the kernel writes the UUID after it.
// The call must therefore be given the larger Ext4FsUUID.
constexpr unsigned long kExt4GetFsUUID = _IOR('f', 44, Ext4FsUUIDHeader);

std::optional<btrfs::UUIDBytes> mountedUUIDBytes(int fd) {
    btrfs::UUIDBytes bytes{};
    GenericFsUUID generic{};
    // The general call is tried first; older kernels and file systems without support refuse it,
    // which leads to the ext4 route.
    if (::ioctl(fd, kGetFsUUID, &generic) == 0 && generic.length == bytes.size()) {
        std::memcpy(bytes.data(), generic.uuid, bytes.size());
        return bytes;
    }
    // ext4's number means something else to other file systems.
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return std::nullopt;
    // The length goes in as the room available, 16 bytes, and is checked again when the call
    // returns.
    Ext4FsUUID ext4{{static_cast<uint32_t>(bytes.size()), 0}, {}};
    if (::ioctl(fd, kExt4GetFsUUID, &ext4) != 0 || ext4.header.length != bytes.size()) return std::nullopt;
    std::memcpy(bytes.data(), ext4.uuid, bytes.size());
    return bytes;
}

}  // namespace

FileSystemIdentity mountedFileSystemIdentity(const std::string& mountPath) {
    FileSystemIdentity id;
    UniqueFd fd(::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return id;
    auto bytes = mountedUUIDBytes(fd.get());
    // An all-zero UUID names no file system in particular.
    if (!bytes || btrfs::isZeroUUID(*bytes)) return id;
    id.uuid = toUpper(btrfs::formatUUID(*bytes));
    char label[FSLABEL_MAX] = {};
    // A refused label call costs only the label, as the UUID is already set. strnlen keeps the
    // read inside the buffer even if no NUL ends it.
    if (::ioctl(fd.get(), FS_IOC_GETFSLABEL, label) == 0 && label[0])
        id.label = std::string(label, ::strnlen(label, sizeof label));
    return id;
}

}  // namespace tr::volumes::BlockDevices
