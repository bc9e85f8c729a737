// The object that serves one accepted connection: its four work queues
// (mutation and mount serial, query and history concurrent), registered
// with the shutdown coordinator so a quit waits for them, its own snapshot
// layer object, and the peer's class, user and uid as the listener read
// them. The session owns it, so it lives exactly as long as the connection;
// queued work holds it weakly and ends without a reply once it is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/apfs/APFSManager.hpp"
#include "helper/daemon/Session.hpp"
#include "helper/daemon/ShutdownCoordinator.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::service {

class HelperService {
public:
    struct Peer {
        HelperEvent::Client client = HelperEvent::Client::unknown;
        std::optional<std::string> user;
        std::optional<uint32_t> uid;
        bool administrator = false;
    };

    // Registers the queues with `coordinator` (the shared one in the helper).
    HelperService(std::weak_ptr<daemon::Session> connection, Peer peer,
                  daemon::ShutdownCoordinator& coordinator = daemon::ShutdownCoordinator::shared());
    ~HelperService();
    HelperService(const HelperService&) = delete;
    HelperService& operator=(const HelperService&) = delete;

    // Creates the service of an accepted session and attaches it there.
    static std::shared_ptr<HelperService> attach(const std::shared_ptr<daemon::Session>& session);
    // The service a session carries, or nothing.
    static std::shared_ptr<HelperService> of(const std::shared_ptr<daemon::Session>& session);

    apfs::APFSManager apfs;
    const runtime::QueueRef queryQueue;
    const runtime::QueueRef mutationQueue;
    const runtime::QueueRef mountQueue;
    const runtime::QueueRef historyQueue;
    const HelperEvent::Client client;
    const std::optional<std::string> user;
    const std::optional<uint32_t> peerUID;
    const bool peerIsAdministrator;
    const std::string shutdownRegistrationID;
    const std::weak_ptr<daemon::Session> connection;

    static constexpr const char* kQueryQueueLabel = "com.brambleoak.tessarune.helper.query";
    static constexpr const char* kMutationQueueLabel = "com.brambleoak.tessarune.helper.mutation";
    static constexpr const char* kMountQueueLabel = "com.brambleoak.tessarune.helper.mount";
    static constexpr const char* kHistoryQueueLabel = "com.brambleoak.tessarune.helper.history";

private:
    daemon::ShutdownCoordinator& coordinator_;
};

HelperEvent::Client eventClient(daemon::ClientKind kind);

}  // namespace tr::service
