// Reclaimable bytes from btrfs quota groups: a snapshot's exclusive bytes
// are what deleting it alone frees. A range of several snapshots has no
// figure (see below).
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::apfs {
namespace {

std::optional<uint64_t> readNumber(const std::string& path) {
    std::ifstream in(path);
    uint64_t v = 0;
    if (!(in >> v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<uint64_t> reclaimableBytes(const VolumeInfo& volume, uint64_t fromXID, uint64_t toXID) {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    btrfs::FileSystemFacts fs;
    if (btrfs::fileSystemFacts(fd.get(), fs) != 0) return std::nullopt;
    // The folder exists only while quotas are on.
    const std::string qgroups = "/sys/fs/btrfs/" + btrfs::formatUUID(fs.fsid) + "/qgroups";
    struct stat st {};
    if (::stat(qgroups.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // Figures are meaningless until a rescan has finished.
    if (auto inconsistent = readNumber(qgroups + "/inconsistent"); inconsistent && *inconsistent != 0)
        return std::nullopt;
    std::vector<btrfs::Snapshot> snapshots;
    if (btrfs::listSnapshots(fd.get(), 0, snapshots) != 0) return std::nullopt;
    // Only one snapshot's quota group holds exactly what deleting it frees.
    // Blocks that several snapshots share are exclusive to none of them, so a
    // sum over a range would miss them: a range of more than one snapshot
    // has no figure.
    const btrfs::Snapshot* only = nullptr;
    for (auto& s : snapshots) {
        if (s.xid < fromXID || s.xid > toXID) continue;
        if (only) return std::nullopt;
        only = &s;
    }
    // One snapshot that is gone has no size; an empty range frees nothing.
    if (!only) return fromXID == toXID ? std::nullopt : std::optional<uint64_t>(0);
    return readNumber(qgroups + "/0_" + std::to_string(only->subvolumeID) + "/exclusive");
}

}  // namespace tr::apfs
