// An in-memory snapshot layer for the scheduler's tests: volumes with
// snapshots, free space, mount points and failures on demand. Creation
// dates come from the fake clock, so lifespans of days and nights with a
// clock change can be shown; a btrfs snapshot would take the real clock's.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "helper/scheduler/SnapshotLayer.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::testing {

class FakeSnapshotLayer final : public scheduler::SnapshotLayer {
public:
    struct Snapshot {
        protocol::SnapshotRecord record;
        int64_t heldBytes = 0;  // freed when it is deleted
    };
    struct Volume {
        apfs::VolumeInfo info;
        std::vector<Snapshot> snapshots;
        int64_t totalBytes = 100'000'000'000;
        int64_t freeBytes = 50'000'000'000;
        int64_t unsettledBytes = 0;  // freed but not yet visible
        bool freedShowsOnlyAfterSettle = false;
        bool listFails = false;
        std::optional<std::string> createError;
        std::map<std::string, std::string> deleteErrors;  // name -> description
    };

    explicit FakeSnapshotLayer(runtime::FakeClock& clock) : clock_(clock) {}

    Volume& addVolume(const std::string& uuid, const std::string& name, const std::string& mountPoint);
    Volume& volume(const std::string& uuid);
    // Adds a snapshot with the next XID; answers the XID.
    uint64_t plant(const std::string& uuid, const std::string& name, Date createdAt, int64_t heldBytes = 0);
    std::vector<std::string> names(const std::string& uuid);
    void setMounted(const std::string& path, bool mounted);

    // Called after every creation and deletion (the snapshot-set hook).
    std::function<void(const std::string& uuid)> onChange;
    // Called at the start of every listing, with the volume's info.
    std::function<void(const apfs::VolumeInfo&)> onList;
    int deletions = 0;
    int settles = 0;

    Result<apfs::VolumeInfo> volumeInfo(const std::string& uuid) override;
    Result<std::vector<protocol::SnapshotRecord>> listSnapshots(const apfs::VolumeInfo& volume) override;
    Result<std::string> createSnapshot(const apfs::VolumeInfo& volume, SnapshotNameInfo::Kind kind, Date stamp,
                                       const apfs::CreationRegistrar& registrar) override;
    Status deleteSnapshot(const apfs::VolumeInfo& volume, const std::string& name) override;
    std::optional<scheduler::SpaceMeasure> measure(const std::string& mountPoint) override;
    void settleDeletions(const std::string& mountPoint, runtime::Duration limit) override;
    bool isMountPoint(const std::string& path) override;
    std::set<std::string> mountPointsIn(const std::vector<std::string>& folders) override;

private:
    Volume* find(const std::string& uuid);  // lock held
    runtime::FakeClock& clock_;
    std::recursive_mutex lock_;
    std::map<std::string, Volume> volumes_;  // lower-cased UUID
    std::set<std::string> mounted_;
    uint64_t nextXID_ = 1000;
};

}  // namespace tr::testing
