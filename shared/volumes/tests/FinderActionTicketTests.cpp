/*
 * Tests a store of single-use tickets, each bound to a user, an action and a payload, and the rule
 * that decides which action and payload pairs are valid. The fixture feeds the store a clock that
 * tests move by hand, so expiry is reached without waiting. Tests go through the issue and consume
 * helpers, which expect the call itself to succeed, or call the store directly to look at a
 * refusal. Consuming can fail in two ways: an error when the caller may not consume, and a
 * successful result holding false when the ticket is not honoured.
 */
#include <gtest/gtest.h>

#include "shared/core/Uuid.hpp"
#include "shared/volumes/FinderActionTickets.hpp"

#include <nlohmann/json.hpp>

using namespace tr;
using namespace tr::volumes;
using Client = HelperEvent::Client;

namespace {

struct Clock {
    Date now = Date{800000000};
};

class TicketTest : public ::testing::Test {
protected:
    // Declared before the store, so it is initialised first. The store's lambda reads it through
    // this, so a change to clock.now shows the next time the store asks.
    Clock clock;
    FinderActionTicketStore store{[this] { return clock.now; }};

    std::string issue(uint32_t uid = 501, const std::string& payload = "/home/alice/a.txt") {
        auto t = store.issue(Client::finderSync, uid, "snapshot", payload);
        EXPECT_TRUE(t) << (t ? "" : t.error().description);
        return t ? *t : std::string();
    }
    // The expectation covers the result, not the bool inside it: a ticket that is not honoured
    // returns false quietly, while an error also fails the test.
    bool consume(const std::string& ticket, uint32_t uid = 501, const std::string& payload = "/home/alice/a.txt") {
        auto r = store.consume(Client::gui, uid, ticket, "snapshot", payload);
        EXPECT_TRUE(r);
        return r && *r;
    }
};

TEST_F(TicketTest, TicketIsAnUpperCaseUUID) {
    auto t = issue();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t, toUpper(t));
}

TEST_F(TicketTest, HonouredOnceAndOnlyForItsUserActionAndPayload) {
    auto t = issue();
    EXPECT_TRUE(consume(t));
    EXPECT_FALSE(consume(t));

    auto other = issue();
    EXPECT_FALSE(consume(other, 502));  // another user's try spends nothing
    EXPECT_TRUE(consume(other, 501));

    auto payload = issue();
    // Unlike another user's try, a wrong payload from the right user spends the ticket, so the
    // correct payload fails afterwards and the store ends empty.
    EXPECT_FALSE(consume(payload, 501, "/home/alice/b.txt"));
    EXPECT_FALSE(consume(payload));
    EXPECT_EQ(store.countForTesting(), 0u);
}

TEST_F(TicketTest, ExpiresAfterThirtySeconds) {
    auto t = issue();
    // At 29.9 s t is still live and u is issued. The next step takes the clock to 60.9 s, when u
    // is 31 s old.
    clock.now = clock.now.adding(29.9);
    auto u = issue();
    EXPECT_TRUE(consume(t));
    clock.now = clock.now.adding(31);
    EXPECT_FALSE(consume(u));
}

TEST_F(TicketTest, EachUserHasCapacityOf64LiveTickets) {
    // Identical requests are not merged: each takes its own place in the user's allowance.
    for (size_t i = 0; i < FinderActionTicketStore::kCapacityPerUser; ++i) issue();
    auto full = store.issue(Client::finderSync, 501, "snapshot", "/x");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().description, "File-manager action ticket capacity is temporarily exhausted");
    EXPECT_EQ(full.error().code, 1099);
    EXPECT_TRUE(store.issue(Client::finderSync, 502, "snapshot", "/x")) << "another user's allowance is their own";
    clock.now = clock.now.adding(30);  // expiry is not later than now: purged
    EXPECT_TRUE(store.issue(Client::finderSync, 501, "snapshot", "/x"));
    // All 65 earlier tickets, user 502's included, were exactly 30 s old and are gone; only the
    // new one counts.
    EXPECT_EQ(store.countForTesting(), 1u);
}

TEST_F(TicketTest, OnlyFinderSyncIssuesAndOnlyTheAppConsumes) {
    for (auto client : {Client::cli, Client::gui, Client::helper, Client::unknown}) {
        auto r = store.issue(client, 501, "snapshot", "/x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().description, "Only the file-manager extension may issue file-manager action tickets");
    }
    EXPECT_FALSE(store.issue(Client::finderSync, std::nullopt, "snapshot", "/x"));
    auto t = issue();
    for (auto client : {Client::cli, Client::finderSync}) {
        auto r = store.consume(client, 501, t, "snapshot", "/home/alice/a.txt");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().description, "Only the Tessarune app may consume file-manager action tickets");
    }
    EXPECT_FALSE(store.consume(Client::gui, std::nullopt, t, "snapshot", "/home/alice/a.txt"));
    EXPECT_TRUE(consume(t));  // the refused callers left it alone
}

TEST_F(TicketTest, InvalidInputLeavesTheStoreAlone) {
    auto invalid = store.issue(Client::finderSync, 501, "restore", "/x");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().description, "File-manager action or payload is invalid");

    auto t = issue();
    // An invalid payload is turned down without spending the ticket, whereas a valid but different
    // one would spend it.
    auto r = store.consume(Client::gui, 501, t, "snapshot", "relative");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    auto longTicket = store.consume(Client::gui, 501, std::string(129, 'A'), "snapshot", "/x");
    ASSERT_TRUE(longTicket);
    EXPECT_FALSE(*longTicket);
    EXPECT_EQ(store.countForTesting(), 1u);
    EXPECT_TRUE(consume(t));
}

TEST(FinderActionValidity, Payloads) {
    auto paths = [](int n, const std::string& p = "/a") {
        nlohmann::json j = nlohmann::json::array();
        for (int i = 0; i < n; ++i) j.push_back(p);
        return j.dump();
    };
    struct Case {
        const char* action;
        std::string payload;
        bool valid;
    };
    // Counting the leading slash, 1023 bytes is the longest path accepted. The explicit length 4
    // keeps the embedded NUL in the string. A list needs 1 to 64 absolute paths, and repeats are
    // allowed.
    const Case cases[] = {
        {"snapshot", "/" + std::string(1022, 'a'), true},
        {"snapshot", "/" + std::string(1023, 'a'), false},
        {"snapshot", "relative", false},
        {"snapshot", std::string("/a\0b", 4), false},
        {"snapshot", "", false},
        {"snapshots", paths(1), true},
        {"snapshots", paths(64), true},
        {"snapshots", paths(0), false},
        {"snapshots", paths(65), false},
        {"snapshots", paths(2, "rel"), false},
        {"snapshots", "\"/a\"", false},
        {"snapshots", "[1]", false},
        {"snapshots", "[\"/" + std::string(70000, 'a') + "\"]", false},
        {"other", "/a", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(isValidFinderAction(c.action, c.payload), c.valid) << c.action << " " << c.payload.substr(0, 40);
}

}  // namespace
