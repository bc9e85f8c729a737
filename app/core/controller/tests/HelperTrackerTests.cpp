/*
 * Pushes helper events through a HelperStatusBridge and checks what the receiving trackers hold
 * and how often they signal. Most cases follow one path: call a bridge method with plain values or
 * JSON bytes, pump the event loop, then read the tracker and the signal spy. The pump has to come
 * before the checks, because delivery waits for the event loop. The last case leaves the bridge
 * out and checks the text that a mounted-snapshot notice sends to both an inbox and a desktop
 * callback.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/core/controller/HelperStatusBridge.hpp"
#include "app/core/inbox/RemainsMountedNotice.hpp"
#include "app/tests/QtTestSupport.hpp"

namespace tr::app {
namespace {

using protocol::Data;

// Fresh trackers per case, fed through a bridge as the client would.
class BridgeTest : public ::testing::Test {
protected:
    // The targets hold plain addresses of the fixture's members, so they are usable only while the
    // fixture lives. The application is ensured first because delivery depends on its event loop.
    BridgeTest() {
        testing::ensureApplication();
        auto t = std::make_shared<HelperEventTargets>();
        t->context = &context;
        t->snapshotList = &snapshotList;
        t->sizes = &sizes;
        t->indexProgress = &index;
        t->freeSpace = &freeSpace;
        t->schedule = &schedule;
        t->inbox = &inbox;
        t->ingestActivity = [this] { ++ingests; };
        bridge = std::make_unique<HelperStatusBridge>(t);
    }
    QObject context;
    SnapshotListChangeTracker snapshotList;
    SnapshotSizesTracker sizes;
    IndexProgressTracker index;
    FreeSpaceTracker freeSpace;
    ScheduleEventLog schedule;
    InMemoryNotificationInbox inbox;
    int ingests = 0;
    // Declared last so that it is destroyed first, while the trackers its targets point to still
    // exist.
    std::unique_ptr<HelperStatusBridge> bridge;
};

// Builds one JSON object without array brackets; callers add those and the commas. The uuid goes
// in unescaped, so it must not contain quotes or backslashes.
std::string state(const char* uuid, int64_t freeBytes, int64_t threshold) {
    return std::string(R"({"volumeUUID":")") + uuid + R"(","totalBytes":1000,"freeBytes":)" +
           std::to_string(freeBytes) + R"(,"lowSpaceBytesThreshold":)" + std::to_string(threshold) + "}";
}

TEST_F(BridgeTest, FreeSpacePushes) {
    // The spy's count runs on through the whole test: 1 after the first push, still 1 after the
    // equal one, 2 after the push of b and c.
    QSignalSpy changed(&freeSpace, &FreeSpaceTracker::statesChanged);
    // Two UUIDs that differ only in case: the later one wins, lower-cased.
    bridge->freeSpaceUpdate(Data{"[" + state("AA-1", 5, 10) + "," + state("aa-1", 50, 10) + "]"});
    testing::pump();
    ASSERT_EQ(freeSpace.statesByUUID().size(), 1u);
    EXPECT_EQ(freeSpace.state("AA-1")->freeBytes, 50);
    EXPECT_EQ(changed.count(), 1);
    bridge->freeSpaceUpdate(Data{"[" + state("aa-1", 50, 10) + "]"});  // equal: no notification
    testing::pump();
    EXPECT_EQ(changed.count(), 1);

    // Low space is a strict comparison: b has 10 free at a threshold of 10 and is not low, while c
    // has 0 against 1 and is.
    bridge->freeSpaceUpdate(Data{"[" + state("b", 10, 10) + "," + state("c", 0, 1) + "]"});
    testing::pump();
    auto low = freeSpace.lowSpaceStates();
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0].volumeUUID, "c");
    EXPECT_FALSE(freeSpace.state("aa-1"));  // missing from the push: gone

    // Broken JSON, a UUID of the wrong type and an object in place of an array each leave the
    // states alone, so the count stays at 2.
    for (const char* bad : {"not json", R"([{"volumeUUID":1}])", "{}"}) bridge->freeSpaceUpdate(Data{bad});
    testing::pump();
    EXPECT_EQ(changed.count(), 2);
    // An empty array is a valid push, unlike the inputs above, and clears every state.
    bridge->freeSpaceUpdate(Data{"[]"});
    testing::pump();
    EXPECT_TRUE(freeSpace.statesByUUID().empty());
}

TEST_F(BridgeTest, IndexProgressPushes) {
    QSignalSpy changed(&index, &IndexProgressTracker::byVolumeChanged);
    bridge->indexProgress("VOL", 7, "done", 0);  // not being indexed: nothing
    testing::pump();
    EXPECT_EQ(changed.count(), 0);
    bridge->indexProgress("VOL", 7, "scanning", 10);
    bridge->indexProgress("vol", 7, "scanning", 10);  // same value: publishes once
    testing::pump();
    EXPECT_EQ(changed.count(), 1);
    // This reference is held to the end of the test, where the last check shows that lookup still
    // yields the same object after indexing has finished.
    auto& perVolume = index.progress("Vol");
    EXPECT_EQ(perVolume.progress(), (IndexProgress{7, 10}));
    // Watches the XID alone: moving from 10 to 20 under XID 7 emits nothing, and only the end of
    // indexing does.
    QSignalSpy xidChanged(&perVolume, &VolumeIndexProgress::indexingXIDChanged);
    bridge->indexProgress("VOL", 7, "Done", 20);  // only exact "done" ends it
    testing::pump();
    EXPECT_EQ(perVolume.progress(), (IndexProgress{7, 20}));
    EXPECT_EQ(xidChanged.count(), 0);
    bridge->indexProgress("VOL", 7, "done", 0);
    testing::pump();
    EXPECT_FALSE(perVolume.progress());
    EXPECT_EQ(xidChanged.count(), 1);
    EXPECT_TRUE(index.byVolume().empty());
    EXPECT_EQ(&index.progress("vol"), &perVolume);
}

TEST_F(BridgeTest, SnapshotListSizesAndSchedulePushes) {
    QSignalSpy listChanged(&snapshotList, &SnapshotListChangeTracker::latestChanged);
    bridge->snapshotsChanged("ABC");
    bridge->snapshotsChanged("ABC");
    testing::pump();
    // Identical changes are not merged; the sequence number rises to 2, which tells the repeat
    // from the first.
    EXPECT_EQ(listChanged.count(), 2);
    EXPECT_EQ(snapshotList.latest(), (SnapshotListChangeTracker::Change{"ABC", 2}));

    QSignalSpy sizesChanged(&sizes, &SnapshotSizesTracker::latestChanged);
    const std::string batch = R"([{"xid":5,"reclaimSizeBytes":100,"generation":1}])";
    // Equal batches both signal, and the malformed third adds nothing, hence 2 signals from 3
    // calls.
    bridge->snapshotSizesUpdate("ABC", Data{batch});
    bridge->snapshotSizesUpdate("ABC", Data{batch});
    bridge->snapshotSizesUpdate("ABC", Data{"[{]"});
    testing::pump();
    EXPECT_EQ(sizesChanged.count(), 2);
    ASSERT_TRUE(sizes.latest());
    EXPECT_EQ(sizes.latest()->volumeUUID, "ABC");
    EXPECT_EQ(sizes.latest()->updates.at(0).reclaimSizeBytes, 100u);

    // Messages run from m0 to m200, one more than the 200 entries kept, so the oldest, m0, drops
    // out.
    for (int i = 0; i < 201; ++i) bridge->scheduleEvent("ABC", "hourly", "created", "m" + std::to_string(i));
    testing::pump();
    ASSERT_EQ(schedule.entries().size(), 200u);
    EXPECT_EQ(schedule.entries().front().message, "m1");
    EXPECT_EQ(schedule.entries().back().message, "m200");
}

TEST_F(BridgeTest, AlarmsIngestActivityAndNotificationsReachTheInbox) {
    bridge->monitorAlarm("v", "n", "/", 500, 10, "s", "");
    testing::pump();
    EXPECT_EQ(ingests, 1);
    // An alarm counts as ingest activity but creates no free-space state for its volume.
    EXPECT_FALSE(freeSpace.state("v"));

    const std::string iso =
        R"({"id":"6F1C5B1E-0000-4000-8000-000000000001","timestamp":"2026-03-14T12:00:00Z","kind":"post","title":"T","message":"M","category":"info","importance":"critical","emailable":true})";
    std::string seconds = iso;
    // The 22 characters are the 20 of the timestamp plus its two quotes, so a bare number takes
    // their place and the JSON stays well formed.
    seconds.replace(seconds.find("\"2026-03-14T12:00:00Z\""), 22, "795182400");
    bridge->notificationPosted(Data{seconds});  // dates as numbers: dropped
    bridge->notificationPosted(Data{"garbage"});
    bridge->notificationPosted(Data{iso});
    testing::pump();
    ASSERT_EQ(inbox.ingested.size(), 1u);
    EXPECT_EQ(inbox.ingested[0].first.title, "T");
    EXPECT_TRUE(inbox.ingested[0].second);
}

TEST_F(BridgeTest, EventsAfterTheReceiverWentAreDropped) {
    // Separate targets let this case delete its context without touching the fixture's own.
    auto targets = std::make_shared<HelperEventTargets>();
    auto* gone = new QObject;
    targets->context = gone;
    targets->snapshotList = &snapshotList;
    HelperStatusBridge late(targets);
    late.snapshotsChanged("X");
    // The event is already queued here. Deleting the context before the pump cancels delivery,
    // although the tracker itself is still alive.
    delete gone;
    testing::pump();
    EXPECT_EQ(snapshotList.seq(), 0u);
}

TEST(RemainsMountedNotice, NamesTwoMountsAndCountsTheRest) {
    testing::ensureApplication();
    const std::string tail = " remains mounted because it was revealed in your file manager. Unmount it there when you are finished.";
    struct Case {
        std::vector<std::string> paths;
        std::string message;
    };
    // Names come from the last path component, with a trailing slash ignored. Beyond two, the rest
    // are counted: four paths give two names and "2 more".
    const std::vector<Case> cases = {
        {{"/media/Data@snap-1"}, "Data@snap-1" + tail},
        {{"/media/Data@snap-1/", "/media/Home@snap-2"}, "Data@snap-1, Home@snap-2" + tail},
        {{"/media/a@snap-1", "/media/b@snap-2", "/media/c@snap-3"}, "a@snap-1, b@snap-2 and 1 more" + tail},
        {{"/media/a@snap-1", "/media/b@snap-2", "/media/c@snap-3", "/media/d@snap-4"},
         "a@snap-1, b@snap-2 and 2 more" + tail},
    };
    for (const auto& c : cases) {
        // A new inbox and list for each case keep the expected count at exactly one post.
        InMemoryNotificationInbox inbox;
        std::vector<std::pair<std::string, std::string>> desktop;
        postSnapshotRemainsMountedNotice(c.paths, inbox, [&](const std::string& t, const std::string& b) {
            desktop.emplace_back(t, b);
        });
        testing::pump();
        ASSERT_EQ(inbox.posted.size(), 1u);
        const auto& p = inbox.posted[0];
        EXPECT_EQ(p.title, "Snapshot remains mounted");
        EXPECT_EQ(p.message, c.message);
        EXPECT_EQ(p.category, NotificationCategory::leftMounted);
        EXPECT_EQ(p.importance, NotificationImportance::normal);
        EXPECT_EQ(p.dedupeKey, std::optional<std::string>("leftMounted"));
        EXPECT_FALSE(p.volumeUUID || p.deepLink || p.cooldown);
        EXPECT_EQ(desktop, (std::vector<std::pair<std::string, std::string>>{{p.title, p.message}}));
    }
    // With no paths, neither the inbox nor the desktop callback is used.
    InMemoryNotificationInbox inbox;
    int desktop = 0;
    postSnapshotRemainsMountedNotice({}, inbox, [&](const std::string&, const std::string&) { ++desktop; });
    testing::pump();
    EXPECT_TRUE(inbox.posted.empty());
    EXPECT_EQ(desktop, 0);
}

}  // namespace
}  // namespace tr::app
