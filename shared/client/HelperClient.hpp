// The one way the application, the command-line tool and the file-manager
// extension reach the helper. One connection per purpose, made on first use
// and forgotten when it breaks; every call ends exactly once, by its reply,
// the connection's error, its time-out or (for searches) cancellation.
//
// Calls block the calling thread until they end; any number of threads may
// call at once. The connection cache and the comparison cache change only
// under the client's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/client/AuditWarningDeduplicator.hpp"
#include "shared/client/CallClock.hpp"
#include "shared/client/CallWatchdog.hpp"
#include "shared/client/CancellationRelay.hpp"
#include "shared/client/CancellationToken.hpp"
#include "shared/client/ClientError.hpp"
#include "shared/client/ConnectionPurpose.hpp"
#include "shared/client/DiffCache.hpp"
#include "shared/client/HelperConnection.hpp"
#include "shared/client/HelperRecords.hpp"
#include "shared/protocol/ClientProtocol.hpp"
#include "shared/protocol/HelperProtocol.hpp"
#include "shared/volumes/FinderRoots.hpp"

namespace tr::client {

// The time-out of one snapshot listing, in seconds.
inline constexpr double kListSnapshotsTimeout = 120;
// The time-out of a deletion batch of `count` snapshots, in seconds.
double deleteSnapshotsTimeout(size_t count);

class HelperClient {
public:
    struct Configuration {
        std::string socketPath;           // empty: paths::helperSocket()
        std::optional<HelperRequirement> requirement;  // absent: the installed helper
        std::shared_ptr<CallClock> clock;  // absent: the system clock
        // Each call of an operation goes over a connection it has alone and
        // reads its reply itself, with no reader thread and no watchdog timer
        // between the reply and the caller: for a process whose calls are
        // short and many. A connection is kept per concurrent caller, and a
        // cancelled search ends at its reply or its time-out.
        bool callerReads = false;
    };
    using EventReceiverFactory = std::function<std::shared_ptr<protocol::TessaruneClientProtocol>()>;
    using AuditWarningHandler = std::function<void(const std::string&)>;
    using ProxyErrorHandler = std::function<void(const Error&)>;
    using EventChannelEndHandler = std::function<void()>;

    // The process's client, made on first use with the installed helper.
    static HelperClient& shared();

    HelperClient();
    explicit HelperClient(Configuration configuration);
    ~HelperClient();
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    // Hooks a process sets once, before its first call. The factory makes
    // the object that receives pushed events on each new history connection;
    // the handler gets each distinct audit-warning text once, on any thread.
    static void setEventReceiverFactory(EventReceiverFactory factory);
    static void setAuditWarningHandler(AuditWarningHandler handler);
    // Told, on the ending connection's thread, each time a history connection
    // ends by itself (the helper went away or refused it), not when it is
    // invalidated: pushes stop until one is made again. Runs under the hooks'
    // lock, so once cleared it runs no more; it must only hand off.
    static void setEventChannelEndHandler(EventChannelEndHandler handler);

    // ---- Connections
    std::shared_ptr<HelperConnection> connection(ConnectionPurpose purpose);
    // Whether a connection is cached for the purpose (makes none).
    bool hasConnection(ConnectionPurpose purpose) const;
    // Calls for `purpose` go over `with`'s connection from now on: a process
    // that makes one call at a time (trune) pays one connection, not two.
    void shareConnection(ConnectionPurpose purpose, ConnectionPurpose with);
    void invalidateAllConnections();
    // `abandoned` (when given) tells a call's write to give up: the call ended.
    Result<std::shared_ptr<protocol::TessaruneHelperProtocol>> remoteProxy(ConnectionPurpose purpose,
                                                                           ProxyErrorHandler errorHandler,
                                                                           std::function<bool()> abandoned = nullptr);
    // The helper process behind the purpose's connection (made when missing):
    // a pidfd to wait on, invalid when no helper was accepted.
    UniqueFd helperProcessDescriptor(ConnectionPurpose purpose);
    // Makes the history connection exist so the helper can push events;
    // true once the helper answered over it.
    bool warmUpEventChannel();

    // ---- Health, version, volumes and single snapshots
    Result<HelperHealthStatus> helperHealth(double timeout);
    Result<bool> requestQuit();
    Result<std::string> pingVersion(double timeout);
    Result<std::string> helperGitCommit(double timeout);
    Result<std::map<std::string, SchedulePolicy>> listSchedules();
    Result<std::string> createSafetySnapshot(const std::string& volumeUUID, const std::string& label);
    Result<std::string> createSnapshot(const std::string& volumeUUID, const std::string& label);
    Result<std::string> createAPFSVolume(const std::string& container, const std::string& name, bool caseSensitive,
                                         const std::optional<std::string>& passphrase,
                                         const std::optional<std::string>& passphraseHint,
                                         const std::optional<std::string>& quota,
                                         const std::optional<std::string>& reserve,
                                         const std::optional<std::string>& mountpoint);
    Result<std::string> setVolumeMountpoint(const std::string& bsdName, const std::string& volumeUUID,
                                            const std::optional<std::string>& role,
                                            const std::optional<std::string>& mountpoint);
    Status setProtected(const std::string& name, const std::string& volumeUUID, bool isProtected);
    Status setSnapshotTag(const std::string& name, const std::string& volumeUUID, const std::string& tag);
    Result<std::string> mountSnapshot(const std::string& name, const std::string& volumeUUID, uint64_t xid);
    // The file-manager extension's: the volume roots to observe, and a
    // one-time ticket for one snapshot request.
    Result<std::vector<volumes::FinderSyncRoot>> finderSyncRoots();
    Result<std::string> issueFinderActionTicket(const std::string& action, const std::string& payload);
    Result<bool> consumeFinderActionTicket(const std::string& ticket, const std::string& action,
                                           const std::string& payload);
    Result<std::string> pinSnapshotMounts(const std::vector<std::string>& paths, const std::string& reason,
                                          const std::optional<std::string>& token);

    // ---- Comparison of two snapshots through a diff artifact, with the cache
    Result<DiffResult> diffSnapshots(const std::string& volumeUUID, uint64_t xidA, const std::string& nameA,
                                     uint64_t xidB, const std::string& nameB, bool includeTree,
                                     bool ignoreExclusions);
    // The same comparison without a copy: the cache and every caller share
    // one immutable result (a large one is tens of MiB).
    Result<std::shared_ptr<const DiffResult>> sharedDiffSnapshots(const std::string& volumeUUID, uint64_t xidA,
                                                                  const std::string& nameA, uint64_t xidB,
                                                                  const std::string& nameB, bool includeTree,
                                                                  bool ignoreExclusions);

    // ---- Batch mounts, unmounts and deletions
    Result<std::vector<SnapshotMountOutcome>> mountSnapshots(const std::vector<SnapshotMountSpec>& specs);
    Result<std::vector<SnapshotPathOutcome>> unmountSnapshots(const std::vector<std::string>& paths);
    Result<std::vector<SnapshotNameOutcome>> deleteSnapshots(const std::vector<SnapshotDeleteSpec>& specs,
                                                             const std::string& volumeUUID);
    Status unmountSnapshot(const std::string& path);
    Status unpinSnapshotMounts(const std::string& token);

    // ---- Listing, history and search
    // A caller that lists several volumes under one deadline passes what is
    // left of it.
    Result<std::vector<SnapshotRecord>> listSnapshots(const std::string& volumeUUID, bool includeSizes,
                                                      bool forceSizeRefresh, double timeout = kListSnapshotsTimeout);
    Result<FileVersionsPayload> fileVersions(const std::string& volumeUUID, const std::string& path);
    // The same call; `meanwhile` runs on the calling thread once the request
    // is written and before its reply is awaited, so a caller's own work
    // overlaps the helper's (not run when the call failed before then).
    Result<FileVersionsPayload> fileVersions(const std::string& volumeUUID, const std::string& path,
                                             const std::function<void()>& meanwhile);
    Result<std::vector<VersionControlItem>> unionChildEntries(const std::string& volumeUUID,
                                                              const std::string& parentPath);
    // Cancelling `cancellation` ends the call at once and tells the helper to stop.
    Result<VersionControlSearchResult> searchAllVersions(const std::string& volumeUUID, const std::string& query,
                                                         const std::shared_ptr<CancellationToken>& cancellation = {});
    Result<VolumeSnapshotUsage> snapshotUsageTotal(const std::string& volumeUUID, bool forceRefresh);
    Result<std::vector<DeletedFileEntry>> deletedFilesCatalog(const std::string& volumeUUID, int64_t limit);
    Result<HostageReport> spaceHostageReport(const std::string& volumeUUID, uint64_t xid);
    Result<DiffResult> compareLocalPaths(const std::string& pathA, const std::string& pathB, bool applyExclusions,
                                         const std::optional<std::string>& subtreePath);
    Result<DiffResult> compareSubtree(const std::string& volumeUUID, const std::string& path, uint64_t xidA,
                                      uint64_t xidB);
    Result<std::set<uint64_t>> indexedXIDs(const std::string& volumeUUID);
    Status reindexSnapshot(const std::string& volumeUUID, uint64_t xid);
    Status reindexVolume(const std::string& volumeUUID);
    Status reindexAllVolumes();

    // ---- Restore, schedule, settings and e-mail
    Result<std::string> startFileRestore(const std::string& volumeUUID, const std::string& path, uint64_t snapshotXID,
                                         bool replaceOriginal, bool takeSafetySnapshot,
                                         const std::optional<std::string>& destinationPath,
                                         const std::optional<std::string>& snapshotSourcePath);
    Result<RestoreJobStatus> restoreJobStatus(const std::string& jobID);
    Result<std::vector<RestoreJobStatus>> activeRestoreJobs();
    Status cancelRestoreJob(const std::string& jobID);
    Result<SchedulePolicy> getSchedule(const std::string& volumeUUID);
    Result<SchedulePolicy> setSchedule(const std::string& volumeUUID, const SchedulePolicy& policy);
    Result<HelperSettings> getHelperSettings();
    Result<HelperSettings> setHelperSettings(const HelperSettings& settings);
    Result<EmailNotificationSettingsSnapshot> getEmailNotificationSettings();
    Result<EmailNotificationSettingsSnapshot> setEmailNotificationSettings(
        const EmailNotificationSettingsUpdate& update);
    Status sendTestEmail();
    Status forwardNotification(const HelperNotification& notification);
    Result<int64_t> getProtocolVersion();
    // smartctl's JSON object for a whole disk ("sda", "nvme0n1"), as bytes.
    Result<std::string> smartReport(const std::string& disk);

    // Reports an audit warning once per text, then to the process's handler.
    static void reportAuditWarning(const std::string& text);

    // The comparison cache, least recently used first (for inspection).
    std::vector<DiffCacheKey> diffCacheKeys() const;

private:
    struct State;
    using Proxy = protocol::TessaruneHelperProtocol;

    // One call: guard, proxy, watchdog, send, `meanwhile`, wait.
    template <class T>
    Result<T> perform(std::string_view operation, ConnectionPurpose purpose, double timeout, std::string timeoutText,
                      const std::function<void(Proxy&, std::shared_ptr<ContinuationGuard<T>>)>& send,
                      CancellationContinuationRelay<T>* relay = nullptr, const std::function<void()>& meanwhile = {});

    // The send and wait of a call whose caller reads its reply; false when
    // its time-out passed first. `meanwhile` counts against the time-out.
    bool callReadingOnCaller(const std::shared_ptr<CallGuardBase>& guard, double timeout,
                             const std::function<void(Proxy&)>& send, const std::function<void()>& meanwhile);

    std::shared_ptr<const DiffResult> cachedComparison(const DiffCacheKey& key);
    void storeComparison(const DiffCacheKey& key, std::shared_ptr<const DiffResult> result);
    void dropComparisons(const std::string& volumeUUID);
    // Tells the helper to stop the search; sends without reply or watchdog.
    std::function<void()> searchCancelStep(std::string requestID);

    std::shared_ptr<State> state_;
    std::shared_ptr<CallClock> clock_;
    bool callerReads_ = false;
};

}  // namespace tr::client
