#include <gtest/gtest.h>

#include "helper/service/SearchCancellationRegistry.hpp"
#include "helper/service/ServicePinRegistry.hpp"

namespace tr::service {
namespace {

struct Clock {
    Date now{1000};
    std::function<Date()> fn() {
        return [this] { return now; };
    }
    void advance(double s) { now = now.adding(s); }
};

TEST(SearchCancellationRegistry, HoldsACancellationForOneMinute) {
    Clock clock;
    SearchCancellationRegistry registry(clock.fn());
    EXPECT_FALSE(registry.isCancelled("r1"));
    registry.cancel("r1");  // before the search starts
    clock.advance(59);
    EXPECT_TRUE(registry.isCancelled("r1"));
    EXPECT_TRUE(registry.isCancelled("r1"));  // every later poll too
    clock.advance(2);
    EXPECT_FALSE(registry.isCancelled("r1"));
    registry.cancel("r2");
    EXPECT_FALSE(registry.isCancelled("r1"));
}

// Any user may cancel without end: each uid keeps at most its newest
// cancellations, and another uid's are untouched by it.
TEST(SearchCancellationRegistry, EachUserKeepsABoundedNumber) {
    Clock clock;
    SearchCancellationRegistry registry(clock.fn());
    registry.cancel("root's", 0);
    for (int i = 0; i < 10000; ++i) registry.cancel("flood-" + std::to_string(i), 65534);
    EXPECT_LE(registry.countForTesting(), SearchCancellationRegistry::kPerUser + 1);
    EXPECT_TRUE(registry.isCancelled("root's"));
    EXPECT_TRUE(registry.isCancelled("flood-9999"));
    EXPECT_FALSE(registry.isCancelled("flood-0"));
    // A mark renewed after it was remembered once is not lost with the old one.
    for (int i = 0; i < 3; ++i) registry.cancel("again", 1000);
    for (size_t i = 0; i + 1 < SearchCancellationRegistry::kPerUser; ++i) registry.cancel("x" + std::to_string(i), 1000);
    EXPECT_TRUE(registry.isCancelled("again"));
}

TEST(MountPinRegistry, TokensRenewOnlyLivePins) {
    Clock clock;
    MountPinRegistry registry(clock.fn());
    auto token = *registry.pin({"/media/a@snap-1", "/media/a@snap-1"}, "Comparison", std::nullopt, 90);
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(registry.pinReason("/media/a@snap-1"), "Comparison");

    // Renewal with the live token keeps it and replaces paths and reason.
    clock.advance(60);
    EXPECT_EQ(registry.pin({"/media/a@snap-2"}, "Browser", token, 90), token);
    EXPECT_EQ(registry.pinReason("/media/a@snap-1"), std::nullopt);
    EXPECT_EQ(registry.pinReason("/media/a@snap-2"), "Browser");

    // A token without a live pin gets a new one.
    EXPECT_NE(registry.pin({"/media/a@snap-3"}, "x", std::string("made-up"), 90), "made-up");
    clock.advance(91);
    EXPECT_EQ(registry.pinReason("/media/a@snap-2"), std::nullopt);
    EXPECT_EQ(registry.countForTesting(), 0u);  // expired pins are gone once touched
    EXPECT_NE(registry.pin({"/media/a@snap-2"}, "again", token, 90), token);
}

TEST(MountPinRegistry, AnAdministratorsUnmountRevokesOnlyOtherUsersPins) {
    Clock clock;
    MountPinRegistry registry(clock.fn());
    const std::string path = "/media/a@snap-1";
    auto others = *registry.pin({path, "/media/a@snap-2"}, "theirs", std::nullopt, 90, 1000);
    auto own = *registry.pin({path}, "mine", std::nullopt, 90, 0);
    EXPECT_EQ(registry.revokeOtherUsersPins(path, 0), 1u);
    EXPECT_EQ(registry.pinReason(path), "mine");             // the caller's own pin stays
    EXPECT_EQ(registry.pinReason("/media/a@snap-2"), std::nullopt);  // the whole pin went
    EXPECT_TRUE(registry.takeRevoked(others));
    EXPECT_FALSE(registry.takeRevoked(others));  // reported once
    EXPECT_FALSE(registry.takeRevoked(own));
    // A revocation is forgotten when the pin would have expired.
    registry.pin({"/media/a@snap-3"}, "x", std::nullopt, 90, 1000);
    auto late = *registry.pin({"/media/a@snap-3"}, "y", std::nullopt, 90, 1001);
    registry.revokeOtherUsersPins("/media/a@snap-3", 1000);
    clock.advance(91);
    EXPECT_FALSE(registry.takeRevoked(late));
}

TEST(MountPinRegistry, LifetimeIsCappedAtOneDay) {
    Clock clock;
    MountPinRegistry registry(clock.fn());
    registry.pin({"/media/a@snap-1"}, "long", std::nullopt, 200000);
    clock.advance(86399);
    EXPECT_EQ(registry.pinReason("/media/a@snap-1"), "long");
    clock.advance(1);
    EXPECT_EQ(registry.pinReason("/media/a@snap-1"), std::nullopt);
}

TEST(MountPinRegistry, UnpinOfAnUnknownTokenStillPurges) {
    Clock clock;
    MountPinRegistry registry(clock.fn());
    auto token = *registry.pin({"/media/a@snap-1"}, "r", std::nullopt, 10);
    registry.pin({"/media/a@snap-2"}, "r", std::nullopt, 100);
    clock.advance(11);
    registry.unpin("unknown");
    EXPECT_EQ(registry.countForTesting(), 1u);
    registry.unpin(token);
    EXPECT_EQ(registry.countForTesting(), 1u);
    EXPECT_EQ(registry.pinReason("/media/a@snap-2"), "r");
}

// Pins cost the helper memory for any local user, so each uid holds a
// bounded number; renewals and other users are not held back by it.
TEST(MountPinRegistry, EachUserHoldsABoundedNumberOfPins) {
    Clock clock;
    MountPinRegistry registry(clock.fn());
    std::optional<std::string> first;
    for (size_t i = 0; i < MountPinRegistry::kMaximumPinsPerUser; ++i) {
        auto token = registry.pin({"/media/a@snap-1"}, "r", std::nullopt, 90, 1000);
        ASSERT_TRUE(token) << "pin " << i;
        if (!first) first = token;
    }
    EXPECT_EQ(registry.pin({"/media/a@snap-1"}, "r", std::nullopt, 90, 1000), std::nullopt);
    EXPECT_EQ(registry.pin({"/media/a@snap-2"}, "renewed", first, 90, 1000), first);
    EXPECT_TRUE(registry.pin({"/media/a@snap-1"}, "r", std::nullopt, 90, 1001));
    registry.unpin(*first);
    EXPECT_TRUE(registry.pin({"/media/a@snap-1"}, "r", std::nullopt, 90, 1000));
    clock.advance(91);  // expired pins no longer count
    EXPECT_TRUE(registry.pin({"/media/a@snap-1"}, "r", std::nullopt, 90, 1000));
}

}  // namespace
}  // namespace tr::service
