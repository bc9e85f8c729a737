/*
 * Checks the resolver's answers for literals, localhost and refused hosts, the parsing of literal
 * lists, and the deadline on a lookup that hangs.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/net/Resolver.hpp"

namespace tr::net {
namespace {

Deadline inSeconds(int s) { return std::chrono::steady_clock::now() + std::chrono::seconds(s); }

TEST(Resolver, NamesAndLiterals) {
    struct Case {
        std::string host;
        bool found;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},
        {"::1", true, true},
        {"localhost", true, true},
        {"", false, false},
        {"mail\x01.example.test", false, false},
        {"mail\n.example.test", false, false},
        {std::string(254, 'a'), false, false},
    };
    // Refused hosts must come back empty but not timed out; 254 characters is one past the limit.
    // Their loopback column is false because allLoopback needs a non-empty list.
    for (const auto& c : cases) {
        auto r = resolve(c.host, 25, inSeconds(10));
        EXPECT_FALSE(r.timedOut) << c.host;
        EXPECT_EQ(!r.addresses.empty(), c.found) << c.host;
        EXPECT_EQ(allLoopback(r.addresses), c.loopback) << c.host;
    }
}

TEST(Resolver, LiteralLists) {
    auto list = literalAddresses({"127.0.0.1", "::1"}, 587);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text(), "127.0.0.1");
    EXPECT_EQ(list[1].text(), "::1");
    // One bad literal empties the whole list, so the good address before it is not returned
    // either.
    EXPECT_TRUE(literalAddresses({"127.0.0.1", "not an address"}, 25).empty());
}

TEST(Resolver, AHangingLookupIsAbandonedAtTheDeadline) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    // The lambda holds its own copy of the shared future, so its thread can still wait on it after
    // resolveWith has returned.
    auto r = resolveWith("mail.example.test", 25, std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                     [gate](const std::string&, uint16_t) {
                         gate.wait();
                         return literalAddresses({"127.0.0.1"}, 25);
                     });
    // The lookup is released only after the call has returned, so its address comes too late to
    // count.
    release.set_value();
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.addresses.empty());
}

}  // namespace
}  // namespace tr::net
