// Who may take a place of a shared pool: the reserve, each user's bound and
// fair share, the user who holds nothing going first, and recent use.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "helper/runtime/PoolShares.hpp"

namespace tr::helper {
namespace {

using Refusal = PoolShares::Refusal;

struct Holding {
    uid_t uid;
    size_t held;
};

struct Case {
    const char* what;
    PoolShares::Limits limits;
    std::vector<Holding> holding;
    std::vector<uid_t> waiting;
    std::optional<uid_t> asker;   // nothing: root or an administrator
    Refusal expected;
};

TEST(PoolShares, ReserveBoundAndFairShare) {
    const PoolShares::Limits readers{.capacity = 4, .reserve = 1, .perUser = 2};
    const PoolShares::Limits connections{.capacity = 1024, .reserve = 64, .perUser = 64};
    std::vector<Holding> fifteenAtTheirBound;
    for (uid_t u = 1000; u < 1015; ++u) fifteenAtTheirBound.push_back({u, 64});
    const std::vector<Case> cases = {
        {"a lone user takes a second place", readers, {{1000, 1}}, {}, 1000, Refusal::none},
        {"a lone user's bound", readers, {{1000, 2}}, {}, 1000, Refusal::userBound},
        {"with a second user, a place stays for a third", readers, {{1000, 1}, {1001, 1}}, {}, 1000,
         Refusal::share},
        {"the third user takes it", readers, {{1000, 1}, {1001, 1}}, {}, 1002, Refusal::none},
        {"users never take the reserve", readers, {{1000, 2}, {1001, 1}}, {}, 1002, Refusal::full},
        {"root takes the reserve", readers, {{1000, 2}, {1001, 1}}, {}, std::nullopt, Refusal::none},
        {"a waiting user counts among the users", readers, {{1000, 1}}, {1001}, 1000, Refusal::share},
        {"the user's own wait does not", readers, {{1000, 1}}, {1000}, 1000, Refusal::none},
        {"fifteen users at their bound leave the reserve", connections, fifteenAtTheirBound, {}, std::nullopt,
         Refusal::none},
        {"and no room for a sixteenth user", connections, fifteenAtTheirBound, {}, 1015, Refusal::full},
    };
    for (const auto& c : cases) {
        PoolShares pool(c.limits);
        for (const auto& h : c.holding)
            for (size_t i = 0; i < h.held; ++i) pool.take(h.uid);
        for (uid_t w : c.waiting) pool.startWaiting(w);
        EXPECT_EQ(pool.mayTake(c.asker), c.expected) << c.what;
    }
}

// What users together may still take: never the reserve, and never what
// root or an administrator took past it.
TEST(PoolShares, WhatIsLeftForUsers) {
    struct LeftCase {
        const char* what;
        size_t byUsers;
        size_t byRoot;
        size_t left;
    };
    const LeftCase cases[] = {
        {"an empty pool: all but the reserve", 0, 0, 3},
        {"users hold two", 2, 0, 1},
        {"users hold all of theirs", 3, 0, 0},
        {"root holds the reserve", 2, 1, 1},
        {"root holds past the reserve", 2, 2, 0},
    };
    for (const auto& c : cases) {
        PoolShares pool({.capacity = 4, .reserve = 1, .perUser = 2});
        for (size_t i = 0; i < c.byUsers; ++i) pool.take(uid_t(1000 + i));
        for (size_t i = 0; i < c.byRoot; ++i) pool.take(std::nullopt);
        EXPECT_EQ(pool.leftForUsers(), c.left) << c.what;
    }
}

TEST(PoolShares, AUserPastTheShareYieldsToOneWhoHoldsNothing) {
    PoolShares pool({.capacity = 1024, .reserve = 64, .perUser = 64});
    for (uid_t u = 1000; u < 1014; ++u)
        for (int i = 0; i < 64; ++i) pool.take(u);
    // The fifteenth user takes up to a share that leaves room for one more.
    size_t taken = 0;
    while (pool.mayTake(1014) == Refusal::none) {
        pool.take(1014);
        ++taken;
    }
    EXPECT_EQ(taken, 60u);
    EXPECT_EQ(pool.mayTake(1015), Refusal::none);
    // Within its share, a user who holds some leaves the last place to a
    // user who waits holding nothing.
    PoolShares small({.capacity = 6, .reserve = 0, .perUser = 4});
    small.take(1000);
    for (int i = 0; i < 4; ++i) small.take(1001);
    EXPECT_EQ(small.mayTake(1000), Refusal::none);
    small.startWaiting(1002);
    EXPECT_EQ(small.shareOf(1000), 2u);
    EXPECT_EQ(small.mayTake(1000), Refusal::share);
    EXPECT_EQ(small.mayTake(1002), Refusal::none);
    small.stopWaiting(1002);
    EXPECT_EQ(small.mayTake(1000), Refusal::none);
}

TEST(PoolShares, GivingBackForgetsTheUser) {
    PoolShares pool({.capacity = 4, .reserve = 1, .perUser = 2});
    pool.take(1000);
    pool.take(1000);
    pool.take(std::nullopt);
    EXPECT_EQ(pool.held(), 3u);
    pool.giveBack(1000);
    pool.giveBack(1000);
    pool.giveBack(std::nullopt);
    EXPECT_EQ(pool.held(), 0u);
    EXPECT_EQ(pool.heldBy(1000), 0u);
    // Nothing left of the user: a newcomer is alone again.
    EXPECT_EQ(pool.shareOf(1001), 2u);
}

// Recent use grows while a user holds places and fades after; a user kept
// for it alone is no user among those who share the pool, and is forgotten
// once it no longer counts.
TEST(PoolShares, RecentUseGrowsWhileHeldAndFadesAfter) {
    using namespace std::chrono_literals;
    auto now = PoolShares::Clock::time_point{} + 1h;
    PoolShares pool({.capacity = 4, .reserve = 1, .perUser = 2}, [&] { return now; });
    EXPECT_EQ(pool.recentUse(1000), 0.0);
    pool.take(1000);
    now += 2s;
    const double afterTwoSeconds = pool.recentUse(1000);
    EXPECT_GT(afterTwoSeconds, 1.0);
    EXPECT_LT(afterTwoSeconds, 2.0);
    pool.take(1000);
    now += 2s;
    EXPECT_GT(pool.recentUse(1000), afterTwoSeconds + 2.0) << "two places count twice";
    pool.giveBack(1000);
    pool.giveBack(1000);
    const double atGivingBack = pool.recentUse(1000);
    now += PoolShares::kUseWindow;
    EXPECT_NEAR(pool.recentUse(1000), atGivingBack / std::exp(1.0), 1e-9);
    // Still remembered, but sharing nothing: a second user is alone.
    EXPECT_EQ(pool.shareOf(1001), 2u);
    pool.take(1001);
    EXPECT_EQ(pool.mayTake(1001), Refusal::none);
    // Long after, the first user is forgotten when the pool next changes.
    now += 20 * PoolShares::kUseWindow;
    pool.giveBack(1001);
    EXPECT_EQ(pool.recentUse(1000), 0.0);
    EXPECT_GT(pool.recentUse(1001), 0.0);
}

}  // namespace
}  // namespace tr::helper
