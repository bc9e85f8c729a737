// The kernel's mount table (/proc/self/mountinfo) as records. Used to find a
// descriptor's mount, the mounts of a file system and whether a subvolume is
// mounted anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr::btrfs {

struct MountEntry {
    int mountID = 0;
    int parentID = 0;
    unsigned major = 0, minor = 0;  // the super block's device: one per btrfs file system
    std::string root;               // path inside the file system that is mounted here
    std::string mountPoint;
    std::string mountOptions;       // per-mount: ro, nosuid, nodev...
    std::string fsType;
    std::string source;
    std::string superOptions;       // btrfs: subvolid=, subvol=

    bool isReadOnly() const;
    // The subvolume id that btrfs reports for the mount's root, if any.
    std::optional<uint64_t> subvolumeID() const;
};

// Reads the table; an unreadable table is an empty one.
std::vector<MountEntry> readMountTable(const std::string& path = "/proc/self/mountinfo");
// Parses the text of a mountinfo file (exposed for tests).
std::vector<MountEntry> parseMountTable(std::string_view text);

// True when the comma-separated option list holds `option` exactly.
bool hasMountOption(std::string_view options, std::string_view option);
std::optional<std::string> mountOptionValue(std::string_view options, std::string_view key);

// The mount id of the mount a descriptor lives on, from /proc/self/fdinfo.
std::optional<int> mountIDOfDescriptor(int fd);
// The table entry of a descriptor's mount.
std::optional<MountEntry> mountOfDescriptor(int fd);

// True when `path` is itself the root of a mount (not a folder inside one).
bool isMountPoint(const std::string& path);

}  // namespace tr::btrfs
