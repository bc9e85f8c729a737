#include "platform/dirlist/FileExtents.hpp"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/btrfs/TreeSearch.hpp"

namespace tr::dirlist {

namespace {

// One search fills this much; a million-file tree takes a few hundred.
constexpr size_t kSearchBufferBytes = 4 << 20;
// The fixed part of a file extent item before its disk fields; an inline
// item's data starts here.
constexpr size_t kExtentHeaderBytes = offsetof(btrfs_file_extent_item, disk_bytenr);

int failure() { return errno != 0 ? errno : EIO; }

uint64_t sectorSize(int fd) {
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0 || info.sectorsize == 0) return 4096;
    return info.sectorsize;
}

// The file being collected: items come in key order, so all of one inode's
// items are adjacent, its inode item first.
struct Collector {
    const std::function<void(const FileExtents&)>& each;
    uint64_t sector = 4096;
    uint64_t inode = 0;
    bool regular = false;
    uint64_t rangeEnd = 0;  // FIEMAP over [0, size) looks at items starting below this
    bool inlined = false;
    bool unknown = false;
    std::vector<FileExtent> extents;

    void flush() {
        if (inode != 0 && regular) {
            FileExtents f;
            f.inode = inode;
            f.kind = unknown ? ExtentKind::unknown : inlined ? ExtentKind::inlined : ExtentKind::mapped;
            f.extents = std::span<const FileExtent>(extents);
            each(f);
        }
        inode = 0;
        regular = false;
        inlined = unknown = false;
        extents.clear();
    }

    void inodeItem(uint64_t objectid, const uint8_t* item, uint32_t length) {
        flush();
        inode = objectid;
        if (length < sizeof(btrfs_inode_item)) return;
        btrfs_inode_item it;
        std::memcpy(&it, item, sizeof it);
        regular = S_ISREG(it.mode);
        const uint64_t size = it.size;
        rangeEnd = size == 0 ? 0 : (size + sector - 1) / sector * sector;
    }

    void extentItem(uint64_t objectid, uint64_t offset, const uint8_t* item, uint32_t length) {
        if (objectid != inode || !regular || offset >= rangeEnd) return;
        if (length < kExtentHeaderBytes) {
            unknown = true;
            return;
        }
        btrfs_file_extent_item it{};
        std::memcpy(&it, item, std::min<size_t>(length, sizeof it));
        if (it.type == BTRFS_FILE_EXTENT_INLINE) {
            inlined = true;
            return;
        }
        if (it.type != BTRFS_FILE_EXTENT_REG || length < sizeof it || it.compression != 0 || it.encryption != 0 ||
            it.other_encoding != 0) {
            unknown = true;
            return;
        }
        if (it.disk_bytenr == 0 || it.num_bytes == 0) return;  // a hole
        const FileExtent e{offset, it.disk_bytenr + it.offset, it.num_bytes};
        // FIEMAP merges an extent that continues the previous one both in the
        // file and on disk (its flags being equal: on a read-only tree only
        // sharing could differ, which this reading does not tell apart).
        if (!extents.empty()) {
            FileExtent& last = extents.back();
            if (last.logical + last.length == e.logical && last.physical + last.length == e.physical) {
                last.length += e.length;
                return;
            }
        }
        extents.push_back(e);
    }
};

// Extents whose address says nothing certain about the data at it.
constexpr uint32_t kInlineFlags = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED;
constexpr uint32_t kUnknownFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                   FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_UNWRITTEN;
constexpr uint32_t kExtentsPerCall = 64;

}  // namespace

int readFileExtents(int fd, bool flushFirst, std::vector<FileExtent>& extents, ExtentKind& kind) {
    extents.clear();
    kind = ExtentKind::mapped;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure();
    if (!S_ISREG(st.st_mode)) return EINVAL;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<unsigned char> buffer(sizeof(struct fiemap) + kExtentsPerCall * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    uint64_t offset = 0;
    bool first = true;
    // An empty file is still flushed: its size may be all a write changed.
    while (offset < size || (first && flushFirst)) {
        std::memset(map, 0, sizeof(struct fiemap));
        map->fm_start = offset;
        map->fm_length = size > offset ? size - offset : FIEMAP_MAX_OFFSET;
        map->fm_flags = first && flushFirst ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kExtentsPerCall;
        first = false;
        errno = 0;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return failure();
        if (map->fm_mapped_extents == 0) break;  // only holes remain
        bool last = false;
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const auto& e = map->fm_extents[i];
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
            if (e.fe_flags & kUnknownFlags) kind = ExtentKind::unknown;
            else if ((e.fe_flags & kInlineFlags) && kind == ExtentKind::mapped) kind = ExtentKind::inlined;
            if (e.fe_length == 0) return EIO;
            offset = std::max<uint64_t>(offset, e.fe_logical + e.fe_length);
            if (e.fe_logical >= size) continue;
            const FileExtent next{e.fe_logical, e.fe_physical, e.fe_length};
            if (!extents.empty()) {
                FileExtent& previous = extents.back();
                if (previous.logical + previous.length == next.logical &&
                    previous.physical + previous.length == next.physical) {
                    previous.length += next.length;
                    continue;
                }
            }
            extents.push_back(next);
        }
        if (last) break;
    }
    if (kind != ExtentKind::mapped) extents.clear();
    return 0;
}

bool isReadOnlySubvolumeRoot(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_ino != BTRFS_FIRST_FREE_OBJECTID || !S_ISDIR(st.st_mode)) return false;
    uint64_t flags = 0;
    if (::ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0) return false;
    return (flags & BTRFS_SUBVOL_RDONLY) != 0;
}

int inodeRange(int fd, uint64_t& first, uint64_t& last) {
    first = BTRFS_FIRST_FREE_OBJECTID;
    // The highest object with an item: a search from `mid` either finds one
    // at or above it or proves there is none; a few dozen tiny searches.
    btrfs_ioctl_search_args args{};
    uint64_t low = BTRFS_FIRST_FREE_OBJECTID, high = BTRFS_LAST_FREE_OBJECTID;
    while (low < high) {
        const uint64_t mid = low + (high - low + 1) / 2;
        args.key = btrfs_ioctl_search_key{};
        args.key.tree_id = 0;
        args.key.min_objectid = mid;
        args.key.max_objectid = BTRFS_LAST_FREE_OBJECTID;
        args.key.max_type = UINT8_MAX;
        args.key.max_offset = UINT64_MAX;
        args.key.max_transid = UINT64_MAX;
        args.key.nr_items = 1;
        errno = 0;
        if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) return failure();
        if (args.key.nr_items == 0) {
            high = mid - 1;
            continue;
        }
        btrfs_ioctl_search_header header{};
        std::memcpy(&header, args.buf, sizeof header);
        low = std::max(mid, static_cast<uint64_t>(header.objectid));
    }
    last = low;
    return 0;
}

int forEachFileExtents(int fd, uint64_t first, uint64_t last, const std::function<void(const FileExtents&)>& each) {
    btrfs_ioctl_search_key key{};
    key.tree_id = 0;  // the tree of the subvolume `fd` is in
    key.min_objectid = std::max<uint64_t>(first, BTRFS_FIRST_FREE_OBJECTID);
    key.max_objectid = std::min<uint64_t>(last, BTRFS_LAST_FREE_OBJECTID);
    if (key.min_objectid > key.max_objectid) return 0;
    key.min_type = 0;
    key.max_type = UINT8_MAX;
    key.max_offset = UINT64_MAX;
    key.max_transid = UINT64_MAX;
    Collector collect{each, sectorSize(fd)};
    btrfs::TreeSearch search(fd, key, kSearchBufferBytes, UINT32_MAX);
    btrfs::TreeItem item;
    while (search.next(item)) {
        if (item.type == BTRFS_INODE_ITEM_KEY) collect.inodeItem(item.objectid, item.data, item.length);
        else if (item.type == BTRFS_EXTENT_DATA_KEY)
            collect.extentItem(item.objectid, item.offset, item.data, item.length);
    }
    if (int e = search.error()) return e;
    collect.flush();
    return 0;
}

}  // namespace tr::dirlist
