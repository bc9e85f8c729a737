/*
 * Checks the store of first-seen dates, the store of snapshot labels and the registry of
 * per-volume work queues, all of which accept a volume id in either case. The two stores treat
 * damage in opposite ways: the clock file is simply started afresh, while the label file is kept
 * and writes are refused. As in a restart, a new store object on the same directory shows what was
 * saved. The queue test needs no state directory.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "helper/stores/StateFiles.hpp"
#include "helper/stores/SnapshotNamePersistence.hpp"
#include "helper/stores/VolumeClockPersistence.hpp"
#include "helper/stores/VolumeQueueRegistry.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/core/Json.hpp"

using namespace tr;
using namespace tr::stores;
using namespace tr::stores::testing;
using tr::testing::readFile;

namespace {

// The same id as kKey in upper case; tests mix the two to show that both reach one entry.
const std::string kVolume = "ABCDEF12-0000-4000-8000-000000000001";
const std::string kKey = "abcdef12-0000-4000-8000-000000000001";

class VolumeClockTest : public StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        // Creates the state directory up front, so the clock tests start with a private one in
        // place.
        hardenStateDirectory();
    }
};

TEST_F(VolumeClockTest, FirstSightIsRememberedAcrossRestarts) {
    {
        VolumeClockPersistence clocks;
        EXPECT_FALSE(clocks.firstSeen(kVolume));
        // A volume never seen has no notice waiting; one becomes due only with the first sight.
        EXPECT_FALSE(clocks.discoveryNoticePending(kVolume));
        auto first = clocks.firstSeenAt(kVolume, Date{1000.5});
        // The flag in the pair says whether this call was the first sight. The later call offers
        // 2000 but gets 1000.5 and false, so the first date is never moved.
        EXPECT_EQ(first, std::make_pair(Date{1000.5}, true));
        auto second = clocks.firstSeenAt(kKey, Date{2000});
        EXPECT_EQ(second, std::make_pair(Date{1000.5}, false));
        EXPECT_TRUE(clocks.discoveryNoticePending(kKey));
    }
    auto j = *json::parse(readFile(statePath("volume-clocks.json")));
    // The file stores whether the notice was sent, the reverse of pending, so a new entry starts
    // with false.
    EXPECT_EQ(j, json::json::parse(R"({")" + kKey + R"(":{"firstSeenAt":1000.5,"discoveryNoticeSent":false}})"));
    EXPECT_EQ(factsOf(statePath("volume-clocks.json")).mode, 0600u);

    VolumeClockPersistence restarted;
    EXPECT_EQ(restarted.firstSeen(kVolume), Date{1000.5});
    restarted.markDiscoveryNoticeSent(kVolume);
    EXPECT_FALSE(restarted.discoveryNoticePending(kVolume));
    // A third object is needed because the check on the previous one could be answered from
    // memory.
    VolumeClockPersistence again;
    EXPECT_FALSE(again.discoveryNoticePending(kVolume));
}

TEST_F(VolumeClockTest, ADamagedFileCountsAsEmptyAndIsOverwritten) {
    const std::string cases[] = {
        "{",
        R"({")" + kKey + R"(":{"firstSeenAt":5}})",  // the flag is required
        R"({")" + kKey + R"(":{"firstSeenAt":"5","discoveryNoticeSent":true}})",
        "[]",
    };
    for (const auto& content : cases) {
        putStateFile("volume-clocks.json", content);
        VolumeClockPersistence clocks;
        EXPECT_FALSE(clocks.firstSeen(kVolume)) << content;
        // After a damaged file the volume counts as seen for the first time again, and the new
        // date replaces the old content.
        EXPECT_TRUE(clocks.firstSeenAt(kVolume, Date{77}).second) << content;
        EXPECT_NE(readFile(statePath("volume-clocks.json")), content);
    }
}

TEST_F(VolumeClockTest, MarkingAnUnknownVolumeWritesNothing) {
    VolumeClockPersistence clocks;
    // Marking must not invent an entry, since there would be no first-seen date to store with it.
    clocks.markDiscoveryNoticeSent(kVolume);
    EXPECT_FALSE(factsOf(statePath("volume-clocks.json")).exists);
}

class SnapshotNameTest : public StateRootTest {};

TEST_F(SnapshotNameTest, LabelsAreTrimmedAndBlankLabelsForget) {
    SnapshotNamePersistence names;
    // Here file is the complete JSON expected after the step. The steps share one store, so each
    // builds on those before it.
    struct Step { std::string name, label; std::optional<std::string> shown; std::string file; };
    const std::string a = "tessarune.manual.2026-12-13-101010.Before-upgrade";
    const std::string b = "tessarune.manual.2026-12-13-111111";
    const Step steps[] = {
        {a, "  Before upgrade\n", "Before upgrade", R"({")" + kKey + R"(":{")" + a + R"(":"Before upgrade"}})"},
        {b, "Second", "Second",
         R"({")" + kKey + R"(":{")" + a + R"(":"Before upgrade",")" + b + R"(":"Second"}})"},
        {b, " \t\n", std::nullopt, R"({")" + kKey + R"(":{")" + a + R"(":"Before upgrade"}})"},
        {a, "", std::nullopt, "{}"},  // the last label takes the volume with it
        {b, "   ", std::nullopt, "{}"},  // still rewritten, though nothing changed
    };
    // Deleting the file first proves that every step writes it anew, and that its content comes
    // from memory.
    for (const auto& s : steps) {
        ::unlink(statePath("snapshot-names.json").c_str());
        ASSERT_TRUE(names.record(s.name, s.label, kVolume).ok());
        EXPECT_EQ(names.displayName(s.name, kKey), s.shown) << s.label;
        EXPECT_EQ(*json::parse(readFile(statePath("snapshot-names.json"))), json::json::parse(s.file));
    }
    EXPECT_EQ(factsOf(statePath("snapshot-names.json")).mode, 0600u);
    EXPECT_EQ(factsOf(stateDir()).mode, 0700u);
}

TEST_F(SnapshotNameTest, RemovingWritesOnlyWhenALabelGoes) {
    SnapshotNamePersistence names;
    ASSERT_TRUE(names.record("one", "One", kVolume).ok());
    ::unlink(statePath("snapshot-names.json").c_str());
    names.remove({"unknown"}, kVolume);
    EXPECT_FALSE(factsOf(statePath("snapshot-names.json")).exists);
    names.remove({"one"}, kKey);
    // The last label takes its volume entry with it, so an empty object is left.
    EXPECT_EQ(readFile(statePath("snapshot-names.json")), "{}");
    EXPECT_FALSE(names.displayName("one", kVolume));
}

TEST_F(SnapshotNameTest, ADamagedFileIsNeverOverwritten) {
    // The label is a number instead of a string, which makes the whole file count as unreadable.
    const std::string damaged = R"({")" + kKey + R"(":{"one":1}})";
    putStateFile("snapshot-names.json", damaged);
    SnapshotNamePersistence names;
    EXPECT_FALSE(names.displayName("one", kVolume));
    // The blank label stands for forgetting, which would rewrite the file too and must be refused
    // in the same way.
    for (const char* label : {"New", ""}) {
        auto r = names.record("two", label, kVolume);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().domain, kTessaruneErrorDomain);
        EXPECT_EQ(r.error().code, 1099);
        EXPECT_EQ(r.error().description.rfind("The snapshot-name store is unreadable and will not be overwritten: ", 0),
                  0u);
    }
    // remove reports no error, so only the unchanged bytes show that it held back.
    names.remove({"one"}, kVolume);
    EXPECT_EQ(readFile(statePath("snapshot-names.json")), damaged);
    EXPECT_TRUE(names.loadFailureDescription());
}

TEST_F(SnapshotNameTest, AFailedWriteRollsBackButStaysHealthy) {
    ASSERT_TRUE(ensurePrivateStateDirectory().ok());
    SnapshotNamePersistence names;
    ASSERT_TRUE(names.record("one", "One", kVolume).ok());
    {
        ReadOnlyBind readOnly(stateDir());
        EXPECT_FALSE(names.record("two", "Two", kVolume).ok());
        // A failed record is taken back, unlike the failed removal below, which stays in effect in
        // memory.
        EXPECT_FALSE(names.displayName("two", kVolume));
        names.remove({"one"}, kVolume);  // kept in memory although not written
        EXPECT_FALSE(names.displayName("one", kVolume));
    }
    EXPECT_FALSE(names.loadFailureDescription());
    // The same object can write again once the mount is gone, whereas the schedule store stays
    // degraded after a failed write.
    EXPECT_TRUE(names.record("three", "Three", kVolume).ok());
}

TEST(VolumeQueueRegistry, OneSerialQueuePerVolume) {
    VolumeQueueRegistry registry;
    auto upper = registry.queue("ABCDEF12-3456-4000-8000-000000000001");
    auto lower = registry.queue("abcdef12-3456-4000-8000-000000000001");
    auto sibling = registry.queue("abcdef12-9999-4000-8000-000000000002");
    // Both spellings must give the very same queue; two queues would let work on one volume
    // overlap.
    EXPECT_EQ(upper, lower);
    EXPECT_NE(upper, sibling);  // same first 8 characters, still its own queue
    // The label carries only the first 8 characters of the id, so different volumes can share it
    // and it cannot serve to identify a queue.
    EXPECT_EQ(upper->label(), "com.brambleoak.tessarune.volume.abcdef12");
    EXPECT_EQ(sibling->label(), upper->label());
    EXPECT_EQ(upper->kind(), runtime::DispatchQueue::Kind::serial);
    EXPECT_EQ(upper->qos(), runtime::QoS::utility);

    // Work on one volume never overlaps.
    std::atomic<int> running{0}, overlaps{0};
    runtime::DispatchGroup group;
    // Each block raises the counter on entry and lowers it on exit, so finding it above 0 on entry
    // means another block was still running. The yield between gives an overlap more chance to
    // show.
    for (int i = 0; i < 50; ++i)
        upper->async(group, [&] {
            if (running.fetch_add(1) != 0) overlaps++;
            std::this_thread::yield();
            running.fetch_sub(1);
        });
    // The blocks use the local counters by reference, so all 50 must finish before these are read
    // and go out of scope.
    group.wait();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
