// The snapshot calls the scheduler makes, narrowed to what it needs, so its
// decisions can be tested on an in-memory volume. The real one goes through
// APFSManager and statvfs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::scheduler {

struct SpaceMeasure {
    int64_t totalBytes = 0;
    int64_t freeBytes = 0;  // what unprivileged users may still write
};

class SnapshotLayer {
public:
    virtual ~SnapshotLayer() = default;
    virtual Result<apfs::VolumeInfo> volumeInfo(const std::string& uuid) = 0;
    virtual Result<std::vector<protocol::SnapshotRecord>> listSnapshots(const apfs::VolumeInfo& volume) = 0;
    // Answers the composed name. The new snapshot's record goes to
    // `registrar` in the volume's creation order (APFSManager::createSnapshotInOrder),
    // before the next creation on the volume begins.
    virtual Result<std::string> createSnapshot(const apfs::VolumeInfo& volume, SnapshotNameInfo::Kind kind,
                                               Date stamp, const apfs::CreationRegistrar& registrar) = 0;
    virtual Status deleteSnapshot(const apfs::VolumeInfo& volume, const std::string& name) = 0;
    virtual std::optional<SpaceMeasure> measure(const std::string& mountPoint) = 0;
    // Waits (at most `limit`) until space freed by deletions on the file
    // system holding `mountPoint` is accounted, so the next measure shows it.
    virtual void settleDeletions(const std::string& mountPoint, runtime::Duration limit) = 0;
    virtual bool isMountPoint(const std::string& path) = 0;
    // The mount points below these folders (at any depth: users' mounts sit
    // in their own folders), as full paths: one look for a pass that tests
    // many snapshots.
    virtual std::set<std::string> mountPointsIn(const std::vector<std::string>& folders) = 0;
};

// The helper's own layer.
class SystemSnapshotLayer final : public SnapshotLayer {
public:
    Result<apfs::VolumeInfo> volumeInfo(const std::string& uuid) override;
    Result<std::vector<protocol::SnapshotRecord>> listSnapshots(const apfs::VolumeInfo& volume) override;
    Result<std::string> createSnapshot(const apfs::VolumeInfo& volume, SnapshotNameInfo::Kind kind,
                                       Date stamp, const apfs::CreationRegistrar& registrar) override;
    Status deleteSnapshot(const apfs::VolumeInfo& volume, const std::string& name) override;
    std::optional<SpaceMeasure> measure(const std::string& mountPoint) override;
    void settleDeletions(const std::string& mountPoint, runtime::Duration limit) override;
    bool isMountPoint(const std::string& path) override;
    std::set<std::string> mountPointsIn(const std::vector<std::string>& folders) override;

private:
    apfs::APFSManager apfs_;
};

}  // namespace tr::scheduler
