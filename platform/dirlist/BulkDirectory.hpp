// Bulk directory listing on Linux: getdents64 batches of raw records, and
// one statx per entry relative to the listed directory's descriptor. The
// scanner parses and classifies; this layer only makes the calls.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace tr::dirlist {

// The size of one getdents64 batch buffer; a worker reuses one for every
// directory it lists.
inline constexpr size_t kBatchBytes = 256 * 1024;

// The fixed part of a getdents64 record before the name: inode (8),
// offset (8), record length (2), type (1).
inline constexpr size_t kRecordHeaderBytes = 19;

// Reads the next batch of raw records of `fd` into `buffer`. Returns the
// number of bytes filled (0 at the end), or -errno.
long readBatch(int fd, std::span<char> buffer);

struct RawRecord {
    uint64_t inode = 0;
    unsigned char type = 0;  // DT_*
    std::string_view name;   // bytes as the disk holds them, without the zero
};

// Walks the records of one batch of `length` bytes in order. False when a
// record is malformed: a length below the header plus one name byte (a
// zero length would loop forever), past the bytes returned, or a name
// without its terminating zero. Records before the malformed one have been
// delivered.
bool forEachRecord(std::span<const char> batch, const std::function<void(const RawRecord&)>& each);

// The attributes an index entry needs.
inline constexpr unsigned kEntryMask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_MTIME | STATX_CTIME | STATX_SIZE;

// statx of `name` under `dirfd` without following a link or triggering an
// automount. Returns 0 or errno. A mount point that refuses root its
// attributes (a user's FUSE mount) is a folder with nothing else known.
int statEntry(int dirfd, const char* name, struct statx& out);
// statx of an open descriptor itself. Returns 0 or errno.
int statDescriptor(int fd, struct statx& out);

// The file flags word from statx attributes: the immutable, append-only,
// nodump and compressed attributes carry the values of the matching
// FS_*_FL inode flags, so the word equals what FS_IOC_GETFLAGS would say
// about those four without opening the entry.
uint32_t inodeFlags(const struct statx& st);

// Whether the object is the root of a mount (a bind mount of a folder of
// the same file system shows only this way).
bool isMountRoot(const struct statx& st);

// btrfs shows a subvolume nested in a snapshot as an empty placeholder
// folder, inode 2 on a device of its own and no mount root. Its times are
// the clock's whenever the kernel instantiates it, not stored ones.
inline constexpr uint64_t kEmptySubvolumeInode = 2;
bool isEmptySubvolumePlaceholder(const struct statx& st, uint32_t scannedDevMajor, uint32_t scannedDevMinor);

}  // namespace tr::dirlist
