/*
 * Carries framed JSON messages over a socket shared with one peer. Sending encodes a message and
 * writes it whole under a mutex, either blocking or with a deadline. Receiving feeds socket bytes
 * to a decoder until it yields a frame, a refusal or an error, while limits bound how long a frame
 * may take and how many unfinished bytes are held. The decoder's state lives on between calls, so
 * bytes read past one frame serve the next.
 */
#include "platform/xpc/Connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tr::xpc {
namespace {

Error transportError(std::string text) {
    return TessaruneError::make(TessaruneErrorCode::internalError, std::move(text));
}

}  // namespace

Status Connection::sendRaw(std::string_view bytes) {
    // Held until the last byte is out, so that frames from two threads cannot mix. If the socket
    // has a send timeout, its expiry arrives as EAGAIN and ends the call with an error.
    std::lock_guard lock(sendMutex_);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that went away is an error, never a SIGPIPE.
        ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return transportError(std::string("The connection to the peer failed: ") + std::strerror(errno) + ".");
        }
        sent += static_cast<size_t>(n);
    }
    return {};
}

Status Connection::send(const json& message) {
    auto frame = encodeFrame(message);
    if (!frame) return transportError("The message is larger than the 64 MiB limit of one frame.");
    return sendRaw(*frame);
}

// Sends what the socket takes now and returns the count, which can be 0: of 100,000 bytes it may
// take 60,000 and leave the rest to the caller. MSG_DONTWAIT affects this call alone. It takes no
// lock itself; sendBy already holds the mutex.
Result<size_t> Connection::sendAvailable(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return transportError(std::string("The connection to the peer failed: ") + std::strerror(errno) + ".");
        }
        sent += static_cast<size_t>(n);
    }
    return sent;
}

Status Connection::sendBy(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(sendMutex_);
    // The socket's send timeout still ends a peer that takes nothing for
    // that long.
    int64_t stallMs = 0;
    timeval stall{};
    socklen_t length = sizeof stall;
    // A timeout of 5 s and 500,000 µs gives 5500. Zero, whether unset or unreadable, means no
    // stall limit.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &stall, &length) == 0)
        stallMs = int64_t(stall.tv_sec) * 1000 + stall.tv_usec / 1000;
    for (;;) {
        auto taken = sendAvailable(bytes);
        if (!taken) return taken.takeError();
        bytes.remove_prefix(*taken);
        if (bytes.empty()) return {};
        // The socket's buffer is full: wait until it takes more.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return transportError("The peer did not read a message within the time allowed.");
        // With 20,000 ms left and a stall limit of 5000, it waits 5000; with no stall limit, the
        // time left counts. The 60,000 cap keeps the value within poll's int.
        const int64_t wait = std::min<int64_t>(stallMs > 0 ? std::min(left, stallMs) : left, 60000);
        pollfd ready{fd_.get(), POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(wait));
        if (polled < 0 && errno != EINTR)
            return transportError(std::string("The connection to the peer failed: ") + std::strerror(errno) + ".");
        // The peer took nothing for the full stall limit. After a shorter wait the loop tries
        // again and the deadline check decides.
        if (polled == 0 && wait == stallMs) return transportError("The peer stopped reading.");
    }
}

Connection::~Connection() {
    // Gives back what this connection still has charged, so that frames left unfinished do not
    // count against the account after it is gone.
    if (charged_ != 0 && limits_.chargeBufferedBytes) limits_.chargeBufferedBytes(-charged_);
}

// Reports only the change since the last call: going from 4096 held bytes to 10,000 charges 5904,
// and emptying the buffer then charges -10,000. charged_ is updated before the callback answers,
// so an amount it refuses is also given back later, and the callback has to count it.
bool Connection::chargeBuffered() {
    const int64_t held = static_cast<int64_t>(decoder_.buffered());
    const int64_t delta = held - charged_;
    if (delta == 0 || !limits_.chargeBufferedBytes) return true;
    charged_ = held;
    return limits_.chargeBufferedBytes(delta);
}

// The decoder and the frame clock are used without a lock, so only one thread may receive at a
// time.
Received Connection::receive(std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    Received out;
    // Fixed once, so interruptions and partial frames do not extend the caller's timeout.
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point{};
    char buf[64 * 1024];
    auto overLimit = [&](std::string problem) {
        out.status = ReceiveStatus::overLimit;
        out.problem = std::move(problem);
        out.message = nullptr;
        return out;
    };
    for (;;) {
        // The decoder is asked before the socket, because one recv can bring several frames and
        // the later ones would otherwise wait for new bytes.
        const auto state = decoder_.next(out.message);
        // What follows a whole frame in the buffer is the start of the next one.
        if ((state == FrameDecoder::State::frame || state == FrameDecoder::State::refused) && decoder_.buffered() > 0)
            frameStarted_ = Clock::now();
        // Only bytes that wait for the rest of their frame are charged, so a
        // call that arrives whole costs the account nothing.
        if (state != FrameDecoder::State::needMore) (void)chargeBuffered();  // consuming only lowers it
        else if (!chargeBuffered())
            return overLimit("the bytes held for this user's unfinished frames passed their cap");
        switch (state) {
            case FrameDecoder::State::frame:
                out.status = ReceiveStatus::message;
                return out;
            case FrameDecoder::State::refused:
                out.status = ReceiveStatus::refused;
                out.problem = decoder_.refusal();
                return out;
            case FrameDecoder::State::malformed:
                out.status = ReceiveStatus::malformed;
                out.problem = decoder_.problem();
                out.message = nullptr;
                return out;
            case FrameDecoder::State::needMore:
                break;
        }
        std::optional<Clock::time_point> wakeAt;
        bool frameLate = false;
        if (timeout) wakeAt = deadline;
        // The earlier of the two limits wins. With a 30 s timeout and a 10 s frame limit on a
        // frame begun 8 s ago, it wakes in 2 s and reports the frame as late.
        if (limits_.frameDeadline && decoder_.buffered() > 0) {
            const auto frameDue = frameStarted_ + *limits_.frameDeadline;
            if (!wakeAt || frameDue < *wakeAt) {
                wakeAt = frameDue;
                frameLate = true;
            }
        }
        if (wakeAt) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wakeAt - Clock::now());
            // A time already past becomes 0, so poll still picks up bytes that have arrived before
            // a timeout is declared.
            if (left.count() < 0) left = std::chrono::milliseconds(0);
            pollfd p{fd_.get(), POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                out.status = ReceiveStatus::failed;
                out.problem = std::strerror(errno);
                return out;
            }
            if (rc == 0) {
                if (frameLate)
                    return overLimit("a frame was not completed within " +
                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                        *limits_.frameDeadline).count()) +
                                     " s of its first byte");
                out.status = ReceiveStatus::timedOut;
                return out;
            }
        }
        // With neither limit in force there was no poll, and this call blocks until bytes, a close
        // or an error come.
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n > 0) {
            // The clock starts only when the buffer was empty. Later pieces of the same frame do
            // not restart it, so a slow trickle cannot stretch the limit.
            if (decoder_.buffered() == 0) frameStarted_ = Clock::now();
            decoder_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            // A frame cut off by the close counts as a clean close: the peer
            // never finished sending it.
            out.status = ReceiveStatus::closed;
            return out;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET || errno == EPIPE) {
            out.status = ReceiveStatus::closed;
            return out;
        }
        out.status = ReceiveStatus::failed;
        out.problem = std::strerror(errno);
        return out;
    }
}

void Connection::shutdown() {
    // The descriptor stays open, so its number cannot be reused while another thread still waits
    // on it. That thread wakes, and its receive reports `closed`.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

const Result<PeerCredentials>& Connection::peer() {
    // Read on first use and kept, including an error. call_once makes concurrent first callers
    // wait for the same result, and the reference is valid as long as the connection.
    std::call_once(peerOnce_, [this] { peer_.emplace(readPeerCredentials(fd_.get())); });
    return *peer_;
}

}  // namespace tr::xpc
