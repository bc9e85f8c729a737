// The snapshot calls of the helper's snapshot layer, on btrfs: the same
// arguments, flags, results and errno values the layer above relies on.
// Every call returns 0 (or a count) on success and -1 with errno set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tr::platform {

struct AttrList {
    uint16_t bitmapcount = 0;
    uint16_t reserved = 0;
    uint32_t commonattr = 0;
    uint32_t volattr = 0;
    uint32_t dirattr = 0;
    uint32_t fileattr = 0;
    uint32_t forkattr = 0;
};
inline constexpr uint16_t kAttrBitMapCount = 5;
inline constexpr uint32_t kAttrCmnName = 0x00000001;
inline constexpr uint32_t kAttrCmnCrTime = 0x00000200;
inline constexpr uint32_t kAttrCmnFileID = 0x02000000;
inline constexpr uint32_t kAttrCmnReturnedAttrs = 0x80000000;

// Mount flags of fs_snapshot_mount and unmount.
inline constexpr uint32_t kMntReadOnly = 0x1;
inline constexpr uint32_t kMntNoSUID = 0x8;
inline constexpr uint32_t kMntNoDev = 0x10;
inline constexpr uint32_t kMntIgnoreOwnership = 0x200000;  // accepted, never honoured
inline constexpr int kMntForce = 0x80000;

// Packs the snapshots of the volume whose root `fd` is, in ascending XID,
// one record each:
//   +0 u32 record length; +4 returned attributes (five u32);
//   +24 name reference (i32 offset from +24, u32 length with NUL);
//   +32 creation time (i64 seconds, i64 nanoseconds); +48 u64 file ID (the XID);
//   +56 the name, NUL-terminated; records padded to 8 bytes.
// Returns the number of records packed, 0 when the enumeration is complete,
// -1 with ERANGE when the next record does not fit. The enumeration goes on
// with the next call on the same open file description.
int fs_snapshot_list(int fd, const AttrList* attrs, void* buf, size_t size, uint32_t options);

// Read-only snapshot of the volume into its snapshot store. EEXIST when any
// snapshot of the volume already carries the name.
int fs_snapshot_create(int fd, const char* name, uint32_t flags);

// Deletes a snapshot of the volume (own or foreign) by name. EBUSY while it
// is mounted anywhere; ENOENT when no snapshot has the name.
int fs_snapshot_delete(int fd, const char* name, uint32_t flags);

// Mounts a snapshot of the volume at `dir`, always read-only, nosuid, nodev.
// EBUSY when that snapshot is already mounted anywhere.
int fs_snapshot_mount(int fd, const char* dir, const char* name, uint32_t flags);

// Another view of a snapshot that is mounted already: a copy of one of its
// read-only mounts at `dir`, read-only, nosuid and nodev from the start.
// ENOENT when the snapshot has no such mount.
int fs_snapshot_mount_view(int fd, const char* dir, const char* name);

// A read-only descriptor of the root of a snapshot in the volume's snapshot
// store, mounted or not. ENOENT when no such snapshot is in the store.
int fs_snapshot_open(int fd, const char* name);

// umount2, never following a link at `dir`; kMntForce detaches. Without
// it, a mount that is busy is tried again for up to kBriefUseWait before
// EBUSY. A path that is no mount point gives EINVAL.
inline constexpr std::chrono::milliseconds kBriefUseWait{1000};
int unmount(const char* dir, int flags);

}  // namespace tr::platform
