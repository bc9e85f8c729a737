// The size cache's bookkeeping with a scripted measurer.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "shared/core/Uuid.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::apfs;

namespace {

// The letters are upper case on purpose: pushes carry this spelling, while the restart test finds
// the cache's file under the lower-cased one.
const std::string kUUID = "0A1B2C3D-0000-4000-8000-00000000000A";

// Each test lists an inventory, drains the background work and then looks at what the scripted
// measurer and the push handler recorded. Both callbacks may run off the test thread, so they
// record under `lock`; the tests read `pushes` only after a drain.
class SizeCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        volume.uuid = kUUID;
        volume.name = "vol";
        volume.mountPoint = "/nowhere";
        cache = make();
    }
    // Builds a cache over the fixture's directory. A second call therefore stands for a restart:
    // the new cache finds the files the earlier one left there.
    std::shared_ptr<SnapshotSizeCache> make() {
        auto c = SnapshotSizeCache::make(dir.path(), [this](const VolumeInfo&, uint64_t from, uint64_t to) {
            std::lock_guard g(lock);
            measured.push_back({from, to});
            if (failing.count(from)) return std::optional<uint64_t>();
            // A single snapshot (from equal to to) measures as ten times its XID, so 30 gives 300.
            // A range adds its upper end: 0..20 gives 0 * 10 + 20 = 20, which keeps totals apart
            // from single sizes.
            return std::optional<uint64_t>(from * 10 + (to == from ? 0 : to));
        }, [this] { return now; });
        c->setUpdatePusher([this](const std::string& uuid, const std::string& json) {
            std::lock_guard g(lock);
            pushes.push_back({uuid, nlohmann::json::parse(json)});
        });
        return c;
    }
    SnapshotSizeCache::Sizes list(const std::vector<uint64_t>& xids, bool refreshNewest = false, bool force = false) {
        // The same list serves as the whole inventory and as the measurable part of it; a test
        // that needs the two to differ calls cachedSizes itself.
        auto s = cache->cachedSizes(volume, xids, xids, refreshNewest, force);
        return s;
    }
    // The callbacks capture the fixture, so queued work has to finish before the members they
    // write to are destroyed.
    void TearDown() override { cache->worker().sync([] {}); }
    // Waits for the job, then for its last push, which follows the wake-up.
    SnapshotSizeCache::Sizes drain() {
        auto sizes = cache->waitForSizes(volume, 30);
        cache->worker().sync([] {});
        return sizes;
    }
    // Returns the lower bounds in the order they were measured and empties the log, so the next
    // call reports only newer work. Tests also call it just to discard what the set-up measured.
    std::vector<uint64_t> measuredXIDs() {
        std::lock_guard g(lock);
        std::vector<uint64_t> out;
        for (auto& [f, t] : measured) out.push_back(f);
        measured.clear();
        return out;
    }

    tr::testing::TempDir dir;
    VolumeInfo volume;
    // The clock stands still, so a generation that rises within a test cannot owe it to passing
    // time.
    Date now{800000000};
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint64_t>> measured;
    std::set<uint64_t> failing;
    std::vector<std::pair<std::string, nlohmann::json>> pushes;
    // Declared last, so this reference is dropped before the vectors and the mutex that the
    // callbacks use.
    std::shared_ptr<SnapshotSizeCache> cache;
};

TEST_F(SizeCacheTest, FirstListingMeasuresNewestFirstAndPushesInGrowingBatches) {
    auto first = list({10, 20, 30});
    // The listing answers with what is cached, here nothing; the sizes arrive through the job that
    // drain waits for.
    EXPECT_TRUE(first.values.empty());
    auto done = drain();
    EXPECT_EQ(measuredXIDs(), (std::vector<uint64_t>{30, 20, 10}));
    EXPECT_EQ(done.values, (std::map<uint64_t, uint64_t>{{10, 100}, {20, 200}, {30, 300}}));
    ASSERT_EQ(pushes.size(), 2u);  // after the 1st and the 3rd measurement
    EXPECT_EQ(pushes[0].first, kUUID);
    EXPECT_EQ(pushes[0].second.size(), 1u);
    // The first push held 30 alone, and this one holds 20 and 10. Newest first puts 10 at index 1.
    EXPECT_EQ(pushes[1].second.size(), 2u);
    EXPECT_EQ(pushes[1].second[1]["xid"], 10);
    EXPECT_EQ(pushes[1].second[1]["generation"], done.generation);
    EXPECT_GE(done.generation, static_cast<uint64_t>(now.unixTime() * 1000));
}

TEST_F(SizeCacheTest, InventoryChangesRemeasureOnlyWhatTheyAffect) {
    list({10, 20, 30});
    drain();
    measuredXIDs();
    struct Step {
        const char* what;
        std::vector<uint64_t> xids;
        std::vector<uint64_t> remeasured;
    };
    // The steps share one cache and build on each other: each inventory is compared with the one
    // the step before left. Going from {10, 20, 30} to {10, 30} affects 30 and 10, and the
    // expected lists are again newest first.
    const Step steps[] = {
        {"delete the middle: both neighbours", {10, 30}, {30, 10}},
        {"delete the oldest: the next newer", {30}, {30}},
        {"a new snapshot: it and the former newest", {30, 40}, {40, 30}},
        {"no change: nothing", {30, 40}, {}},
    };
    for (auto& s : steps) {
        auto before = cache->stateForTesting(kUUID).generation;
        list(s.xids);
        drain();
        EXPECT_EQ(measuredXIDs(), s.remeasured) << s.what;
        if (!s.remeasured.empty()) {
            EXPECT_GT(cache->stateForTesting(kUUID).generation, before) << s.what;
        }
    }
}

TEST_F(SizeCacheTest, GivesUpAfterThreeFailuresUntilTheInventoryChanges) {
    failing = {20};
    // Each round makes one more attempt at 20, which brings its count to 3; the fourth listing
    // below must then measure nothing.
    for (int i = 0; i < 3; ++i) {
        list({10, 20});
        drain();
    }
    EXPECT_EQ(cache->stateForTesting(kUUID).failedAttempts.at(20), 3);
    measuredXIDs();
    list({10, 20});
    drain();
    EXPECT_TRUE(measuredXIDs().empty());
    failing.clear();
    // Adding 30 makes 20 the former newest, so the change affects it and it gets another attempt,
    // which now succeeds with 200.
    list({10, 20, 30});
    auto done = drain();
    auto again = measuredXIDs();
    EXPECT_NE(std::find(again.begin(), again.end(), 20), again.end());
    EXPECT_EQ(done.values.at(20), 200u);
}

TEST_F(SizeCacheTest, UnmeasurableXIDsAreNeverMeasured) {
    // 30 is the newest of the inventory but absent from the measurable list, so even the request
    // to refresh the newest must not reach it.
    cache->cachedSizes(volume, {10, 20, 30}, {10, 20}, true, false);
    drain();
    auto got = measuredXIDs();
    EXPECT_EQ(got, (std::vector<uint64_t>{20, 10}));
}

TEST_F(SizeCacheTest, ForcedRefreshKeepsOldValuesAndRaisesTheGeneration) {
    list({10});
    auto measuredOnce = drain();
    auto forced = list({10}, true, true);
    // A forced listing still hands out the old 100 while the new measurement is due, so a reader
    // is not left without a size.
    EXPECT_EQ(forced.values.at(10), 100u);
    EXPECT_GT(forced.generation, measuredOnce.generation);
    EXPECT_EQ(cache->stateForTesting(kUUID).stale, (std::set<uint64_t>{10}));
}

TEST_F(SizeCacheTest, TotalIsMeasuredOnceAndReusedUntilTheInventoryChanges) {
    // An empty inventory totals zero with nothing to measure. The last argument decides whether an
    // unknown total may be measured now; with false the answer is nothing.
    EXPECT_EQ(cache->totalReclaimableBytes(volume, {}, {}, false, true), 0u);
    EXPECT_EQ(cache->totalReclaimableBytes(volume, {10, 20}, {10, 20}, false, false), std::nullopt);
    EXPECT_EQ(cache->totalReclaimableBytes(volume, {10, 20}, {10, 20}, false, true), 20u);  // range 0..20
    measuredXIDs();
    EXPECT_EQ(cache->totalReclaimableBytes(volume, {10, 20}, {10, 20}, false, true), 20u);
    EXPECT_TRUE(measuredXIDs().empty());
    // The stored 20 belongs to {10, 20}; a third snapshot makes it unusable, and without
    // permission to measure there is no answer.
    EXPECT_EQ(cache->totalReclaimableBytes(volume, {10, 20, 30}, {10, 20, 30}, false, false), std::nullopt);
}

TEST_F(SizeCacheTest, StateSurvivesARestartThroughItsFile) {
    list({10, 20});
    auto before = drain();
    // Asks for the total so that the file has one to store beside the two rows.
    cache->totalReclaimableBytes(volume, {10, 20}, {10, 20}, false, true);
    auto file = dir.file(toLower(kUUID) + ".json");
    auto stored = nlohmann::json::parse(tr::testing::readFile(file));
    EXPECT_EQ(stored["version"], 1);
    EXPECT_EQ(stored["rows"].size(), 2u);
    EXPECT_EQ(stored["total"], 20);

    cache = make();
    auto reloaded = cache->stateForTesting(kUUID);
    EXPECT_EQ(reloaded.values, before.values);
    EXPECT_EQ(reloaded.total, 20u);
    EXPECT_GE(reloaded.generation, before.generation);

    // Another version is ignored; a file without generation or total loads.
    tr::testing::writeFile(file, R"({"version":2,"xids":[1],"rows":[],"pending":[]})");
    cache = make();
    EXPECT_TRUE(cache->stateForTesting(kUUID).knownXIDs.empty());
    // The XIDs are out of order and 1 has two rows: loading must sort to {1, 5}, keep the first
    // row's 7 over the later 9, and turn the pending 5 into a stale entry.
    tr::testing::writeFile(file, R"({"version":1,"xids":[5,1],"rows":[{"xid":1,"bytes":7},{"xid":1,"bytes":9}],"pending":[5]})");
    cache = make();
    auto loaded = cache->stateForTesting(kUUID);
    EXPECT_EQ(loaded.knownXIDs, (std::vector<uint64_t>{1, 5}));
    EXPECT_EQ(loaded.values.at(1), 7u);
    EXPECT_EQ(loaded.stale, (std::set<uint64_t>{5}));
}

TEST_F(SizeCacheTest, WaitWithNoTimeReturnsAtOnce) {
    list({10});
    auto r = cache->waitForSizes(volume, 0);
    // With no waiting, the job for 10 may or may not have finished, so both outcomes are allowed.
    EXPECT_TRUE(r.values.empty() || r.values.size() == 1);
    drain();
}

}  // namespace
