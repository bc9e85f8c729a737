/*
 * Checks how a cache hands out the work of refreshing its value. claim gives one caller a refresh
 * and a token; until that token goes back through complete or abandon, others get the old value as
 * stale, or unavailable if there is none. The tests make further claims while a token is out, with
 * invalidate and degraded results deciding whether the next claim must refresh.
 */
#include "shared/runtime/StaleWhileRevalidateCache.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tr::runtime {
namespace {

using Cache = StaleWhileRevalidateCache<std::string>;
using Kind = Cache::Claim::Kind;

// A cache holding "v1", valid.
void fill(Cache& cache, const std::string& value = "v1", bool degraded = false) {
    auto c = cache.claim();
    ASSERT_EQ(c.kind, Kind::refresh);
    ASSERT_TRUE(cache.complete(value, c.token, degraded));
}

TEST(StaleWhileRevalidateCache, FirstClaimIsAnAuthoritativeRefresh) {
    Cache cache;
    auto c = cache.claim();
    EXPECT_EQ(c.kind, Kind::refresh);
    EXPECT_TRUE(c.token.requiresAuthoritativeRefresh);
    EXPECT_FALSE(c.value);
    // Others wait with nothing, even when forcing.
    EXPECT_EQ(cache.claim().kind, Kind::unavailable);
    EXPECT_EQ(cache.claim(true).kind, Kind::unavailable);
}

TEST(StaleWhileRevalidateCache, ValidValueIsFreshUntilForced) {
    Cache cache;
    fill(cache);
    auto fresh = cache.claim();
    EXPECT_EQ(fresh.kind, Kind::fresh);
    EXPECT_EQ(fresh.value, "v1");

    auto forced = cache.claim(true);
    EXPECT_EQ(forced.kind, Kind::refresh);
    // The value was still valid, so this refresh is optional and its token is not authoritative.
    EXPECT_FALSE(forced.token.requiresAuthoritativeRefresh);
    EXPECT_EQ(forced.value, "v1");
    // forced still holds the refresh, so a second forced claim gets the old value.
    auto other = cache.claim(true);
    EXPECT_EQ(other.kind, Kind::stale);
    EXPECT_EQ(other.value, "v1");

    // Abandoned without an invalidation: still valid.
    cache.abandon(forced.token);
    EXPECT_EQ(cache.claim().kind, Kind::fresh);
}

TEST(StaleWhileRevalidateCache, InvalidationDuringRefreshDropsTheResult) {
    Cache cache;
    fill(cache);
    auto c = cache.claim(true);
    cache.invalidate();
    // The token was taken before the invalidation, so its result is refused and v1 stays the value
    // to serve.
    EXPECT_FALSE(cache.complete("v2", c.token, false));
    auto next = cache.claim();
    EXPECT_EQ(next.kind, Kind::refresh);
    EXPECT_TRUE(next.token.requiresAuthoritativeRefresh);
    EXPECT_EQ(next.value, "v1");
    EXPECT_TRUE(cache.complete("v3", next.token, false));
    EXPECT_EQ(cache.claim().value, "v3");
}

TEST(StaleWhileRevalidateCache, AbandonAfterInvalidationKeepsItInvalid) {
    Cache cache;
    fill(cache);
    auto c = cache.claim(true);
    cache.invalidate();
    cache.abandon(c.token);
    auto next = cache.claim();
    EXPECT_EQ(next.kind, Kind::refresh);
    EXPECT_TRUE(next.token.requiresAuthoritativeRefresh);
    EXPECT_EQ(next.value, "v1");
}

TEST(StaleWhileRevalidateCache, DegradedValueIsServedButRefreshedAgain) {
    Cache cache;
    fill(cache, "partial", true);
    // The degraded result counts as a value but not as valid, so a plain claim refreshes.
    auto next = cache.claim();
    EXPECT_EQ(next.kind, Kind::refresh);
    EXPECT_TRUE(next.token.requiresAuthoritativeRefresh);
    EXPECT_EQ(next.value, "partial");
    EXPECT_EQ(cache.claim().value, "partial");  // served as stale meanwhile
}

TEST(StaleWhileRevalidateCache, ExactlyOneRefresherAmongManyThreads) {
    Cache cache;
    fill(cache);
    cache.invalidate();
    std::atomic<int> refreshers{0}, stale{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j) {
                auto c = cache.claim();
                if (c.kind == Kind::refresh) ++refreshers;
                if (c.kind == Kind::stale) ++stale;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refreshers.load(), 1);
    // 8 threads with 100 claims each make 800. The refresh is neither completed nor abandoned, so
    // one claim gets it and the other 799 are stale.
    EXPECT_EQ(stale.load(), 799);
}

}  // namespace
}  // namespace tr::runtime
