// The kernel's table of mounts (/proc/self/mountinfo), parsed. Mount points,
// roots, types and sources are unescaped (\040 and friends). The helper, the
// btrfs layer and the clients all read mounts through this one parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/UniqueFd.hpp"

namespace tr {

struct MountEntry {
    uint64_t mountID = 0;
    uint64_t parentID = 0;
    unsigned major = 0, minor = 0;  // the super block's device: one per btrfs file system
    std::string root;               // the path inside the file system (btrfs: the subvolume path)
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

// True when the comma-separated option list holds `option` exactly.
bool hasMountOption(std::string_view options, std::string_view option);
// The value of "key=value" in a comma-separated option list.
std::optional<std::string> mountOptionValue(std::string_view options, std::string_view key);

namespace MountTable {
// Lines that do not parse are skipped.
std::vector<MountEntry> parse(std::string_view text);
// Reads paths::mountInfo(), or the given file; empty when it cannot be read.
std::vector<MountEntry> read();
std::vector<MountEntry> read(const std::string& path);
// The same, none when the file cannot be read: for a caller that must not
// take an unreadable table for one without mounts.
std::optional<std::vector<MountEntry>> readIfReadable(const std::string& path);
// The file's text as the kernel gives it, unparsed; empty when unreadable.
std::string readText(const std::string& path);
// The last entry mounted exactly at the path: the one a lookup there sees.
std::optional<MountEntry> entryAt(const std::string& mountPoint);
// The mount that holds the path (links followed), by the kernel's mount ID.
std::optional<MountEntry> entryHolding(const std::string& path);
// The mount ID of the mount a descriptor lives on, from /proc/self/fdinfo.
std::optional<uint64_t> mountIDOfDescriptor(int fd);
// The entry of a descriptor's mount.
std::optional<MountEntry> entryOfDescriptor(int fd);
// True when `path` is itself the root of a mount (not a folder inside one).
bool isMountPoint(const std::string& path);
// The id of the mount at `path` (the path itself, never a link there) that
// the kernel never hands out twice while the machine runs, unlike
// mountinfo's; nothing before Linux 6.8 or when the path cannot be reached.
std::optional<uint64_t> uniqueMountIDAt(const std::string& path);
// The same id of a table entry's mount (the table's own ids are handed on:
// the next mount may get the id of one just gone), read without touching
// the mount's file system, so a mount that never answers can be asked.
// Nothing where the kernel gives no such ids, or the entry is no longer
// mounted.
std::optional<uint64_t> uniqueIDOf(const MountEntry& entry);
// Whether the mount with that unique id is still in this namespace; nothing
// where the kernel cannot tell.
std::optional<bool> isStillMounted(uint64_t uniqueID);
}  // namespace MountTable

// Whether the mount table changed since the last ask: the kernel flags an
// open mountinfo with POLLPRI at every mount, unmount, move and remount of
// the namespace, and the poll that reports it clears the flag. The first
// ask, and every ask while the file cannot be opened, answers true. Not
// thread-safe: its owner serializes the asks.
class MountTableChanges {
public:
    explicit MountTableChanges(std::string path = "/proc/self/mountinfo");
    bool changedSinceLastAsked();

private:
    std::string path_;
    UniqueFd fd_;
};

}  // namespace tr
