/*
 * Resolves host names under a deadline and offers helpers for address text, literals and loopback
 * tests. getaddrinfo cannot be given a time limit, so resolveWith runs the lookup on a detached
 * thread and waits on a shared Lookup for the result or the deadline. resolve is the same path
 * with the system's lookup plugged in.
 */
#include "platform/net/Resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tr::net {
namespace {

constexpr size_t kMaxHostLength = 253;

bool plausibleHost(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    // Reading bytes as unsigned lets those from 0x80 up pass; a signed char would make them
    // negative and refuse them as control characters.
    for (unsigned char c : host)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Shared by the caller and the lookup thread; whoever finishes last frees it,
// so a caller that gave up never waits for getaddrinfo.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<Address> addresses;
};

std::vector<Address> systemLookup(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<Address> out;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
    for (auto* a = list; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.push_back(address);
    }
    freeaddrinfo(list);
    return out;
}

}  // namespace

std::string Address::text() const {
    // Zeroed so that a family other than the two below gives an empty text.
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, buf, sizeof buf);
    else if (family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, buf, sizeof buf);
    return buf;
}

Resolution resolve(const std::string& host, uint16_t port, Deadline deadline) {
    return resolveWith(host, port, deadline, systemLookup);
}

Resolution resolveWith(const std::string& host, uint16_t port, Deadline deadline, LookupFunction lookup) {
    if (!plausibleHost(host)) return {};
    auto state = std::make_shared<Lookup>();
    try {
        // Everything is captured by value, because the thread may outlive the caller and its
        // arguments.
        std::thread([state, host, port, lookup = std::move(lookup)] {
            // Runs before the mutex is taken; holding it here would keep the waiting caller from
            // returning at its deadline.
            auto addresses = lookup(host, port);
            std::lock_guard lock(state->mutex);
            state->addresses = std::move(addresses);
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    std::unique_lock lock(state->mutex);
    // The predicate covers a result that came before the wait began, and one that is ready just as
    // the deadline passes still counts.
    if (!state->done.wait_until(lock, deadline, [&] { return state->finished; })) return {{}, true};
    return {std::move(state->addresses), false};
}

bool isLoopback(const Address& address) {
    if (address.family() == AF_INET) {
        auto a = ntohl(reinterpret_cast<const sockaddr_in&>(address.storage).sin_addr.s_addr);
        return (a >> 24) == 127;
    }
    if (address.family() == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address.storage).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

bool allLoopback(const std::vector<Address>& addresses) {
    // An empty list, such as a failed lookup leaves, must not pass as loopback merely because no
    // address in it speaks against it.
    if (addresses.empty()) return false;
    for (const auto& a : addresses)
        if (!isLoopback(a)) return false;
    return true;
}

std::vector<Address> literalAddresses(const std::vector<std::string>& literals, uint16_t port) {
    std::vector<Address> out;
    for (const auto& text : literals) {
        Address address;
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            std::memcpy(&address.storage, &v4, sizeof v4);
            address.length = sizeof v4;
        } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            std::memcpy(&address.storage, &v6, sizeof v6);
            address.length = sizeof v6;
        } else {
            // All or nothing: one text that is not a literal address discards those already
            // converted, so callers never get a partial list.
            return {};
        }
        out.push_back(address);
    }
    return out;
}

}  // namespace tr::net
