// Facts of a btrfs file system and its subvolumes, and the inventory of a
// volume's snapshots: the system's own (in the snapshot store at the volume
// root) and those of other tools (found by parent UUID anywhere).
#pragma once

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/mounts/MountTable.hpp"

namespace tr::btrfs {

using UUIDBytes = std::array<uint8_t, 16>;

inline constexpr const char* kSnapshotStoreName = ".tessarune-snapshots";
inline constexpr uint64_t kTopLevelSubvolumeID = 5;
inline constexpr uint64_t kSubvolumeRootInode = 256;

// XID of a snapshot: increasing with creation and unique even for two
// snapshots committed in one transaction.
inline constexpr unsigned kXIDTransactionShift = 20;
constexpr uint64_t makeXID(uint64_t otransid, uint64_t subvolumeID) {
    return (otransid << kXIDTransactionShift) | (subvolumeID & 0xFFFFF);
}

bool isValidUTF8(std::string_view text);

// The longest snapshot name that the helper's actions accept.
inline constexpr size_t kMaxSnapshotNameBytes = 240;
// Whether a listed name is one that the helper's actions accept: at most
// kMaxSnapshotNameBytes bytes and no control character below U+0020.
bool isActionableName(std::string_view name);
std::string formatUUID(const UUIDBytes& u);  // lower case, 8-4-4-4-12
bool isZeroUUID(const UUIDBytes& u);

struct FileSystemFacts {
    UUIDBytes fsid{};
    std::string label;
    std::string firstDevicePath;    // as the kernel reports it, e.g. /dev/loop0
    std::string firstDeviceName;    // kernel name, e.g. loop0, nvme0n1p2, dm-0
};
// Any descriptor on the file system. Returns errno on failure.
int fileSystemFacts(int fd, FileSystemFacts& out);

struct SubvolumeFacts {
    uint64_t id = 0;
    UUIDBytes uuid{};
    UUIDBytes parentUUID{};
    uint64_t otransid = 0;
    timespec otime{};
    bool readOnly = false;
};
// Facts of subvolume `id` (0: the one holding fd). Returns errno on failure.
int subvolumeFacts(int fd, uint64_t id, SubvolumeFacts& out);
// Path of subvolume `id` relative to the top level ("" for the top level).
int subvolumePath(int fd, uint64_t id, std::string& out);

// The name of a file system or volume that has none of its own.
inline constexpr const char* kUntitledVolumeName = "Untitled";
// A mounted btrfs volume's name: the file system's label for the top level,
// else the last component of the subvolume's path; untitled when that is
// empty. The helper and the tools derive snapshot mount paths from it, so
// both sides must call this one function.
std::string volumeName(uint64_t subvolumeID, std::string_view label, std::string_view subvolumePath);

struct Snapshot {
    // Own: its name in the store. Foreign: its path from the top level with
    // "/" as ":" (a leading ":" when an own snapshot has that name). Paths
    // that hold ":" or are not UTF-8 are left out, so names stay unique, and
    // so are foreign names that no action accepts (isActionableName).
    std::string name;
    uint64_t subvolumeID = 0;
    uint64_t xid = 0;
    timespec created{};
    bool own = false;
    std::string pathFromTop;
};

// The snapshots of subvolume `volumeID` (0: the one holding fd) in ascending
// XID. Needs CAP_SYS_ADMIN (walks every subvolume). Returns errno on failure.
int listSnapshots(int fd, uint64_t volumeID, std::vector<Snapshot>& out);

// Looks a snapshot up by name as the inventory lists it. An own snapshot is
// opened in the store by name and checked to be listed under that name (its
// path from the top level); every other name goes through the inventory.
// ENOENT when absent, EINVAL for "", ".", "..".
int findSnapshot(int fd, const std::string& name, Snapshot& out);
// The store's half of findSnapshot, without a walk: true only when the
// listing would name this own snapshot so. False says nothing about absence.
bool findOwnSnapshot(int fd, const std::string& name, Snapshot& out);

// True when the mount at `mountPoint` (links not followed) is one of the
// system's own snapshots: the subvolume root of a read-only snapshot straight
// in the store, the store a root-owned subvolume straight at the root of a
// volume that `table` shows mounted read-write on the same file system, and
// the snapshot's parent UUID that volume's. A look-alike path anywhere else
// is not enough. Needs CAP_SYS_ADMIN.
bool isOwnSnapshotMount(const std::string& mountPoint, const std::vector<MountEntry>& table);

// True when subvolume `id` of the file system of `fd` is the root of any mount.
bool isSubvolumeMounted(int fd, uint64_t id);
// The first read-only mount, in mount-table order, whose root is subvolume
// `id` of the file system of `fd`.
std::optional<MountEntry> readOnlyMountOfSubvolume(int fd, uint64_t id);

// Freed space shows in statvfs only after the cleaner has dropped deleted
// subvolumes and a commit followed: waits (until `deadline` of
// CLOCK_MONOTONIC) for every deleted subvolume of the file system of `fd`
// to be gone, then commits. Answers errno of the first failing call, 0 on
// success, ETIMEDOUT when a deleted subvolume outlived the deadline (the
// commit still runs).
int settleDeletedSubvolumes(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace tr::btrfs
