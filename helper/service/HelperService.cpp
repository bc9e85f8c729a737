/*
 * Gives each client connection its own service object, holding the peer's identity and four work
 * queues. Mutations and mounts run on serial queues, one job at a time each, while queries and
 * history work may overlap. Construction registers the queues with the shutdown coordinator and
 * destruction withdraws them, so the coordinator must outlive the service.
 */
#include "helper/service/HelperService.hpp"

#include "shared/core/Uuid.hpp"

namespace tr::service {

using runtime::DispatchQueue;
using runtime::QoS;

HelperEvent::Client eventClient(daemon::ClientKind kind) {
    switch (kind) {
        case daemon::ClientKind::gui: return HelperEvent::Client::gui;
        case daemon::ClientKind::cli: return HelperEvent::Client::cli;
        case daemon::ClientKind::helper: return HelperEvent::Client::helper;
        case daemon::ClientKind::finderSync: return HelperEvent::Client::finderSync;
        // Leaves the switch for the shared fallback below, which also catches values outside the
        // enumeration.
        case daemon::ClientKind::unknown: break;
    }
    return HelperEvent::Client::unknown;
}

HelperService::HelperService(std::weak_ptr<daemon::Session> session, Peer peer,
                             daemon::ShutdownCoordinator& coordinator)
    : queryQueue(DispatchQueue::concurrent(kQueryQueueLabel, QoS::userInitiated)),
      mutationQueue(DispatchQueue::serial(kMutationQueueLabel, QoS::userInitiated)),
      mountQueue(DispatchQueue::serial(kMountQueueLabel, QoS::userInitiated)),
      historyQueue(DispatchQueue::concurrent(kHistoryQueueLabel, QoS::userInitiated)),
      client(peer.client),
      user(std::move(peer.user)),
      peerUID(peer.uid),
      peerIsAdministrator(peer.administrator),
      shutdownRegistrationID(makeUUIDString()),
      connection(std::move(session)),
      coordinator_(coordinator) {
    // The ID is new for each service, so connections register independently. The serial queues go
    // in as one group, the concurrent ones as another.
    coordinator_.registerQueues(shutdownRegistrationID, {mutationQueue, mountQueue}, {queryQueue, historyQueue});
}

HelperService::~HelperService() { coordinator_.unregister(shutdownRegistrationID); }

std::shared_ptr<HelperService> HelperService::attach(const std::shared_ptr<daemon::Session>& session) {
    const auto& p = session->peer();
    auto service = std::make_shared<HelperService>(
        session, Peer{.client = eventClient(p.client), .user = p.user, .uid = p.uid, .administrator = p.administrator});
    // The session now shares ownership of the service, which itself received only a weak pointer
    // to the session.
    session->service = service;
    return service;
}

std::shared_ptr<HelperService> HelperService::of(const std::shared_ptr<daemon::Session>& session) {
    if (!session) return nullptr;
    // The cast is unchecked, so nothing but a HelperService may be stored in this slot. Before
    // attach, an empty slot gives null.
    return std::static_pointer_cast<HelperService>(session->service);
}

}  // namespace tr::service
