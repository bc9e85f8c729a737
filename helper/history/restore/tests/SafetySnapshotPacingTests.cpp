#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/history/restore/SafetySnapshotPacing.hpp"

using namespace std::chrono_literals;
using tr::history::SafetySnapshotPacing;

namespace {

using Clock = SafetySnapshotPacing::Clock;

// A pacing of one a minute after a burst of 3, on a clock that only a wait
// moves; `taken` lists the snapshots made and `waits` how long each take
// waited, in order.
struct Pacing {
    Clock::time_point now = Clock::time_point{} + 24h;
    SafetySnapshotPacing pacing{1min, 3, [this] { return now; }};
    std::vector<std::string> taken;
    std::vector<Clock::duration> waits;
    std::vector<std::string> deleted;
    bool cancelWaits = false;

    tr::Result<SafetySnapshotPacing::Taken> take(const std::string& key, bool itemUnchanged) {
        SafetySnapshotPacing::Calls calls;
        calls.holds = [=](const std::string&) { return itemUnchanged; };
        calls.exists = [this](const std::string& name) {
            return std::find(taken.begin(), taken.end(), name) != taken.end() &&
                   std::find(deleted.begin(), deleted.end(), name) == deleted.end();
        };
        calls.waitUntil = [this](Clock::time_point until) {
            waits.push_back(until - now);
            if (cancelWaits) return false;
            now = until;
            return true;
        };
        calls.create = [this]() -> tr::Result<std::string> {
            taken.push_back("safety-" + std::to_string(taken.size()));
            return taken.back();
        };
        return pacing.take(key, calls);
    }
    bool reused(const std::string& key, bool itemUnchanged) {
        auto result = take(key, itemUnchanged);
        EXPECT_TRUE(result);
        return result && result->reused;
    }
};

}  // namespace

// A snapshot stands for a later restore only while it exists, is under a
// spacing old and the item is unchanged since it was begun; whenever the
// item changed, the restore gets its own, however close together the two
// were asked.
TEST(SafetySnapshotPacing, ReusesOnlyWhatStillHoldsTheItem) {
    struct Case {
        const char* name;
        bool itemUnchanged;
        Clock::duration later;
        bool firstDeleted;
        bool reused;
    };
    const Case cases[] = {
        {"unchanged, a second later", true, 1s, false, true},
        {"changed, at once", false, 0s, false, false},
        {"unchanged, but the snapshot is gone", true, 1s, true, false},
        {"unchanged, a spacing later", true, 1min, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pacing p;
        EXPECT_FALSE(p.reused("1000:vol", true));
        p.now += c.later;
        if (c.firstDeleted) p.deleted.push_back(p.taken.front());
        EXPECT_EQ(p.reused("1000:vol", c.itemUnchanged), c.reused);
        EXPECT_EQ(p.taken.size(), c.reused ? 1u : 2u);
        EXPECT_TRUE(p.waits.empty());
    }
}

// Changed items get their own: a burst at once, then one a spacing; every
// user and volume has a pace of its own.
TEST(SafetySnapshotPacing, ABurstThenOneASpacing) {
    Pacing p;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.reused("1000:vol", false));
    EXPECT_TRUE(p.waits.empty());
    EXPECT_FALSE(p.reused("1001:vol", false));
    EXPECT_FALSE(p.reused("1000:other", false));
    EXPECT_TRUE(p.waits.empty());
    EXPECT_FALSE(p.reused("1000:vol", false));
    EXPECT_FALSE(p.reused("1000:vol", false));
    ASSERT_EQ(p.waits.size(), 2u);
    EXPECT_EQ(p.waits[0], 1min);
    EXPECT_EQ(p.waits[1], 1min);
    EXPECT_EQ(p.taken.size(), 7u);
    // A quiet spell earns the burst back.
    p.now += 10min;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.reused("1000:vol", false));
    EXPECT_EQ(p.waits.size(), 2u);
}

// A wait cut short (a cancel, the drain) makes no snapshot, answers the
// cancellation, and gives its turn back to the next restore.
TEST(SafetySnapshotPacing, AWaitCutShortTakesNothing) {
    Pacing p;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.reused("1000:vol", false));
    p.cancelWaits = true;
    auto cancelled = p.take("1000:vol", false);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(tr::history::isRestoreCancelled(cancelled.error()));
    EXPECT_EQ(p.taken.size(), 3u);
    p.cancelWaits = false;
    EXPECT_FALSE(p.reused("1000:vol", false));
    ASSERT_EQ(p.waits.size(), 2u);
    EXPECT_EQ(p.waits[1], 1min);
}
