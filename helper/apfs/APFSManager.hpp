// The helper's snapshot layer: volume facts, the snapshot listing with XID
// resolution, and creating, deleting, mounting and unmounting snapshots.
// Instances hold no state; the hooks, the resolution lock and the XID cache
// are process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::apfs {

using protocol::SnapshotRecord;

// One mounted volume as the snapshot calls need it.
struct VolumeInfo {
    std::string uuid;        // as the caller passed it
    std::string name;
    std::string bsdName;     // <device>s<subvolume id>
    std::string mountPoint;
    std::optional<std::string> role;
    bool isAPFSData = true;
    bool isProtected = false;
    bool isInternalDevice = false;
};

// One snapshot as the kernel's list call reports it. `ctime` is seconds
// since 1970: nanoseconds / 1e9 + seconds, in double precision.
struct InventoryEntry {
    std::string name;
    uint64_t fileID = 0;
    double ctime = 0;
    bool operator==(const InventoryEntry&) const = default;
};

// What the bounded runner reports for one diskutil run.
struct ProcessOutput {
    int32_t status = 0;
    std::string standardOutput;
    std::string standardError;
    bool timedOut = false;
};
using ProcessRunner = std::function<ProcessOutput(const std::string& path, const std::vector<std::string>& arguments,
                                                  double deadline, size_t outputLimit)>;

// What a creator records of its new snapshot (the pending history row)
// before the next creation on the same volume may begin.
using CreationRegistrar = std::function<void(const SnapshotRecord&)>;

// Under a test root: while this file exists and holds a creation's label, that
// creation waits between making its snapshot and registering it, so that a
// test can act in between.
inline constexpr const char* kTestRootCreationHoldFile = "/etc/com.brambleoak.tessarune.creation-hold";

using SnapshotsChangedHandler = std::function<void(const std::string& volumeUUID)>;
using SnapshotIdentityMigrator = std::function<Status(const VolumeInfo&, const std::map<uint64_t, uint64_t>&)>;

class APFSManager {
public:
    APFSManager();

    // Volume facts.
    static Result<VolumeInfo> volumeInfo(std::string_view uuid);
    // The refusal for a mounted volume of a kind that cannot hold snapshots
    // (ext4, vfat...), in the words volumeInfo gives; none for any other
    // identifier, a btrfs volume or one not mounted now.
    static std::optional<Error> cannotHoldSnapshots(std::string_view uuid);
    static std::optional<std::string> volumeRole(const VolumeInfo&) { return std::nullopt; }

    // Listing and XID resolution.
    Result<std::vector<SnapshotRecord>> listSnapshots(const VolumeInfo& volume) const;
    Result<std::vector<SnapshotRecord>> requireSnapshot(const VolumeInfo& volume,
                                                        const std::vector<std::pair<std::string, uint64_t>>& refs) const;
    Result<std::vector<InventoryEntry>> listSnapshotInventory(const VolumeInfo& volume) const;
    // The XID of an own snapshot that the listing would show under `name`,
    // found in the store without a listing; nothing otherwise (absent, or a
    // name only the listing can answer).
    std::optional<uint64_t> ownSnapshotXID(const VolumeInfo& volume, const std::string& name) const;
    // The same, with the creation time as the listing reports it.
    std::optional<SnapshotRecord> ownSnapshotRecord(const VolumeInfo& volume, const std::string& name) const;
    // The record of the snapshot named `name`: read from the store when it
    // can vouch for an own snapshot, from the listing otherwise; nothing
    // when the listing has no such snapshot.
    Result<std::optional<SnapshotRecord>> snapshotRecordNamed(const VolumeInfo& volume, const std::string& name) const;
    static Result<std::vector<InventoryEntry>> parseSnapshotListEntries(const uint8_t* buffer, size_t size, int count);
    Result<std::map<std::string, uint64_t>> resolveXIDsWithDiskutil(const VolumeInfo& volume) const;
    static std::vector<SnapshotRecord> makeSnapshotRecords(const std::vector<InventoryEntry>& entries,
                                                           const std::vector<uint64_t>& xids);

    // Creation, deletion and mounts.
    Result<std::string> createSnapshot(const VolumeInfo& volume, std::string_view label, SnapshotNameInfo::Kind kind,
                                       Date date) const;
    // Every creator's way to make a snapshot: one order per volume, shared by
    // all creators of the process, from the creation to `registrar`'s return.
    // The record handed to `registrar` is snapshotRecordNamed's; when it
    // cannot be read the registrar is not called and the snapshot waits for
    // the next reconcile.
    // A snapshot made before another is therefore always registered first.
    Result<std::string> createSnapshotInOrder(const VolumeInfo& volume, std::string_view label,
                                              SnapshotNameInfo::Kind kind, Date date,
                                              const CreationRegistrar& registrar) const;
    // That order, held: no creation on the volume begins or registers
    // until it is released (a rebuild lists and registers in between).
    std::unique_lock<std::mutex> holdCreationOrder(const VolumeInfo& volume) const;
    Status deleteSnapshot(const VolumeInfo& volume, const std::string& name) const;
    Status mountSnapshot(const VolumeInfo& volume, const std::string& name, const std::string& directory) const;
    // A snapshot mounted already gets another read-only view at `directory`
    // (one of its mounts, copied); 1036 when it has no mount to copy.
    Status mountSnapshotView(const VolumeInfo& volume, const std::string& name, const std::string& directory) const;
    // The snapshot's root as the store holds it, whatever is mounted where.
    Result<UniqueFd> openSnapshotRoot(const VolumeInfo& volume, const std::string& name) const;
    // Without `force`, a busy mount is detached lazily only when
    // `detachWhenBusy`; otherwise it stays and the answer is 1036.
    Status unmountSnapshot(const std::string& path, bool force, bool detachWhenBusy = true) const;
    void removeStaleIndexingMounts(const std::set<std::string>& keep) const;
    // The sum of the quota-group exclusive bytes of the volume's snapshots
    // with XIDs from..to (inclusive); 0 for a range without one. Nothing when
    // quotas are off or inconsistent; quotas are never turned on here.
    std::optional<uint64_t> snapshotSpaceBytes(const VolumeInfo& volume, uint64_t fromXID, uint64_t toXID) const;
    static Status ensureMountRoot(const std::string& directory);
    // "open(<path>) failed: <strerror(err)>" with the permission advice for EACCES and EPERM.
    static std::string permissionDeniedDescription(const std::string& path, int err);
    static std::string makeSnapshotName(std::string_view label, SnapshotNameInfo::Kind kind, Date date);

    // Process-wide hooks, installed by the scheduler's start.
    static void setSnapshotsChangedHandler(SnapshotsChangedHandler handler);
    static void setSnapshotIdentityMigrator(SnapshotIdentityMigrator migrator);

    // diskutil and the runner that starts it; tests point them elsewhere.
    static std::string diskutilPath();
    static void setDiskutilPath(std::string path);
    static void setProcessRunner(ProcessRunner runner);

private:
    oslog::Logger log_;
};

}  // namespace tr::apfs
