// The helper's listening socket and its delegate: decides for each incoming
// connection whether to accept it (never while draining, only installed
// client executables), then reads the connection's calls on a thread of
// its own and hands them to the dispatcher.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "helper/daemon/ClientIdentity.hpp"
#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/Session.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::daemon {

class HelperListener {
public:
    struct Hooks {
        std::function<bool()> isDraining;
        // Called for every accepted session before its first call is read
        // (the environment's registry, the per-connection service).
        std::function<void(const std::shared_ptr<Session>&)> accepted;
    };

    HelperListener(UniqueFd listeningSocket, InstalledClients clients, const Dispatcher& dispatcher, Hooks hooks);
    ~HelperListener();
    HelperListener(const HelperListener&) = delete;
    HelperListener& operator=(const HelperListener&) = delete;

    // Starts accepting on a thread of its own.
    void resume();
    std::string designatedRequirement() const { return clients_.designatedRequirement(); }

    // The accept decision for one connection; the session when accepted.
    std::shared_ptr<Session> shouldAccept(std::unique_ptr<xpc::Connection> connection);

    size_t liveSessions() const;

    static constexpr long kSendTimeoutSeconds = 10;

private:
    void acceptLoop();
    void serve(std::shared_ptr<Session> session, uint64_t key);
    void reapFinished();

    UniqueFd socket_;
    UniqueFd wake_;   // eventfd that ends the accept loop
    InstalledClients clients_;
    const Dispatcher& dispatcher_;
    Hooks hooks_;
    PeerIdentityCache identities_;
    std::thread acceptThread_;

    struct Reader {
        std::shared_ptr<Session> session;
        std::thread thread;
        bool finished = false;
    };
    mutable std::mutex mutex_;
    std::map<uint64_t, Reader> readers_;
    uint64_t nextKey_ = 1;
    bool stopping_ = false;
};

}  // namespace tr::daemon
