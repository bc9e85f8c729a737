#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helper/history/restore/SafetySnapshotPacing.hpp"

using namespace std::chrono_literals;
using tr::history::SafetySnapshotPacing;

namespace {

// A pacing of 400 ms; `taken` lists the snapshots made, in order.
struct Pacing {
    SafetySnapshotPacing pacing{400ms};
    std::vector<std::string> taken;

    SafetySnapshotPacing::Taken take(const std::string& key, bool itemUnchanged,
                                     SafetySnapshotPacing::Clock::time_point started = SafetySnapshotPacing::Clock::now()) {
        auto result = pacing.take(
            key, started, [&](SafetySnapshotPacing::WallClock::time_point) { return itemUnchanged; },
            [&](const std::string& name) { return std::find(taken.begin(), taken.end(), name) != taken.end(); },
            [&]() -> tr::Result<std::string> {
                taken.push_back("safety-" + std::to_string(taken.size()));
                return taken.back();
            });
        EXPECT_TRUE(result);
        return *result;
    }
};

}  // namespace

// A fresh snapshot stands for a later restore only while it still holds what
// that restore replaces; a changed item waits for the spacing and gets its
// own, so the change is never overwritten without a copy.
TEST(SafetySnapshotPacing, ReusesOnlyWhatStillHoldsTheItem) {
    struct Case {
        const char* name;
        bool startedBeforeTheFirst;
        bool itemUnchanged;
        bool reused;
    };
    const Case cases[] = {
        {"started together, item changed", true, false, true},
        {"later, item unchanged", false, true, true},
        {"later, item changed", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pacing p;
        const auto secondStarted = SafetySnapshotPacing::Clock::now();
        std::this_thread::sleep_for(10ms);
        const auto first = p.take("1000:vol", true);
        EXPECT_FALSE(first.reused);
        std::this_thread::sleep_for(10ms);
        const auto start = SafetySnapshotPacing::Clock::now();
        const auto second =
            p.take("1000:vol", c.itemUnchanged, c.startedBeforeTheFirst ? secondStarted : start);
        EXPECT_EQ(second.reused, c.reused);
        EXPECT_EQ(p.taken.size(), c.reused ? 1u : 2u);
        // A second snapshot comes no sooner than the spacing after the first.
        if (!c.reused) EXPECT_GE(SafetySnapshotPacing::Clock::now() - start, 350ms);
    }
}

TEST(SafetySnapshotPacing, EachUserAndVolumeIsPacedApart) {
    Pacing p;
    EXPECT_FALSE(p.take("1000:vol", true).reused);
    EXPECT_FALSE(p.take("1001:vol", true).reused);
    EXPECT_FALSE(p.take("1000:other", true).reused);
    EXPECT_TRUE(p.take("1000:vol", true).reused);
    EXPECT_EQ(p.taken.size(), 3u);
}
