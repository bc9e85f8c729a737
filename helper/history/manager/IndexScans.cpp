// Full scans of snapshots: one at a time, through a read-only mount, with
// progress at most every 0.3 s and an activity record of the outcome.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "helper/history/manager/ManagerHelpers.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/logs/ActivityLog.hpp"

namespace tr::history {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Lets through the first call and then at most one call per interval;
// the scanner calls it from several workers.
class ProgressThrottle {
public:
    bool shouldEmit() {
        std::lock_guard guard(lock_);
        const auto now = SteadyClock::now();
        if (last_ && now - *last_ < kInterval) return false;
        last_ = now;
        return true;
    }

private:
    static constexpr auto kInterval = std::chrono::milliseconds(300);
    std::mutex lock_;
    std::optional<SteadyClock::time_point> last_;
};

void recordScan(const apfs::VolumeInfo& volume, const std::string& name, std::string detail, bool succeeded,
                std::optional<std::string> error, int64_t durationMs) {
    HelperEvent event;
    event.id = makeUUIDString();
    event.timestamp = Date::now();
    event.kind = HelperEvent::Kind::indexSnapshot;
    event.client = HelperEvent::Client::helper;
    event.volumeName = volume.name;
    event.volumeUUID = volume.uuid;
    event.snapshotName = name;
    event.detail = std::move(detail);
    event.succeeded = succeeded;
    event.errorMessage = std::move(error);
    event.durationMs = durationMs;
    (void)ActivityLog::append(event);
}

// Only under a test root (see kTestRootScanHoldFile). A withdrawn snapshot
// ends the hold as it ends the scan.
void waitWhileTestHoldsScans(const std::function<bool()>& cancelled) {
    if (paths::root().empty()) return;
    const std::string hold = paths::underRoot(kTestRootScanHoldFile);
    while (::access(hold.c_str(), F_OK) == 0 && !cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool isCancellation(const Error& error) { return error.domain == kCancellationErrorDomain; }

}  // namespace

Result<SnapshotIndex::ShardedEntries> SnapshotHistoryManager::scanSnapshot(const apfs::VolumeInfo& volume,
                                                                           const std::string& name, uint64_t xid,
                                                                           const std::string& purpose,
                                                                           bool ignoreExclusions) {
    const auto start = SteadyClock::now();
    std::lock_guard scanning(scanLock);

    auto failed = [&](Error error) -> Result<SnapshotIndex::ShardedEntries> {
        if (!ignoreExclusions)
            setRepairFailure(volume.uuid, volume.name + " [" + volume.uuid + "] \u00B7 " + name + " \u00B7 XID " +
                                              std::to_string(xid) + ": " + error.description);
        recordScan(volume, name, purpose + " \u00B7 XID " + std::to_string(xid), false, error.description,
                   millisecondsSince(start));
        return error;
    };

    // A snapshot being deleted is not worth a scan: its withdrawal cancels
    // this one, which is no failure of the history.
    const std::function<bool()> withdrawn = [this, indexPath = indexMountPath(volume, xid)] {
        return isWithdrawnFromIndexing(indexPath);
    };
    auto mount = mountSnapshotForReading(volume, name, xid);
    if (!mount.ok()) return isCancellation(mount.error()) ? mount.takeError() : failed(mount.takeError());
    waitWhileTestHoldsScans(withdrawn);

    auto throttle = std::make_shared<ProgressThrottle>();
    std::optional<ExclusionRules> rules;
    if (!ignoreExclusions) rules = exclusionRules(volume.mountPoint);
    ScanOptions options;
    options.parallel = true;
    options.throttleIO = false;
    options.qos = runtime::QoS::defaultClass;
    options.exclusions = rules ? &*rules : nullptr;
    options.skipUnreadable = true;
    options.isCancelled = withdrawn;
    options.progress = [weak = weak_from_this(), uuid = volume.uuid, xid, throttle](uint64_t files) {
        if (!throttle->shouldEmit()) return;
        if (auto self = weak.lock()) self->publishIndexProgress(uuid, xid, kIndexPhaseIndexing, int64_t(files));
    };
    auto entries = scanner.scan(mount->path, options);
    // A mount pulled away during the scan leaves an empty folder behind,
    // which would read as every file deleted: such a scan is refused and
    // the snapshot stays pending for the repair pass.
    const bool stillShown = showsSnapshot(mount->path, volume, xid);
    releaseReadMount(*mount);
    if (!entries.ok()) return isCancellation(entries.error()) ? entries.takeError() : failed(entries.takeError());
    if (!stillShown)
        return failed(historyError("The snapshot's mount at " + mount->path +
                                   " went away during the scan; the index was left unchanged"));

    recordScan(volume, name,
               purpose + " \u00B7 " + std::to_string(entries->count()) + " files \u00B7 XID " + std::to_string(xid),
               true, std::nullopt, millisecondsSince(start));
    return entries;
}

std::optional<bool> SnapshotHistoryManager::snapshotRootHoldsEntries(const apfs::VolumeInfo& volume,
                                                                     const std::string& name) const {
    auto root = apfs.openSnapshotRoot(volume, name);
    if (!root.ok()) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(root->get()), ::closedir);
    if (!dir) return std::nullopt;
    (void)root->release();  // the stream owns it now
    while (const dirent* e = ::readdir(dir.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return true;
    return false;
}

}  // namespace tr::history
