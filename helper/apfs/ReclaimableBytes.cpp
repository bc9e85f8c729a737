// Reclaimable bytes from btrfs quota groups: a snapshot's exclusive bytes
// are what deleting it alone frees. A range of several snapshots has no
// reclaimable figure (see below); the space report's figure is the sum of
// their exclusive bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/volumes/BlockDevices.hpp"

namespace tr::apfs {
namespace {

std::optional<uint64_t> readNumber(const std::string& path) {
    std::ifstream in(path);
    uint64_t v = 0;
    if (!(in >> v)) return std::nullopt;
    return v;
}

// The file system's quota-group folder in sysfs; "" when the volume cannot
// be read.
std::string quotaGroupsFolderOf(const VolumeInfo& volume) {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return {};
    btrfs::FileSystemFacts fs;
    if (btrfs::fileSystemFacts(fd.get(), fs) != 0) return {};
    return volumes::BlockDevices::btrfsQuotaGroupsFolder(btrfs::formatUUID(fs.fsid));
}

// Quotas on (the folder exists only then) and their figures consistent
// (they are meaningless until a rescan has finished).
bool quotaGroupsReadable(const std::string& qgroups) {
    struct stat st {};
    if (qgroups.empty() || ::stat(qgroups.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto inconsistent = readNumber(qgroups + "/inconsistent");
    return !inconsistent || *inconsistent == 0;
}

// One volume's quota groups for a run of measurements: the XID-to-subvolume
// map is taken once (a walk of every subvolume), not once per size.
class QuotaGroupMeter {
public:
    explicit QuotaGroupMeter(VolumeInfo volume) : volume_(std::move(volume)) {}

    std::optional<uint64_t> measure(uint64_t fromXID, uint64_t toXID) {
        if (!usable()) return std::nullopt;
        if (fromXID == toXID && !stillMapped(fromXID)) {
            // Newer than the map, or gone since: take the map again.
            if (!mapSubvolumes()) return std::nullopt;
        }
        // Only one snapshot's quota group holds exactly what deleting it frees.
        // Blocks that several snapshots share are exclusive to none of them, so a
        // sum over a range would miss them: a range of more than one snapshot
        // has no figure.
        auto first = subvolumes_.lower_bound(fromXID);
        const bool empty = first == subvolumes_.end() || first->first > toXID;
        // One snapshot that is gone has no size; an empty range frees nothing.
        if (empty) return fromXID == toXID ? std::nullopt : std::optional<uint64_t>(0);
        if (auto next = std::next(first); next != subvolumes_.end() && next->first <= toXID) return std::nullopt;
        return readNumber(qgroups_ + "/0_" + std::to_string(first->second) + "/exclusive");
    }

    // The sum of the exclusive bytes of every snapshot in the range: what
    // each holds alone, not what deleting them all frees (shared blocks are
    // in none of the terms). A quota group that cannot be read spoils the sum.
    std::optional<uint64_t> sumExclusive(uint64_t fromXID, uint64_t toXID) {
        if (!usable()) return std::nullopt;
        uint64_t sum = 0;
        for (auto it = subvolumes_.lower_bound(fromXID); it != subvolumes_.end() && it->first <= toXID; ++it) {
            auto bytes = readNumber(qgroups_ + "/0_" + std::to_string(it->second) + "/exclusive");
            if (!bytes) return std::nullopt;
            sum += *bytes;
        }
        return sum;
    }

private:
    // Quotas on and consistent, and the subvolumes mapped.
    bool usable() {
        if (qgroups_.empty()) qgroups_ = quotaGroupsFolderOf(volume_);
        if (!quotaGroupsReadable(qgroups_)) return false;
        return mapped_ || mapSubvolumes();
    }

    // Whether the map holds the XID and its subvolume is still linked in
    // (a deleted one loses its back reference at once; its quota group may
    // linger until the cleaner has run).
    bool stillMapped(uint64_t xid) {
        auto it = subvolumes_.find(xid);
        if (it == subvolumes_.end()) return false;
        UniqueFd fd(::open(volume_.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string path;
        return fd && btrfs::subvolumePath(fd.get(), it->second, path) == 0;
    }

    bool mapSubvolumes() {
        UniqueFd fd(::open(volume_.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return false;
        std::vector<btrfs::Snapshot> snapshots;
        if (btrfs::listSnapshots(fd.get(), 0, snapshots) != 0) return false;
        subvolumes_.clear();
        for (auto& s : snapshots) subvolumes_[s.xid] = s.subvolumeID;
        mapped_ = true;
        return true;
    }

    const VolumeInfo volume_;
    std::string qgroups_;
    bool mapped_ = false;
    std::map<uint64_t, uint64_t> subvolumes_;  // XID -> subvolume id
};

}  // namespace

bool snapshotSizesMeasurable(const VolumeInfo& volume) { return quotaGroupsReadable(quotaGroupsFolderOf(volume)); }

std::optional<uint64_t> reclaimableBytes(const VolumeInfo& volume, uint64_t fromXID, uint64_t toXID) {
    return QuotaGroupMeter(volume).measure(fromXID, toXID);
}

std::optional<uint64_t> APFSManager::snapshotSpaceBytes(const VolumeInfo& volume, uint64_t fromXID,
                                                        uint64_t toXID) const {
    return QuotaGroupMeter(volume).sumExclusive(fromXID, toXID);
}

SnapshotSizeCache::Measurer reclaimableBytesMeasurer(const VolumeInfo& volume) {
    auto meter = std::make_shared<QuotaGroupMeter>(volume);
    return [meter](const VolumeInfo&, uint64_t fromXID, uint64_t toXID) { return meter->measure(fromXID, toXID); };
}

}  // namespace tr::apfs
