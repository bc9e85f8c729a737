#include "helper/daemon/HelperListener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helper/daemon/Administrators.hpp"
#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "platform/xpc/Socket.hpp"

namespace tr::daemon {

namespace msg = HelperLog::daemon;

HelperListener::HelperListener(UniqueFd listeningSocket, InstalledClients clients, const Dispatcher& dispatcher,
                               Hooks hooks)
    : socket_(std::move(listeningSocket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      clients_(std::move(clients)),
      dispatcher_(dispatcher),
      hooks_(std::move(hooks)) {}

HelperListener::~HelperListener() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wake_) {
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    std::map<uint64_t, Reader> readers;
    {
        std::lock_guard lock(mutex_);
        readers.swap(readers_);
    }
    for (auto& [key, r] : readers) r.session->close();
    for (auto& [key, r] : readers)
        if (r.thread.joinable()) r.thread.join();
}

void HelperListener::resume() {
    if (!acceptThread_.joinable()) acceptThread_ = std::thread([this] { acceptLoop(); });
}

size_t HelperListener::liveSessions() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [key, r] : readers_) n += r.finished ? 0 : 1;
    return n;
}

void HelperListener::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd fd = xpc::acceptConnection(socket_.get());
        if (!fd) continue;
        // A client that stops reading must not stall replies and pushes to
        // everyone else: a send that cannot go on for this long ends it.
        const timeval sendLimit{kSendTimeoutSeconds, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        reapFinished();
        auto session = shouldAccept(std::make_unique<xpc::Connection>(std::move(fd)));
        if (!session) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            session->close();
            return;
        }
        const uint64_t key = nextKey_++;
        auto& reader = readers_[key];
        reader.session = session;
        reader.thread = std::thread([this, session, key] { serve(session, key); });
    }
}

std::shared_ptr<Session> HelperListener::shouldAccept(std::unique_ptr<xpc::Connection> connection) {
    if (hooks_.isDraining && hooks_.isDraining()) {
        HelperLog::info(msg::rejectWhileDraining());
        return nullptr;
    }
    const auto& credentials = connection->peer();
    if (!credentials.ok()) {
        HelperLog::error(msg::unresolvedPeer(0));
        return nullptr;
    }
    const auto& peer = *credentials;
    PeerIdentity identity = identities_.identity(PeerIdentityCache::keyFor(peer), [&] {
        PeerIdentity resolved;
        if (peer.executableKnown) resolved.path = HelperLog::escaped(peer.executablePath);
        if (auto client = clients_.match(peer)) {
            resolved.identifier = client->identifier;
            resolved.satisfiesRequirement = true;
        }
        return resolved;
    });
    HelperLog::info(msg::incoming(peer.pid, peerDescription(identity)));
    HelperLog::info(msg::willBeChecked(peer.pid));
    if (!identity.satisfiesRequirement) {
        HelperLog::error(msg::failedRequirement(peer.pid));
        return nullptr;
    }
    const ClientKind kind = clientClass(identity.identifier);
    if (kind == ClientKind::unknown) {
        HelperLog::error(msg::unresolvedPeer(peer.pid));
        return nullptr;
    }
    PeerInfo info;
    info.pid = peer.pid;
    info.uid = peer.uid;
    info.gid = peer.gid;
    info.client = kind;
    if (auto user = lookUpUser(peer.uid)) info.user = user->name;
    info.administrator = isAdministrator(peer.uid);
    HelperLog::info(msg::classified(peer.pid, rawValue(kind), info.user ? HelperLog::escaped(*info.user) : "<unknown>"));
    auto session = std::make_shared<Session>(std::move(connection), std::move(info));
    if (hooks_.accepted) hooks_.accepted(session);
    HelperLog::info(msg::accepted(peer.pid));
    return session;
}

void HelperListener::serve(std::shared_ptr<Session> session, uint64_t key) {
    const pid_t pid = session->peer().pid;
    for (;;) {
        auto received = session->connection().receive();
        if (received.status == xpc::ReceiveStatus::message) {
            auto message = xpc::decodeMessage(received.message);
            if (message.ok() && std::holds_alternative<xpc::Call>(*message)) {
                dispatcher_.dispatch(session, std::get<xpc::Call>(*message));
                continue;
            }
            // A client sends only calls; anything else is as bad as a broken frame.
            received.status = xpc::ReceiveStatus::malformed;
            received.problem = message.ok() ? "a client sent a reply or an event" : message.error().description;
        }
        if (received.status == xpc::ReceiveStatus::malformed)
            HelperLog::warn(msg::malformedFrame(pid, HelperLog::escaped(received.problem)));
        if (received.status == xpc::ReceiveStatus::failed) HelperLog::info(msg::interrupted(pid));
        break;
    }
    session->close();
    HelperLog::info(msg::invalidated(pid));
    std::lock_guard lock(mutex_);
    if (auto it = readers_.find(key); it != readers_.end()) it->second.finished = true;
}

void HelperListener::reapFinished() {
    std::vector<Reader> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = readers_.begin(); it != readers_.end();) {
            if (it->second.finished) {
                done.push_back(std::move(it->second));
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : done)
        if (r.thread.joinable()) r.thread.join();
}

}  // namespace tr::daemon
