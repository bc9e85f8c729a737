// One connection to the helper's socket: sends calls, matches replies to
// them by id, hands pushed events to the exported object in order, and
// reports its end once. The helper is pinned when the connection is made:
// its uid and its executable must be the installed helper's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/core/Error.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::client {

// What the client demands of the process behind the socket.
struct HelperRequirement {
    uid_t uid = 0;
    std::string executable;  // the installed helper; compared by file identity

    // uid 0 and <installPrefix>/libexec/com.brambleoak.Tessarune.Helper.
    static HelperRequirement installed();
};

// Errors of the connection itself, passed to callers unchanged.
inline constexpr const char* kConnectionErrorDomain = "com.brambleoak.Tessarune.XPC";
inline constexpr int64_t kConnectionInterrupted = 4097;
inline constexpr int64_t kConnectionInvalid = 4099;

// Who reads a connection's replies: a thread of its own, which hands each
// reply to the waiting caller, or the one caller itself (`readOnCaller`),
// which then wakes once per reply rather than twice.
enum class HelperReading { ownThread, caller };

class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
public:
    using ReplyHandler = std::function<void(const nlohmann::json& reply)>;
    using ErrorHandler = std::function<void(const Error& error)>;
    using EventHandler = std::function<void(const xpc::Event& event)>;

    HelperConnection(std::string socketPath, HelperRequirement requirement, EventHandler exported,
                     HelperReading reading = HelperReading::ownThread);
    ~HelperConnection();
    HelperConnection(const HelperConnection&) = delete;
    HelperConnection& operator=(const HelperConnection&) = delete;

    // Called once, on the connection's own thread, when the connection ends
    // for any reason other than invalidate() after the handler was cleared.
    void setInvalidationHandler(std::function<void()> handler);
    void clearHandlers();

    // Connects, checks the peer and starts reading. Never fails here: a
    // failure ends the connection, which every call then reports.
    void resume();
    void invalidate();

    // Sends a call. Exactly one of the handlers runs, on any thread: the reply,
    // or the connection's error (a break, or a refusal before the method ran).
    // A one-way message passes no reply handler. The frame is written from
    // the calling thread; while the helper does not read, the write waits
    // only until `abandoned` answers true (the call ended by its watchdog or
    // a cancellation), and then ends the connection: half a frame cannot be
    // taken back.
    void send(std::string_view method, nlohmann::json args, ReplyHandler onReply, ErrorHandler onError,
              std::function<bool()> abandoned = nullptr);

    // A connection its caller reads, used by one thread at a time: reads
    // and dispatches frames on this thread until `done` answers true (the
    // connection's end fails every call left, here), or `seconds` pass
    // (false).
    bool readOnCaller(const std::function<bool()>& done, double seconds);

    bool isValid() const;
    // A new descriptor of the helper process that the peer check accepted
    // (a pidfd: it names that process even after its pid is reused), so a
    // caller can wait for that very process to end; invalid when the
    // connection was refused or the kernel offers no pidfd.
    UniqueFd peerProcessDescriptor() const;

private:
    struct Pending {
        ReplyHandler onReply;
        ErrorHandler onError;
    };

    void readLoop();
    // One read from the socket and the frames it completed; false once the
    // connection ended.
    bool receive(int fd);
    void handleFrame(nlohmann::json frame);
    // Marks the connection ended with `error` (the first one counts).
    void end(Error error);
    void finish();
    std::optional<Error> checkPeer(int fd, UniqueFd& peerProcess) const;

    const std::string socketPath_;
    const HelperRequirement requirement_;
    const EventHandler exported_;
    const HelperReading reading_;
    // Used only by whoever reads: the reader thread or the one caller.
    xpc::FrameDecoder decoder_ = xpc::FrameDecoder::reservingDeclaredLength();

    mutable std::mutex lock_;
    UniqueFd fd_;
    UniqueFd peerProcess_;
    std::optional<Error> ended_;
    uint64_t nextID_ = 1;
    std::map<uint64_t, Pending> pending_;
    std::function<void()> invalidationHandler_;
    bool resumed_ = false;

    std::mutex writeLock_;
    std::thread reader_;
};

Error connectionInterruptedError();
Error connectionInvalidError(const std::string& reason = {});

}  // namespace tr::client
