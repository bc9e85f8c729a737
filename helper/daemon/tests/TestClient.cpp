// A stand-in client for the helper's tests: the test installation names it
// in its client list. It speaks the real codec and prints each reply frame.
//   tessarune-test-client call <method> <args JSON> [<method> <args JSON>...]
//   tessarune-test-client listen <seconds>
//       stays connected and prints every pushed event for that long.
//   tessarune-test-client malformed
//       opens a first connection and calls protocolVersionWithReply:, sends a
//       broken frame on a second one, then calls again on the first; prints
//       the first reply, the second connection's fate, the last reply.
// Each reply prints as one JSON line; a closed connection prints "closed".
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/xpc/Connection.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"

using namespace tr;

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    auto fd = xpc::connectUnix(paths::helperSocket());
    if (!fd.ok()) {
        std::cerr << fd.error().description << "\n";
        return 69;
    }
    xpc::Connection connection(std::move(*fd));
    const std::string mode = argv[1];
    // The next frame that is not a pushed event: the helper pushes events
    // (free space 5 s after its start, volume changes) to every connection,
    // also between a call and its reply.
    auto receiveSkippingEvents = [](xpc::Connection& c) {
        for (;;) {
            auto r = c.receive(std::chrono::seconds(20));
            if (r.status != xpc::ReceiveStatus::message || !r.message.contains("event")) return r;
        }
    };
    auto callOnce = [&](xpc::Connection& c, uint64_t id) {
        (void)c.send(xpc::Call{id, "protocolVersionWithReply:", nlohmann::json::array()});
        auto r = receiveSkippingEvents(c);
        std::cout << (r.status == xpc::ReceiveStatus::message ? r.message.dump() : "closed") << std::endl;
    };
    if (mode == "malformed") {
        callOnce(connection, 1);
        auto second = xpc::connectUnix(paths::helperSocket());
        if (!second.ok()) return 69;
        xpc::Connection bad(std::move(*second));
        (void)bad.sendRaw(std::string("\0\0\0\x04{{{{", 8));
        auto r = receiveSkippingEvents(bad);
        std::cout << (r.status == xpc::ReceiveStatus::closed ? "closed" : "open") << std::endl;
        callOnce(connection, 2);
        return 0;
    }
    if (mode == "listen" && argc == 3) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[2]));
        while (std::chrono::steady_clock::now() < end) {
            auto r = connection.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (r.status == xpc::ReceiveStatus::message) std::cout << r.message.dump() << std::endl;
            else if (r.status != xpc::ReceiveStatus::timedOut) break;
        }
        return 0;
    }
    if (mode != "call") return 64;
    uint64_t id = 1;
    for (int i = 2; i + 1 < argc; i += 2, ++id) {
        xpc::Call call{id, argv[i], nlohmann::json::parse(argv[i + 1], nullptr, false)};
        if (call.args.is_discarded()) return 64;
        if (!connection.send(call).ok()) {
            std::cout << "closed" << std::endl;
            return 0;
        }
        for (;;) {
            auto r = connection.receive(std::chrono::seconds(20));
            if (r.status != xpc::ReceiveStatus::message) {
                std::cout << "closed" << std::endl;
                return 0;
            }
            if (r.message.contains("event")) continue;  // pushes are not replies
            std::cout << r.message.dump() << std::endl;
            break;
        }
    }
    return 0;
}
