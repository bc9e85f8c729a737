// One accepted connection: its socket, its peer as read at accept, and the
// per-connection service object that later work attaches. Lives while its
// reader runs; work that outlives it holds it weakly and ends without a reply.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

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
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::unique_ptr<xpc::Connection> connection, PeerInfo peer)
        : connection_(std::move(connection)), peer_(std::move(peer)) {}

    const PeerInfo& peer() const { return peer_; }
    xpc::Connection& connection() { return *connection_; }

    // False once the connection has ended; sends then do nothing.
    bool isOpen() const { return open_.load(); }
    bool send(const xpc::Reply& reply);
    bool push(const xpc::Event& event);
    // Ends the connection; the reader wakes and the session goes away.
    void close();

    // The per-connection service object (owned here, so it lives exactly as
    // long as the connection).
    std::shared_ptr<void> service;

private:
    std::unique_ptr<xpc::Connection> connection_;
    PeerInfo peer_;
    std::atomic<bool> open_{true};
};

}  // namespace tr::daemon
