// One mounted volume as a process of the system sees it. The record never
// leaves the process: volumes cross the socket only as UUID strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tr::volumes {

struct APFSVolume {
    std::string id;                     // volume UUID, upper case
    std::string name;                   // "Untitled" when the file system has none
    std::string bsdName;                // loop0s256, or the device name for other kinds
    // The container's device name: the btrfs file system's first device
    // (loop0), for other kinds the device itself (sds1). Never cut from
    // bsdName: a device may itself end in s<digits>.
    std::string container;
    std::optional<std::string> mountPath;
    std::optional<std::string> role;    // always absent on btrfs
    bool isAPFSData = false;            // snapshots may be made here
    bool isProtected = false;
    int64_t totalBytes = 0;
    int64_t usedBytes = 0;
    int64_t availableBytes = 0;
    // statvfs's f_fsid of the mount when listed (0: unknown): a later read of
    // the mount path measures this volume only while it matches.
    uint64_t fileSystemID = 0;
    std::optional<std::string> deviceName;
    std::optional<std::string> connectionBus;
    bool isInternal = false;
    std::string volumeType;
    int containerVolumeCount = 1;
    std::optional<int64_t> ownUsedBytes;
    std::optional<int64_t> otherVolumesUsedBytes;
    bool isEncrypted = false;
    bool isFileVault = false;
    bool isLocked = false;
    // Linux: the mounted file system's type ("btrfs", "ext4"...). Only the
    // snapshot file-system kind can hold snapshots.
    std::string fileSystemKind;
    // A btrfs volume whose file system has quotas off: its snapshots' sizes
    // cannot be measured until `btrfs quota enable <mount point>`.
    bool quotasOff = false;
    // The listing's reading of the mount's space did not answer in time (a
    // hung mount): the size figures are not known, not zero.
    bool figuresLate = false;
    // The reading failed (a mount whose connection is gone), or the mount
    // table could not be read and the volume is the last listing's: not
    // known either.
    bool figuresUnread = false;
    bool figuresKnown() const { return !figuresLate && !figuresUnread; }

    bool supportsSnapshots() const;
    bool operator==(const APFSVolume&) const = default;
};

size_t hashValue(const APFSVolume& volume);

// The bytes a volume uses: its quota group's referenced bytes where the file
// system has quotas on (its own files, as btrfs counts them), else the file
// system's used bytes. `trune list`'s USED and every figure of the
// application that names a volume's use.
int64_t volumeUsedBytes(const APFSVolume& volume);

// "The ext4 volume at /srv cannot hold snapshots: only btrfs volumes can"
std::string cannotHoldSnapshotsText(const std::string& fileSystemKind, const std::string& mountPath);

// Why a volume's snapshots show no size, with the command that helps:
// "Snapshot sizes of <volume> cannot be measured while btrfs quotas are
// off; turn them on with: btrfs quota enable <mount point>", the mount
// point as one shell word (shellWord), so the command can be copied.
std::string quotasOffText(const std::string& volumeName, const std::string& mountPath);

// Whether a volume role names a backup volume ("Backup" in any ASCII case):
// such a volume is listed but never snapshotted, indexed or reconciled.
bool isBackupRole(const std::optional<std::string>& role);

}  // namespace tr::volumes

template <>
struct std::hash<tr::volumes::APFSVolume> {
    size_t operator()(const tr::volumes::APFSVolume& v) const { return tr::volumes::hashValue(v); }
};
