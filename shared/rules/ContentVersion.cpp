// Content version on Linux. There is no cheap per-file content generation
// count, so the version is a hash of the file's physical extents (FIEMAP):
// it stays equal while the data is untouched (also across snapshots and
// reflinked copies, which share extents) and changes when the data is
// rewritten. Where the extent map cannot be had, the status-change time
// stands in; 0 means unknown.
#include "shared/rules/SnapshotIndex.hpp"
#include "shared/rules/ContentVersion.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>

#include "shared/core/UniqueFd.hpp"

namespace tr::SnapshotIndex {

namespace {

// On the stack: the scanner asks this of every file, and most have one extent.
constexpr size_t kExtentsPerCall = 32;
// Extents whose device position is not a stable fact: not yet allocated,
// unknown, or stored inside the metadata.
constexpr uint32_t kUnstableFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE;

// The extent hash, or nothing when the map cannot be read completely.
std::optional<int64_t> extentHash(int fd, uint64_t size) {
    alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) + kExtentsPerCall * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    ExtentVersion h;
    uint64_t offset = 0;
    while (offset < size) {
        // The kernel reads only the header and fills the extents it reports.
        std::memset(map, 0, sizeof(struct fiemap));
        map->fm_start = offset;
        map->fm_length = size - offset;
        map->fm_flags = 0;
        map->fm_extent_count = kExtentsPerCall;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
        if (map->fm_mapped_extents == 0) break;  // only holes remain
        bool last = false;
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const auto& e = map->fm_extents[i];
            if (e.fe_length < 1 || (e.fe_flags & kUnstableFlags)) return std::nullopt;
            h.add(e.fe_logical, e.fe_physical, e.fe_length);
            offset = e.fe_logical + e.fe_length;
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last) break;
    }
    return h.value();
}

}  // namespace

int64_t contentVersion(const std::string& path, uint32_t fallbackGeneration) {
    return contentVersionAt(AT_FDCWD, path.c_str(), fallbackGeneration);
}

int64_t contentVersionAt(int dirfd, const char* name, uint32_t fallbackGeneration) {
    if (fallbackGeneration != 0) return fallbackGeneration;
    // O_NONBLOCK: a FIFO at the path must not stall the scan.
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return 0;
    return contentVersionOfOpenFile(fd.get());
}

int64_t contentVersionOfOpenFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    const int64_t changeTime = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    auto hash = extentHash(fd, uint64_t(st.st_size));
    return hash ? *hash : changeTime;
}

}  // namespace tr::SnapshotIndex
