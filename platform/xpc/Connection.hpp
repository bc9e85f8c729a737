// One end of a helper connection: frames out (from any thread) and frames in
// (from one reader thread at a time).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Message.hpp"
#include "platform/xpc/PeerCredentials.hpp"
#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::xpc {

// `refused`: a frame came whole but its content was refused (see
// FrameDecoder); `message` holds what could be read of it and the
// connection stays usable. `overLimit`: a limit set on the connection was
// passed (a frame not completed in time, or too many bytes held); the
// connection should be closed.
enum class ReceiveStatus { message, closed, timedOut, malformed, failed, refused, overLimit };

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    json message;          // set for `message` and `refused`
    std::string problem;   // set for `malformed`, `failed`, `refused` and `overLimit`
};

// What a receiving side allows one peer's unfinished input: the time from
// the first byte of a frame to its last, and a shared account of the bytes
// held for incomplete frames (several connections may charge one account).
struct ReceiveLimits {
    std::optional<std::chrono::milliseconds> frameDeadline;
    // Called with the change in bytes held; answers false when the new total
    // is over the account's cap. Called with the negative remainder when the
    // connection goes away.
    std::function<bool(int64_t delta)> chargeBufferedBytes;
};

class Connection {
public:
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set before the first receive().
    void setReceiveLimits(ReceiveLimits limits) { limits_ = std::move(limits); }
    // A client's side: large JSON text replies arrive as text (see
    // FrameDecoder::reservingDeclaredLength). Set before the first receive().
    void readRepliesAsText() { decoder_ = FrameDecoder::reservingDeclaredLength(); }

    int fd() const { return fd_.get(); }

    // Sends one message whole; safe from several threads at once. Fails when
    // the message is too large or the peer is gone.
    Status send(const json& message);
    Status send(const Call& call) { return send(toJSON(call)); }
    Status send(const Reply& reply) { return send(toJSON(reply)); }
    Status send(const Event& event) { return send(toJSON(event)); }
    // Sends raw bytes as they are (tests of malformed input).
    Status sendRaw(std::string_view bytes);
    // Sends what the socket takes now without waiting: the number of bytes
    // sent (0 when its buffer is full), or an error when the peer is gone.
    // Callers serialize it with their own sends.
    Result<size_t> sendAvailable(std::string_view bytes);
    // Sends all of `bytes` by `deadline`, whatever the pace the peer reads
    // at; an error once it passes with bytes left.
    Status sendBy(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

    // Waits for the next frame: without a timeout until one arrives or the
    // peer closes. A malformed frame leaves the connection unusable.
    Received receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Ends both directions; a thread blocked in receive() wakes with `closed`.
    void shutdown();

    // Read once, at the first call.
    const Result<PeerCredentials>& peer();

private:
    bool chargeBuffered();  // false when the account is over its cap

    UniqueFd fd_;
    std::mutex sendMutex_;
    FrameDecoder decoder_;
    ReceiveLimits limits_;
    int64_t charged_ = 0;   // bytes reported to limits_.chargeBufferedBytes
    std::chrono::steady_clock::time_point frameStarted_{};
    std::once_flag peerOnce_;
    std::optional<Result<PeerCredentials>> peer_;
};

}  // namespace tr::xpc
