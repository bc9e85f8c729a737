// The helper's owner of the snapshot history of every volume: the history
// database, the scanner, one serial queue per volume, the history epoch that
// lets whole-history work wait for all other history work, the repair and
// reconcile timers, the comparison cache, the restore jobs and the providers
// through which it reads the helper's settings.
//
// Ordering: everything that changes one volume's history runs on that
// volume's serial queue and inside the epoch (a concurrent queue entered
// without a barrier). Only the drain and the erase of all history take a
// barrier on it. Which volume queue and whether the epoch is held are kept
// per thread while a block runs, so nested calls run inline.
//
// Each operation lives in its own file of this folder.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/history/restore/RestoreQueue.hpp"
#include "helper/history/scanner/ChangedScan.hpp"
#include "helper/history/scanner/SnapshotScanner.hpp"
#include "helper/history/store/HistoryError.hpp"
#include "shared/protocol/HealthRecords.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/core/Date.hpp"
#include "shared/rules/SortedEntryList.hpp"
#include "shared/core/Result.hpp"
#include "shared/rules/ExclusionRules.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/rules/SnapshotDiff.hpp"
#include "shared/rules/SnapshotIndex.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/Timer.hpp"

namespace tr {
struct DiffResult;
}

namespace tr::history {

using protocol::SnapshotRecord;

// The restore's own types (helper/history/restore/).
class RestoreJob;
struct RestoreRequest;
struct RestoreChecks;

inline constexpr int64_t kManagerErrorCode = 20;
// Under a test root: the mount points of the volumes the history may visit.
inline constexpr const char* kTestRootVolumesFile = "/etc/com.brambleoak.tessarune.history-volumes";
// Under a test root: while this file exists, an index scan waits once its
// snapshot is mounted, so that a test can act during an index run.
inline constexpr const char* kTestRootScanHoldFile = "/etc/com.brambleoak.tessarune.history-scan-hold";
inline constexpr const char* kIndexPhaseQueued = "queued";
inline constexpr const char* kIndexPhaseIndexing = "indexing";
inline constexpr const char* kIndexPhaseDone = "done";

// A failure raised inside history work; public operations turn it back into
// a value before it leaves the manager.
[[noreturn]] void raise(Error error);

// Handle of a read-only view of a snapshot (see mountSnapshotForReading).
struct SnapshotReadMount {
    std::string path;
    bool mountedHere = false;
    std::optional<std::string> pinToken;
    bool registered = false;
};

class SnapshotHistoryManager;

// Keeps a snapshot that is about to be deleted out of indexing from its
// start (a running scan of it is cancelled, no new reader mounts it) until
// it goes, after the deletion and its history clean-up were queued. An
// index run it interrupted is queued again then, so the rest of the chain
// is indexed and the snapshot too when the deletion failed.
class IndexWithdrawal {
public:
    IndexWithdrawal() = default;
    IndexWithdrawal(std::weak_ptr<SnapshotHistoryManager> manager, apfs::VolumeInfo volume, std::string path)
        : manager_(std::move(manager)), volume_(std::move(volume)), path_(std::move(path)) {}
    IndexWithdrawal(IndexWithdrawal&& other) noexcept { *this = std::move(other); }
    IndexWithdrawal& operator=(IndexWithdrawal&& other) noexcept;
    IndexWithdrawal(const IndexWithdrawal&) = delete;
    IndexWithdrawal& operator=(const IndexWithdrawal&) = delete;
    ~IndexWithdrawal() { lift(); }

private:
    void lift();
    std::weak_ptr<SnapshotHistoryManager> manager_;
    apfs::VolumeInfo volume_;
    std::string path_;
};

class SnapshotHistoryManager : public std::enable_shared_from_this<SnapshotHistoryManager> {
public:
    struct ComparisonKey {
        std::string volumeUUID;
        uint64_t xidA = 0;
        uint64_t xidB = 0;
        bool includeTree = false;
        bool fullScan = false;
        bool operator==(const ComparisonKey&) const = default;
    };
    struct ComparisonKeyHash {
        size_t operator()(const ComparisonKey& k) const;
    };
    struct Comparison {
        SnapshotIndex::DiffOutput output;
        // Absent unless the tree was asked for. Shared by the cache and every
        // answer of it: a tree can hold every entry of both snapshots.
        std::shared_ptr<const SnapshotIndex::SortedEntryList> combinedEntries;
    };
    struct ActiveIndexProgress {
        std::string volumeUUID;
        uint64_t snapshotXID = 0;
        std::string phase;
        int64_t filesScanned = 0;
        bool operator==(const ActiveIndexProgress&) const = default;
    };
    // Defined with the restore jobs.
    using RestoreJob = ::tr::history::RestoreJob;

    using ProgressReporter =
        std::function<void(const std::string& volumeUUID, uint64_t xid, const std::string& phase, int64_t files)>;

    // What the manager reads from the rest of the helper, asked at the
    // moment of use. Every one may be replaced while the helper runs.
    struct Providers {
        std::function<IndexingMode()> indexingMode;
        std::function<bool(const std::string& volumeUUID)> volumeTracked;
        std::function<bool()> indexOnBattery;
        std::function<std::optional<ExclusionRules>(const std::string& mountPoint)> exclusionRules;
    };

    // A mounted volume that may hold snapshots: its UUID and role.
    struct InventoryVolume {
        std::string uuid;
        std::string name;
        std::optional<std::string> role;
    };

    struct Options {
        // The clock of the timers and delayed work.
        runtime::Clock* clock = &runtime::Clock::system();
        // The mounted volumes that can hold snapshots (default: the volume
        // service's inventory).
        std::function<std::vector<InventoryVolume>()> listVolumes;
        // Resolves a volume by UUID (default: the snapshot layer's).
        std::function<Result<apfs::VolumeInfo>(const std::string& uuid)> resolveVolume;
        // Tests only: runs inside the stale index mount sweep, after the
        // mounts in use were read and before the rest are unmounted.
        std::function<void()> beforeStaleMountSweep;
    };

    // Opens the store and resumes deferred deletions; the error that
    // prevented either otherwise.
    static Result<std::shared_ptr<SnapshotHistoryManager>> create(apfs::APFSManager apfs, Options options);
    static Result<std::shared_ptr<SnapshotHistoryManager>> create(apfs::APFSManager apfs);
    ~SnapshotHistoryManager();
    SnapshotHistoryManager(const SnapshotHistoryManager&) = delete;
    SnapshotHistoryManager& operator=(const SnapshotHistoryManager&) = delete;

    // ---- Providers and progress (the environment installs them at start).
    void setProviders(Providers providers);
    void setProgressReporter(ProgressReporter reporter);
    IndexingMode indexingMode() const;
    bool isVolumeTracked(const std::string& volumeUUID) const;
    bool indexOnBattery() const;
    std::optional<ExclusionRules> exclusionRules(const std::string& mountPoint) const;

    // ---- Queues and the epoch (VolumeQueues.cpp).
    runtime::QueueRef volumeQueue(std::string_view volumeUUID);
    // Runs the block inside the epoch and answers its result; a failure it
    // raises is raised again here. Inside the epoch already: inline.
    template <class F>
    auto withHistoryEpoch(F&& block) -> std::invoke_result_t<F&>;
    // On the volume's queue inside the epoch, waiting for it; on that queue
    // already: inline.
    template <class F>
    auto onVolumeQueue(std::string_view volumeUUID, F&& block) -> std::invoke_result_t<F&>;
    bool isOnVolumeQueue(std::string_view volumeUUID) const;
    bool isInsideEpoch() const;
    // Queues a block on the volume's queue, to run inside the epoch; it holds
    // the manager weakly and does nothing once it is gone.
    void asyncOnVolumeQueue(std::string_view volumeUUID,
                            std::function<void(SnapshotHistoryManager&)> block);

    // ---- Comparison-cache invalidation (ComparisonCacheInvalidation.cpp).
    void forgetComparisons(std::string_view volumeUUID);
    void forgetComparisons(std::string_view volumeUUID, uint64_t xid);
    void forgetComparisons(std::string_view volumeUUID, const std::set<uint64_t>& xids);

    // The manager's own error: domain "Tessarune.SnapshotHistory", code 20.
    static Error historyError(std::string sentence);

    // ---- Start-up, repair and reconcile (StartupWork.cpp, Reconcile.cpp).
    void scheduleStartupWork();
    void volumesDidChange();
    void stopTimers();
    void runRepairPass();
    void runReconcilePass();
    // Unmounts the index mounts no reader of this run holds.
    void sweepStaleIndexMounts();
    void reconcileTrackedVolumes();
    // Runs on the volume's queue inside the epoch.
    void reconcileVolume(const apfs::VolumeInfo& volume);
    std::vector<uint64_t> missingSnapshotXIDs(std::string_view volumeUUID, const std::set<uint64_t>& onDisk);
    void reportSnapshotsBelowHead(const std::vector<SnapshotRecord>& snapshots, const apfs::VolumeInfo& volume,
                                  uint64_t head);
    // Removes recorded restore staging that no restore uses any more; the
    // removal itself belongs to the restore (sweepRestoreOrphanHook).
    void sweepRestoreOrphans();
    bool timersRunningForTesting();

    // ---- Registration and deletion (Registration.cpp, Deletion.cpp).
    Status registerCreatedSnapshot(const apfs::VolumeInfo& volume, const SnapshotRecord& snapshot);
    void catchUpExternalSnapshots(const apfs::VolumeInfo& volume);
    void snapshotDeleted(std::string_view volumeUUID, uint64_t xid);
    void snapshotsDeleted(std::string_view volumeUUID, const std::vector<uint64_t>& xids);

    // ---- Drain, rebuild and erase (Drain.cpp, Rebuild.cpp).
    void drainQueues(std::function<void()> completion);
    void rebuildVolumes(std::vector<apfs::VolumeInfo> volumes, bool force,
                        std::function<void(bool)> completion = {});
    Status eraseAllHistory();
    // Takes the next rebuild generation (a rebuild in progress stops at its
    // next volume) and answers it.
    uint64_t bumpRebuildGeneration();
    uint64_t currentRebuildGeneration();

    // ---- Indexing chain (IndexingChain.cpp).
    // Runs the chain on the volume's queue inside the epoch, waiting for it.
    Status indexOnVolumeQueue(const apfs::VolumeInfo& volume, bool force);
    // On the volume's queue: the chain, with its failure recorded.
    void enqueueIndexing(const apfs::VolumeInfo& volume, bool force);
    void indexVolume(const apfs::VolumeInfo& volume, bool force);
    void runDeferredIndexing(const apfs::VolumeInfo& volume, bool force, bool logAsError,
                             const std::function<std::string(const std::string&)>& message);
    void publishIndexProgress(const std::string& volumeUUID, uint64_t xid, const std::string& phase, int64_t files);
    static bool isOnACPower();
    std::optional<std::set<uint64_t>> liveSnapshotXIDs(const apfs::VolumeInfo& volume) const;
    void forgetVanishedPendingSnapshots(const std::string& volumeUUID,
                                        const std::vector<std::pair<std::string, uint64_t>>& snapshots);
    std::optional<ActiveIndexProgress> activeIndexProgress(std::string_view volumeUUID);
    std::optional<std::string> repairFailure(std::string_view volumeUUID);
    std::map<std::string, std::string> repairFailuresSnapshot();
    void setRepairFailure(std::string_view volumeUUID, std::string text);
    void clearRepairFailure(std::string_view volumeUUID);

    // ---- Index scans and read mounts (IndexScans.cpp, ReadMounts.cpp).
    // `rulesUsed`, when given, receives the exclusion rules the scan applied.
    Result<SnapshotIndex::ShardedEntries> scanSnapshot(const apfs::VolumeInfo& volume, const std::string& name,
                                                       uint64_t xid, const std::string& purpose,
                                                       bool ignoreExclusions,
                                                       std::optional<ExclusionRules>* rulesUsed = nullptr);
    // The same read, its entries handed to `sink` in bounded batches as the
    // walk goes on; answers how many were handed over.
    Result<size_t> scanSnapshotInto(const apfs::VolumeInfo& volume, const std::string& name, uint64_t xid,
                                    const std::string& purpose, std::optional<ExclusionRules>* rulesUsed,
                                    const EntryBatchSink& sink);
    // The delta of a pending snapshot against the head, from the tree's
    // change records instead of a full walk. Nothing when only a full scan
    // can tell: the head was not built here from the snapshot `headXID`
    // with the rules now in force, or the tree leaves any doubt (logged).
    Result<std::optional<ChangedScan>> scanSnapshotChanges(const apfs::VolumeInfo& volume, const std::string& name,
                                                           uint64_t xid, uint64_t headXID,
                                                           std::optional<ExclusionRules>& rulesUsed);
    // The chain built the head of the volume from snapshot `xid` with `rules`.
    void noteIndexBasis(std::string_view volumeUUID, uint64_t xid, std::optional<ExclusionRules> rules);
    template <class Walk>
    auto readMountedSnapshot(const apfs::VolumeInfo& volume, const std::string& name, uint64_t xid,
                             const std::string& purpose, bool ignoreExclusions,
                             std::optional<ExclusionRules>* rulesUsed, Walk&& walk)
        -> std::invoke_result_t<Walk&, const std::string&, const ScanOptions&>;
    // A directory where the snapshot can be read: the user's own mount
    // (pinned), an index mount (counted per reader), or another mount of it.
    Result<SnapshotReadMount> mountSnapshotForReading(const apfs::VolumeInfo& volume, const std::string& name,
                                                      uint64_t xid);
    void releaseReadMount(const SnapshotReadMount& mount);
    // Whether the snapshot's root holds anything, read from the store and
    // not through a mount; nullopt when it cannot be read there.
    std::optional<bool> snapshotRootHoldsEntries(const apfs::VolumeInfo& volume, const std::string& name) const;
    SnapshotReadMount pinMountForReading(const std::string& path);
    static std::string indexMountPath(const apfs::VolumeInfo& volume, uint64_t xid);
    static std::string userMountPath(const apfs::VolumeInfo& volume, uint64_t xid);
    // Whether the mount at `path` is this snapshot of this volume, by the
    // mount table: the volume's device and the snapshot's subvolume id.
    static bool showsSnapshot(const std::string& path, const apfs::VolumeInfo& volume, uint64_t xid);
    // The index mount paths with at least one reader.
    std::set<std::string> activeIndexMountPaths();
    int indexMountReaders(const std::string& path);

    // ---- User requests that meet an index mount (IndexMountYield.cpp).
    // A user's deletion or mount waits this long for the helper's own index
    // mount of the snapshot to go; then the busy answer stands.
    static constexpr std::chrono::milliseconds kIndexMountYieldLimit{5000};
    // Before a deletion: withdraws the snapshot from indexing and waits (up
    // to the limit) until no index mount of this run holds it.
    IndexWithdrawal withdrawFromIndexing(const apfs::VolumeInfo& volume, uint64_t xid);
    // Before a user's mount: waits (up to the limit) until the index run on
    // the snapshot has released its mount. True when none holds it now; then
    // `whileReadersWait`, if given, runs before any reader may mount the
    // snapshot again (a reader that comes meanwhile reads through its mount).
    bool waitForIndexMountRelease(const apfs::VolumeInfo& volume, uint64_t xid,
                                  const std::function<void()>& whileReadersWait = {});
    bool isWithdrawnFromIndexing(const std::string& indexPath);
    // A scan of the snapshot was cancelled by a withdrawal: true, and the
    // run is queued again when the withdrawal goes; false when it is gone.
    bool noteInterruptedRun(const std::string& indexPath);
    // Called by IndexWithdrawal only.
    void liftWithdrawal(const apfs::VolumeInfo& volume, const std::string& indexPath);

    // ---- Comparisons and their cache (Comparisons.cpp).
    static constexpr size_t kCachedComparisons = 2;
    Result<Comparison> diff(const apfs::VolumeInfo& volume, uint64_t xidA, const std::string& nameA, uint64_t xidB,
                            const std::string& nameB, bool includeTree, bool ignoreExclusions);
    // On the volume's queue inside the epoch; raises its failures.
    Comparison compare(const apfs::VolumeInfo& volume, uint64_t xidA, uint64_t xidB, bool includeTree, bool fullScan,
                       const std::string& nameA, const std::string& nameB);
    std::optional<Comparison> cachedComparison(const ComparisonKey& key);
    void storeComparison(const Comparison& comparison, const ComparisonKey& key);
    // Drops the cached tree answers other than `key`'s; cacheLock held.
    void forgetOtherTreesLocked(const ComparisonKey& key);
    static std::vector<SnapshotIndex::Entry> mergedEntries(const SnapshotHistoryStore::HistoryEntries& a,
                                                           const SnapshotHistoryStore::HistoryEntries& b);

    // ---- Adoption of comparison scans (ComparisonAdoption.cpp).
    using ScannedState = std::shared_ptr<SnapshotIndex::ShardedEntries>;
    void adoptComparisonScansLater(const apfs::VolumeInfo& volume, uint64_t xidA, const std::string& nameA,
                                   ScannedState stateA, uint64_t xidB, const std::string& nameB, ScannedState stateB);
    void adoptComparisonScan(const apfs::VolumeInfo& volume, uint64_t xidA, const std::string& nameA,
                             SnapshotIndex::ShardedEntries& stateA, uint64_t xidB, const std::string& nameB,
                             SnapshotIndex::ShardedEntries& stateB);
    void adoptComparisonState(uint64_t xid, const std::string& name, SnapshotIndex::ShardedEntries& entries,
                              const apfs::VolumeInfo& volume, std::set<uint64_t>& adopted,
                              const std::map<uint64_t, SnapshotRecord>& records);

    // ---- History queries (FileVersions.cpp, UnionAndSearch.cpp,
    // DeletedFiles.cpp). They read only, on the caller's thread.
    // `currentExists`: whether something is at the path now, when the caller
    // looked already (under a caller's deadline); else looked at here.
    Result<protocol::FileVersionsPayload> fileVersions(const apfs::VolumeInfo& volume, const std::string& path,
                                                       std::optional<bool> currentExists = std::nullopt);
    Result<std::vector<protocol::VersionControlItem>> unionChildEntries(const std::string& volumeUUID,
                                                                        const std::string& parentPath);
    // The live merge's own steps: `liveFolder` lists the folder's names with
    // their lstat, or nothing when the folder cannot be opened safely.
    struct LiveChild {
        std::string name;
        struct stat status;
    };
    using LiveFolderReader = std::function<std::optional<std::vector<LiveChild>>(const std::string& mountPoint,
                                                                                 const std::string& folderPath)>;
    Result<std::vector<protocol::VersionControlItem>> unionChildEntries(const std::string& volumeUUID,
                                                                        const std::string& parentPath,
                                                                        const LiveFolderReader& liveFolder);
    // The folder below the mount point, opened with no link and no mount on
    // the way; then its names and their lstat through that descriptor.
    static std::optional<SafeFS::Directory> openLiveFolder(const std::string& mountPoint,
                                                           const std::string& folderPath);
    static std::optional<std::vector<LiveChild>> listLiveFolder(const SafeFS::Directory& folder);
    static constexpr int64_t kSearchLimit = 2000;
    // Fails with the cancellation error (shared/core) when `isCancelled`
    // answers true before or while the store reads.
    // `limit` items at most.
    // `volume` as the caller resolved it: its mount point names the excluded folders.
    // For a caller who does not see every item: which of a batch of paths
    // they see (asked while the search reads; it may read the history too),
    // and how many items the search reads at most.
    struct SearchVisibility {
        std::function<Result<std::vector<bool>>(const std::vector<std::string_view>& paths)> visible;
        int64_t mostRows = 0;
        // Optional: the folders they may not search, met so far, and
        // whether they see no path the head holds below one of them.
        std::function<std::vector<std::string>()> closedFolders;
        std::function<bool(const std::string& folder)> hidesTree;
        // Optional: the trees below which `visible` refuses every path,
        // deleted ones too, as SearchFilter::hiddenTrees asks them.
        SnapshotHistoryStore::HiddenTrees hiddenTrees;
    };
    // With `visibility`: the first `limit` items the caller sees (excluded
    // folders hidden first), hasMore as that count allows.
    Result<protocol::VersionControlSearchResult> searchAllVersions(const apfs::VolumeInfo& volume,
                                                                   const std::string& query,
                                                                   const std::function<bool()>& isCancelled,
                                                                   int64_t limit = kSearchLimit,
                                                                   const SearchVisibility* visibility = nullptr);
    // The newest ready snapshot that holds each path as a folder, in one
    // read (DeletedFiles.cpp).
    Result<std::vector<std::optional<SnapshotHistoryStore::StoredSnapshot>>> newestSnapshotsHoldingFolders(
        const std::string& volumeUUID, const std::vector<std::string>& paths);
    // For each path, the ready snapshots that judge the folders of its tree
    // one by one: of those that hold the path as a folder, the newest, and
    // each after which a folder below it changed away (deleted, replaced)
    // before the next ready snapshot (the newest snapshot holding any folder
    // there is one of them; a file written there ends no folder). None when
    // the history cannot tell, when more than `atMost` judge it, or past
    // kTreeChangeSeeksAtMost (DeletedFiles.cpp): a tree asked again by every
    // query while it stays undecided costs at most that many seeks. All in
    // one read.
    Result<std::vector<std::optional<std::vector<SnapshotHistoryStore::StoredSnapshot>>>>
    snapshotsJudgingFolderTrees(const std::string& volumeUUID, const std::vector<std::string>& paths,
                                size_t atMost);
    static constexpr size_t kTreeChangeSeeksAtMost = 1024;
    // For each folder path, the newest ready snapshot before each time the
    // folder or one above it was replaced: the snapshots that held earlier
    // folders at that path, one for each, in one read (DeletedFiles.cpp).
    // `known` (kept by the caller for one answer) holds each level read
    // before with its replacements: only the others are read, then added.
    using FolderReplacements = std::map<std::string, std::vector<uint64_t>>;
    Result<std::vector<std::vector<SnapshotHistoryStore::StoredSnapshot>>> snapshotsBeforeFolderReplacements(
        const std::string& volumeUUID, const std::vector<std::string>& folders,
        FolderReplacements* known = nullptr);
    // The levels of `folders` (each folder and those above it) that `known`
    // lacks; and those read into it, on a connection inside a consistent read.
    static std::vector<std::string> levelsNotKnown(const std::vector<std::string>& folders,
                                                   const FolderReplacements& known);
    void readFolderReplacements(sqlite3* connection, const std::string& volumeUUID,
                                const std::vector<std::string>& levels, FolderReplacements& known);
    // The head state's inode of each folder path of the volume (DeletedFiles.cpp).
    // With `replacementsAhead` (the `known` of snapshotsBeforeFolderReplacements),
    // the replacements of those levels and the levels above them too, in the
    // same read, when at most kReplacementsReadAheadAtMost are not known yet:
    // a caller's folder is judged by both, with looks at the live folders
    // between them, and each read is a wait for a reader.
    Result<std::map<std::string, uint64_t>> indexedFolderInodes(const std::string& volumeUUID,
                                                                const std::vector<std::string>& paths,
                                                                FolderReplacements* replacementsAhead = nullptr);
    static constexpr size_t kReplacementsReadAheadAtMost = 64;
    // The folders the head holds below `folder`, with their inodes, in path
    // order; none when more than `atMost` (DeletedFiles.cpp).
    Result<std::optional<std::vector<std::pair<std::string, uint64_t>>>> headFoldersBelow(
        const std::string& volumeUUID, const std::string& folder, size_t atMost);
    Result<std::vector<protocol::DeletedFileEntry>> deletedFilesCatalog(const apfs::VolumeInfo& volume,
                                                                       int64_t limit);
    // The file versions that snapshots keep alive (SpaceHostageReport.cpp):
    // since `xid` when given, else every retired version.
    // A caller that filters the rows and rollups asks for all of them
    // (SIZE_MAX) and applies the limits itself.
    // With `visible`, the versions of paths it refuses are left out before
    // anything is summed: the total, the rollups and the cut are of what it
    // keeps (the snapshot layer's figure stays the volume's).
    // Which of a batch of volume paths ("/a/b") a caller may see.
    using PathsShown = std::function<Result<std::vector<bool>>(const std::vector<std::string_view>& paths)>;
    Result<protocol::HostageReport> spaceHostageReport(const apfs::VolumeInfo& volume, std::optional<uint64_t> xid,
                                                       size_t rowLimit = kHostageRowLimit,
                                                       size_t rollupLimit = kHostageRollupLimit,
                                                       const PathsShown* visible = nullptr);
    // One held version of a path.
    struct Candidate {
        int64_t heldBytes = 0;
        protocol::HostageRow::Reason reason = protocol::HostageRow::Reason::deleted;
        uint64_t sinceXID = 0;  // no longer current from here on
    };
    static constexpr size_t kHostageRowLimit = 500;
    static constexpr size_t kHostageRollupLimit = 10;
    static constexpr size_t kHostageFolderDepth = 3;
    // Rows, rollups, total and, when `withCut`, the age cut of the
    // candidates; the snapshot layer's figure is left to the caller.
    static protocol::HostageReport hostageReport(std::vector<std::pair<std::string, Candidate>> candidates,
                                                 const std::vector<SnapshotHistoryStore::StoredSnapshot>& ready,
                                                 bool withCut, size_t rowLimit = kHostageRowLimit,
                                                 size_t rollupLimit = kHostageRollupLimit);
    // The path's folder, at most three levels deep: "/a/b/c" for /a/b/c/d/f.
    static std::string hostageFolderKey(std::string_view path);

    // ---- Local and subtree comparisons (LocalAndSubtreeComparisons.cpp).
    // One side of a local comparison: the folder as opened for the caller
    // (scanned through that descriptor, never again by path) and the path
    // errors name.
    struct LocalTree {
        SafeFS::Directory folder;
        std::string path;
    };
    // Two live folders, A the older side; the volume text "local", XIDs 0.
    // With `searchBarred` (whether the caller may not search an open
    // folder): a folder barred in both trees, or barred in one and no
    // folder in the other, is not read in either, since no row below it
    // could be shown to the caller. `isCancelled`, asked as the trees are
    // walked (also inside one large folder), ends the walk with the
    // cancellation error.
    Result<DiffResult> compareLocalPaths(const LocalTree& a, const LocalTree& b, bool applyExclusions,
                                         const std::optional<std::string>& subtreePath,
                                         const std::function<bool(int folderFd)>& searchBarred = {},
                                         const std::function<bool()>& isCancelled = {});
    // copyOnWriteTrees when both folders lie on one btrfs file system (the
    // super block's device of their mounts), else independentTrees.
    static SnapshotIndex::ComparisonMode localComparisonMode(const SafeFS::Directory& a, const SafeFS::Directory& b);
    // One folder of the volume between two indexed states, from the changes
    // below it alone; XIDs in order, lower first.
    static constexpr int64_t kSubtreeComparisonRows = 250000;
    Result<DiffResult> compareSubtree(const std::string& volumeUUID, const std::string& path, uint64_t xidA,
                                      uint64_t xidB);
    // The same for a caller who sees part of the volume: each changed path
    // is judged as it is read, a batch at a time, and only those shown are
    // kept, so what the caller cannot see costs no memory. The rows are
    // those of the whole comparison filtered: a move needs both its paths,
    // and a hidden path still pairs with (or makes ambiguous) a shown one
    // of its inode. The row cap counts shown rows alone.
    static constexpr size_t kSubtreeJudgedBatch = 4096;
    // With `asAsked`, A is the first state as the caller named it (the
    // rows run from A to B, whichever is older), as a comparison of two
    // snapshots answers.
    Result<DiffResult> compareSubtree(const std::string& volumeUUID, const std::string& path, uint64_t xidA,
                                      uint64_t xidB, const PathsShown& shown, bool asAsked = false);
    // The tree of a comparison of two indexed states for a caller who sees
    // part of the volume: both states walked side by side in path order,
    // B's entry where both hold a path, judged a batch at a time and only
    // the shown entries kept, so the hidden part of the tree is never held.
    Result<std::vector<DiffResult::TreeEntry>> shownTree(const std::string& volumeUUID, uint64_t xidA, uint64_t xidB,
                                                         const PathsShown& shown);

    // The history's health entry (HealthSummary.cpp); never fails.
    // Who reads the report: a restore's left-over staging path is named
    // only to administrators and to the uid that started the restore; for
    // anyone else, and in the report without a reader (notices), it is
    // counted.
    struct HealthReader {
        uint32_t uid = 0;
        bool administrator = false;
    };
    protocol::HelperSubsystemHealth healthSummary(std::optional<HealthReader> reader = std::nullopt);

    // ---- The erase before a full re-index (RebuildErase.cpp): the history
    // of `candidates` only, or all of it when they are every volume with history.
    Status dropHistoryForRebuild(const std::vector<apfs::VolumeInfo>& candidates);

    // ---- Re-index requests (Reindex.cpp).
    Status reindexVolume(const apfs::VolumeInfo& volume);
    Status reindexSnapshot(const apfs::VolumeInfo& volume, uint64_t xid);
    void reindexStep(const apfs::VolumeInfo& volume, uint64_t generation, bool force, bool hadHistory,
                     bool& succeeded);
    // On the volume's queue: drops the volume's history, then registers
    // pending what the listing holds: every snapshot but the system's
    // (`force`), or the helper's own and those in `alsoKept`.
    void resetAndRegisterForRebuild(const apfs::VolumeInfo& volume, bool force,
                                    const std::set<uint64_t>& alsoKept = {});
    void resetVolumeHistory(const apfs::VolumeInfo& volume);
    // On the volume's queue: the history of every snapshot it holds (ready or
    // pending, still on disk) is dropped and all of them are registered
    // pending again, so that the next run builds the chain from the oldest.
    // The way a snapshot older than the head joins the chain.
    void restartChainFromOldest(const apfs::VolumeInfo& volume);

    // ---- Hooks of the restore (restore jobs, orphans). Empty until the
    // restore installs them.
    struct RestoreHooks {
        // Loads the orphan registry at construction.
        std::function<std::set<std::string>()> loadRestoreOrphans;
        // Removes one recorded staging path; true when it is gone.
        std::function<bool(const std::string& path)> removeRestoreOrphan;
        // Writes the registry (restoreOrphanLock held).
        std::function<Status()> saveRestoreOrphans;
    };
    void setRestoreHooks(RestoreHooks hooks);

    // ---- Restore jobs, execution and staging records (helper/history/restore/).
    // The checks a restore makes as its user; installed by the helper.
    void setRestoreChecks(std::shared_ptr<const RestoreChecks> checks);
    // Creates, records and queues a job; the job reports its own failures.
    // Refused only when the user (not root) has the most restores running
    // and waiting already.
    Result<std::string> startRestore(const RestoreRequest& request);
    // Jobs visible to the caller: uid known, and 0 or the job's own.
    std::optional<protocol::RestoreJobStatus> restoreJobStatus(const std::string& jobID,
                                                               std::optional<uint32_t> callerUID);
    std::vector<protocol::RestoreJobStatus> activeRestoreJobs(std::optional<uint32_t> callerUID);
    void cancelRestoreJob(const std::string& jobID, std::optional<uint32_t> callerUID);
    // The drain asks every job to stop.
    void cancelAllRestoreJobs();
    // Ends the job however the run ends: a run that throws fails it with the
    // internal error.
    void performRestore(const std::shared_ptr<RestoreJob>& job);
    void performRestoreRun(const std::shared_ptr<RestoreJob>& job, std::set<std::string>& activeStaging);
    Status trackRestoreOrphan(const std::string& path, bool markActive);
    void untrackRestoreOrphan(const std::string& path);
    // `starter`: the uid that started the restore, when known.
    void markRestoreCleanupPending(const std::string& path, std::optional<uint32_t> starter = std::nullopt);
    // Writes the registry; restoreOrphanLock held.
    Status saveRestoreOrphans();
    static bool isValidRestoreCleanupPath(const std::string& path);
    // The hooks that load, sweep and save the staging registry.
    RestoreHooks standardRestoreHooks();

    // ---- Parts shared with the comparisons and the restore.
    const apfs::APFSManager apfs;
    SnapshotHistoryStore& store() { return *store_; }
    SnapshotScanner scanner;

    std::mutex repairFailureLock;
    std::map<std::string, std::string> repairFailures;
    std::mutex queueLock;
    // Held for the whole of a snapshot scan: one scan at a time.
    std::mutex scanLock;
    // What the chain last built each volume's head from (key: lower-cased
    // UUID). Kept in memory only: after a restart the first delta is a full
    // scan, since nothing says which rules built the stored head.
    struct IndexBasis {
        uint64_t headXID = 0;
        std::optional<ExclusionRules> rules;
    };
    std::mutex indexBasisLock;
    std::map<std::string, IndexBasis> indexBasis;
    runtime::QueueRef historyEpochQueue;
    std::map<std::string, runtime::QueueRef> volumeQueues;
    runtime::QueueRef timerQueue;
    std::unique_ptr<runtime::Timer> repairTimer;     // timerQueue only
    std::unique_ptr<runtime::Timer> reconcileTimer;  // timerQueue only
    std::mutex restoreOrphanLock;
    std::set<std::string> restoreOrphans;
    // Path to the uid that started its restore (none: loaded at start).
    std::map<std::string, std::optional<uint32_t>> restoreCleanupPending;
    std::set<std::string> restoreActiveStaging;
    std::mutex activeMountsLock;
    // Index mount path to its number of readers; the sweep of left-over
    // index mounts spares every path here.
    std::map<std::string, int> activeIndexMounts;
    // Notified (activeMountsLock) whenever a path leaves activeIndexMounts.
    std::condition_variable indexMountReleased;
    // Index mount paths of snapshots being deleted, with their number of
    // withdrawals and whether an index run was cut short (activeMountsLock).
    struct Withdrawn {
        int holders = 0;
        bool interruptedRun = false;
    };
    std::map<std::string, Withdrawn> withdrawnIndexMounts;
    // Nonzero while any withdrawal is held: a scan's cancellation probe
    // takes the lock only then.
    std::atomic<int> withdrawals{0};
    std::mutex cacheLock;
    std::mutex indexProgressLock;
    std::map<std::string, ActiveIndexProgress> activeIndexProgressByVolume;
    runtime::QueueRef progressPushQueue;
    std::unordered_map<ComparisonKey, Comparison, ComparisonKeyHash> comparisonCache;
    std::list<ComparisonKey> comparisonCacheOrder;
    std::mutex strandedReportLock;
    std::set<std::string> strandedReported;
    bool ownedReconcileScheduled = false;  // timerQueue only
    runtime::QueueRef rebuildQueue;
    runtime::QueueRef globalIndexQueue;
    std::mutex rebuildGenerationLock;
    uint64_t rebuildGeneration = 0;
    std::mutex restoreJobsLock;
    std::map<std::string, std::shared_ptr<RestoreJob>> restoreJobs;
    runtime::DispatchGroup restoreGroup;
    std::shared_ptr<RestoreQueue> restoreQueue = RestoreQueue::make();

    runtime::Clock& clock() const { return *options_.clock; }
    std::vector<InventoryVolume> inventory() const;
    Result<apfs::VolumeInfo> resolve(const std::string& uuid) const;

private:
    SnapshotHistoryManager(apfs::APFSManager apfs, Options options);
    std::function<void()> weakBlock(std::function<void(SnapshotHistoryManager&)> block);
    // Runs `block` inside the epoch (inline when already there), with the
    // thread's context carried over; rethrows its failure.
    void runInEpoch(const std::function<void()>& block);
    void runOnVolumeQueue(std::string_view volumeUUID, const std::function<void()>& block);
    void performStartupRecovery();
    void releaseIndexMountReader(const std::string& path, bool mountedHere);
    bool registerIndexMountReader(const std::string& path);

    Options options_;
    std::unique_ptr<SnapshotHistoryStore> store_;
    mutable std::mutex providersLock_;
    Providers providers_;
    ProgressReporter progressReporter_;
    RestoreHooks restoreHooks_;
    std::shared_ptr<const RestoreChecks> restoreChecks_;  // restoreJobsLock
    // Serialises the mount decisions of readers (never the scans).
    std::mutex readMountLock_;
    // Index mount paths that this run mounted and unmounts at the last release.
    std::set<std::string> ownedIndexMounts_;
};

// ---- Templates of the epoch.

template <class F>
auto SnapshotHistoryManager::withHistoryEpoch(F&& block) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        runInEpoch([&] { block(); });
    } else {
        std::optional<R> result;
        runInEpoch([&] { result.emplace(block()); });
        return std::move(*result);
    }
}

template <class F>
auto SnapshotHistoryManager::onVolumeQueue(std::string_view volumeUUID, F&& block) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        runOnVolumeQueue(volumeUUID, [&] { block(); });
    } else {
        std::optional<R> result;
        runOnVolumeQueue(volumeUUID, [&] { result.emplace(block()); });
        return std::move(*result);
    }
}

// Turns a failure raised by history work into a value.
Status captureFailure(const std::function<void()>& body);
// The error inside a raised failure.
Error errorOf(std::exception_ptr failure);

}  // namespace tr::history
