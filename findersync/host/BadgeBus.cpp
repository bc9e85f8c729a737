#include "findersync/host/BadgeBus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include "findersync/core/FinderLinks.hpp"
#include "findersync/host/BadgeService.hpp"
#include "findersync/host/FinderSyncBus.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/OSLog.hpp"

namespace tr::findersync {

// Wakes the reader: a reply left part of itself queued, or it must stop.
// Shared by every connection, and kept while any of them is.
struct BadgeBus::Wake {
    int fd = -1;
    ~Wake() {
        if (fd >= 0) ::close(fd);
    }
    void poke() const {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
};

// sd-bus objects are not thread-safe: every use of `bus`, messages' counts
// included, is under `lock`. The order is the service's lock, then this one
// (a reply is given under the service's lock); the reader never calls the
// service while it holds this one.
struct BadgeBus::Connection {
    std::mutex lock;
    sd_bus* bus = nullptr;
    std::shared_ptr<Wake> wake;
    // Held from taking messages until they are handled, by the reader or a
    // worker that has just answered here: a connection's messages are
    // handled one at a time, in the order they came. Taken before `lock`.
    std::mutex order;
    // The bus that handles this connection's messages; null (under `order`)
    // once it no longer does.
    BadgeBus* server = nullptr;
    // A peer's requests carry no sender: the connection names them. Empty
    // for the session connection.
    std::string peer;

    ~Connection() {
        if (bus) sd_bus_flush_close_unref(bus);
    }

    // Called under `lock` after anything that may have written: a message
    // too large to be written at once waits for the reader to see the
    // socket writable, and the reader may be asleep polling for input only.
    void wakeReaderIfUnwrittenLocked() const {
        const int events = sd_bus_get_events(bus);
        if (events > 0 && (events & POLLOUT)) wake->poke();
    }

    // Sends and lets `m` go; called under `lock`.
    void sendLocked(sd_bus_message* m) {
        sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
        wakeReaderIfUnwrittenLocked();
    }

    // No thread handles this connection's messages from here.
    void stopServing() {
        std::lock_guard guard(order);
        server = nullptr;
    }

    void replyLocked(sd_bus_message* call, const std::string& identifier) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(call, &reply) < 0) return;
        if (sd_bus_message_append(reply, "s", identifier.c_str()) < 0) {
            sd_bus_message_unref(reply);
            return;
        }
        sendLocked(reply);
    }
};

std::string badgePeerAddress(const std::string& socketPath) {
    // A D-Bus address keeps only [-0-9A-Za-z_/.\*] unescaped: the link
    // encoding's set but for "~".
    std::string out = "unix:path=";
    for (char c : percentEncode(socketPath)) {
        if (c == '~') out += "%7E";
        else out += c;
    }
    return out;
}

std::string BadgeBus::runtimeDirectoryFromEnvironment() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return dir && dir[0] == '/' ? dir : "";
}

namespace {

// The connection this thread last answered a lookup on: its next request
// comes a round trip after that answer, and a worker watching for work
// reads it sooner than the reader thread wakes for it.
thread_local std::weak_ptr<BadgeBus::Connection> answeredConnection;

// Takes what `c` has read, up to a batch; false when the connection broke.
// Called under its `lock`.
bool takeMessagesLocked(BadgeBus::Connection& c, std::vector<sd_bus_message*>& batch, bool& more) {
    for (int n = 0; n < 64; ++n) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_process(c.bus, &m);
        if (m) batch.push_back(m);
        if (r <= 0) return r == 0 && sd_bus_is_open(c.bus) > 0;
    }
    more = true;
    return sd_bus_is_open(c.bus) > 0;
}

// A method call kept until it is answered or cancelled; the last copy may
// be dropped on any thread, outside the connection's lock.
struct HeldBadgeCall {
    HeldBadgeCall(std::shared_ptr<BadgeBus::Connection> c, sd_bus_message* m) : connection(std::move(c)), call(m) {}
    HeldBadgeCall(const HeldBadgeCall&) = delete;
    HeldBadgeCall& operator=(const HeldBadgeCall&) = delete;

    std::shared_ptr<BadgeBus::Connection> connection;
    sd_bus_message* call;

    ~HeldBadgeCall() {
        std::lock_guard guard(connection->lock);
        sd_bus_message_unref(call);
    }
};

int badgeBusPollTimeoutMs(uint64_t deadlineUs) {
    if (deadlineUs == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
    if (deadlineUs <= nowUs) return 0;
    return int(std::min<uint64_t>((deadlineUs - nowUs + 999) / 1000, 60'000));
}

}  // namespace

BadgeBus::BadgeBus(BadgeService& badges, std::string runtimeDirectory, uid_t owner)
    : badges_(badges),
      runtimeDirectory_(std::move(runtimeDirectory)),
      owner_(owner),
      wake_(std::make_shared<Wake>()),
      session_(std::make_shared<Connection>()) {
    session_->wake = wake_;
    session_->server = this;
}

BadgeBus::~BadgeBus() {
    if (reader_.joinable()) {
        stopping_ = true;
        wake_->poke();
        reader_.join();
    }
    // No worker handles a message for this bus from here.
    session_->stopServing();
    // The session connection goes now, and the bus name with it: a worker
    // or a held call may keep the object a while longer, and a host started
    // next must be able to claim the name.
    {
        std::lock_guard guard(session_->lock);
        if (session_->bus) sd_bus_close(session_->bus);
    }
    for (const auto& connection : peers_) connection->stopServing();
    for (auto& peer : peers_) {
        std::lock_guard guard(peer->lock);
        sd_bus_close(peer->bus);
    }
    peers_.clear();
    listener_.reset();
    // Only the socket this host bound: a newer host may have bound the path since.
    if (!socketPath_.empty()) (void)xpc::removeOwnSocket(socketPath_, socketIdentity_);
    if (!privateFolder_.empty()) ::rmdir(privateFolder_.c_str());
}

bool BadgeBus::claim(std::string* why) {
    auto fail = [why](const std::string& text, int r) {
        if (why) *why = text + ": " + std::string(::strerror(-r));
        return false;
    };
    auto& c = *session_;
    wake_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_->fd < 0) return fail("eventfd", -errno);
    if (int r = sd_bus_open_user(&c.bus); r < 0) {
        c.bus = nullptr;
        return fail("session bus", r);
    }
    if (int r = sd_bus_request_name(c.bus, kBadgeBusName, 0); r < 0) return fail(kBadgeBusName, r);
    sd_id128_t busID{};
    char busText[SD_ID128_STRING_MAX] = {};
    if (sd_bus_get_bus_id(c.bus, &busID) >= 0) sd_id128_to_string(busID, busText);
    if (std::string peerWhy; !listenForPeers(busText, &peerWhy))
        oslog::write("com.brambleoak.tessarune.findersync", "sync", oslog::Level::error,
                     "badges served on the session bus only: " + peerWhy);
    reader_ = std::thread([this] { read(); });
    return true;
}

// The socket lives in a folder only this user may enter: the runtime
// directory's "tessarune" (made 0700, or kept when it is already ours and
// no link), else a fresh private folder under the temporary directory. Its
// name holds the session bus's id, so hosts of other sessions of the same
// user never replace each other's; a socket left by a host of this session
// that died is replaced.
bool BadgeBus::listenForPeers(const std::string& busID, std::string* why) {
    std::string folder;
    if (!runtimeDirectory_.empty()) {
        const std::string candidate = runtimeDirectory_ + "/tessarune";
        if (::mkdir(candidate.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = candidate + ": " + ::strerror(errno);
        } else {
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                ((st.st_mode & 07777) == 0700 || ::chmod(candidate.c_str(), 0700) == 0))
                folder = candidate;
            else
                *why = candidate + " is not a private folder of this user";
        }
    }
    std::string name = "findersync-badges" + (busID.empty() ? std::string() : "-" + busID);
    if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/tessarune-findersync-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            *why += (why->empty() ? "" : "; ") + pattern + ": " + ::strerror(errno);
            return false;
        }
        folder = privateFolder_ = pattern;
        name = "badges";
    }
    const std::string path = folder + "/" + name;
    auto fd = xpc::listenUnix(path, 0600);
    if (!fd) {
        *why = fd.error().localizedDescription();
        return false;
    }
    if (::lstat(path.c_str(), &socketIdentity_) != 0) {
        *why = path + ": " + ::strerror(errno);
        return false;
    }
    listener_ = std::move(*fd);
    socketPath_ = path;
    peerAddress_ = badgePeerAddress(path);
    return true;
}

// A peer is served only when it runs as this host's user: the socket's
// folder keeps others out already, and the check holds whatever the folder.
void BadgeBus::accept() {
    UniqueFd fd = xpc::acceptConnection(listener_.get());
    if (!fd) return;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != owner_) return;
    auto peer = std::make_shared<Connection>();
    peer->wake = wake_;
    peer->server = this;
    peer->peer = "peer:" + std::to_string(++nextPeer_);
    sd_id128_t server{};
    if (sd_bus_new(&peer->bus) < 0) {
        peer->bus = nullptr;
        return;
    }
    if (sd_id128_randomize(&server) < 0 || sd_bus_set_fd(peer->bus, fd.get(), fd.get()) < 0) return;
    // The connection owns the descriptor from here, and closes it with itself.
    fd.release();
    if (sd_bus_set_server(peer->bus, 1, server) < 0 || sd_bus_start(peer->bus) < 0) return;
    peers_.push_back(std::move(peer));
}

void BadgeBus::read() {
    std::vector<sd_bus_message*> batch;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    for (;;) {
        connections.clear();
        connections.push_back(session_);
        connections.insert(connections.end(), peers_.begin(), peers_.end());
        fds.assign({{wake_->fd, POLLIN, 0}, {listener_.get(), short(listener_ ? POLLIN : 0), 0}});
        uint64_t deadline = UINT64_MAX;
        bool sessionBroken = false;
        bool handled = false;
        std::vector<std::shared_ptr<Connection>> gone;
        for (const auto& connection : connections) {
            auto& c = *connection;
            std::lock_guard order(c.order);
            bool open = false;
            bool more = false;
            {
                std::lock_guard guard(c.lock);
                // Everything already read, up to a batch, is handled before sleeping.
                open = takeMessagesLocked(c, batch, more);
                if (open) {
                    fds.push_back({sd_bus_get_fd(c.bus), short(sd_bus_get_events(c.bus)), 0});
                    uint64_t until = UINT64_MAX;
                    sd_bus_get_timeout(c.bus, &until);
                    deadline = std::min(deadline, until);
                } else {
                    fds.push_back({-1, 0, 0});
                }
            }
            handled = handled || more || !batch.empty();
            for (auto* m : batch) handle(connection, m);
            batch.clear();
            if (!open) {
                if (c.peer.empty()) sessionBroken = true;
                else gone.push_back(connection);
            }
        }
        // A peer that went has its waiting requests dropped: nobody is left
        // to take their replies.
        for (const auto& connection : gone) {
            std::erase(peers_, connection);
            connection->stopServing();
            {
                std::lock_guard guard(connection->lock);
                sd_bus_close(connection->bus);
            }
            badges_.dropPeer(connection->peer);
        }
        if (stopping_) return;
        if (sessionBroken) {
            oslog::write("com.brambleoak.tessarune.findersync", "sync", oslog::Level::error, "badge connection lost");
            return;
        }
        if (handled || !gone.empty()) continue;
        if (::poll(fds.data(), fds.size(), badgeBusPollTimeoutMs(deadline)) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint64_t n = 0;
            [[maybe_unused]] auto r = ::read(wake_->fd, &n, sizeof n);
        }
        if (fds[1].revents & POLLIN) accept();
    }
}

// A worker that has just answered looks for the next request on that
// connection while it watches its queue. It never waits: another thread
// handling the connection means the reader, or another worker, has it.
void BadgeBus::serveAnsweredConnection() {
    auto connection = answeredConnection.lock();
    if (!connection) return;
    auto& c = *connection;
    std::unique_lock order(c.order, std::try_to_lock);
    if (!order.owns_lock() || !c.server) return;
    std::vector<sd_bus_message*> batch;
    bool more = false;
    bool open = false;
    {
        std::unique_lock guard(c.lock, std::try_to_lock);
        if (!guard.owns_lock()) return;
        open = takeMessagesLocked(c, batch, more);
        // sd-bus answers some calls itself while it processes them.
        c.wakeReaderIfUnwrittenLocked();
    }
    for (auto* m : batch) c.server->handle(connection, m);
    // The reader takes what is left and drops a connection that broke.
    if (more || !open) c.wake->poke();
}

void BadgeBus::handle(const std::shared_ptr<Connection>& connection, sd_bus_message* m) {
    auto& c = *connection;
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    // On the session bus the sender tells shims apart; a peer is its connection.
    const char* sender = c.peer.empty() ? sd_bus_message_get_sender(m) : c.peer.c_str();
    const char* path = sd_bus_message_get_path(m);
    const bool ours = type == SD_BUS_MESSAGE_METHOD_CALL && sender && path && std::string_view(path) == kHostPath;
    if (ours && sd_bus_message_is_method_call(m, kHostInterface, "RequestBadge") &&
        sd_bus_message_has_signature(m, "ayt")) {
        const void* bytes = nullptr;
        size_t size = 0;
        uint64_t id = 0;
        if (sd_bus_message_read_array(m, 'y', &bytes, &size) >= 0 && sd_bus_message_read(m, "t", &id) >= 0) {
            auto held = std::make_shared<HeldBadgeCall>(connection, m);
            std::string itemPath(static_cast<const char*>(bytes), size);
            badges_.request({sender, id}, itemPath, [held](const std::string& identifier) {
                {
                    std::lock_guard guard(held->connection->lock);
                    held->connection->replyLocked(held->call, identifier);
                }
                answeredConnection = held->connection;
            });
            return;
        }
    }
    if (ours && sd_bus_message_is_method_call(m, kHostInterface, "CancelBadges") &&
        sd_bus_message_has_signature(m, "at")) {
        const void* items = nullptr;
        size_t size = 0;
        if (sd_bus_message_read_array(m, 't', &items, &size) >= 0) {
            std::vector<BadgeRequestId> ids;
            ids.reserve(size / sizeof(uint64_t));
            for (size_t i = 0; i < size / sizeof(uint64_t); ++i)
                ids.push_back({sender, static_cast<const uint64_t*>(items)[i]});
            // Returns once no reply to these ids can be sent any more: the
            // empty reply below follows any that was.
            badges_.cancel(ids);
            std::lock_guard guard(c.lock);
            sd_bus_reply_method_return(m, nullptr);
            c.wakeReaderIfUnwrittenLocked();
            sd_bus_message_unref(m);
            return;
        }
    }
    std::lock_guard guard(c.lock);
    if (ours && sd_bus_message_is_method_call(m, kHostInterface, "BadgeAddress") &&
        sd_bus_message_has_signature(m, "")) {
        sd_bus_reply_method_return(m, "s", peerAddress_.c_str());
    } else if (type == SD_BUS_MESSAGE_METHOD_CALL) {
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "No such method on %s", kBadgeBusName);
    }
    c.wakeReaderIfUnwrittenLocked();
    sd_bus_message_unref(m);
}

}  // namespace tr::findersync
