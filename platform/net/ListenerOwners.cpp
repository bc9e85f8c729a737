/*
 * Finds the owners of listening TCP sockets by parsing the text of the kernel's tables. Each row
 * passes through the same filters: state, port, then address, and the uid of a row that passes is
 * collected. Addresses from the table and from the caller are both brought to bytes in network
 * order, so reaches can compare them across IPv4 and IPv6. The overload without a table argument
 * reads both system tables and joins the results.
 */
#include "platform/net/ListenerOwners.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <sstream>

#include "shared/core/ReadFile.hpp"

namespace tr::net {
namespace {

constexpr std::string_view kListenState = "0A";

// The bytes of an address as the table prints it: each 32-bit word in
// host order, in hex. Empty when the text is not one.
std::vector<uint8_t> tableAddressBytes(std::string_view hex) {
    // Eight digits are an IPv4 address and 32 an IPv6 one; no other length is accepted.
    if (hex.size() != 8 && hex.size() != 32) return {};
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < hex.size(); at += 8) {
        uint32_t word = 0;
        for (char c : hex.substr(at, 8)) {
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
            if (v < 0) return {};
            word = word << 4 | static_cast<uint32_t>(v);
        }
        uint8_t raw[4];
        std::memcpy(raw, &word, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    return bytes;
}

std::vector<uint8_t> addressBytes(const Address& address) {
    if (address.family() == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
        const auto* p = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
        return {p, p + 4};
    }
    if (address.family() == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        const auto* p = reinterpret_cast<const uint8_t*>(&v6.sin6_addr);
        return {p, p + 16};
    }
    return {};
}

bool allZero(const std::vector<uint8_t>& bytes) {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

// The IPv4 address inside ::ffff:a.b.c.d, or nothing.
std::vector<uint8_t> unmapped(const std::vector<uint8_t>& bytes) {
    static constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (bytes.size() != 16 || !std::equal(prefix.begin(), prefix.end(), bytes.begin())) return {};
    return {bytes.begin() + 12, bytes.end()};
}

// The empty check must come first, since allZero is true for an empty list and text that failed to
// parse would pass as a wildcard.
bool reaches(const std::vector<uint8_t>& bound, const std::vector<uint8_t>& target) {
    if (bound.empty() || target.empty()) return false;
    if (allZero(bound) || bound == target) return true;
    if (bound.size() == 16 && target.size() == 4) return unmapped(bound) == target;
    if (bound.size() == 4 && target.size() == 16) return unmapped(target) == bound;
    return false;
}

template <typename T>
bool whole(std::string_view text, T& value, int base) {
    const auto end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value, base);
    // from_chars stops quietly at the first character it cannot use, so the end must be reached as
    // well: in base 16, 1F90 gives 8080 but 1F9x is refused.
    return error == std::errc{} && at == end && !text.empty();
}

std::string readTable(const char* path) { return readKernelFile(path).value_or(""); }

}  // namespace

std::vector<uid_t> listenerUIDs(std::string_view table, const Address& address, uint16_t port) {
    const auto target = addressBytes(address);
    std::vector<uid_t> uids;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // Only the columns up to the uid are read; a row with fewer is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != kListenState) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        unsigned localPort = 0;
        uid_t owner = 0;
        if (!whole(local.substr(colon + 1), localPort, 16) || !whole(uid, owner, 10)) continue;
        if (localPort != port || !reaches(tableAddressBytes(local.substr(0, colon)), target)) continue;
        uids.push_back(owner);
    }
    return uids;
}

std::vector<uid_t> listenerUIDs(const Address& address, uint16_t port) {
    auto uids = listenerUIDs(readTable("/proc/net/tcp"), address, port);
    // Needed for IPv4 targets too, as a socket bound to the IPv6 wildcard or a mapped address is
    // listed here. An owner with several matching sockets appears several times.
    auto more = listenerUIDs(readTable("/proc/net/tcp6"), address, port);
    uids.insert(uids.end(), more.begin(), more.end());
    return uids;
}

}  // namespace tr::net
