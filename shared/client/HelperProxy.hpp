// The helper as the client calls it: every method of the helper protocol
// becomes one call frame on a connection. Each proxy carries the error
// handler of one call, which receives the connection's failures.
#pragma once

#include <memory>

#include "shared/client/HelperConnection.hpp"
#include "shared/protocol/HelperProtocol.hpp"

namespace tr::client {

// Turns the whole helper protocol into calls on one connection, so client code can talk to a
// remote helper through the same interface that declares its methods. The overrides return
// nothing: an answer comes later through the `reply` each one takes, while a failure of the
// connection goes to the error handler given at construction. All of them share that one handler,
// so a proxy used for two calls could not tell whose connection failed. The private `call` takes a
// selector, JSON arguments and a reply handler, the common form to which the differently typed
// methods can be reduced.
class HelperProxy final : public protocol::TessaruneHelperProtocol {
public:
    using ErrorHandler = HelperConnection::ErrorHandler;

    // `abandoned` bounds the write of each call (see HelperConnection::send).
    HelperProxy(std::shared_ptr<HelperConnection> connection, ErrorHandler errorHandler,
                std::function<bool()> abandoned = nullptr);

    // `override` ties each signature to the protocol: a parameter changed on one side alone stops
    // the build instead of sending arguments the other end does not expect.
    void helperVersion(protocol::TextReply reply) override;
    void helperGitCommit(protocol::TextReply reply) override;
    void requestQuit(protocol::BoolReply reply) override;
    void protocolVersion(protocol::Int64Reply reply) override;
    void auditLogHealth(protocol::DataErrorReply reply) override;
    void helperHealth(protocol::DataErrorReply reply) override;
    void createSnapshot(std::string volumeUUID, std::string label, protocol::TextErrorReply reply) override;
    void createSafetySnapshot(std::string volumeUUID, std::string label, protocol::TextErrorReply reply) override;
    // Five optional strings stand in a row here, so two swapped arguments still compile. Their
    // order is the only thing that separates a passphrase from its hint or a quota from a reserve.
    // An unset optional is also distinct from an empty string.
    void createAPFSVolume(std::string container, std::string name, bool caseSensitive,
                          std::optional<std::string> passphrase, std::optional<std::string> passphraseHint,
                          std::optional<std::string> quota, std::optional<std::string> reserve,
                          std::optional<std::string> mountpoint, protocol::TextErrorReply reply) override;
    void setVolumeMountpoint(std::string bsdName, std::string volumeUUID, std::optional<std::string> role,
                             std::optional<std::string> mountpoint, protocol::TextErrorReply reply) override;
    void deleteSnapshot(std::string name, std::string volumeUUID, bool force, protocol::ErrorReply reply) override;
    void setProtected(std::string name, std::string volumeUUID, bool isProtected, protocol::ErrorReply reply) override;
    void setSnapshotTag(std::string name, std::string volumeUUID, std::string tag, protocol::ErrorReply reply) override;
    void mountSnapshot(std::string name, std::string volumeUUID, uint64_t xid, protocol::TextErrorReply reply) override;
    void unmountSnapshotAtPath(std::string path, protocol::ErrorReply reply) override;
    // The token is optional here but required by `unpinSnapshotMounts`, so a pin can be requested
    // before the caller holds one, while an unpin must name one.
    void pinSnapshotMounts(protocol::TextArray paths, std::string reason, std::optional<std::string> token,
                           protocol::TextErrorReply reply) override;
    void unpinSnapshotMounts(std::string token, protocol::ErrorReply reply) override;
    void listSnapshots(std::string volumeUUID, bool includeSizes, bool forceSizeRefresh,
                       protocol::DataErrorReply reply) override;
    void indexedXIDs(std::string volumeUUID, protocol::DataErrorReply reply) override;
    void getSnapshotEntries(std::string volumeUUID, uint64_t xid, std::string parentPath,
                            protocol::DataErrorReply reply) override;
    void searchSnapshotEntries(std::string volumeUUID, uint64_t xid, std::string query,
                               protocol::DataErrorReply reply) override;
    // Each side is an xid followed by its name, and A and B are not interchangeable: the client's
    // diff cache keeps 1 to 2 and 2 to 1 as separate results. The answer comes as text with an
    // error, unlike the data reply of `compareSubtree`.
    void diffSnapshots(std::string volumeUUID, uint64_t xidA, std::string nameA, uint64_t xidB, std::string nameB,
                       bool includeTree, bool ignoreExclusions, protocol::TextErrorReply reply) override;
    void reindexVolume(std::string volumeUUID, protocol::ErrorReply reply) override;
    void reindexAllVolumes(protocol::ErrorReply reply) override;
    void reindexSnapshot(std::string volumeUUID, uint64_t xid, protocol::ErrorReply reply) override;
    void fileVersions(std::string volumeUUID, std::string path, protocol::DataErrorReply reply) override;
    void unionChildEntries(std::string volumeUUID, std::string parentPath, protocol::DataErrorReply reply) override;
    // `requestID` is chosen by the caller, not returned, so it is already known while the search
    // runs and can be handed to `cancelSearch`.
    void searchAllVersions(std::string volumeUUID, std::string query, std::string requestID,
                           protocol::DataErrorReply reply) override;
    // The one method without a reply: the caller gets no confirmation, and a search with this ID
    // may still deliver its own answer.
    void cancelSearch(std::string requestID) override;
    void deletedFilesCatalog(std::string volumeUUID, int64_t limit, protocol::DataErrorReply reply) override;
    void snapshotUsageTotal(std::string volumeUUID, bool forceRefresh, protocol::DataErrorReply reply) override;
    void spaceHostageReport(std::string volumeUUID, uint64_t xid, protocol::DataErrorReply reply) override;
    void compareLocalPaths(std::string pathA, std::string pathB, bool applyExclusions,
                           std::optional<std::string> subtreePath, protocol::DataErrorReply reply) override;
    void compareSubtree(std::string volumeUUID, std::string path, uint64_t xidA, uint64_t xidB,
                        protocol::DataErrorReply reply) override;
    // Starting and following a restore are separate calls: this one answers with text, while
    // status and cancellation are asked for by job ID.
    void startFileRestore(std::string volumeUUID, std::string path, uint64_t snapshotXID, bool replaceOriginal,
                          bool takeSafetySnapshot, std::optional<std::string> destinationPath,
                          std::optional<std::string> snapshotSourcePath, protocol::TextErrorReply reply) override;
    void restoreJobStatus(std::string jobID, protocol::DataErrorReply reply) override;
    void activeRestoreJobs(protocol::DataErrorReply reply) override;
    void cancelRestoreJob(std::string jobID, protocol::ErrorReply reply) override;
    void mountSnapshots(protocol::Data specsJSON, protocol::DataErrorReply reply) override;
    void unmountSnapshots(protocol::TextArray paths, protocol::DataErrorReply reply) override;
    void deleteSnapshots(protocol::Data specsJSON, std::string volumeUUID, protocol::DataErrorReply reply) override;
    void getSchedule(std::string volumeUUID, protocol::DataErrorReply reply) override;
    void setSchedule(std::string volumeUUID, protocol::Data policyJSON, protocol::DataErrorReply reply) override;
    void listSchedules(protocol::DataErrorReply reply) override;
    void getFreeSpaceStates(protocol::DataErrorReply reply) override;
    void getHelperSettings(protocol::DataErrorReply reply) override;
    void finderSyncRoots(protocol::DataErrorReply reply) override;
    void issueFinderActionTicket(std::string action, std::string payload, protocol::TextErrorReply reply) override;
    // Takes the action and payload again beside the ticket, matching the parameters of
    // `issueFinderActionTicket`. The reply has a yes or no as well as an error, so a refusal can
    // be told from a failed call.
    void consumeFinderActionTicket(std::string ticket, std::string action, std::string payload,
                                   protocol::BoolErrorReply reply) override;
    void getEmailNotificationSettings(protocol::DataErrorReply reply) override;
    void setEmailNotificationSettings(protocol::Data update, protocol::DataErrorReply reply) override;
    void sendTestEmail(protocol::ErrorReply reply) override;
    void forwardNotification(protocol::Data notification, protocol::ErrorReply reply) override;
    void setHelperSettings(protocol::Data settings, protocol::DataErrorReply reply) override;
    void smartReport(std::string disk, protocol::DataErrorReply reply) override;

private:
    // `selector` is a view and owns nothing, so its characters must stay alive for as long as they
    // are read. A string literal meets this; a temporary string kept past the call would not.
    void call(std::string_view selector, nlohmann::json args, HelperConnection::ReplyHandler onReply);

    // Shared ownership keeps the connection alive at least as long as the proxy, even if its
    // creator lets go first.
    std::shared_ptr<HelperConnection> connection_;
    ErrorHandler errorHandler_;
    // Empty when the constructor's default is used. Calling an empty `std::function` throws, so it
    // has to be tested before it is invoked directly.
    std::function<bool()> abandoned_;
};

}  // namespace tr::client
