// Who runs a local TCP server: the owners of the listening sockets that a
// connection to an address and port could reach, from the kernel's socket
// tables (/proc/net/tcp and tcp6).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/Resolver.hpp"

namespace tr::net {

// The uids of the listening sockets on `port` in one table's text that a
// connection to `address` could reach: those bound to it, to the wildcard
// of either family, or to its IPv4-mapped form.
std::vector<uid_t> listenerUIDs(std::string_view table, const Address& address, uint16_t port);
// The same over both of the system's tables; empty when none could be read.
std::vector<uid_t> listenerUIDs(const Address& address, uint16_t port);

}  // namespace tr::net
