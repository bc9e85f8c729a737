// Kept refusals of trees judged in parts: what gives way when they are full.
#include <gtest/gtest.h>

#include <thread>

#include "helper/service/ClosedInSnapshots.hpp"

namespace tr::service {
namespace {

using Stored = ClosedInSnapshots::Stored;

const Stored kJudge{7, "hourly-7", {}, "ready"};

bool refused(ClosedInSnapshots& kept, uint32_t uid, const std::string& tree = "/secret") {
    return kept.closedAtOrAbove(uid, "vol", tree + "/a", kJudge);
}

// A caller and volume that keeps using its refusals outlasts ones that came
// after it, whatever the uids: when full, the one used longest ago goes.
TEST(ClosedInSnapshotsTest, TheCallerUsedLongestAgoGivesWayNotTheLowestUid) {
    struct Case {
        const char* name;
        uint32_t usedAgain;
        uint32_t gone;
    };
    for (const Case& c : {Case{"lowest uid used again", 1, 2}, Case{"highest uid used again", 3, 1},
                          Case{"middle uid used again", 2, 1}}) {
        SCOPED_TRACE(c.name);
        ClosedInSnapshots kept(3, 2, 4, 60);
        for (uint32_t uid : {1u, 2u, 3u}) kept.add(uid, "vol", "/secret", {kJudge});
        // Steady clock ticks can tie; uses a moment apart are ordered.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(refused(kept, c.usedAgain));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kept.add(100, "vol", "/secret", {kJudge});
        EXPECT_TRUE(refused(kept, 100));
        EXPECT_TRUE(refused(kept, c.usedAgain));
        EXPECT_FALSE(refused(kept, c.gone));
    }
}

// Within one caller's share the tree judged longest ago gives way, not the
// first by path.
TEST(ClosedInSnapshotsTest, ACallersOldestTreeGivesWayNotTheFirstByPath) {
    ClosedInSnapshots kept(4, 2, 4, 60);
    kept.add(1000, "vol", "/b", {kJudge});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kept.add(1000, "vol", "/a", {kJudge});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kept.add(1000, "vol", "/c", {kJudge});
    EXPECT_TRUE(refused(kept, 1000, "/a"));
    EXPECT_TRUE(refused(kept, 1000, "/c"));
    EXPECT_FALSE(refused(kept, 1000, "/b"));
}

}  // namespace
}  // namespace tr::service
