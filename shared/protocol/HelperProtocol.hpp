// TessaruneHelperProtocol: everything the application and the command-line
// tool ask of the helper. The helper's service implements it; the client's
// proxy implements it by sending frames. One method per selector of
// Selectors.hpp, in declaration order.
#pragma once

#include "shared/protocol/ReplyTypes.hpp"

namespace tr::protocol {

class TessaruneHelperProtocol {
public:
    virtual ~TessaruneHelperProtocol() = default;

    // Helper and handshake.
    virtual void helperVersion(TextReply reply) = 0;
    virtual void helperGitCommit(TextReply reply) = 0;
    virtual void requestQuit(BoolReply reply) = 0;
    virtual void protocolVersion(Int64Reply reply) = 0;
    virtual void auditLogHealth(DataErrorReply reply) = 0;  // AuditLogHealth
    virtual void helperHealth(DataErrorReply reply) = 0;    // HelperHealthStatus

    // Snapshots and volumes.
    virtual void createSnapshot(std::string volumeUUID, std::string label, TextErrorReply reply) = 0;
    virtual void createSafetySnapshot(std::string volumeUUID, std::string label, TextErrorReply reply) = 0;
    virtual void createAPFSVolume(std::string container, std::string name, bool caseSensitive,
                                  std::optional<std::string> passphrase, std::optional<std::string> passphraseHint,
                                  std::optional<std::string> quota, std::optional<std::string> reserve,
                                  std::optional<std::string> mountpoint, TextErrorReply reply) = 0;
    virtual void setVolumeMountpoint(std::string bsdName, std::string volumeUUID, std::optional<std::string> role,
                                     std::optional<std::string> mountpoint, TextErrorReply reply) = 0;
    virtual void deleteSnapshot(std::string name, std::string volumeUUID, bool force, ErrorReply reply) = 0;
    virtual void setProtected(std::string name, std::string volumeUUID, bool isProtected, ErrorReply reply) = 0;
    virtual void setSnapshotTag(std::string name, std::string volumeUUID, std::string tag, ErrorReply reply) = 0;

    // Mounts.
    virtual void mountSnapshot(std::string name, std::string volumeUUID, uint64_t xid, TextErrorReply reply) = 0;
    virtual void unmountSnapshotAtPath(std::string path, ErrorReply reply) = 0;
    virtual void pinSnapshotMounts(TextArray paths, std::string reason, std::optional<std::string> token,
                                   TextErrorReply reply) = 0;
    virtual void unpinSnapshotMounts(std::string token, ErrorReply reply) = 0;

    // Listing and the history index.
    virtual void listSnapshots(std::string volumeUUID, bool includeSizes, bool forceSizeRefresh,
                               DataErrorReply reply) = 0;  // [SnapshotRecord]
    virtual void indexedXIDs(std::string volumeUUID, DataErrorReply reply) = 0;  // [UInt64]
    virtual void getSnapshotEntries(std::string volumeUUID, uint64_t xid, std::string parentPath,
                                    DataErrorReply reply) = 0;  // [DiffResult.TreeEntry]
    virtual void searchSnapshotEntries(std::string volumeUUID, uint64_t xid, std::string query,
                                       DataErrorReply reply) = 0;  // [DiffResult.TreeEntry]
    // Replies with the path of a diff artifact file.
    virtual void diffSnapshots(std::string volumeUUID, uint64_t xidA, std::string nameA, uint64_t xidB,
                               std::string nameB, bool includeTree, bool ignoreExclusions, TextErrorReply reply) = 0;
    virtual void reindexVolume(std::string volumeUUID, ErrorReply reply) = 0;
    virtual void reindexAllVolumes(ErrorReply reply) = 0;
    virtual void reindexSnapshot(std::string volumeUUID, uint64_t xid, ErrorReply reply) = 0;

    // File versions, browsing and search.
    virtual void fileVersions(std::string volumeUUID, std::string path, DataErrorReply reply) = 0;  // FileVersionsPayload
    virtual void unionChildEntries(std::string volumeUUID, std::string parentPath,
                                   DataErrorReply reply) = 0;  // [VersionControlItem]
    virtual void searchAllVersions(std::string volumeUUID, std::string query, std::string requestID,
                                   DataErrorReply reply) = 0;  // VersionControlSearchResult
    // One-way: no reply.
    virtual void cancelSearch(std::string requestID) = 0;
    virtual void deletedFilesCatalog(std::string volumeUUID, int64_t limit, DataErrorReply reply) = 0;  // [DeletedFileEntry]

    // Space.
    virtual void snapshotUsageTotal(std::string volumeUUID, bool forceRefresh,
                                    DataErrorReply reply) = 0;  // VolumeSnapshotUsage
    virtual void spaceHostageReport(std::string volumeUUID, uint64_t xid, DataErrorReply reply) = 0;  // HostageReport

    // Comparisons (DiffResult JSON).
    virtual void compareLocalPaths(std::string pathA, std::string pathB, bool applyExclusions,
                                   std::optional<std::string> subtreePath, DataErrorReply reply) = 0;
    virtual void compareSubtree(std::string volumeUUID, std::string path, uint64_t xidA, uint64_t xidB,
                                DataErrorReply reply) = 0;

    // Restore jobs.
    virtual void startFileRestore(std::string volumeUUID, std::string path, uint64_t snapshotXID, bool replaceOriginal,
                                  bool takeSafetySnapshot, std::optional<std::string> destinationPath,
                                  std::optional<std::string> snapshotSourcePath, TextErrorReply reply) = 0;
    virtual void restoreJobStatus(std::string jobID, DataErrorReply reply) = 0;  // RestoreJobStatus
    virtual void activeRestoreJobs(DataErrorReply reply) = 0;                    // [RestoreJobStatus]
    virtual void cancelRestoreJob(std::string jobID, ErrorReply reply) = 0;

    // Several snapshots at once: per-element failures live in the outcomes.
    virtual void mountSnapshots(Data specsJSON, DataErrorReply reply) = 0;  // [SnapshotMountSpec] -> [SnapshotMountOutcome]
    virtual void unmountSnapshots(TextArray paths, DataErrorReply reply) = 0;  // -> [SnapshotPathOutcome]
    virtual void deleteSnapshots(Data specsJSON, std::string volumeUUID,
                                 DataErrorReply reply) = 0;  // [SnapshotDeleteSpec] -> [SnapshotNameOutcome]

    // Schedules and free space.
    virtual void getSchedule(std::string volumeUUID, DataErrorReply reply) = 0;  // SchedulePolicy
    virtual void setSchedule(std::string volumeUUID, Data policyJSON, DataErrorReply reply) = 0;
    virtual void listSchedules(DataErrorReply reply) = 0;       // {volumeUUID: SchedulePolicy}
    virtual void getFreeSpaceStates(DataErrorReply reply) = 0;  // [VolumeFreeSpaceState]

    // Settings, Finder, e-mail and notifications.
    virtual void getHelperSettings(DataErrorReply reply) = 0;  // HelperSettings
    virtual void finderSyncRoots(DataErrorReply reply) = 0;    // [FinderSyncRoot]
    virtual void issueFinderActionTicket(std::string action, std::string payload, TextErrorReply reply) = 0;
    virtual void consumeFinderActionTicket(std::string ticket, std::string action, std::string payload,
                                           BoolErrorReply reply) = 0;
    // E-mail settings and notifications carry ISO 8601 dates.
    virtual void getEmailNotificationSettings(DataErrorReply reply) = 0;
    virtual void setEmailNotificationSettings(Data update, DataErrorReply reply) = 0;
    virtual void sendTestEmail(ErrorReply reply) = 0;
    virtual void forwardNotification(Data notification, ErrorReply reply) = 0;
    virtual void setHelperSettings(Data settings, DataErrorReply reply) = 0;

    // Drive health: smartctl's JSON object for a whole disk.
    virtual void smartReport(std::string disk, DataErrorReply reply) = 0;
};

// A failed smartReport's error carries smartctl's own messages, one a line,
// as its underlying error of this domain.
inline constexpr const char* kSmartctlMessagesDomain = "smartctl";

}  // namespace tr::protocol
