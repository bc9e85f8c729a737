/*
 * Carries calls and replies over one Unix socket and decides which process may answer them. resume
 * connects and checks the peer; after that, send writes frames from the calling threads while one
 * reader collects bytes, completes frames and hands each reply to the pending call with its id. A
 * failure on the way is recorded by end, which stores the first error and shuts the socket down;
 * finish then runs on the reading side, fails what is still pending and runs the invalidation
 * handler. lock_ guards the shared state and is let go before a handler runs, so handlers may call
 * back in.
 */
#include "shared/client/HelperConnection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/xpc/PeerCredentials.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/ReadFile.hpp"

namespace tr::client {

namespace {
// How often a write that the helper does not take checks whether its call
// has ended.
constexpr int kWriteSliceMilliseconds = 50;
}  // namespace


namespace {
Error connectionError(int64_t code, std::string description) {
    Error e;
    e.domain = kConnectionErrorDomain;
    e.code = code;
    e.description = std::move(description);
    return e;
}
// argv[0] of a process, from its world-readable command line.
std::string peerCommand(pid_t pid) {
    // The kernel separates arguments with NUL, so "/opt/helper", NUL, "-x" yields "/opt/helper".
    // An unreadable file yields an empty string.
    const std::string line = readKernelFile("/proc/" + std::to_string(pid) + "/cmdline").value_or(std::string());
    return line.substr(0, line.find('\0'));
}

// Whether the peer that connected still runs, so its pid names it. Signal 0
// would need the right to signal a root process; a pidfd polls readable
// only once the process has exited.
bool stillRunning(const xpc::PeerCredentials& peer) {
    if (!peer.pidfd) return peer.stillAlive();
    pollfd p{peer.pidfd.get(), POLLIN, 0};
    // With a zero timeout poll answers at once: 0 means still running, while an exit (1) and a
    // failed poll (-1) both count as not running.
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

Error connectionInterruptedError() {
    return connectionError(kConnectionInterrupted, "The connection to the helper was interrupted.");
}

Error connectionInvalidError(const std::string& reason) {
    if (reason.empty()) return connectionError(kConnectionInvalid, "The connection to the helper was invalidated.");
    return connectionError(kConnectionInvalid, "The connection to the helper was invalidated: " + reason);
}

HelperRequirement HelperRequirement::installed() {
    return HelperRequirement{0, paths::installPrefix() + "/libexec/" + paths::kHelperExecutableName};
}

HelperConnection::HelperConnection(std::string socketPath, HelperRequirement requirement, EventHandler exported,
                                   HelperReading reading)
    : socketPath_(std::move(socketPath)),
      requirement_(std::move(requirement)),
      exported_(std::move(exported)),
      reading_(reading) {}

// The shutdown wakes a reader blocked in recv. A running reader holds its own reference, so
// letting go of the outer ones does not stop a live connection: invalidate or the helper has to
// end it.
HelperConnection::~HelperConnection() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (reader_.joinable()) {
        // The reader owns a reference, so the last one may go on its own thread.
        if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
        else reader_.join();
    }
}

void HelperConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(lock_);
    invalidationHandler_ = std::move(handler);
}

void HelperConnection::clearHandlers() {
    std::lock_guard lock(lock_);
    invalidationHandler_ = nullptr;
}

bool HelperConnection::isValid() const {
    std::lock_guard lock(lock_);
    return !ended_.has_value();
}

UniqueFd HelperConnection::peerProcessDescriptor() const {
    std::lock_guard lock(lock_);
    if (!peerProcess_) return {};
    return UniqueFd(::fcntl(peerProcess_.get(), F_DUPFD_CLOEXEC, 0));
}

// Returns nullopt for an accepted peer and the refusal otherwise; peerProcess is filled on
// acceptance alone. An executable that cannot be read is refused for root, while other users fall
// back to comparing argv[0].
std::optional<Error> HelperConnection::checkPeer(int fd, UniqueFd& peerProcess) const {
    auto peer = xpc::readPeerCredentials(fd);
    if (!peer) return connectionInvalidError(peer.error().description);
    if (peer->uid != requirement_.uid)
        return connectionInvalidError(
            fmt::format("the process behind the socket runs as uid {}, not as the helper's uid {}.", peer->uid,
                        requirement_.uid));
    if (!peer->executableKnown && ::geteuid() != 0) {
        // Only root may read a root process's /proc/<pid>/exe. For other
        // users the kernel-reported uid 0 is the boundary, and the command
        // line that the service started the helper with must name it.
        if (peerCommand(peer->pid) == requirement_.executable && stillRunning(*peer)) {
            // stillRunning was asked after the command line was read: a peer alive at that point
            // held its pid the whole time, so the text cannot come from a later process with the
            // same pid.
            peerProcess = std::move(peer->pidfd);
            return std::nullopt;
        }
        return connectionInvalidError(fmt::format("the process behind the socket is not the helper {}.",
                                                  requirement_.executable));
    }
    struct stat st {};
    if (::stat(requirement_.executable.c_str(), &st) != 0)
        return connectionInvalidError(fmt::format("the helper executable {} cannot be found.", requirement_.executable));
    // Device and inode identify the file, not its path. If the installed file is replaced while an
    // old helper runs, say inode 100 against a new 200, the running one is refused.
    if (!peer->executableKnown || peer->executableDevice != st.st_dev || peer->executableInode != st.st_ino)
        return connectionInvalidError(fmt::format("the process behind the socket ({}) is not the helper {}.",
                                                  peer->executableKnown ? peer->executablePath : "unknown",
                                                  requirement_.executable));
    peerProcess = std::move(peer->pidfd);
    return std::nullopt;
}

// A second call does nothing, which matters because assigning over a joinable std::thread
// terminates the process. The object must be owned by a shared_ptr for shared_from_this. If
// invalidate came first, no connection is made, but the reader thread still starts so that finish
// reports the end.
void HelperConnection::resume() {
    {
        std::lock_guard lock(lock_);
        if (resumed_) return;
        resumed_ = true;
        if (!ended_) {
            auto fd = xpc::connectUnix(socketPath_);
            if (!fd) {
                ended_ = connectionInvalidError(fd.error().description);
            } else if (auto refused = checkPeer(fd->get(), peerProcess_)) {
                ended_ = std::move(refused);
            } else {
                fd_ = std::move(*fd);
            }
        }
    }
    if (reading_ == HelperReading::caller) return;
    // The end of a connection is always reported from its own thread, never
    // from inside the caller that made it.
    reader_ = std::thread([self = shared_from_this()] {
        self->readLoop();
        self->finish();
    });
}

void HelperConnection::invalidate() {
    std::lock_guard lock(lock_);
    if (!ended_) ended_ = connectionInvalidError();
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void HelperConnection::end(Error error) {
    std::lock_guard lock(lock_);
    if (!ended_) ended_ = std::move(error);
    // Shut down but not closed: the other side may still be inside send or recv with this number,
    // and a closed number could be reused for another file.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void HelperConnection::readLoop() {
    int fd;
    {
        std::lock_guard lock(lock_);
        if (ended_ || !fd_) return;
        fd = fd_.get();
    }
    while (receive(fd)) {
    }
}

bool HelperConnection::receive(int fd) {
    char buf[64 * 1024];
    ssize_t n;
    do {
        n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        end(n == 0 ? connectionInterruptedError() : connectionInvalidError(std::strerror(errno)));
        return false;
    }
    decoder_.append(buf, static_cast<size_t>(n));
    nlohmann::json frame;
    // One read may complete no frame, one or several, so the decoder is drained until it asks for
    // more; a partial frame stays in it for the next read.
    for (;;) {
        auto state = decoder_.next(frame);
        if (state == xpc::FrameDecoder::State::needMore) return true;
        if (state == xpc::FrameDecoder::State::malformed || state == xpc::FrameDecoder::State::refused) {
            const auto& why = state == xpc::FrameDecoder::State::refused ? decoder_.refusal() : decoder_.problem();
            end(connectionInvalidError("the helper sent a malformed frame (" + why + ")."));
            return false;
        }
        handleFrame(std::move(frame));
    }
}

// Does the reader thread's work on the calling thread. done is asked before the deadline is
// checked, so a reply that came with the last read still returns true.
bool HelperConnection::readOnCaller(const std::function<bool()>& done, double seconds) {
    int fd = -1;
    {
        std::lock_guard lock(lock_);
        if (!ended_ && fd_) fd = fd_.get();
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    while (!done()) {
        // Ended before or while this caller read: what is still pending fails here.
        if (fd < 0) {
            finish();
            return done();
        }
        // Rounded up, so 0.4 ms left waits 1 ms; rounded down to 0 it would count as a timeout
        // before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
        if (r < 0 && errno != EINTR) {
            end(connectionInvalidError(std::strerror(errno)));
            fd = -1;
        } else if (r > 0 && !receive(fd)) {
            fd = -1;
        }
    }
    return true;
}

void HelperConnection::handleFrame(nlohmann::json frame) {
    auto message = xpc::decodeMessage(std::move(frame));
    if (!message) {
        end(connectionInvalidError(message.error().description));
        return;
    }
    if (auto* reply = std::get_if<xpc::Reply>(&*message)) {
        Pending pending;
        {
            std::lock_guard lock(lock_);
            // Replies may come in another order than the calls: with 1 and 2 waiting, a reply for
            // 2 takes its entry and leaves 1. Once the entry is erased, a second reply with the
            // same id finds nothing.
            auto it = pending_.find(reply->id);
            if (it == pending_.end()) return;  // a reply nobody waits for
            pending = std::move(it->second);
            pending_.erase(it);
        }
        // An error for the call as a whole goes to onError. One that the method returned sits
        // inside the reply array and goes to onReply, where HelperProxy reads it out.
        if (reply->error) pending.onError(*reply->error);
        else pending.onReply(reply->reply);
    } else if (auto* event = std::get_if<xpc::Event>(&*message)) {
        if (exported_) exported_(*event);
    }
    // A call from the helper has no receiver on this side.
}

void HelperConnection::finish() {
    std::map<uint64_t, Pending> pending;
    std::function<void()> handler;
    Error error;
    {
        std::lock_guard lock(lock_);
        // Taken out under the lock and run after it, since a handler that calls send or isValid
        // would otherwise block on the same mutex. With ended_ set, send refuses new calls, so
        // none is added behind this swap.
        pending.swap(pending_);
        handler = std::move(invalidationHandler_);
        invalidationHandler_ = nullptr;
        error = ended_.value_or(connectionInvalidError());
    }
    for (auto& [id, p] : pending) p.onError(error);
    if (handler) handler();
}

void HelperConnection::send(std::string_view method, nlohmann::json args, ReplyHandler onReply, ErrorHandler onError,
                            std::function<bool()> abandoned) {
    std::optional<Error> failed;
    uint64_t id = 0;
    int fd = -1;
    {
        std::lock_guard lock(lock_);
        if (ended_) {
            failed = ended_;
        } else {
            id = nextID_++;
            fd = fd_.get();
            // Registered before a byte is written, as the reply may reach the reader before send
            // returns. A one-way call is not recorded, since no reply would remove its entry.
            if (onReply) pending_.emplace(id, Pending{std::move(onReply), onError});
        }
    }
    if (failed) {
        onError(*failed);
        return;
    }
    auto frame = xpc::encodeFrame(xpc::toJSON(xpc::Call{id, std::string(method), std::move(args)}));
    if (!frame) {
        {
            std::lock_guard lock(lock_);
            pending_.erase(id);
        }
        onError(TessaruneError::make(TessaruneErrorCode::internalError,
                                     "The message is too large to send to the helper."));
        return;
    }
    // Held for the whole frame so that the bytes of two callers do not mix. lock_ stays free, so
    // replies are handled while a write waits. end takes lock_ inside this one; taking them in the
    // reverse order elsewhere could deadlock.
    std::lock_guard write(writeLock_);
    size_t sent = 0;
    while (sent < frame->size()) {
        if (abandoned && abandoned()) {
            end(connectionInterruptedError());
            return;
        }
        // MSG_DONTWAIT turns a full socket buffer into EAGAIN, and MSG_NOSIGNAL turns a closed
        // peer into an error instead of SIGPIPE. A short write is normal: 65,536 of 100,000 bytes
        // leaves 34,464 for the next round.
        ssize_t n = ::send(fd, frame->data() + sent, frame->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The helper is not reading: wait a slice, then ask again
            // whether the call still wants this write.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, kWriteSliceMilliseconds);
            continue;
        }
        if (n <= 0) {
            // The reader sees the shutdown and fails this call with the others.
            end(connectionInterruptedError());
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

}  // namespace tr::client
