/*
 * Checks the scheduler's bookkeeping without touching any file: event names and map keys, the
 * inventory built from a snapshot listing, and the counters that decide whether rotation is due.
 * Volume ids are accepted in either case throughout the keys and counters. The inventory takes its
 * listing from a callback, so the tests can supply records or an error directly.
 */
#include <gtest/gtest.h>

#include "helper/stores/SchedulerState.hpp"

using namespace tr;
using namespace tr::scheduler;

namespace {

TEST(SchedulerState, EventKindsAndKeys) {
    struct Case { ScheduleEventKind kind; int value; const char* raw; };
    // Pins both the number and the text of each event kind, so reordering the enum or rewording a
    // name fails here.
    const Case cases[] = {
        {ScheduleEventKind::skippedLowSpace, 0, "skipped_low_space"},
        {ScheduleEventKind::createFailed, 1, "create_failed"},
        {ScheduleEventKind::softCeilingExceeded, 2, "soft_ceiling_exceeded"},
        {ScheduleEventKind::pruned, 3, "prune_completed"},
        {ScheduleEventKind::noPruneCandidates, 4, "no_prune_candidates"},
        {ScheduleEventKind::snapshotsDiscovered, 5, "snapshots_discovered"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.kind), c.value);
        EXPECT_EQ(eventRaw(c.kind), c.raw);
    }
    EXPECT_EQ(attemptKey("ABC-D", SnapshotCadence::hourly), "abc-d|hourly");
    EXPECT_EQ(reportKey("ABC-D", ScheduleEventKind::createFailed, SnapshotCadence::daily), "abc-d|create_failed|daily");
    // Without a cadence the last separator remains, so the key still has three parts.
    EXPECT_EQ(reportKey("ABC-D", ScheduleEventKind::noPruneCandidates), "abc-d|no_prune_candidates|");
}

TEST(SchedulerState, InventoryHoldsOnlyTheSystemsOwnSnapshots) {
    // Differs on purpose from the 700000000 composed into the hourly name, so the result shows
    // which of the two dates was used.
    const Date created{800000000};
    const std::string hourly = SnapshotNameInfo::compose(SnapshotNameInfo::Kind::automatic(SnapshotCadence::hourly), "",
                                                         Date{700000000});
    const std::string manual = SnapshotNameInfo::compose(SnapshotNameInfo::Kind::manual(), "Label", created);
    const std::string safety = SnapshotNameInfo::compose(SnapshotNameInfo::Kind::safety(), "", created);
    // Five records go in and three come out: the two whose names are not in the system's own form
    // are dropped, and the others keep their order.
    std::vector<protocol::SnapshotRecord> listed(5);
    listed[0].name = hourly;
    listed[0].xid = 10;
    listed[0].createdAt = created;  // the reported date, not the one in the name
    listed[1].name = "timeshift:2026-12-01_10-00-00";
    listed[2].name = manual;
    listed[2].xid = 12;
    listed[2].createdAt = created;
    listed[3].name = "@GMT-2026.12.01-10.00.00";
    listed[4].name = safety;
    listed[4].xid = 14;
    listed[4].createdAt = created;

    auto got = inventory("VOL", [&]() -> Result<std::vector<protocol::SnapshotRecord>> { return listed; });
    ASSERT_TRUE(got);
    const std::vector<ParsedSnapshot> expected = {
        {hourly, 10, created, SnapshotNameInfo::Kind::automatic(SnapshotCadence::hourly)},
        {manual, 12, created, SnapshotNameInfo::Kind::manual()},
        {safety, 14, created, SnapshotNameInfo::Kind::safety()},
    };
    EXPECT_EQ(*got, expected);

    // A failed listing must stay distinct from a volume without snapshots, which gives an empty
    // list below.
    auto failed = inventory("VOL", []() -> Result<std::vector<protocol::SnapshotRecord>> {
        return TessaruneError::make(TessaruneErrorCode::snapshotListFailed, "listing failed");
    });
    EXPECT_FALSE(failed);  // no inventory, not an empty one
    auto empty = inventory("VOL", []() -> Result<std::vector<protocol::SnapshotRecord>> {
        return std::vector<protocol::SnapshotRecord>{};
    });
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(SchedulerState, SetGenerationsShareOneCounterPerVolume) {
    // Two bumps bring the counter from 0 to 2. Recording 2 as pruned means no rotation is due,
    // until the next bump moves the counter past it.
    SetGenerations g;
    EXPECT_EQ(g.current("AbC"), 0u);
    // Due even at generation 0, because nothing has been recorded as pruned yet.
    EXPECT_TRUE(g.needsRotation("abc"));  // after a restart rotation runs once
    g.bump("ABC");
    g.bump("abc");
    EXPECT_EQ(g.current("aBc"), 2u);
    g.recordPruned("ABC", g.current("abc"));
    EXPECT_FALSE(g.needsRotation("abc"));
    g.bump("abc");
    EXPECT_TRUE(g.needsRotation("ABC"));
    EXPECT_EQ(g.current("other"), 0u);
}

}  // namespace
