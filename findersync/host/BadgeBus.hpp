// The badge methods on a session-bus connection of their own, read on a
// thread of their own: a cached answer is sent by that thread, a lookup's
// answer by the worker that has it, with no hop through an event loop or
// Qt D-Bus's connection thread. The shim sends both methods to this name
// over one connection, so a cancellation never overtakes its request.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

struct sd_bus_message;

namespace tr::findersync {

class BadgeService;

inline constexpr const char* kBadgeBusName = "com.brambleoak.tessarune.findersync.Badges";

class BadgeBus {
public:
    explicit BadgeBus(BadgeService& badges);
    // Stops reading. Replies still owed are written by the workers that
    // have them, on the connection they keep alive.
    ~BadgeBus();
    BadgeBus(const BadgeBus&) = delete;
    BadgeBus& operator=(const BadgeBus&) = delete;

    // Connects to the session bus, takes the name and starts reading;
    // false, with the reason, when any of it fails.
    bool claim(std::string* why = nullptr);

    struct Connection;

private:
    void read();
    void handle(sd_bus_message* message);

    BadgeService& badges_;
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace tr::findersync
