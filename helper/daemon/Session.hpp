// One accepted connection: its socket, its peer as read at accept, and the
// per-connection service object that later work attaches. Lives while its
// reader runs; work that outlives it holds it weakly and ends without a reply.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "helper/daemon/ClientIdentity.hpp"
#include "platform/xpc/Connection.hpp"

namespace tr::daemon {

struct PeerInfo {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<std::string> user;   // nothing when the uid has no account
    ClientKind client = ClientKind::unknown;
    bool administrator = false;

    // Never held to the bounds of a user who is not an administrator.
    bool isRootOrAdministrator() const { return uid == 0 || administrator; }
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // Frames waiting for a peer that does not read may hold this much
    // behind the frame being written and the one frame waiting next (a
    // large reply, alone); past it the session is closed rather than let
    // it grow.
    static constexpr size_t kOutgoingQueueBytes = 8u << 20;
    // The same for all the sessions of one uid together (root and
    // administrators: none), so a user's many connections that do not read
    // hold no more than this. Only frames waiting behind one being written
    // count: a large reply being written to a client that reads it must not
    // close that connection, nor the user's others, when pushes come.
    static constexpr size_t kOutgoingQueueBytesPerUser = 32u << 20;
    // A frame being written, and a session's lone frame waiting behind it
    // (a large reply), pass while the uid holds less than this in all: one
    // who reads none of them still holds at most this plus one frame.
    static constexpr size_t kLoneFrameBytesPerUser = 4 * kOutgoingQueueBytesPerUser;
    // Replies being built and encoded count in that share too; a user who
    // holds it, or anything while all users hold this much together, gets
    // a refusal instead of a new reply (a user holding nothing never does).
    static constexpr size_t kReplyBytesOfAllUsers = 4 * kLoneFrameBytesPerUser;
    // A reply this small is counted but never refused for that: the
    // queue's own bounds hold it, and a client reading two large answers
    // still gets its small ones.
    static constexpr size_t kSmallReplyBytes = 1u << 20;

    // A peer that takes one frame slower than this (reading a little now
    // and then, so no single send times out) has its session closed.
    static constexpr std::chrono::seconds kFrameSendDeadline{30};

    Session(std::unique_ptr<xpc::Connection> connection, PeerInfo peer)
        : connection_(std::move(connection)), peer_(std::move(peer)) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const PeerInfo& peer() const { return peer_; }
    xpc::Connection& connection() { return *connection_; }

    // False once the connection has ended; sends then do nothing.
    bool isOpen() const { return open_.load(); }
    // Replies and pushes go out in order without the caller ever waiting on
    // the peer: what the socket does not take at once is queued for this
    // session's own writer. False when the session is (or is now) closed.
    bool send(const xpc::Reply& reply);
    // A frame already encoded (xpc::encodeDataReplyFrame); nothing when it
    // was too large, which closes the session (a push the peer could never
    // take; the Responder answers a too-large reply with an error instead).
    bool sendFrame(std::optional<std::string> frame);
    bool push(const xpc::Event& event);
    // Ends the connection; the reader wakes and the session goes away.
    void close();

    // A reply being built and encoded for this session's peer: its bytes
    // count toward the uid's share until the hold goes (root and
    // administrators: never counted).
    class ReplyWork {
    public:
        ReplyWork() = default;
        ReplyWork(ReplyWork&& other) noexcept { *this = std::move(other); }
        ReplyWork& operator=(ReplyWork&& other) noexcept;
        ReplyWork(const ReplyWork&) = delete;
        ReplyWork& operator=(const ReplyWork&) = delete;
        ~ReplyWork() { release(); }
        void release();

    private:
        friend class Session;
        uid_t uid_ = 0;
        size_t bytes_ = 0;
        bool held_ = false;
    };
    // Nothing when the peer's uid holds its share of reply bytes already
    // (or anything while all users hold theirs), unless the reply is small.
    std::optional<ReplyWork> beginReplyWork(size_t bytes) const;
    // Whether a reply could begin now; with `room`, whether that much of
    // the uid's share is still free.
    bool mayBeginReply(size_t room = 0) const;
    // The sentence a reply refused for that is answered with.
    static std::string replyBytesRefusal();

    size_t queuedBytesForTesting() const;
    void setFrameSendDeadlineForTesting(std::chrono::milliseconds deadline) { frameSendDeadline_ = deadline; }

    // The per-connection service object (owned here, so it lives exactly as
    // long as the connection).
    std::shared_ptr<void> service;

private:
    struct Outgoing {
        std::string frame;
        bool lone;   // charged to the uid's share of frames being written and lone ones
    };
    bool enqueue(const nlohmann::json& message);
    void writerLoop();
    // Held to the per-user bound of waiting frames.
    bool budgeted() const;
    // Empties the queue and gives its bytes back; outLock_ held.
    void dropQueued();

    std::unique_ptr<xpc::Connection> connection_;
    PeerInfo peer_;
    std::atomic<bool> open_{true};

    mutable std::mutex outLock_;
    std::condition_variable outReady_;
    std::deque<Outgoing> outQueue_;      // whole frames, the first possibly begun
    size_t outQueuedBytes_ = 0;
    size_t outFrontSent_ = 0;            // bytes of the first frame already sent
    bool writerBusy_ = false;            // the writer holds the socket
    bool stopping_ = false;
    std::thread writer_;                 // started at the first frame that must wait
    std::chrono::milliseconds frameSendDeadline_ = kFrameSendDeadline;
};

}  // namespace tr::daemon
