// Volumes, the selected volume's listing with pushed sizes, usage totals,
// indexed XIDs and the auto-refresh.
#include <future>
#include <mutex>

#include "app/core/tests/ControllerHarness.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"

namespace tr::app::testing {
namespace {

void holdListings(client::testing::FakeHelper& helper) {
    helper.on(std::string(sel::listSnapshots), [](const json&) -> std::optional<json> { return std::nullopt; });
}

json listingReply(const std::vector<SnapshotRecord>& records) { return jsonTextReply(protocol::encodeJSON(records)); }

// ---- Coalescing, generations and the busy count ----

TEST_F(ControllerTest, ListingsCoalesceWithTheirForceFlagsOred) {
    select(kData);
    holdListings(helper);
    held = 1;
    controller->refreshSnapshots(kData, false);
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::listSnapshots).size() == 1; }));
    controller->refreshSnapshots(kData, true);
    controller->refreshSnapshots(kData, false);
    settle();
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), 1u);
    EXPECT_EQ(controller->relistRequested().at("V1"), true);
    helper.reply(callsOf(sel::listSnapshots)[0], listingReply({}));
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::listSnapshots).size() == 2; }));
    auto follow = callsOf(sel::listSnapshots)[1];
    EXPECT_EQ(follow.args, json::array({"V1", true, true}));
    held = 0;
    helper.reply(follow, listingReply({}));
    settle();
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), 2u);
    EXPECT_TRUE(controller->listingsInFlight().empty());
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(ControllerTest, AListingMadeStaleBySelectionPublishesNothingAndEndsBusy) {
    select(kData);
    holdListings(helper);
    held = 1;
    controller->refreshSnapshots(kData, false);
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::listSnapshots).size() == 1; }));
    EXPECT_TRUE(controller->isBusy());
    controller->setSelected(std::nullopt);
    EXPECT_TRUE(controller->snapshots().empty());
    EXPECT_FALSE(controller->isLoadingSnapshots());
    held = 0;
    helper.reply(callsOf(sel::listSnapshots)[0], listingReply({snapshot("a", 1)}));
    settle();
    EXPECT_TRUE(controller->snapshots().empty());
    // The stale listing still ends its share of the busy state; as a flag
    // cleared only by the current generation it stayed set for good.
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(ControllerTest, OverlappingOperationsKeepBusyUntilTheLastEnds) {
    select(kData);
    helper.on(std::string(sel::createSafetySnapshot), [](const json&) -> std::optional<json> { return std::nullopt; });
    held = 2;
    controller->createSnapshot(kData, "a", AppController::ManualSnapshotDisposition::expiring);
    controller->createSnapshot(kData, "b", AppController::ManualSnapshotDisposition::expiring);
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::createSafetySnapshot).size() == 2; }));
    auto creates = callsOf(sel::createSafetySnapshot);
    held = 1;
    helper.reply(creates[0], json::array({"snap-a", nullptr}));
    ASSERT_TRUE(settleUntil([&] { return controller->statusMessage() == "Created snap-a"; }));
    EXPECT_TRUE(controller->isBusy()) << "the second operation still runs";
    held = 0;
    helper.reply(creates[1], json::array({"snap-b", nullptr}));
    ASSERT_TRUE(settleUntil([&] { return controller->statusMessage() == "Created snap-b"; }));
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(ControllerTest, ListingOnlyForTheSelectedVolumeAndFailuresReportedWhenCurrent) {
    controller->refreshSnapshots(kData, false);
    settle();
    EXPECT_TRUE(callsOf(sel::listSnapshots).empty());
    select(kData);
    helper.answer(std::string(sel::listSnapshots), json::array({nullptr, errorJSON("No such volume.", 1010)}));
    controller->refreshSnapshots(kData, false);
    settle();
    EXPECT_EQ(controller->statusMessage(), "List failed: No such volume.");
    EXPECT_FALSE(controller->isLoadingSnapshots());
    helper.answer(std::string(sel::listSnapshots), json::array({dataArgText("not json"), nullptr}));
    controller->refreshSnapshots(kData, false);
    settle();
    EXPECT_EQ(controller->statusMessage().rfind("List failed: Failed to decode", 0), 0u) << controller->statusMessage();
    helper.answer(std::string(sel::listSnapshots), listingReply({snapshot("a", 1)}));
    controller->refreshSnapshots(kData, false);
    settle();
    EXPECT_EQ(controller->statusMessage(), "");
    EXPECT_EQ(controller->lastListedVolumeID(), "V1");
}

// ---- Sizes ----

TEST_F(ControllerTest, ListingsMergePushedAndShownSizes) {
    struct Case {
        const char* name;
        bool measure;
        std::vector<SnapshotRecord> shown, listed;
        std::vector<SnapshotSizeUpdate> pushed;
        std::vector<std::optional<uint64_t>> expectSizes;
        bool expectRefreshing;
    };
    const std::vector<Case> cases = {
        {"push newer than the listing", true, {snapshot("a", 1)}, {snapshot("a", 1, 10, 1)}, {{1, 20, 2}}, {20}, false},
        {"push older than the listing", true, {snapshot("a", 1)}, {snapshot("a", 1, 10, 3)}, {{1, 20, 2}}, {10}, false},
        {"shown size kept", true, {snapshot("a", 1, 7, 1)}, {snapshot("a", 1)}, {}, {7}, false},
        {"no size yet", true, {}, {snapshot("a", 1)}, {}, {std::nullopt}, true},
        {"sizes off", false, {snapshot("a", 1, 7, 1)}, {snapshot("a", 1)}, {{1, 20, 2}}, {std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller = std::make_unique<AppController>(services());
        auto stored = toJSON(HelperSettings::defaults());
        stored["measureSnapshotSizes"] = c.measure;
        helper.answer(std::string(sel::getHelperSettings), dataReply(stored.dump()));
        controller->loadHelperSettings();
        select(kData);
        controller->publishListing(kData, c.shown);
        controller->applySnapshotSizeUpdate("v1", c.pushed);
        controller->publishListing(kData, c.listed);
        std::vector<std::optional<uint64_t>> got;
        for (const auto& s : controller->snapshots()) got.push_back(s.reclaimSizeBytes);
        EXPECT_EQ(got, c.expectSizes);
        EXPECT_EQ(controller->isRefreshingSizes(), c.expectRefreshing);
    }
    advance(10s, 1s);
    EXPECT_FALSE(controller->isRefreshingSizes()) << "the waiting state ends after 10 seconds";
}

TEST_F(ControllerTest, SizePushesKeepTheNewestGenerationAndTouchOnlyTheShownVolume) {
    select(kData);
    controller->publishListing(kData, {snapshot("a", 1), snapshot("b", 2)});
    int changes = 0;
    QObject::connect(controller.get(), &AppController::snapshotsChanged, [&] { ++changes; });
    controller->applySnapshotSizeUpdate("V1", {{1, 100, 5}});
    EXPECT_EQ(controller->snapshots()[0].reclaimSizeBytes, 100u);
    controller->applySnapshotSizeUpdate("V1", {{1, 50, 4}, {9, 1, 1}});
    EXPECT_EQ(controller->latestSizePushes().at("v1").at(1).reclaimSizeBytes, 100u);
    EXPECT_EQ(changes, 1) << "a push that changes nothing publishes nothing";
    controller->applySnapshotSizeUpdate("V2", {{2, 5, 1}});
    EXPECT_EQ(controller->snapshots()[1].reclaimSizeBytes, std::nullopt);
    EXPECT_EQ(controller->latestSizePushes().at("v2").size(), 1u);
    // The next listing forgets pushes of snapshots that are gone.
    controller->publishListing(kData, {snapshot("a", 1)});
    EXPECT_EQ(controller->latestSizePushes().at("v1").size(), 1u);
    EXPECT_EQ(controller->latestSizePushes().at("v2").size(), 1u);
}

// ---- Volumes ----

TEST_F(ControllerTest, DefaultVolumeRules) {
    auto internal = [](APFSVolume v, bool data) {
        v.isInternal = true;
        v.isAPFSData = data;
        return v;
    };
    auto plain = [](APFSVolume v) {
        v.isAPFSData = false;
        return v;
    };
    struct Case {
        const char* name;
        std::vector<APFSVolume> list;
        std::optional<std::string> home;
        std::optional<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"home volume before root", {kData, volume("H", "Home", "/home")}, "/home", "H"},
        {"root", {plain(kOther), kData}, "/home", "V1"},
        {"internal data", {plain(kOther), internal(volume("I", "I", "/srv"), true)}, std::nullopt, "I"},
        {"internal", {plain(kOther), internal(volume("J", "J", "/srv"), false)}, std::nullopt, "J"},
        {"first", {plain(kOther), plain(volume("K", "K", std::nullopt))}, std::nullopt, "V2"},
        {"none", {}, "/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = AppController::defaultVolume(c.list, c.home);
        EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.expect);
    }
}

TEST_F(ControllerTest, VolumeListChangesCountByIdAndMountPath) {
    scanned = {kData, kOther};
    controller->refreshVolumes(false);
    settle();
    ASSERT_EQ(spotlightSyncs.size(), 1u);
    EXPECT_EQ(controller->selected()->id, "V1");
    size_t lists = callsOf(sel::listSnapshots).size(), usage = callsOf(sel::snapshotUsageTotal).size();
    EXPECT_EQ(lists, 1u);

    auto bigger = kData;
    bigger.availableBytes = 5;
    scanned = {kOther, bigger};
    controller->refreshVolumes(false);
    settle();
    EXPECT_EQ(spotlightSyncs.size(), 1u) << "order and sizes do not count";
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), lists);
    EXPECT_EQ(callsOf(sel::snapshotUsageTotal).size(), usage);
    EXPECT_EQ(controller->selected()->availableBytes, 5) << "the fresh record is selected";
    EXPECT_TRUE(controller->isAutoRefreshing());

    auto moved = kOther;
    moved.mountPath = "/media/elsewhere";
    scanned = {bigger, moved};
    controller->refreshVolumes(false);
    settle();
    EXPECT_EQ(spotlightSyncs.size(), 2u);

    scanned = {};
    controller->refreshVolumes(false);
    settle();
    EXPECT_FALSE(controller->selected());
    EXPECT_TRUE(controller->snapshots().empty());
    EXPECT_FALSE(controller->isAutoRefreshing());
}

// Every disk event on the machine asks for a listing. While one runs (a
// mount that does not answer may hold it up for good) the asks make one
// listing after it, not one more worker each, and that one's result is
// applied.
TEST_F(ControllerTest, OneVolumeListingAtATimeWithOneMoreAfterIt) {
    ManualOffloader scansHeld;
    scanOffloader = &scansHeld;
    controller = std::make_unique<AppController>(services());
    scanned = {kData};
    for (int i = 0; i < 100; ++i) controller->refreshVolumes(false);
    settle();
    ASSERT_EQ(scansHeld.work.size(), 1u) << "a listing per event";
    EXPECT_TRUE(controller->isLoadingVolumes());
    scansHeld.runAt(0);
    settle();
    ASSERT_TRUE(controller->selected());
    EXPECT_EQ(controller->selected()->id, "V1");
    ASSERT_EQ(scansHeld.work.size(), 2u) << "the asks made meanwhile";
    EXPECT_TRUE(controller->isLoadingVolumes());
    scanned = {kOther};
    scansHeld.runAt(1);
    settle();
    EXPECT_EQ(controller->selected()->id, "V2");
    EXPECT_EQ(scansHeld.work.size(), 2u) << "nothing was asked during the second";
    EXPECT_FALSE(controller->isLoadingVolumes());

    // A full reload started meanwhile brings the newer list: the running
    // listing's answer is dropped.
    controller->refreshVolumes(false);
    ASSERT_EQ(scansHeld.work.size(), 3u);
    scanned = {kData};
    controller->reloadVolumesThenSnapshots(false);
    ASSERT_EQ(scansHeld.work.size(), 4u);
    scansHeld.runAt(3);
    settle();
    EXPECT_EQ(controller->selected()->id, "V1");
    scanned = {kOther};
    scansHeld.runAt(2);
    settle();
    EXPECT_EQ(controller->selected()->id, "V1") << "the older listing's result is dropped";
}

// The used and free space of the volumes follow each listing of the
// selected volume (the selection lists it) and each free-space report of
// the helper; a scan that finds other volumes leaves the list to the
// volume refresh.
TEST_F(ControllerTest, SpaceFiguresFollowListingsAndFreeSpaceReports) {
    auto data = kData;
    auto wrote = [&](int64_t used) {
        data.totalBytes = 1000;
        data.usedBytes = used;
        data.availableBytes = 1000 - used;
        scanned = {data, kOther};
    };
    wrote(200);
    controller->bootstrap();
    goOnline();
    settle();
    controller->recheckAccessAndReload(kOther);
    settle();
    controller->recheckAccessAndReload(data);
    settle();
    ASSERT_EQ(controller->selected()->availableBytes, 800);

    // A listing right after a scan scans nothing more.
    const int scansBefore = scans;
    controller->refreshSnapshots(data, false);
    settle();
    EXPECT_EQ(scans, scansBefore);

    wrote(500);
    clock.advance(3s);
    controller->refreshSnapshots(data, false);
    settle();
    EXPECT_EQ(controller->selected()->availableBytes, 500) << "after a listing";
    EXPECT_EQ(controller->volumes().front().usedBytes, 500);

    wrote(900);
    protocol::VolumeFreeSpaceState report;
    report.volumeUUID = "v1";
    report.totalBytes = 1000;
    report.freeBytes = 100;
    freeSpaceStates.update({report});
    settle();
    EXPECT_EQ(controller->selected()->availableBytes, 100) << "after a free-space report";

    wrote(950);
    scanned.pop_back();
    report.freeBytes = 50;
    freeSpaceStates.update({report});
    settle();
    EXPECT_EQ(controller->volumes().size(), 2u) << "the figures never change the list";
    EXPECT_EQ(controller->selected()->availableBytes, 100);
}

// Each activity poll reads the selected volume's space from its file
// system's statistics: a write shows within one poll, with no listing, no
// free-space report and no scan.
TEST_F(ControllerTest, TheActivityPollReadsTheSelectedVolumesSpace) {
    auto data = kData;
    data.totalBytes = 1000;
    data.usedBytes = 200;
    data.availableBytes = 800;
    auto other = kOther;
    other.availableBytes = 7;
    scanned = {data, other};
    space["/"] = {1000, 800, 200};
    controller->bootstrap();
    goOnline();
    settle();
    controller->recheckAccessAndReload(data);
    settle();
    ASSERT_EQ(controller->selected()->availableBytes, 800);
    auto shown = [&](const std::string& id) {
        for (const auto& v : controller->volumes())
            if (v.id == id) return v;
        return APFSVolume{};
    };

    const int scansBefore = scans;
    space["/"] = {1000, 300, 700};
    space["/media/other"] = {1000, 1000, 0};
    advance(5100ms);
    EXPECT_EQ(controller->selected()->availableBytes, 300);
    EXPECT_EQ(controller->selected()->usedBytes, 700);
    EXPECT_EQ(shown("V1").availableBytes, 300) << "the sidebar's record too";
    EXPECT_EQ(shown("V2").availableBytes, 7) << "only the selected volume is read";
    EXPECT_EQ(scans, scansBefore);

    // Unreadable statistics (the volume went) change nothing.
    space.erase("/");
    advance(5100ms);
    EXPECT_EQ(controller->selected()->availableBytes, 300);

}

// A listing whose reading of a mount was late shows that volume late, not
// with the figures of the listing before as if fresh; the poll's next reading
// that answers brings its figures back.
TEST_F(ControllerTest, AVolumeListedLateShowsLateUntilAReadingAnswers) {
    auto data = kData;
    data.totalBytes = 1000;
    data.usedBytes = 200;
    data.availableBytes = 800;
    scanned = {data, kOther};
    controller->bootstrap();
    goOnline();
    settle();
    controller->recheckAccessAndReload(data);
    settle();
    ASSERT_EQ(controller->selected()->availableBytes, 800);

    auto late = kData;
    late.figuresLate = true;
    scanned = {late, kOther};
    controller->refreshVolumes(false);
    settle();
    ASSERT_TRUE(controller->selected());
    EXPECT_TRUE(controller->selected()->figuresLate);
    EXPECT_EQ(controller->selected()->availableBytes, 0) << "no old figure as if fresh";
    EXPECT_TRUE(controller->volumes().front().figuresLate) << "the sidebar's record too";

    space["/"] = {1000, 300, 700};
    advance(5100ms);
    EXPECT_FALSE(controller->selected()->figuresLate);
    EXPECT_EQ(controller->selected()->availableBytes, 300);
}

// A read answers for the records it was taken for: a folder that is no
// longer the volume's mount measures the file system below it, and a
// listing applied while the read ran brings newer figures than the read's.
TEST_F(ControllerTest, ASpaceReadAppliesOnlyWhileItsPathIsStillTheVolumesMount) {
    auto other = kOther;
    other.totalBytes = 1000;
    other.usedBytes = 200;
    other.availableBytes = 800;
    other.fileSystemID = 7;
    scanned = {kData, other};
    space["/media/other"] = {1000, 800, 200, 7};
    controller->bootstrap();
    goOnline();
    settle();
    controller->recheckAccessAndReload(other);
    settle();
    ASSERT_EQ(controller->selected()->id, "V2");
    auto listed = [&] {
        for (const auto& v : controller->volumes())
            if (v.id == "V2") return v.availableBytes;
        return int64_t(-1);
    };

    // Unmounted before the read: the folder now lies on "/".
    space["/media/other"] = {50'000, 3, 49'997, 1};
    advance(5100ms);
    EXPECT_EQ(controller->selected()->availableBytes, 800);
    EXPECT_EQ(listed(), 800);

    // Mounted again; a listing lands between the read and its answer.
    space["/media/other"] = {1000, 300, 700, 7};
    auto fresher = other;
    fresher.availableBytes = 500;
    fresher.usedBytes = 500;
    duringSpaceRead = [&] {
        scanned = {kData, fresher};
        controller->refreshVolumes(false);
    };
    advance(5000ms);
    EXPECT_EQ(controller->selected()->availableBytes, 500);
    EXPECT_EQ(listed(), 500);

    // The next read is the volume's own and applies.
    advance(5100ms);
    EXPECT_EQ(controller->selected()->availableBytes, 300);
    EXPECT_EQ(listed(), 300);
}

// One reading gives the statistics and the quota figures of every volume of
// the selected volume's file system: a sibling written and emptied between
// readings moves its own Used and df's figures, never the selected volume's
// Used, and the Used figures never add up to more than df's used bytes.
TEST_F(ControllerTest, OneReadingGivesEveryVolumeOfTheFileSystemItsQuotaFigure) {
    auto onLoop0 = [](std::string id, std::string mount, std::string bsd, int64_t own) {
        auto v = volume(std::move(id), "vol", std::move(mount));
        v.bsdName = std::move(bsd);
        v.container = "loop0";
        v.totalBytes = 10'000'000'000;
        v.usedBytes = 440'000'000;
        v.availableBytes = 9'000'000'000;
        v.ownUsedBytes = own;
        v.otherVolumesUsedBytes = 0;
        return v;
    };
    const auto a = onLoop0("VA", "/media/a", "loop0s256", 209'700'000);
    const auto b = onLoop0("VB", "/media/b", "loop0s257", 16'384);
    const auto top = onLoop0("VT", "/media/top", "loop0s5", 16'384);
    auto elsewhere = volume("VZ", "other", "/media/z");
    elsewhere.bsdName = "loop1s5";
    elsewhere.container = "loop1";
    elsewhere.usedBytes = 5;
    scanned = {a, b, top, elsewhere};
    controller->bootstrap();
    goOnline();
    settle();
    controller->recheckAccessAndReload(a);
    settle();
    auto shown = [&](const std::string& id) {
        for (const auto& v : controller->volumes())
            if (v.id == id) return v;
        return APFSVolume{};
    };
    auto reading = [&](int64_t dfUsed, int64_t bOwn) {
        volumes::SpaceFigures f{10'000'000'000, 10'000'000'000 - dfUsed - 9'500'000, dfUsed};
        f.quotaUsedBytes = {{"loop0s256", 209'700'000}, {"loop0s257", bOwn}, {"loop0s5", 16'384}};
        space["/media/a"] = f;
    };

    const int scansBefore = scans;
    for (const auto& [dfUsed, bOwn] :
         std::vector<std::pair<int64_t, int64_t>>{{1'940'000'000, 1'500'016'384}, {440'000'000, 16'384}}) {
        SCOPED_TRACE(bOwn);
        reading(dfUsed, bOwn);
        advance(5100ms);
        EXPECT_EQ(volumes::volumeUsedBytes(*controller->selected()), 209'700'000) << "the selected volume's Used";
        EXPECT_EQ(controller->selected()->usedBytes, dfUsed);
        EXPECT_EQ(volumes::volumeUsedBytes(shown("VB")), bOwn) << "the sibling's own figure, from the same reading";
        EXPECT_EQ(shown("VB").usedBytes, dfUsed);
        int64_t sum = 0;
        for (const char* id : {"VA", "VB", "VT"}) sum += volumes::volumeUsedBytes(shown(id));
        EXPECT_LE(sum, dfUsed);
        EXPECT_EQ(shown("VZ").usedBytes, 5) << "another file system keeps its figures";
    }
    EXPECT_EQ(scans, scansBefore) << "the reading brought the quota figures; no scan was needed";
}

// A read that never returns (a hung mount) holds up its own volume's
// figures only: another volume's space and quota state still follow.
TEST_F(ControllerTest, AReadThatNeverReturnsHoldsUpOnlyItsOwnVolume) {
    ThreadOffloader scansOnThreads;
    std::mutex lock;
    std::map<std::string, volumes::SpaceFigures> figures;
    std::map<std::string, bool> quotasOff;
    std::promise<void> unblock;
    std::shared_future<void> hung = unblock.get_future().share();
    scanOffloader = &scansOnThreads;
    auto s = services();
    s.measureSpace = [&](const std::string& path,
                         const std::vector<std::string>&) -> std::optional<volumes::SpaceFigures> {
        if (path == "/media/stuck") hung.wait();
        std::lock_guard guard(lock);
        if (auto it = figures.find(path); it != figures.end()) return it->second;
        return std::nullopt;
    };
    s.quotasOff = [&](const std::string& path) -> std::optional<bool> {
        if (path == "/media/stuck") hung.wait();
        std::lock_guard guard(lock);
        if (auto it = quotasOff.find(path); it != quotasOff.end()) return it->second;
        return std::nullopt;
    };
    controller = std::make_unique<AppController>(s);
    auto stuck = volume("V3", "Stuck", "/media/stuck");
    auto other = kOther;
    other.totalBytes = 1000;
    other.availableBytes = 800;
    other.usedBytes = 200;
    scanned = {stuck, other};
    {
        std::lock_guard guard(lock);
        figures["/media/other"] = {1000, 800, 200};
        quotasOff["/media/other"] = false;
    }
    controller->bootstrap();
    goOnline();
    ASSERT_TRUE(settleUntil([&] { return controller->volumes().size() == 2; }));
    controller->setSelected(stuck);
    advance(5100ms);  // the stuck volume's space and quota reads start and never return
    ASSERT_TRUE(settleUntil([&] { return scansOnThreads.inFlight == 2; }));
    // Moves the clock a poll at a time; every read but the stuck two answers
    // before the next step.
    auto pollsUntil = [&](auto done) {
        for (int poll = 0; poll < 2 && !done(); ++poll) {
            for (int i = 0; i < 51; ++i) {
                clock.advance(100ms);
                settle();
            }
            settleUntil([&] { return scansOnThreads.inFlight == 2; });
        }
        return done();
    };

    controller->setSelected(other);
    {
        std::lock_guard guard(lock);
        figures["/media/other"] = {1000, 300, 700};
        quotasOff["/media/other"] = true;
    }
    auto listedOther = [&] {
        for (const auto& v : controller->volumes())
            if (v.id == "V2") return v;
        return APFSVolume{};
    };
    EXPECT_TRUE(pollsUntil([&] { return controller->selected()->availableBytes == 300; }))
        << "the other volume's space follows a write within two polls";
    EXPECT_TRUE(pollsUntil([&] { return listedOther().quotasOff; })) << "and its quota state";

    unblock.set_value();
    ASSERT_TRUE(settleUntil([&] { return scansOnThreads.inFlight == 0; }));
    controller.reset();
}

// Per-volume quota figures have no statistic of their own: only a full scan
// (diskutil's listing and a look at each device) reads them, and btrfs
// updates them only at its commits. On a live volume the figures move at
// almost every poll; the scan runs at most once a minute, and the last move
// is still read within a minute after the figures came to rest.
TEST_F(ControllerTest, QuotaFiguresAreScannedAtMostOnceAMinute) {
    auto data = kData;
    data.totalBytes = 1000;
    data.usedBytes = 200;
    data.availableBytes = 800;
    data.ownUsedBytes = 150;
    scanned = {data, kOther};
    space["/"] = {1000, 800, 200};
    controller->bootstrap();
    goOnline();
    settle();
    controller->recheckAccessAndReload(data);
    settle();
    ASSERT_EQ(controller->selected()->ownUsedBytes, 150);

    // Three minutes of writes, the figures different at every poll.
    const int scansBefore = scans;
    int64_t used = 200;
    for (int poll = 0; poll < 36; ++poll) {
        used += 10;
        data.ownUsedBytes = used - 50;
        data.usedBytes = used;
        data.availableBytes = 1000 - used;
        scanned = {data, kOther};
        space["/"] = {1000, 1000 - used, used};
        advance(5s, 500ms);
        ASSERT_EQ(controller->selected()->usedBytes, used) << "the statfs figures follow every poll";
    }
    EXPECT_LE(scans - scansBefore, 3) << "at most one scan a minute";
    EXPECT_GE(scans - scansBefore, 2) << "the quota figures still follow";

    // The writes stop: the last move's quota figure shows within a minute.
    advance(65s, 500ms);
    EXPECT_EQ(controller->selected()->ownUsedBytes, used - 50);
    const int scansAtRest = scans;
    advance(120s, 1s);
    EXPECT_EQ(scans, scansAtRest) << "figures at rest scan nothing";
}

// ---- Usage totals and indexed XIDs ----

TEST_F(ControllerTest, UsageTotalsAskSelectedFirstAndSkipBackupAndOtherKinds) {
    auto backup = volume("B", "Backup", "/media/b");
    backup.role = "BackUp";
    auto ext4 = volume("E", "Plain", "/media/e", "ext4");
    controller->applyVolumes({kOther, backup, ext4, kData}, false, false);
    controller->setSelected(kData);
    helper.on(std::string(sel::snapshotUsageTotal), [](const json& args) -> std::optional<json> {
        if (args[0] == "V2") return json::array({nullptr, errorJSON("busy")});
        protocol::VolumeSnapshotUsage u;
        u.volumeUUID = args[0].get<std::string>();
        u.totalBytes = 42;
        return dataReply(protocol::encodeJSON(u));
    });
    controller->refreshSnapshotUsageTotals(false);
    settle();
    auto asked = callsOf(sel::snapshotUsageTotal);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].args, json::array({"V1", false}));
    EXPECT_EQ(asked[1].args, json::array({"V2", false}));
    EXPECT_EQ(controller->snapshotUsage("v1"), 42);
    EXPECT_EQ(controller->snapshotUsage("V2"), std::nullopt);
    EXPECT_EQ(controller->statusMessage(), "");
}

TEST_F(ControllerTest, IndexedXIDsApplyOnlyToTheStillSelectedVolume) {
    select(kData);
    controller->publishListing(kData, {snapshot("a", 1), snapshot("b", 2)});
    helper.answer(std::string(sel::indexedXIDs), json::array({dataArg(json::array({2})), nullptr}));
    controller->refreshIndexedXIDs("V2");
    settle();
    EXPECT_TRUE(callsOf(sel::indexedXIDs).empty());
    controller->refreshIndexedXIDs("V1");
    settle();
    EXPECT_FALSE(controller->snapshots()[0].isIndexed);
    EXPECT_TRUE(controller->snapshots()[1].isIndexed);

    helper.on(std::string(sel::indexedXIDs), [](const json&) -> std::optional<json> { return std::nullopt; });
    held = 1;
    controller->refreshIndexedXIDs("V1");
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::indexedXIDs).size() == 2; }));
    controller->setSelected(kOther);
    controller->publishListing(kOther, {snapshot("c", 2)});
    held = 0;
    helper.reply(callsOf(sel::indexedXIDs)[1], json::array({dataArg(json::array()), nullptr}));
    settle();
    EXPECT_FALSE(controller->snapshots()[0].isIndexed);
}

// A listing reads the seals when it runs; an index run can end between that
// and its answer. Whichever of the two reads was sent later holds.
TEST_F(ControllerTest, TheLaterSentOfAListingAndAnIndexedReadDecidesTheSeals) {
    select(kData);
    controller->publishListing(kData, {snapshot("a", 1), snapshot("b", 2)});
    holdListings(helper);
    held = 1;
    controller->refreshSnapshots(kData, false);
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::listSnapshots).size() == 1; }));
    helper.answer(std::string(sel::indexedXIDs), json::array({dataArg(json::array({1, 2})), nullptr}));
    controller->refreshIndexedXIDs("V1");
    settle();
    ASSERT_TRUE(controller->snapshots()[0].isIndexed);
    held = 0;
    helper.reply(callsOf(sel::listSnapshots)[0], listingReply({snapshot("a", 1), snapshot("b", 2), snapshot("c", 3)}));
    settle();
    ASSERT_EQ(controller->snapshots().size(), 3u);
    EXPECT_TRUE(controller->snapshots()[0].isIndexed) << "the older listing cleared a newer seal";
    EXPECT_TRUE(controller->snapshots()[1].isIndexed);
    EXPECT_FALSE(controller->snapshots()[2].isIndexed);

    // The other order: an indexed read answering after a later listing.
    helper.on(std::string(sel::indexedXIDs), [](const json&) -> std::optional<json> { return std::nullopt; });
    held = 1;
    controller->refreshIndexedXIDs("V1");
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::indexedXIDs).size() == 2; }));
    auto indexedC = snapshot("c", 3);
    indexedC.isIndexed = true;
    helper.answer(std::string(sel::listSnapshots), listingReply({snapshot("a", 1), snapshot("b", 2), indexedC}));
    controller->refreshSnapshots(kData, false);
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::listSnapshots).size() == 2; }));
    settle();
    held = 0;
    helper.reply(callsOf(sel::indexedXIDs)[1], json::array({dataArg(json::array({1, 2})), nullptr}));
    settle();
    EXPECT_FALSE(controller->snapshots()[0].isIndexed);
    EXPECT_TRUE(controller->snapshots()[2].isIndexed) << "the older indexed read overrode a newer listing";
}

// ---- Auto-refresh ----

// The auto-refresh takes the schedule from the application's store: a
// listing 75 s after the next snapshot is due, and no call of its own.
TEST_F(ControllerTest, AutoRefreshListsSeventyFiveSecondsAfterTheNextSnapshot) {
    clock.setWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + 50 * 60)));
    SchedulePolicy hourly = SchedulePolicy::defaults();
    hourly.enabledCadences = {SnapshotCadence::hourly};
    helper.answer(std::string(sel::getSchedule), dataReply(toJSON(hourly).dump()));
    helper.answer(std::string(sel::listSchedules), dataReply(json{{kData.id, toJSON(hourly)}}.dump()));
    ClientVolumeEndpoint endpoint(controller.get(), client, calls);
    ScheduleStore schedules(endpoint);
    controller->followSchedules(schedules);
    schedules.load(kData.id);
    schedules.loadListed(kData.id);
    settle();
    ASSERT_TRUE(schedules.isOn(kData.id));
    const size_t reads = callsOf(sel::getSchedule).size();
    select(kData);  // starts the loop
    size_t lists = callsOf(sel::listSnapshots).size();
    advance(10min + 74s, 1s);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), lists);
    advance(2s, 1s);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), lists + 1);
    EXPECT_EQ(callsOf(sel::getSchedule).size(), reads) << "the controller read the schedule itself";
}

// Every volume refresh (each disk event on the machine) starts the loop
// again: none calls the helper for the schedule, which it logs. Until the
// store knows the schedule nothing is listed on it; once it does, the loop
// follows at once.
TEST_F(ControllerTest, AutoRefreshAsksTheHelperNothingAndFollowsTheStore) {
    clock.setWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + 50 * 60)));
    helper.answer(std::string(sel::getSchedule), json::array({nullptr, errorJSON("down")}));
    helper.answer(std::string(sel::listSchedules), json::array({nullptr, errorJSON("down")}));
    ClientVolumeEndpoint endpoint(controller.get(), client, calls);
    ScheduleStore schedules(endpoint);
    controller->followSchedules(schedules);
    select(kData);
    for (int i = 0; i < 20; ++i) controller->applyVolumes({kData}, false, true);
    settle();
    EXPECT_TRUE(callsOf(sel::getSchedule).empty());
    const size_t lists = callsOf(sel::listSnapshots).size();
    advance(301s, 1s);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), lists) << "an unknown schedule promised a snapshot";
    EXPECT_TRUE(callsOf(sel::getSchedule).empty());

    SchedulePolicy hourly = SchedulePolicy::defaults();
    hourly.enabledCadences = {SnapshotCadence::hourly};
    helper.answer(std::string(sel::getSchedule), dataReply(toJSON(hourly).dump()));
    helper.answer(std::string(sel::listSchedules), dataReply(json{{kData.id, toJSON(hourly)}}.dump()));
    schedules.load(kData.id);
    schedules.loadListed(kData.id);
    settle();
    ASSERT_TRUE(schedules.isOn(kData.id));
    // 50:00 + 5:01 now; the next hourly one at 60:00, listed 75 s later.
    advance(5min + 73s, 1s);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), lists);
    advance(3s, 1s);
    EXPECT_EQ(callsOf(sel::listSnapshots).size(), lists + 1);

    controller->setSelected(kOther);
    EXPECT_FALSE(controller->isAutoRefreshing());
    controller->setSelected(std::nullopt);
    int ticks = controller->refreshTick();
    controller->restartSnapshotAutoRefresh();
    EXPECT_EQ(controller->refreshTick(), ticks);
}

}  // namespace
}  // namespace tr::app::testing
