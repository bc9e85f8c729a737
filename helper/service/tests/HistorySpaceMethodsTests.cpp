// The usage total over played snapshot listings and size figures, and the
// refusals of every history body for a caller the helper cannot name: none
// of it needs a disk or the socket.
#include <gtest/gtest.h>

#include <limits>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/service/HistorySpaceMethods.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::service {
namespace {

// Drives the usage total and the caller-facing history bodies through hand-made sources, with
// lambdas standing in for the volume lookup, the snapshot listing, the size measurement and the
// caller's visibility. The first test runs a table through usageTotalForVolume, building sources
// and a size cache anew for each case. The second sends one caller without an identity through a
// table of history calls, then changes the same sources to check which refusal wins.
constexpr const char* kSpaceVolumeUUID = "0A1B2C3D-0000-4000-8000-000000000001";

// Echoes the UUID it is given, so a lookup through it cannot fail and a refusal has to come from
// somewhere else.
apfs::VolumeInfo played(const std::string& uuid) {
    apfs::VolumeInfo v;
    v.uuid = uuid;
    v.name = "Data";
    v.mountPoint = "/media/Data";
    return v;
}

TEST(UsageTotal, CountsTheVolumesOwnSnapshotsAndTheCachedTotal) {
    using Snapshots = std::vector<protocol::SnapshotRecord>;
    // The highest xid belongs to the system's snapshot and stands in the middle. Leaving it out
    // gives newest 70 and count 2 (xids 30 and 70); counting it would give 90 and 3.
    const Snapshots mixed{{.name = "com.brambleoak.tessarune.manual.x", .xid = 30},
                          {.name = "com.apple.os.update-9", .xid = 90},
                          {.name = "backup-7", .xid = 70}};
    // 2^64 - 1 does not fit the signed total. The last case expects it held at the int64_t
    // maximum, where a plain conversion would give -1.
    constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        std::string uuid;
        Snapshots snapshots;
        bool measuring;
        std::optional<uint64_t> measured;  // what the size layer answers
        int64_t code;                      // 0: answered
        // Empty means no figure is known, which differs from 0: with no snapshot left to count the
        // total is 0, even though the size layer would answer 5.
        std::optional<int64_t> total;
        uint64_t newest;
        int64_t count;
    } cases[] = {
        {"a malformed volume", "nope", mixed, true, 5, 1001, {}, 0, 0},
        {"no snapshots", kSpaceVolumeUUID, {}, true, 5, 0, 0, 0, 0},
        {"only the system's snapshots", kSpaceVolumeUUID, {{.name = "com.apple.os.update-1", .xid = 11}}, true, 5, 0, 0, 0, 0},
        {"measured", kSpaceVolumeUUID, mixed, true, 4096, 0, 4096, 70, 2},
        {"measuring off and nothing cached", kSpaceVolumeUUID, mixed, false, 4096, 0, std::nullopt, 70, 2},
        {"no figure", kSpaceVolumeUUID, mixed, true, std::nullopt, 0, std::nullopt, 70, 2},
        {"beyond the signed range", kSpaceVolumeUUID, mixed, true, kHuge, 0, std::numeric_limits<int64_t>::max(), 70, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory and cache, so the 4096 measured in one case cannot
        // answer the next, which has the same volume and snapshots but expects no figure.
        tr::testing::TempDir state;
        int measured = 0;
        // The callback refers to the counter and the case, so the cache is declared after the
        // counter and the directory and is destroyed before them.
        auto cache = apfs::SnapshotSizeCache::make(state.path(), [&](const apfs::VolumeInfo&, uint64_t, uint64_t) {
            ++measured;
            return c.measured;
        });
        int resolves = 0;
        UsageSources sources;
        sources.resolveVolume = [&](const std::string& uuid) -> Result<apfs::VolumeInfo> {
            ++resolves;
            return played(uuid);
        };
        sources.listSnapshots = [&](const apfs::VolumeInfo&) -> Result<std::vector<protocol::SnapshotRecord>> {
            return c.snapshots;
        };
        sources.measuring = [&] { return c.measuring; };
        sources.sizeCache = cache.get();
        auto usage = usageTotalForVolume(c.uuid, true, sources);
        if (c.code) {
            ASSERT_FALSE(usage);
            EXPECT_EQ(usage.error().code, c.code);
            EXPECT_EQ(usage.error().description, "Volume UUID is malformed");
            // The malformed UUID is refused before the volume lookup is tried.
            EXPECT_EQ(resolves, 0);
            continue;
        }
        ASSERT_TRUE(usage) << usage.error().description;
        EXPECT_EQ(usage->volumeUUID, c.uuid);
        EXPECT_EQ(usage->totalBytes, c.total);
        EXPECT_EQ(usage->newestXID, c.newest);
        EXPECT_EQ(usage->snapshotCount, c.count);
        if (!c.measuring) {
            EXPECT_EQ(measured, 0);
        }
    }
}

class HistoryBodies : public stores::testing::LoggedStateRootTest {};

// A caller without a uid gets 1099 from every history body, search and
// deleted files included, before anything of the history is read.
TEST_F(HistoryBodies, ACallerWithoutAUidGetsNoAnswerAnywhere) {
    auto history = history::SnapshotHistoryManager::create(apfs::APFSManager());
    ASSERT_TRUE(history) << history.error().description;
    HistoryQuerySources sources;
    sources.resolveVolume = [](const std::string& uuid) -> Result<apfs::VolumeInfo> { return played(uuid); };
    sources.history = *history;
    // The empty caller carries no uid, so forCaller answers with the identity error. Volume and
    // history are both in place here, so neither can be the reason for a refusal.
    sources.visibility = [](const apfs::VolumeInfo& v) { return HistoryVisibility::forCaller({}, v.mountPoint); };
    SearchCancellationRegistry registry;
    const std::string request = "0A1B2C3D-0000-4000-8000-0000000000AA";
    // The bodies return different result types; keeping just the error lets one table hold them
    // all. An answered call becomes an ok Status and fails the check below.
    auto status = [](const auto& result) { return result.ok() ? Status{} : Status(result.error()); };
    struct Case {
        const char* name;
        std::function<Status()> call;
    } cases[] = {
        {"versions", [&] { return status(fileVersionsForCaller(kSpaceVolumeUUID, "/a", sources)); }},
        {"union", [&] { return status(unionForCaller(kSpaceVolumeUUID, "/a", sources)); }},
        {"search", [&] { return status(searchForCaller(kSpaceVolumeUUID, "a", request, registry, sources)); }},
        {"deleted files", [&] { return status(deletedFilesForCaller(kSpaceVolumeUUID, 10, sources)); }},
        {"snapshot entries", [&] { return status(snapshotEntriesForCaller(kSpaceVolumeUUID, 1, "/", false, sources)); }},
        {"snapshot entry search", [&] { return status(snapshotEntriesForCaller(kSpaceVolumeUUID, 1, "a", true, sources)); }},
        {"space report", [&] { return status(spaceReportForCaller(kSpaceVolumeUUID, 0, sources)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = c.call();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().code, 1099);
        EXPECT_EQ(outcome.error().description, "Could not securely resolve the requesting user's identity");
    }

    // The space report's own refusals come first.
    auto malformed = spaceReportForCaller("nope", 0, sources);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().code, 1099);
    // The code is 1099 for the unknown caller too, so only the description shows which check
    // refused.
    EXPECT_EQ(malformed.error().description, "Malformed volume UUID");
    // Done after the loop, because the table's calls share these sources by reference. The UUID is
    // well formed this time and the caller still unknown, so the message shows that the history is
    // checked before the caller.
    sources.history.reset();
    auto noHistory = spaceReportForCaller(kSpaceVolumeUUID, 0, sources);
    ASSERT_FALSE(noHistory);
    EXPECT_EQ(noHistory.error().description, "Snapshot history is unavailable");
}

}  // namespace
}  // namespace tr::service
