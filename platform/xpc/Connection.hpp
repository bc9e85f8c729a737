// One end of a helper connection: frames out (from any thread) and frames in
// (from one reader thread at a time).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Message.hpp"
#include "platform/xpc/PeerCredentials.hpp"
#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::xpc {

enum class ReceiveStatus { message, closed, timedOut, malformed, failed };

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    json message;          // set for `message`
    std::string problem;   // set for `malformed` and `failed`
};

class Connection {
public:
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;


    int fd() const { return fd_.get(); }

    // Sends one message whole; safe from several threads at once. Fails when
    // the message is too large or the peer is gone.
    Status send(const json& message);
    Status send(const Call& call) { return send(toJSON(call)); }
    Status send(const Reply& reply) { return send(toJSON(reply)); }
    Status send(const Event& event) { return send(toJSON(event)); }
    // Sends raw bytes as they are (tests of malformed input).
    Status sendRaw(std::string_view bytes);

    // Waits for the next frame: without a timeout until one arrives or the
    // peer closes. A malformed frame leaves the connection unusable.
    Received receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Ends both directions; a thread blocked in receive() wakes with `closed`.
    void shutdown();

    // Read once, at the first call.
    const Result<PeerCredentials>& peer();

private:
    UniqueFd fd_;
    std::mutex sendMutex_;
    FrameDecoder decoder_;
    std::once_flag peerOnce_;
    std::optional<Result<PeerCredentials>> peer_;
};

}  // namespace tr::xpc
