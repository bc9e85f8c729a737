#include "platform/xpc/Connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tr::xpc {
namespace {

Error transportError(std::string text) {
    return TessaruneError::make(TessaruneErrorCode::internalError, std::move(text));
}

}  // namespace

Status Connection::sendRaw(std::string_view bytes) {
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

Received Connection::receive(std::optional<std::chrono::milliseconds> timeout) {
    Received out;
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
    char buf[64 * 1024];
    for (;;) {
        switch (decoder_.next(out.message)) {
            case FrameDecoder::State::frame:
                out.status = ReceiveStatus::message;
                return out;
            case FrameDecoder::State::malformed:
                out.status = ReceiveStatus::malformed;
                out.problem = decoder_.problem();
                out.message = nullptr;
                return out;
            case FrameDecoder::State::needMore:
                break;
        }
        if (timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
                out.status = ReceiveStatus::timedOut;
                return out;
            }
        }
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n > 0) {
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
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

const Result<PeerCredentials>& Connection::peer() {
    std::call_once(peerOnce_, [this] { peer_.emplace(readPeerCredentials(fd_.get())); });
    return *peer_;
}

}  // namespace tr::xpc
