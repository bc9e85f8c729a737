/*
 * Turns a file manager request into safety snapshots, one per volume touched. A request enters at
 * handle, which either redeems its ticket or asks the user, and both routes end in carryOut. There
 * the paths are mapped to volumes and the snapshots requested through the endpoint, whose client
 * version runs the helper calls on the offloader. Answers may come after the object is gone, so
 * the callbacks hold a weak reference to alive_ and test it before touching members.
 */
#include "app/core/extension/FinderSnapshotRequests.hpp"

#include <set>

#include <QDir>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/volumes/VolumeHoldingPath.hpp"
#include "shared/client/HelperClient.hpp"

namespace tr::app {

ClientFinderLinkEndpoint::ClientFinderLinkEndpoint(QObject* context, client::HelperClient& client,
                                                   Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientFinderLinkEndpoint::consumeTicket(const std::string& ticket, const std::string& action,
                                             const std::string& payload, std::function<void(Result<bool>)> done) {
    // The offloaded lambda captures the client by reference and the strings by value, so it needs
    // neither this object nor the caller's arguments, but the client must outlive the call.
    auto& client = client_;
    offloader_.call<Result<bool>>(
        context_, [&client, ticket, action, payload] { return client.consumeFinderActionTicket(ticket, action, payload); },
        std::move(done));
}

void ClientFinderLinkEndpoint::createSafetySnapshot(const std::string& volumeUUID, const std::string& label,
                                                    std::function<void(Result<std::string>)> done) {
    auto& client = client_;
    offloader_.call<Result<std::string>>(
        context_, [&client, volumeUUID, label] { return client.createSafetySnapshot(volumeUUID, label); },
        std::move(done));
}

FinderSnapshotRequests::FinderSnapshotRequests(Services services) : services_(std::move(services)) {}

void FinderSnapshotRequests::rejectInvalidBatch() {
    services_.inbox.post({.title = kSnapshotsFailedTitle,
                          .message = kInvalidBatchMessage,
                          .category = NotificationCategory::failure});
}

void FinderSnapshotRequests::handle(const FinderSnapshotRequest& request) {
    if (!request.ticket) return askThenCarryOut(request);
    std::weak_ptr<bool> alive = alive_;
    services_.endpoint.consumeTicket(*request.ticket, request.action, request.payload,
                                     [this, alive, request](Result<bool> redeemed) {
                                         if (alive.expired()) return;
                                         // A call that failed and a ticket that was refused both
                                         // fall through to the question, so an unreachable helper
                                         // does not lose the request.
                                         if (redeemed && *redeemed) return carryOut(request);
                                         askThenCarryOut(request);
                                     });
}

void FinderSnapshotRequests::askThenCarryOut(const FinderSnapshotRequest& request) {
    std::weak_ptr<bool> alive = alive_;
    services_.confirm([this, alive, request](bool allowed) {
        // The lifetime test comes first, since carryOut reads services_. A refusal ends the
        // request without log or notice.
        if (!alive.expired() && allowed) carryOut(request);
    });
}

void FinderSnapshotRequests::carryOut(const FinderSnapshotRequest& request) {
    const auto list = services_.volumes ? services_.volumes() : std::vector<volumes::APFSVolume>{};
    std::set<std::string> done;
    for (const auto& path : request.paths) {
        // Cleaned before the lookup so that the volume is chosen by where the path leads:
        // "/srv/data/../x" becomes "/x" and no longer counts as below /srv/data. This works on the
        // text and resolves no symbolic links.
        const std::string clean = QDir::cleanPath(QString::fromStdString(path)).toStdString();
        auto volume = volumeHolding(list, clean);
        if (!volume || !volume->supportsSnapshots()) {
            services_.log("Ignored a snapshot link for a path on no known volume");
            continue;
        }
        // insert reports false for a volume already in the set, so two files on one volume give
        // one snapshot.
        if (!done.insert(volume->id).second) continue;
        std::weak_ptr<bool> alive = alive_;
        services_.endpoint.createSafetySnapshot(volume->id, kSnapshotLabel, [this, alive](Result<std::string> made) {
            // Success is silent. Each volume answers for itself, so a request over two volumes can
            // post two notices.
            if (alive.expired() || made) return;
            services_.inbox.post({.title = kSnapshotsFailedTitle,
                                  .message = made.error().localizedDescription(),
                                  .category = NotificationCategory::failure});
        });
    }
}

}  // namespace tr::app
