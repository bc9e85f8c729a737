#include "helper/daemon/HelperListener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "helper/daemon/Administrators.hpp"
#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/runtime/ParkedThreads.hpp"

namespace tr::daemon {

namespace msg = HelperLog::daemon;


HelperListener::HelperListener(UniqueFd listeningSocket, InstalledClients clients, const Dispatcher& dispatcher,
                               Hooks hooks)
    : socket_(std::move(listeningSocket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      reap_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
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
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, r] : readers_)
            if (!r.finished) open.push_back(r.session);
    }
    for (auto& session : open) session->close();
    // Readers run on parked threads, which outlive this listener: wait until
    // each has let go of it.
    std::unique_lock lock(mutex_);
    readerEnded_.wait(lock, [this] {
        for (auto& [key, r] : readers_)
            if (!r.finished) return false;
        return true;
    });
    readers_.clear();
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

bool HelperListener::BufferedBytes::charge(uid_t uid, int64_t delta) {
    std::lock_guard guard(lock);
    auto& held = byUser[uid];
    held += delta;
    const bool within = held <= kBufferedBytesPerUser;
    if (held <= 0) byUser.erase(uid);
    return within;
}

bool HelperListener::admit(pid_t pid, uid_t uid, std::optional<uid_t>& taker) {
    using Refusal = helper::PoolShares::Refusal;
    // Administrators are looked up only when the pool would refuse a user:
    // a database read fewer on most connections.
    taker = uid == 0 ? std::nullopt : std::optional<uid_t>(uid);
    Refusal refusal = Refusal::none;
    size_t mine = 0, share = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard lock(mutex_);
            refusal = connections_.mayTake(taker);
            if (refusal == Refusal::none) {
                connections_.take(taker);
                return true;
            }
            if (taker) {
                mine = connections_.heldBy(*taker);
                share = connections_.shareOf(*taker);
            }
        }
        if (!taker || !isAdministrator(uid)) break;
        taker.reset();
    }
    std::string reason;
    switch (refusal) {
        case Refusal::userBound: reason = "this user holds " + std::to_string(mine) + " connections already"; break;
        case Refusal::share:
            reason = "this user holds " + std::to_string(mine) + " connections, its share of " +
                     std::to_string(share) + " while the helper is nearly full";
            break;
        default: reason = "the helper holds its most connections"; break;
    }
    // A flood of refusals must not become a flood of lines.
    if (auto line = refusalLines_.line(uid, msg::refusedOverLimit(pid, uid, reason))) HelperLog::warn(std::move(*line));
    return false;
}

void HelperListener::release(std::optional<uid_t> taker) {
    std::lock_guard lock(mutex_);
    connections_.giveBack(taker);
}

bool HelperListener::rest(std::chrono::milliseconds delay) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {reap_.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(delay.count())) > 0) {
        if (fds[0].revents) return false;
        if (fds[1].revents) reapFinished();
    }
    return true;
}

void HelperListener::acceptLoop() {
    auto lastShortageLine = std::chrono::steady_clock::time_point{};
    for (;;) {
        pollfd fds[3] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {reap_.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // Ended sessions give back their thread and descriptors now, not
        // at some later accept.
        if (fds[2].revents) reapFinished();
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd fd = xpc::acceptConnection(socket_.get());
        if (!fd) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // The pending connection stays queued and the socket stays
                // readable: without a pause this loop would spin.
                const auto now = std::chrono::steady_clock::now();
                if (now - lastShortageLine >= std::chrono::seconds(10)) {
                    lastShortageLine = now;
                    HelperLog::error(msg::acceptShortOfResources(std::strerror(error)));
                }
                if (!rest(kDescriptorBackOff)) return;
            }
            continue;
        }
        if (!take(std::move(fd))) return;
    }
}

bool HelperListener::take(UniqueFd fd) {
    pid_t pid = 0;
    std::optional<uid_t> admitted;
    std::optional<uid_t> taker;
    // Last resort: whatever one connection throws ends that connection,
    // never the accept loop and so the helper.
    try {
        // A client that stops reading must not stall replies and pushes to
        // everyone else: a send that cannot go on for this long ends it.
        const timeval sendLimit{kSendTimeoutSeconds, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        auto connection = std::make_unique<xpc::Connection>(std::move(fd));
        const auto& credentials = connection->peer();
        if (!credentials.ok()) {
            rejectionLine(HelperLog::LineLimiter::kUnknownUID, msg::unresolvedPeer(0));
            return true;
        }
        pid = credentials->pid;
        const uid_t uid = credentials->uid;
        if (!admit(pid, uid, taker)) return true;
        admitted = uid;
        connection->setReceiveLimits(
            {.frameDeadline = kFrameDeadline,
             .chargeBufferedBytes = [buffered = buffered_, uid](int64_t delta) { return buffered->charge(uid, delta); }});
        auto session = shouldAccept(std::move(connection));
        if (!session) {
            release(taker);
            return true;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            session->close();
            return false;
        }
        const uint64_t key = nextKey_++;
        try {
            // A connection is often one call long: its reader is a parked
            // thread when there is one, not a new thread per connection.
            readers_[key].session = session;
            runtime::ParkedThreads::run([this, session, key, taker] { serve(session, key, taker); });
        } catch (const std::system_error&) {
            readers_.erase(key);
            // Out of threads: this connection goes, the helper stays.
            session->close();
            connections_.giveBack(taker);
        }
        return true;
    } catch (...) {
        rejectionLine(admitted.value_or(HelperLog::LineLimiter::kUnknownUID),
                      msg::connectionFailed(pid, HelperLog::currentExceptionText()));
        if (admitted) release(taker);
        return true;
    }
}

std::shared_ptr<Session> HelperListener::shouldAccept(std::unique_ptr<xpc::Connection> connection) {
    const auto& credentials = connection->peer();
    if (hooks_.isDraining && hooks_.isDraining()) {
        if (rejectionLines_.admit(credentials.ok() ? credentials->uid : HelperLog::LineLimiter::kUnknownUID))
            HelperLog::info(msg::rejectWhileDraining());
        return nullptr;
    }
    if (!credentials.ok()) {
        rejectionLine(HelperLog::LineLimiter::kUnknownUID, msg::unresolvedPeer(0));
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
    if (!identity.satisfiesRequirement) {
        rejectionLine(peer.uid, msg::failedRequirement(peer.pid, peer.uid));
        return nullptr;
    }
    const ClientKind kind = clientClass(identity.identifier);
    if (kind == ClientKind::unknown) {
        rejectionLine(peer.uid, msg::unresolvedPeer(peer.pid, peer.uid));
        return nullptr;
    }
    PeerInfo info;
    info.pid = peer.pid;
    info.uid = peer.uid;
    info.gid = peer.gid;
    info.client = kind;
    const auto user = lookUpUser(peer.uid);
    if (user) info.user = user->name;
    info.administrator = isAdministrator(peer.uid, user);
    // One line per connection, and only at debug level: the application
    // connects every few seconds, and refusals have lines of their own.
    HelperLog::debug(msg::accepted(peer.pid, rawValue(kind), info.user ? HelperLog::escaped(*info.user) : "<unknown>",
                                   peerDescription(identity)));
    auto session = std::make_shared<Session>(std::move(connection), std::move(info));
    if (hooks_.accepted) hooks_.accepted(session);
    return session;
}

void HelperListener::rejectionLine(uint32_t uid, std::string line) {
    if (auto limited = rejectionLines_.line(uid, std::move(line))) HelperLog::error(std::move(*limited));
}

void HelperListener::serve(std::shared_ptr<Session> session, uint64_t key, std::optional<uid_t> taker) {
    const pid_t pid = session->peer().pid;
    const uid_t uid = session->peer().uid;
    // Every line here is one the peer can cause again and again.
    auto frameLine = [&](std::string line) {
        if (auto limited = frameLines_.line(uid, std::move(line))) HelperLog::warn(std::move(*limited));
    };
    // Last resort: a failure while serving ends this connection only.
    try {
        for (;;) {
            auto received = session->connection().receive();
            if (received.status == xpc::ReceiveStatus::refused) {
                // The stream is still in step: answer the call, keep the connection.
                frameLine(msg::refusedFrame(pid, uid, received.problem));
                auto message = xpc::decodeMessage(std::move(received.message));
                if (message.ok() && std::holds_alternative<xpc::Call>(*message)) {
                    const auto& call = std::get<xpc::Call>(*message);
                    Responder(session, call.id, nullptr).fail(malformedArgumentsError(call.method, received.problem));
                    continue;
                }
                received.status = xpc::ReceiveStatus::malformed;
            }
            if (received.status == xpc::ReceiveStatus::message) {
                auto message = xpc::decodeMessage(std::move(received.message));
                if (message.ok() && std::holds_alternative<xpc::Call>(*message)) {
                    dispatcher_.dispatch(session, std::get<xpc::Call>(*message));
                    continue;
                }
                // A client sends only calls; anything else is as bad as a broken frame.
                received.status = xpc::ReceiveStatus::malformed;
                received.problem = message.ok() ? "a client sent a reply or an event" : message.error().description;
            }
            if (received.status == xpc::ReceiveStatus::malformed)
                frameLine(msg::malformedFrame(pid, uid, HelperLog::escaped(received.problem)));
            if (received.status == xpc::ReceiveStatus::overLimit) frameLine(msg::overLimit(pid, uid, received.problem));
            break;
        }
    } catch (...) {
        if (auto line = frameLines_.line(uid, msg::connectionFailed(pid, HelperLog::currentExceptionText())))
            HelperLog::error(std::move(*line));
    }
    session->close();
    release(taker);
    // The last touch of this listener: once finished is seen, it may be gone.
    std::lock_guard lock(mutex_);
    const uint64_t one = 1;
    (void)!::write(reap_.get(), &one, sizeof one);
    if (auto it = readers_.find(key); it != readers_.end()) it->second.finished = true;
    readerEnded_.notify_all();
}

void HelperListener::reapFinished() {
    uint64_t count = 0;
    (void)!::read(reap_.get(), &count, sizeof count);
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
    // The sessions (and their descriptors) go here, outside the lock.
    done.clear();
}

}  // namespace tr::daemon
