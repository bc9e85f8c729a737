// The data extents of every regular file of a read-only btrfs subvolume,
// read from its tree in a few large searches instead of one extent-map
// call per file (each of which copies a whole tree leaf in the kernel).
// Root only. The extents are what FS_IOC_FIEMAP over [0, size) reports on
// such a tree: contiguous extents merged, and the merge restarted after
// every `kFiemapBatchExtents` extents, where a caller asking FIEMAP with
// that many slots per call would start a new call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tr::dirlist {

inline constexpr size_t kFiemapBatchExtents = 32;

struct FileExtent {
    uint64_t logical = 0;   // offset in the file
    uint64_t physical = 0;  // address in the file system's own address space
    uint64_t length = 0;
    bool operator==(const FileExtent&) const = default;
};

// What the tree tells about one file's content without opening it.
enum class ExtentKind {
    mapped,   // `extents` is the whole map (empty: only holes)
    inlined,  // data stored inside the metadata: no stable address
    unknown,  // compressed, preallocated or encoded: ask the file itself
};

struct FileExtents {
    uint64_t inode = 0;
    ExtentKind kind = ExtentKind::mapped;
    std::span<const FileExtent> extents;
};

// Whether the folder open at `fd` is the root of a read-only subvolume:
// then its tree cannot change under a scan and holds no unwritten data.
bool isReadOnlySubvolumeRoot(int fd);

// Calls `each` for every regular file of the subvolume whose root is open
// at `fd` with an inode number in [first, last], in inode order. Returns 0
// or errno (EPERM without the right to search trees); on failure some files
// may have been delivered. Ranges that do not overlap can be read at once.
int forEachFileExtents(int fd, uint64_t first, uint64_t last, const std::function<void(const FileExtents&)>& each);

// The data extents of the regular file open at `fd` over [0, size), as
// FS_IOC_FIEMAP reports them, contiguous ones merged whatever their flags.
// With `flushFirst` they are read after the file's data is on disk
// (FIEMAP_FLAG_SYNC; the kernel takes the file's lock first, so a write in
// progress ends before). `kind` is mapped only where every extent has a
// stable address of its own: inline, delayed, unwritten, encoded or
// otherwise unknown extents make it inlined or unknown. 0 or errno.
int readFileExtents(int fd, bool flushFirst, std::vector<FileExtent>& extents, ExtentKind& kind);

// The first and the highest inode number a file of the subvolume can have;
// 0 or errno.
int inodeRange(int fd, uint64_t& first, uint64_t& last);

}  // namespace tr::dirlist
