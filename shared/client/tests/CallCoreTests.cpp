// The pieces every call shares: the guard, the sleep-aware watchdog, the
// cancellation relay, the audit-warning de-duplicator and the diff cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "shared/client/AuditWarningDeduplicator.hpp"
#include "shared/client/CallWatchdog.hpp"
#include "shared/client/CancellationRelay.hpp"
#include "shared/client/ClientError.hpp"
#include "shared/client/DiffCache.hpp"
#include "shared/client/tests/FakeCallClock.hpp"

namespace tr::client {
namespace {

using testing::FakeCallClock;

// Checks the parts that decide how a helper call ends, using a fake clock so that time-outs of
// minutes run without waiting. The guard is the shared centre: replies, the watchdog and the
// cancellation relay all try to finish it, and the first one wins while later ones are refused.
// The deadline tests separate time awake from time asleep, since a deadline missed through sleep
// or a late wake is granted one more full time-out. The last tests cover the bounded memory of the
// de-duplicator and the diff cache, where the order of stores and lookups decides what is
// forgotten.
std::shared_ptr<ContinuationGuard<std::string>> newGuard() {
    return std::make_shared<ContinuationGuard<std::string>>("op");
}

TEST(ContinuationGuard, FirstResumeWinsAcrossThreads) {
    auto guard = newGuard();
    std::vector<std::thread> threads;
    // Atomic because the eight threads may count at the same time; a plain int would be a data
    // race.
    std::atomic<int> winners{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            if (guard->resume(Result<std::string>(std::to_string(i)))) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
    // `wait` does not use up the result: the second call below must return the same value, even
    // after a late error has been refused.
    auto first = guard->wait();
    EXPECT_FALSE(guard->resumeThrowing(clientError("late")));
    EXPECT_EQ(guard->wait().value(), first.value());
}

TEST(CallWatchdog, TimeoutTexts) {
    EXPECT_EQ(standardTimeoutText(15),
              "Helper socket call timed out after 15s. Check that the helper is running and installed.");
    // Fractions are cut off, not rounded: 5.9 reads as 5 seconds.
    EXPECT_EQ(standardTimeoutText(5.9), standardTimeoutText(5));
    // A caller's nonsense time-out must not crash the conversion.
    EXPECT_EQ(wholeSeconds(std::nan("")), 0);
    EXPECT_EQ(wholeSeconds(-3), 0);
    // Converting a double that does not fit the integer type is undefined in C++, so huge values
    // are capped at 1000000000 first, as NaN and negatives become 0.
    EXPECT_EQ(wholeSeconds(1e300), 1000000000);
    // One decimal is kept: 3600.04 prints as 3600.0, and 0.25, an exact tie in binary, goes to the
    // even digit as 0.2.
    EXPECT_EQ(watchdogRearmMessage(15, 3600.04, 0.25),
              "watchdog re-armed: 15s deadline saw 3600.0s asleep and fired 0.2s late");
}

TEST(CallWatchdog, FailsWithItsTextAtTheDeadlineAndIgnoresLateReplies) {
    auto clock = std::make_shared<FakeCallClock>();
    auto guard = newGuard();
    armCallWatchdog(clock, guard, 15, "the text");
    clock->advance(14.9);
    EXPECT_FALSE(guard->isDone());
    // Brings the clock to 15.1 s. Being 0.1 s past the deadline is too little to count as a late
    // wake, so the call fails instead of being re-armed.
    clock->advance(0.2);
    ASSERT_TRUE(guard->isDone());
    EXPECT_FALSE(guard->resume(Result<std::string>("late reply")));
    auto r = guard->wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), clientError("the text"));
    EXPECT_EQ(r.error().userInfoCount(), 1u);
}

TEST(CallWatchdog, ReplyBeforeTheDeadlineStands) {
    auto clock = std::make_shared<FakeCallClock>();
    auto guard = newGuard();
    armCallWatchdog(clock, guard, 5, "t");
    guard->resume(Result<std::string>("v"));
    clock->advance(100);
    EXPECT_EQ(guard->wait().value(), "v");
    // A finished call must leave no timer behind once its deadline has passed.
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(CallWatchdog, SleepThroughTheDeadlineReArmsOnceForAFullTimeout) {
    auto clock = std::make_shared<FakeCallClock>();
    auto guard = newGuard();
    armCallWatchdog(clock, guard, 15, "t");
    clock->advance(10);
    clock->sleep(3600);
    // Awake time is now 10 + 5 = 15 s, so the deadline is reached, but the hour asleep in between
    // earns a re-arm. The new deadline is the full 15 s, not a remainder.
    clock->advance(5);
    EXPECT_FALSE(guard->isDone());
    EXPECT_DOUBLE_EQ(clock->nextTimerIn(), 15);
    // A second sleep does not buy a third deadline.
    clock->sleep(3600);
    clock->advance(15);
    ASSERT_TRUE(guard->isDone());
    EXPECT_EQ(guard->wait().error().description, "t");
}

TEST(CallWatchdog, LatenessThresholds) {
    struct Case {
        double timeout;
        double late;
        bool rearms;
    };
    // The pairs bracket the tolerated lateness: between 0.9 and 1.2 s for a 5 s time-out, 1.4 and
    // 1.6 for 15 s, 89 and 91 for 900 s. This fits a tenth of the time-out, but at least one
    // second.
    const Case cases[] = {
        {5, 0.9, false}, {5, 1.2, true}, {15, 1.4, false}, {15, 1.6, true}, {900, 89, false}, {900, 91, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "T=" << c.timeout << " late=" << c.late);
        auto clock = std::make_shared<FakeCallClock>();
        auto guard = newGuard();
        armCallWatchdog(clock, guard, c.timeout, "t");
        clock->stall(c.timeout + c.late);
        EXPECT_EQ(guard->isDone(), !c.rearms);
        if (c.rearms) {
            clock->stall(c.timeout + c.late);  // late again: no second re-arm
            EXPECT_TRUE(guard->isDone());
        }
    }
}

// A caller that waits for its reply itself keeps the watchdog's deadline
// and its one re-arm, with no timer.
TEST(CallDeadlineOnCaller, EndsAtTheReplyOrAtTheDeadlineReArmedOnceForASleepOrALateWake) {
    struct Step {
        double awake;   // seconds the wait took awake
        double asleep;  // seconds the machine slept during it
        bool done;      // the reply came
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // then 1 s awake per wait, no reply
        bool inTime;
        double awakeAtEnd;  // seconds awake when it returned
    };
    // All cases use a 15 s deadline. Waking at 17 s is 2 s late, so a new 15 s starts there and
    // ends at 32. Waking late again gives 17 + 17 = 34 with no further extension. After a sleep,
    // the re-arm starts at 15 s awake, so a reply 3 s later arrives at 18.
    const Case cases[] = {
        {"reply at once", {{0, 0, true}}, true, 0},
        {"reply at 14.5 s", {{14.5, 0, true}}, true, 14.5},
        {"no reply", {}, false, 15},
        {"slept through the deadline", {{10, 3600, false}, {5, 0, false}}, false, 30},
        {"woke 2 s late", {{17, 0, false}}, false, 32},
        {"woke late twice", {{17, 0, false}, {17, 0, false}}, false, 34},
        {"reply after the re-arm", {{10, 3600, false}, {5, 0, false}, {3, 0, true}}, true, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCallClock clock;
        const double start = clock.uptimeNow();
        size_t step = 0;
        double longest = 0;
        bool inTime = waitWithinCallDeadline(clock, 15, [&](double seconds) {
            longest = std::max(longest, seconds);
            if (step < c.steps.size()) {
                // A scripted step ignores the `seconds` asked for, which is how a wait can overrun
                // its slice and wake late.
                const auto& s = c.steps[step++];
                clock.sleep(s.asleep);
                clock.advance(s.awake);
                return s.done;
            }
            clock.advance(seconds);
            return false;
        });
        EXPECT_EQ(inTime, c.inTime);
        // Only awake time is compared: the 3600 s of sleep do not show in `uptimeNow`.
        EXPECT_DOUBLE_EQ(clock.uptimeNow() - start, c.awakeAtEnd);
        // The wait is cut into slices of at most one second, whatever the time left.
        EXPECT_LE(longest, 1.0);
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}

TEST(CancellationRelay, EitherOrderEndsTheCallOnceWithCancellation) {
    {
        CancellationContinuationRelay<std::string> relay;
        relay.cancel();
        auto guard = newGuard();
        // Cancelling before a guard exists must not be lost: `attach` ends the new guard at once
        // and returns false, which tells the caller that the call is already over.
        EXPECT_FALSE(relay.attach(guard));
        ASSERT_TRUE(guard->isDone());
        EXPECT_TRUE(isCancellationError(guard->wait().error()));
    }
    {
        CancellationContinuationRelay<std::string> relay;
        auto guard = newGuard();
        EXPECT_TRUE(relay.attach(guard));
        relay.cancel();
        EXPECT_TRUE(isCancellationError(guard->wait().error()));
        EXPECT_FALSE(guard->resume(Result<std::string>("late")));
    }
    {
        CancellationContinuationRelay<std::string> relay;
        auto guard = newGuard();
        relay.attach(guard);
        guard->resume(Result<std::string>("earlier"));
        // A cancel after the reply changes nothing, because the guard keeps its first result.
        relay.cancel();
        EXPECT_EQ(guard->wait().value(), "earlier");
    }
    EXPECT_FALSE(isCancellationError(clientError("x")));
}

TEST(AuditWarningDeduplicator, ReportsEachTextOnceAndForgetsAfter64Others) {
    AuditWarningDeduplicator d;
    EXPECT_TRUE(d.shouldReport("a"));
    EXPECT_FALSE(d.shouldReport("a"));
    // With "a" this makes 64 remembered texts, so "a" is still known. "one more" is the 65th and
    // pushes it out. The refused check in between does not renew "a", or it would have outlived
    // "other 0".
    for (int i = 0; i < 63; ++i) EXPECT_TRUE(d.shouldReport("other " + std::to_string(i)));
    EXPECT_FALSE(d.shouldReport("a"));
    EXPECT_TRUE(d.shouldReport("one more"));
    EXPECT_TRUE(d.shouldReport("a"));
}

DiffCacheKey key(std::string volume, uint64_t a, uint64_t b, bool tree = false, bool full = false) {
    return DiffCacheKey::make(volume, a, b, tree, full);
}

TEST(DiffCache, KeysKeepOrderFlagsAndIgnoreLetterCase) {
    DiffCache<int> cache;
    cache.store(key("ABC", 1, 2), 12);
    EXPECT_EQ(cache.lookup(key("abc", 1, 2)), 12);
    // 1 to 2 and 2 to 1 are different comparisons, so swapped xids must miss.
    EXPECT_FALSE(cache.lookup(key("abc", 2, 1)));
    EXPECT_FALSE(cache.lookup(key("abc", 1, 2, true)));
    EXPECT_FALSE(cache.lookup(key("abc", 1, 2, false, true)));
}

TEST(DiffCache, EvictsTheLeastRecentlyUsed) {
    DiffCache<int> cache;
    cache.store(key("v", 1, 2), 1);
    cache.store(key("v", 2, 3), 2);
    cache.store(key("v", 3, 4), 3);
    ASSERT_TRUE(cache.lookup(key("v", 1, 2)));  // now the most recent
    // The cache holds three results. The lookup above renewed 1 to 2, so this fourth store evicts
    // 2 to 3, although 1 to 2 was stored earlier.
    cache.store(key("v", 4, 5), 4);
    EXPECT_TRUE(cache.lookup(key("v", 1, 2)));
    EXPECT_FALSE(cache.lookup(key("v", 2, 3)));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.order().size(), 3u);
}

TEST(DiffCache, OneResultWithTreeEntriesDisplacesTheOther) {
    DiffCache<int> cache;
    cache.store(key("w", 1, 2, true), 1);
    cache.store(key("w", 1, 2), 2);
    // Only two entries are present, so there is room for a third; the first is dropped because
    // just one result with tree entries may be held. The plain result for the same xids stays.
    cache.store(key("v", 5, 6, true), 3);
    EXPECT_FALSE(cache.lookup(key("w", 1, 2, true)));
    EXPECT_EQ(cache.lookup(key("w", 1, 2)), 2);
    // Storing the same tree key again replaces its value in place.
    cache.store(key("v", 5, 6, true), 4);
    EXPECT_EQ(cache.lookup(key("V", 5, 6, true)), 4);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(DiffCache, DroppingAVolumeRemovesEveryComparisonOfIt) {
    DiffCache<int> cache;
    cache.store(key("v", 1, 2), 1);
    cache.store(key("w", 1, 2), 2);
    cache.store(key("v", 3, 4, true), 3);
    // Matches without regard to letter case and removes plain and tree results alike. The recency
    // order must shrink too, or it would keep naming entries that are gone.
    cache.dropVolume("V");
    EXPECT_EQ(cache.size(), 1u);
    ASSERT_EQ(cache.order().size(), 1u);
    EXPECT_EQ(cache.order().front().volumeUUID, "w");
}

}  // namespace
}  // namespace tr::client
