// Full scans of snapshots: one at a time, through a read-only mount, with
// progress at most every 0.3 s and an activity record of the outcome.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "helper/runtime/CallerPresence.hpp"
#include "helper/history/manager/ManagerHelpers.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "helper/log/HelperLog.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "helper/log/HistoryMessages.hpp"

namespace tr::history {

namespace msg = HelperLog::history;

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

// Head rows for a delta, all from one consistent read.
class StoredHead : public HeadView {
public:
    StoredHead(const SnapshotHistoryStore& store, std::string volumeKey, sqlite3* connection)
        : store_(store), key_(std::move(volumeKey)), connection_(connection) {}
    std::optional<SnapshotIndex::Entry> entry(const std::string& path) override {
        return store_.headRow(key_, path, connection_);
    }
    void childNames(const std::string& folder, std::vector<std::string>& out) override {
        store_.headChildNames(key_, folder, out, connection_);
    }
    void descendants(const std::string& folder, std::vector<SnapshotIndex::Entry>& out) override {
        store_.headRowsBelow(key_, folder, out, connection_);
    }

private:
    const SnapshotHistoryStore& store_;
    std::string key_;
    sqlite3* connection_;
};

size_t scannedCount(const SnapshotIndex::ShardedEntries& entries) { return entries.count(); }
size_t scannedCount(size_t streamed) { return streamed; }
size_t scannedCount(const std::optional<ChangedScan>& scan) { return scan ? scan->listed : 0; }
// A delta that left the snapshot to a full scan read nothing to record.
bool readSomething(const SnapshotIndex::ShardedEntries&) { return true; }
bool readSomething(size_t) { return true; }
bool readSomething(const std::optional<ChangedScan>& scan) { return scan.has_value(); }

}  // namespace

// One snapshot read through its read mount under scanLock, with progress,
// the activity record and the repair failure of a failed read. `walk`
// (mount path, options) reads it.
template <class Walk>
auto SnapshotHistoryManager::readMountedSnapshot(const apfs::VolumeInfo& volume, const std::string& name, uint64_t xid,
                                                 const std::string& purpose, bool ignoreExclusions,
                                                 std::optional<ExclusionRules>* rulesUsed, Walk&& walk)
    -> std::invoke_result_t<Walk&, const std::string&, const ScanOptions&> {
    using Read = std::invoke_result_t<Walk&, const std::string&, const ScanOptions&>;
    const auto start = SteadyClock::now();
    std::lock_guard scanning(scanLock);

    auto failed = [&](Error error) -> Read {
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
    // A comparison's scan also stops when its caller goes.
    options.isCancelled = helper::cancelledOrCallerGone(withdrawn);
    options.progress = [weak = weak_from_this(), uuid = volume.uuid, xid, throttle](uint64_t files) {
        if (!throttle->shouldEmit()) return;
        if (auto self = weak.lock()) self->publishIndexProgress(uuid, xid, kIndexPhaseIndexing, int64_t(files));
    };
    Read entries = walk(mount->path, options);
    // A mount pulled away during the scan leaves an empty folder behind,
    // which would read as every file deleted: such a scan is refused and
    // the snapshot stays pending for the repair pass.
    const bool stillShown = showsSnapshot(mount->path, volume, xid);
    releaseReadMount(*mount);
    if (!entries.ok()) return isCancellation(entries.error()) ? entries.takeError() : failed(entries.takeError());
    if (!stillShown)
        return failed(historyError("The snapshot's mount at " + mount->path +
                                   " went away during the scan; the index was left unchanged"));
    if (rulesUsed) *rulesUsed = std::move(rules);
    if (!readSomething(*entries)) return entries;
    recordScan(volume, name,
               purpose + " \u00B7 " + std::to_string(scannedCount(*entries)) + " files \u00B7 XID " +
                   std::to_string(xid),
               true, std::nullopt, millisecondsSince(start));
    return entries;
}

std::optional<bool> SnapshotHistoryManager::snapshotRootHoldsEntries(const apfs::VolumeInfo& volume,
                                                                     const std::string& name) const {
    auto root = apfs.openSnapshotRoot(volume, name);
    if (!root.ok()) return std::nullopt;
    auto empty = SafeFS::isEmptyDirectory(root->get());
    if (!empty) return std::nullopt;
    return !*empty;
}

Result<SnapshotIndex::ShardedEntries> SnapshotHistoryManager::scanSnapshot(const apfs::VolumeInfo& volume,
                                                                           const std::string& name, uint64_t xid,
                                                                           const std::string& purpose,
                                                                           bool ignoreExclusions,
                                                                           std::optional<ExclusionRules>* rulesUsed) {
    return readMountedSnapshot(volume, name, xid, purpose, ignoreExclusions, rulesUsed,
                               [this](const std::string& path, const ScanOptions& options) {
                                   return scanner.scan(path, options);
                               });
}

Result<size_t> SnapshotHistoryManager::scanSnapshotInto(const apfs::VolumeInfo& volume, const std::string& name,
                                                        uint64_t xid, const std::string& purpose,
                                                        std::optional<ExclusionRules>* rulesUsed,
                                                        const EntryBatchSink& sink) {
    return readMountedSnapshot(volume, name, xid, purpose, false, rulesUsed,
                               [this, &sink](const std::string& path, const ScanOptions& options) {
                                   return scanner.scanInto(path, options, sink);
                               });
}

Result<std::optional<ChangedScan>> SnapshotHistoryManager::scanSnapshotChanges(
    const apfs::VolumeInfo& volume, const std::string& name, uint64_t xid, uint64_t headXID,
    std::optional<ExclusionRules>& rulesUsed) {
    const std::string key = SnapshotHistoryStore::volumeKey(volume.uuid);
    std::optional<IndexBasis> basis;
    {
        std::lock_guard lock(indexBasisLock);
        if (auto it = indexBasis.find(key); it != indexBasis.end()) basis = it->second;
    }
    // The tree's records count from the transaction that created the head's
    // snapshot, the high bits of its XID.
    const uint64_t since = headXID >> btrfs::kXIDTransactionShift;
    auto fullScan = [&](const std::string& why) -> Result<std::optional<ChangedScan>> {
        HelperLog::info(msg::deltaNeedsFullScan(xid, volume.name, why));
        return std::optional<ChangedScan>();
    };
    if (!basis || basis->headXID != headXID) return fullScan("the head was not built by this run of the helper");
    if ((xid >> btrfs::kXIDTransactionShift) <= since) return fullScan("the snapshot is not newer than the head's");
    return readMountedSnapshot(
        volume, name, xid, "Delta index", false, &rulesUsed,
        [&](const std::string& path, const ScanOptions& options) -> Result<std::optional<ChangedScan>> {
            const std::optional<ExclusionRules> now =
                options.exclusions ? std::optional<ExclusionRules>(*options.exclusions) : std::nullopt;
            if (now != basis->rules) return fullScan("the exclusion rules changed");
            // The store throws; the mount must still be released, and a
            // full scan reads the head its own way.
            Result<ChangedScan> read = historyError("not read");
            try {
                read = store_->withConsistentRead(options.isCancelled, [&](sqlite3* c) {
                    SnapshotHistoryStore::PagedReads paged(c);
                    StoredHead head(*store_, key, c);
                    return scanChangesSince(scanner, path, since, head, options);
                });
            } catch (...) {
                if (options.isCancelled && options.isCancelled()) return cancelledOperationError();
                return fullScan(errorOf(std::current_exception()).description);
            }
            if (read.ok()) return std::optional<ChangedScan>(std::move(*read));
            if (isCancellation(read.error())) return read.takeError();
            return fullScan(read.error().description);
        });
}

void SnapshotHistoryManager::noteIndexBasis(std::string_view volumeUUID, uint64_t xid,
                                            std::optional<ExclusionRules> rules) {
    std::lock_guard lock(indexBasisLock);
    indexBasis[SnapshotHistoryStore::volumeKey(volumeUUID)] = IndexBasis{xid, std::move(rules)};
}

}  // namespace tr::history
