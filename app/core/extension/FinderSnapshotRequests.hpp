// Snapshot requests from the file manager. A request whose one-time ticket
// the helper confirms for exactly its action and payload is carried out;
// anything else (no ticket, a used, expired or foreign one) is put to the
// user first, since any program can open a "tessarune:" link.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "app/core/inbox/NotificationInbox.hpp"
#include "shared/core/Result.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::client {
class HelperClient;
}

namespace tr::app {

class Offloader;

struct FinderSnapshotRequest {
    std::string action;   // "snapshot" or "snapshots"
    std::string payload;  // what the ticket was issued for
    std::optional<std::string> ticket;
    std::vector<std::string> paths;
};

inline constexpr const char* kSnapshotsFailedTitle = "Snapshots failed";
inline constexpr const char* kInvalidBatchMessage = "The file manager sent an invalid multi-volume snapshot request.";
inline constexpr const char* kAllowSnapshotQuestion = "Allow Tessarune to create a snapshot?";
inline constexpr const char* kSnapshotLabel = "Files";

// The helper calls of a request, answered on the GUI thread.
class FinderLinkEndpoint {
public:
    virtual ~FinderLinkEndpoint() = default;
    virtual void consumeTicket(const std::string& ticket, const std::string& action, const std::string& payload,
                               std::function<void(Result<bool>)> done) = 0;
    virtual void createSafetySnapshot(const std::string& volumeUUID, const std::string& label,
                                      std::function<void(Result<std::string>)> done) = 0;
};

class ClientFinderLinkEndpoint final : public FinderLinkEndpoint {
public:
    ClientFinderLinkEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader);
    void consumeTicket(const std::string& ticket, const std::string& action, const std::string& payload,
                       std::function<void(Result<bool>)> done) override;
    void createSafetySnapshot(const std::string& volumeUUID, const std::string& label,
                              std::function<void(Result<std::string>)> done) override;

private:
    QPointer<QObject> context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

class FinderSnapshotRequests {
public:
    struct Services {
        FinderLinkEndpoint& endpoint;
        NotificationInbox& inbox;
        std::function<std::vector<volumes::APFSVolume>()> volumes;
        // Asks "Allow Tessarune to create a snapshot?"; true for "Allow Once".
        std::function<void(std::function<void(bool)>)> confirm;
        std::function<void(const std::string&)> log;
    };
    explicit FinderSnapshotRequests(Services services);

    void handle(const FinderSnapshotRequest& request);
    // The notice for a request the link itself got wrong.
    void rejectInvalidBatch();

private:
    void carryOut(const FinderSnapshotRequest& request);
    void askThenCarryOut(const FinderSnapshotRequest& request);

    Services services_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tr::app
