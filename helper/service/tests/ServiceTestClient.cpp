// A stand-in client for the service tests, named in the test installation's
// client list. It speaks the real codec:
//   tessarune-service-test-client [--linger <ms>] [--await <event>] <method> <args JSON> [...]
// Each reply prints as one JSON line; each push as "event <JSON>". With
// --linger it keeps the connection open that long after the last reply and
// prints the pushes that arrive; with --await it stops at the first push of
// that name received after the last reply (the linger is then its deadline).
// With --timed 1 each reply's line carries "tookUs": the microseconds from
// its call's send to its reply.
//   tessarune-service-test-client --flood <connections> <calls> <hold ms> <method> <args JSON> [<seconds each reply is awaited, 5>]
// writes <calls> calls on each of <connections> connections without reading
// a reply, prints "sent <calls written in all>", holds the connections open,
// still reading nothing, for <hold ms>, then reads the first connection's
// replies and prints "error <JSON>" for the first that is an error, then
// "replies <read> of <calls>", after "stopped: <why>" when the replies
// ended short of a reply (the connection closed, the wait ran out...).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/xpc/Connection.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/Selectors.hpp"

using namespace tr;

namespace {

// Each reply is awaited `replySeconds`: what the helper still computes after
// the hold (a second large answer behind the first) may take that long on a
// busy machine, while a closed connection ends the wait at once.
int flood(size_t connections, size_t calls, long holdMs, const std::string& method, const std::string& argsText,
          long replySeconds) {
    const auto args = nlohmann::json::parse(argsText, nullptr, false);
    if (args.is_discarded()) return 64;
    std::vector<std::unique_ptr<xpc::Connection>> open;
    for (size_t c = 0; c < connections; ++c) {
        auto fd = xpc::connectUnix(paths::helperSocket());
        if (!fd.ok()) {
            std::cerr << fd.error().description << "\n";
            return 69;
        }
        open.push_back(std::make_unique<xpc::Connection>(std::move(*fd)));
    }
    std::atomic<size_t> sent{0};
    std::vector<std::thread> writers;
    for (auto& connection : open)
        writers.emplace_back([&, c = connection.get()] {
            for (size_t id = 1; id <= calls; ++id) {
                // A connection the helper closed takes no more.
                if (!c->send(xpc::Call{id, method, args}).ok()) return;
                ++sent;
            }
        });
    for (auto& t : writers) t.join();
    std::cout << "sent " << sent.load() << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    size_t replies = 0;
    while (replies < calls) {
        auto r = open.front()->receive(std::chrono::seconds(replySeconds));
        if (r.status != xpc::ReceiveStatus::message) {
            // Why the replies stopped short, for the test that reads them.
            static constexpr const char* kStatusNames[] = {"message",  "closed",  "timed out", "malformed",
                                                           "failed",   "refused", "over limit"};
            std::cout << "stopped: " << kStatusNames[static_cast<size_t>(r.status)]
                      << (r.problem.empty() ? "" : " (" + r.problem + ")") << std::endl;
            break;
        }
        const auto reply = r.message.find("reply");
        if (reply == r.message.end()) continue;  // a push
        ++replies;
        if (!reply->is_array() || reply->size() < 2 || reply->back().is_null()) continue;
        std::cout << "error " << reply->back().dump() << std::endl;
        break;
    }
    std::cout << "replies " << replies << " of " << calls << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 7 || argc == 8) && std::string_view(argv[1]) == "--flood")
        return flood(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
                     std::strtol(argv[4], nullptr, 10), argv[5], argv[6],
                     argc == 8 ? std::strtol(argv[7], nullptr, 10) : 5);
    int i = 1;
    long lingerMs = 0;
    std::string awaited;
    bool timed = false;
    for (; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--linger") lingerMs = std::strtol(argv[i + 1], nullptr, 10);
        else if (option == "--timed") timed = std::string_view(argv[i + 1]) == "1";
        else if (option == "--await") awaited = argv[i + 1];
        else break;
    }
    auto fd = xpc::connectUnix(paths::helperSocket());
    if (!fd.ok()) {
        std::cerr << fd.error().description << "\n";
        return 69;
    }
    xpc::Connection connection(std::move(*fd));
    connection.readRepliesAsText();
    auto print = [](const nlohmann::json& m) {
        if (m.contains("event")) {
            std::cout << "event " << m.dump() << std::endl;
            return;
        }
        // A reply's JSON text, as the decoder lifted it, goes out as it came:
        // parsing and writing again thousands of items costs the caller.
        const auto reply = m.find("reply");
        if (reply == m.end() || !reply->is_array() || reply->empty() || !reply->front().is_binary()) {
            std::cout << m.dump() << std::endl;
            return;
        }
        nlohmann::json around = m;
        around["reply"][0] = nullptr;
        std::string line = around.dump();
        const auto& text = reply->front().get_binary();
        const size_t slot = line.find("\"reply\":[null") + std::string_view("\"reply\":[").size();
        line.replace(slot, 4, reinterpret_cast<const char*>(text.data()), text.size());
        std::cout << line << std::endl;
    };
    uint64_t id = 1;
    for (; i + 1 < argc; i += 2, ++id) {
        xpc::Call call{id, argv[i], nlohmann::json::parse(argv[i + 1], nullptr, false)};
        if (call.args.is_discarded()) return 64;
        const auto sentAt = std::chrono::steady_clock::now();
        if (!connection.send(call).ok()) {
            std::cout << "closed" << std::endl;
            return 0;
        }
        // A one-way method has no reply to wait for.
        const auto* selector = protocol::findSelector(call.method);
        if (selector && selector->reply == protocol::ReplyShape::none) continue;
        for (;;) {
            auto r = connection.receive(std::chrono::seconds(60));
            if (r.status != xpc::ReceiveStatus::message) {
                std::cout << "closed" << std::endl;
                return 0;
            }
            if (timed && !r.message.contains("event"))
                r.message["tookUs"] = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - sentAt)
                                          .count();
            print(r.message);
            if (!r.message.contains("event")) break;
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
    while (lingerMs > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto r = connection.receive(left);
        if (r.status != xpc::ReceiveStatus::message) break;
        print(r.message);
        if (!awaited.empty() && r.message.value("event", "") == awaited) break;
    }
    return 0;
}
