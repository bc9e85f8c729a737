// The kernel's table of mounts (/proc/self/mountinfo), parsed. Mount points,
// roots and sources are unescaped (\040 and friends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr {

struct MountEntry {
    uint64_t mountID = 0;
    uint64_t parentID = 0;
    std::string root;        // the path inside the file system (btrfs: the subvolume path)
    std::string mountPoint;
    std::string mountOptions;  // per-mount options ("ro,nosuid,...")
    std::string fsType;
    std::string source;
    std::string superOptions;  // per-superblock options ("rw,subvolid=256,...")

    bool isReadOnly() const;
    // "subvolid=" of the super options, when present.
    std::optional<uint64_t> btrfsSubvolumeID() const;
    // "<source>[<root>]" when root is not "/", else the source.
    std::string qualifiedSource() const;
};

namespace MountTable {
// Lines that do not parse are skipped.
std::vector<MountEntry> parse(std::string_view text);
// Reads paths::mountInfo(); empty when it cannot be read.
std::vector<MountEntry> read();
// The last entry mounted exactly at the path: the one a lookup there sees.
std::optional<MountEntry> entryAt(const std::string& mountPoint);
// The mount that holds the path (links followed), by the kernel's mount ID.
std::optional<MountEntry> entryHolding(const std::string& path);
}  // namespace MountTable

}  // namespace tr
