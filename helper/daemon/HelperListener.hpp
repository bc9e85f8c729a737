// The helper's listening socket and its delegate: decides for each incoming
// connection whether to accept it (never while draining, only installed
// client executables), then reads the connection's calls on a thread of
// its own (a parked one when there is one) and hands them to the dispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "helper/daemon/ClientIdentity.hpp"
#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/Session.hpp"
#include "helper/log/LineLimiter.hpp"
#include "helper/runtime/PoolShares.hpp"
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
    // Limits on what local users may hold of the helper. Root and
    // administrators are never held to a user's count or share and always
    // have the reserve.
    static constexpr size_t kConnectionsPerUser = 64;
    static constexpr size_t kConnectionsInAll = 1024;
    static constexpr size_t kAdministratorsReserve = 64;
    static constexpr std::chrono::seconds kFrameDeadline{30};
    static constexpr int64_t kBufferedBytesPerUser = int64_t(128) << 20;
    // How long the accept loop rests when the process is out of descriptors.
    static constexpr std::chrono::milliseconds kDescriptorBackOff{100};

private:
    void acceptLoop();
    // Admits and serves one accepted connection; false once stopping.
    bool take(UniqueFd fd);
    // `taker` is whose the connection's place is: nothing for root and
    // administrators.
    void serve(std::shared_ptr<Session> session, uint64_t key, std::optional<uid_t> taker);
    void reapFinished();
    // Counts a connection of `uid` against the pool, or refuses it; sets
    // `taker` to whom the place is given back as.
    bool admit(pid_t pid, uid_t uid, std::optional<uid_t>& taker);
    void release(std::optional<uid_t> taker);
    // An ERROR line about a rejected connection, within its uid's rate.
    void rejectionLine(uint32_t uid, std::string line);
    // Waits on the wake and reap descriptors only; false when stopping.
    bool rest(std::chrono::milliseconds delay);

    // Bytes of unfinished frames held per uid, shared by that uid's connections.
    struct BufferedBytes {
        std::mutex lock;
        std::map<uid_t, int64_t> byUser;
        bool charge(uid_t uid, int64_t delta);
    };

    UniqueFd socket_;
    UniqueFd wake_;   // eventfd that ends the accept loop
    UniqueFd reap_;   // eventfd a reader signals when its session has ended
    InstalledClients clients_;
    const Dispatcher& dispatcher_;
    Hooks hooks_;
    PeerIdentityCache identities_;
    std::thread acceptThread_;

    struct Reader {
        std::shared_ptr<Session> session;
        bool finished = false;   // its thread no longer touches this listener
    };
    mutable std::mutex mutex_;
    std::condition_variable readerEnded_;
    std::map<uint64_t, Reader> readers_;
    uint64_t nextKey_ = 1;
    bool stopping_ = false;
    // Connections admitted and not yet ended.
    helper::PoolShares connections_{{.capacity = kConnectionsInAll,
                                     .reserve = kAdministratorsReserve,
                                     .perUser = kConnectionsPerUser}};
    // Lines any local user can repeat at will: each kind at most once a
    // second per uid.
    HelperLog::LineLimiter refusalLines_;    // over the connection limits
    HelperLog::LineLimiter rejectionLines_;  // failed the executable check, or could not be named
    HelperLog::LineLimiter frameLines_;      // bad frames and failures while serving
    std::shared_ptr<BufferedBytes> buffered_ = std::make_shared<BufferedBytes>();
};

}  // namespace tr::daemon
