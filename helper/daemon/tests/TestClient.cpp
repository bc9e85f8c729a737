// A stand-in client for the helper's tests: the test installation names it
// in its client list. It speaks the real codec and prints each reply frame.
//   tessarune-test-client call <method> <args JSON> [<method> <args JSON>...]
//   tessarune-test-client listen <seconds>
//       stays connected and prints every pushed event for that long.
//   tessarune-test-client malformed
//       opens a first connection and calls protocolVersionWithReply:, sends a
//       broken frame on a second one, then calls again on the first; prints
//       the first reply, the second connection's fate, the last reply.
//   tessarune-test-client behind <folder A> <folder B> <calls>
//       compares the two folders on a first connection; once the answer has
//       begun to arrive, asks <calls> * 10 calls on a second connection and
//       <calls> more on the first, reading neither for a second; then reads
//       the first to its end and the second. Prints "first <answer's bytes>
//       <replies after it>" and "second <replies>", or "first error <frame>".
// Each reply prints as one JSON line; a closed connection prints "closed".
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/xpc/Connection.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"

using namespace tr;

namespace {

// Reads exactly `size` bytes from the socket itself (the connection's own
// reader would take whole frames only); false when it closed or stalled.
bool readExactly(int fd, char* out, size_t size) {
    for (size_t got = 0; got < size;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) return false;
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

std::optional<uint32_t> frameLength(int fd) {
    unsigned char h[4];
    if (!readExactly(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
    return (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
}

// Replies (not pushes) read on `fd` until `wanted` or the end.
size_t readReplies(int fd, size_t wanted) {
    size_t replies = 0;
    while (replies < wanted) {
        auto length = frameLength(fd);
        if (!length) break;
        std::string body(*length, '\0');
        if (!readExactly(fd, body.data(), body.size())) break;
        if (body.find("\"event\"") == std::string::npos) ++replies;
    }
    return replies;
}

int behind(xpc::Connection& first, const std::string& a, const std::string& b, size_t calls) {
    const auto version = [](uint64_t id) { return xpc::Call{id, "protocolVersionWithReply:", nlohmann::json::array()}; };
    if (!first.send(xpc::Call{1, "compareLocalPathsWithPathA:pathB:applyExclusions:subtreePath:reply:",
                              nlohmann::json::array({a, b, false, nullptr})})
             .ok())
        return 69;
    // Pushes first, then the answer: its header says how large it is.
    uint32_t answer = 0;
    for (;;) {
        auto length = frameLength(first.fd());
        if (!length) {
            std::cout << "first closed" << std::endl;
            return 0;
        }
        if (*length > (1u << 20)) {
            answer = *length;
            break;
        }
        std::string body(*length, '\0');
        if (!readExactly(first.fd(), body.data(), body.size())) return 69;
        if (body.find("\"event\"") != std::string::npos) continue;
        std::cout << "first error " << body << std::endl;
        return 0;
    }
    // The answer is being written: the second connection's replies wait
    // while it is, and the first's more calls wait behind it.
    auto fd = xpc::connectUnix(paths::helperSocket());
    if (!fd.ok()) return 69;
    xpc::Connection second(std::move(*fd));
    size_t asked = 0;
    while (asked < calls * 10 && second.send(version(asked + 1)).ok()) ++asked;
    for (uint64_t id = 2; id < 2 + calls; ++id) (void)first.send(version(id));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::string rest(answer, '\0');
    const bool whole = readExactly(first.fd(), rest.data(), rest.size());
    std::cout << "first " << (whole ? std::to_string(answer) : "closed") << " "
              << (whole ? readReplies(first.fd(), calls) : 0) << std::endl;
    std::cout << "second " << readReplies(second.fd(), asked) << std::endl;
    return 0;
}

}  // namespace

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
    if (mode == "behind" && argc == 5) return behind(connection, argv[2], argv[3], std::stoul(argv[4]));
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
            // Generous: a comparison of many rows takes seconds on a busy machine.
            auto r = connection.receive(std::chrono::seconds(120));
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
