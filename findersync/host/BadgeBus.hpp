// The badge methods on a session-bus connection of their own, and on a
// peer-to-peer socket of the host's own, all read on one thread: a cached
// answer is sent by that thread, a lookup's answer by the worker that has
// it, with no hop through an event loop or Qt D-Bus's connection thread.
// A worker that has answered reads that connection too while it watches
// for work (serveAnsweredConnection), in turn with the reader.
// The shim sends both methods over one connection, so a cancellation never
// overtakes its request. The peer socket spares every request the bus
// daemon's two hops; the session name stays for activation, for telling
// the socket's address (BadgeAddress) and for shims that cannot reach it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/core/UniqueFd.hpp"

struct sd_bus_message;

namespace tr::findersync {

class BadgeService;

inline constexpr const char* kBadgeBusName = "com.brambleoak.tessarune.findersync.Badges";

// "unix:path=<path>" with the path escaped as D-Bus addresses want it.
std::string badgePeerAddress(const std::string& socketPath);

class BadgeBus {
public:
    // `runtimeDirectory` holds the peer socket's folder; empty (or unusable):
    // a private folder under the temporary directory instead. `owner` is
    // the only uid whose peers are served.
    explicit BadgeBus(BadgeService& badges, std::string runtimeDirectory = runtimeDirectoryFromEnvironment(),
                      uid_t owner = ::geteuid());
    // Stops reading and removes the socket. Replies still owed are written
    // by the workers that have them, on the connection they keep alive.
    ~BadgeBus();
    BadgeBus(const BadgeBus&) = delete;
    BadgeBus& operator=(const BadgeBus&) = delete;

    // Connects to the session bus, takes the name, listens for peers and
    // starts reading; false, with the reason, when the session part fails.
    // Without a peer socket the session name still serves every method.
    bool claim(std::string* why = nullptr);

    // The peer socket's address, "" when there is none.
    const std::string& peerAddress() const { return peerAddress_; }
    const std::string& peerSocketPath() const { return socketPath_; }

    static std::string runtimeDirectoryFromEnvironment();

    // Handles, on a lookup worker, what has come on the connection the
    // worker last answered on; returns at once when there is nothing, or
    // when another thread is handling that connection. The badge queue's
    // step while its workers watch for work: a folder's next file comes a
    // round trip after the answer, sooner than the reader thread wakes.
    static void serveAnsweredConnection();

    struct Connection;
    struct Wake;

private:
    bool listenForPeers(const std::string& busID, std::string* why);
    void accept();
    void read();
    void handle(const std::shared_ptr<Connection>& connection, sd_bus_message* message);

    BadgeService& badges_;
    std::string runtimeDirectory_;
    uid_t owner_;
    std::shared_ptr<Wake> wake_;
    std::shared_ptr<Connection> session_;
    // Read and changed by the reader thread only.
    std::vector<std::shared_ptr<Connection>> peers_;
    uint64_t nextPeer_ = 0;
    UniqueFd listener_;
    std::string socketPath_;
    struct stat socketIdentity_ {};
    // A folder of our own under the temporary directory, removed at the end.
    std::string privateFolder_;
    std::string peerAddress_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace tr::findersync
