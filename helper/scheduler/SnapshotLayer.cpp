/*
 * Carries the scheduler's snapshot calls to the real system: snapshot work goes to the APFS
 * manager, space figures to the volume service, settling to btrfs and mount questions to the mount
 * table. The layer keeps no results between calls. After a deletion, settle first and measure
 * second, or the figures may still miss the freed space.
 */
#include "helper/scheduler/SnapshotLayer.hpp"

#include <fcntl.h>

#include <memory>

#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::scheduler {

Result<apfs::VolumeInfo> SystemSnapshotLayer::volumeInfo(const std::string& uuid) {
    return apfs::APFSManager::volumeInfo(uuid);
}

Result<std::vector<protocol::SnapshotRecord>> SystemSnapshotLayer::listSnapshots(const apfs::VolumeInfo& volume) {
    return apfs_.listSnapshots(volume);
}

Result<std::string> SystemSnapshotLayer::createSnapshot(const apfs::VolumeInfo& volume, SnapshotNameInfo::Kind kind,
                                                        Date stamp, const apfs::CreationRegistrar& registrar) {
    return apfs_.createSnapshotInOrder(volume, "", kind, stamp, registrar);
}

Status SystemSnapshotLayer::deleteSnapshot(const apfs::VolumeInfo& volume, const std::string& name) {
    return apfs_.deleteSnapshot(volume, name);
}

// The figures every volume listing shows, so the helper's low-space decisions
// and the application's figures never part.
std::optional<SpaceMeasure> SystemSnapshotLayer::measure(const std::string& mountPoint) {
    const auto space = volumes::VolumeService::spaceFigures(mountPoint);
    // No figures means no answer, so a caller cannot mistake an unreadable volume for a full one.
    if (!space) return std::nullopt;
    return SpaceMeasure{space->totalBytes, space->availableBytes};
}

// The limit becomes a deadline on the steady clock, so setting the wall clock neither shortens nor
// stretches the wait.
void SystemSnapshotLayer::settleDeletions(const std::string& mountPoint, runtime::Duration limit) {
    UniqueFd fd(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A mount point that cannot be opened as a directory returns at once, without waiting.
    if (fd.get() < 0) return;
    // A failure here only means the next measure may still lag.
    (void)btrfs::settleDeletedSubvolumes(
        fd.get(), std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

bool SystemSnapshotLayer::isMountPoint(const std::string& path) { return MountTable::isMountPoint(path); }

std::set<std::string> SystemSnapshotLayer::mountPointsIn(const std::vector<std::string>& folders) {
    std::set<std::string> out;
    // The added slash keeps the match to whole path parts: folder /a/b takes in /a/b/c, but
    // neither /a/bc nor /a/b itself. The set drops repeats when folders overlap.
    for (const auto& entry : MountTable::read())
        for (const auto& folder : folders)
            if (entry.mountPoint.starts_with(folder + "/")) out.insert(entry.mountPoint);
    return out;
}

}  // namespace tr::scheduler
