#include "findersync/host/BadgeBus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

#include "findersync/host/BadgeService.hpp"
#include "findersync/host/FinderSyncBus.hpp"
#include "shared/core/OSLog.hpp"

namespace tr::findersync {

// sd-bus objects are not thread-safe: every use of `bus`, messages' counts
// included, is under `lock`. The order is the service's lock, then this one
// (a reply is given under the service's lock); the reader never calls the
// service while it holds this one.
struct BadgeBus::Connection {
    std::mutex lock;
    sd_bus* bus = nullptr;
    // Wakes the reader: a reply left part of itself queued, or it must stop.
    int wake = -1;

    ~Connection() {
        if (bus) sd_bus_flush_close_unref(bus);
        if (wake >= 0) ::close(wake);
    }

    void poke() const {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // Sends and lets `m` go; called under `lock`. A message too large to be
    // written at once waits for the reader to see the socket writable.
    void sendLocked(sd_bus_message* m) {
        sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
        if (sd_bus_get_events(bus) & POLLOUT) poke();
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

namespace {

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

BadgeBus::BadgeBus(BadgeService& badges) : badges_(badges), connection_(std::make_shared<Connection>()) {}

BadgeBus::~BadgeBus() {
    if (!reader_.joinable()) return;
    stopping_ = true;
    connection_->poke();
    reader_.join();
}

bool BadgeBus::claim(std::string* why) {
    auto fail = [why](const std::string& text, int r) {
        if (why) *why = text + ": " + std::string(::strerror(-r));
        return false;
    };
    auto& c = *connection_;
    c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.wake < 0) return fail("eventfd", -errno);
    if (int r = sd_bus_open_user(&c.bus); r < 0) {
        c.bus = nullptr;
        return fail("session bus", r);
    }
    if (int r = sd_bus_request_name(c.bus, kBadgeBusName, 0); r < 0) return fail(kBadgeBusName, r);
    reader_ = std::thread([this] { read(); });
    return true;
}

void BadgeBus::read() {
    auto& c = *connection_;
    std::vector<sd_bus_message*> got;
    for (;;) {
        pollfd fds[2] = {{-1, 0, 0}, {c.wake, POLLIN, 0}};
        uint64_t deadline = UINT64_MAX;
        bool broken = false;
        {
            std::lock_guard guard(c.lock);
            // Everything already read, up to a batch, is handled before sleeping.
            while (got.size() < 64) {
                sd_bus_message* m = nullptr;
                int r = sd_bus_process(c.bus, &m);
                if (m) got.push_back(m);
                if (r <= 0) {
                    broken = r < 0;
                    break;
                }
            }
            fds[0].fd = sd_bus_get_fd(c.bus);
            fds[0].events = short(sd_bus_get_events(c.bus));
            sd_bus_get_timeout(c.bus, &deadline);
        }
        const bool handled = !got.empty();
        for (auto* m : got) handle(m);
        got.clear();
        if (stopping_) return;
        if (broken) {
            oslog::write("com.brambleoak.tessarune.findersync", "sync", oslog::Level::error, "badge connection lost");
            return;
        }
        if (handled) continue;
        if (::poll(fds, 2, badgeBusPollTimeoutMs(deadline)) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            [[maybe_unused]] auto r = ::read(c.wake, &n, sizeof n);
        }
    }
}

void BadgeBus::handle(sd_bus_message* m) {
    auto& c = *connection_;
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    const char* sender = sd_bus_message_get_sender(m);
    const char* path = sd_bus_message_get_path(m);
    const bool ours = type == SD_BUS_MESSAGE_METHOD_CALL && sender && path && std::string_view(path) == kHostPath;
    if (ours && sd_bus_message_is_method_call(m, kHostInterface, "RequestBadge") &&
        sd_bus_message_has_signature(m, "ayt")) {
        const void* bytes = nullptr;
        size_t size = 0;
        uint64_t id = 0;
        if (sd_bus_message_read_array(m, 'y', &bytes, &size) >= 0 && sd_bus_message_read(m, "t", &id) >= 0) {
            auto held = std::make_shared<HeldBadgeCall>(connection_, m);
            std::string itemPath(static_cast<const char*>(bytes), size);
            badges_.request({sender, id}, itemPath, [held](const std::string& identifier) {
                std::lock_guard guard(held->connection->lock);
                held->connection->replyLocked(held->call, identifier);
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
            sd_bus_message_unref(m);
            return;
        }
    }
    std::lock_guard guard(c.lock);
    if (type == SD_BUS_MESSAGE_METHOD_CALL)
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "No such method on %s", kBadgeBusName);
    sd_bus_message_unref(m);
}

}  // namespace tr::findersync
