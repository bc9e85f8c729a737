/*
 * Feeds fixed kernel socket tables to listenerUIDs and checks which user IDs it reports as
 * listening where a given address and port would lead. The tables are plain text, so the results
 * do not depend on the sockets of the machine running the test.
 */
#include <gtest/gtest.h>

#include "platform/net/ListenerOwners.hpp"

namespace tr::net {
namespace {

// Lines as a little-endian kernel prints them.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0401 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0000 100 0 0 10 0\n"
    "   1: 00000000:0019 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0000 100 0 0 10 0\n"
    "   2: 0100007F:0401 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0000 100 0 0 10 0\n"
    "   3: 0200007F:0402 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4 1 0000 100 0 0 10 0\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0402 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5 1 0\n"
    "   1: 00000000000000000000000001000000:0401 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 6 1 0\n"
    "   2: 0000000000000000FFFF00000100007F:0403 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 7 1 0\n";

TEST(ListenerOwners, FromTheKernelTables) {
    struct Case {
        const char* table;
        const char* address;
        uint16_t port;
        std::vector<uid_t> expected;
    } cases[] = {
        {kTcp, "127.0.0.1", 1025, {1000}},       // bound to the address; the connected line is no listener
        {kTcp, "127.0.0.1", 25, {0}},            // the wildcard reaches it
        {kTcp, "127.0.0.1", 1026, {}},           // another loopback address
        {kTcp, "127.0.0.2", 1026, {1001}},
        {kTcp, "::1", 1025, {}},                 // another family
        {kTcp6, "::1", 1025, {1002}},
        {kTcp6, "127.0.0.1", 1026, {0}},         // the IPv6 wildcard takes IPv4 too
        {kTcp6, "127.0.0.1", 1027, {1003}},      // the mapped form
        {kTcp6, "::1", 1027, {}},
        {"heading only\n", "127.0.0.1", 1025, {}},
        {"h\n   0: 0100007F:04ZZ 00000000:0000 0A x x x 0 0\n", "127.0.0.1", 1025, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
        auto address = literalAddresses({c.address}, c.port);
        // Stops the test here on a bad literal, because the next line reads the first element.
        ASSERT_EQ(address.size(), 1u);
        EXPECT_EQ(listenerUIDs(c.table, address[0], c.port), c.expected);
    }
}

}  // namespace
}  // namespace tr::net
