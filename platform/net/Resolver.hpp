// Host names to stream-socket addresses, bounded in time.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/StreamError.hpp"

namespace tr::net {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    std::string text() const;  // "127.0.0.1", "::1"
};

struct Resolution {
    std::vector<Address> addresses;  // in the resolver's order; empty on failure
    bool timedOut = false;
};

// Every address of `host` for stream sockets, any family. getaddrinfo runs on
// a thread of its own: past the deadline the answer is dropped and the caller
// goes on. A host that is empty, longer than 253 bytes or holds a control
// character is refused without a lookup.
Resolution resolve(const std::string& host, uint16_t port, Deadline deadline);

// The blocking lookup that `resolve` bounds; tests give one that hangs.
using LookupFunction = std::function<std::vector<Address>(const std::string& host, uint16_t port)>;
Resolution resolveWith(const std::string& host, uint16_t port, Deadline deadline, LookupFunction lookup);

// The resolver a caller uses; tests put in a fixed list.
using ResolveFunction = std::function<Resolution(const std::string& host, uint16_t port, Deadline deadline)>;

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool isLoopback(const Address& address);
// True for a non-empty list that holds loopback addresses only.
bool allLoopback(const std::vector<Address>& addresses);

// A literal address with `port`, for tests and fixed lists; nothing on a bad literal.
std::vector<Address> literalAddresses(const std::vector<std::string>& literals, uint16_t port);

}  // namespace tr::net
