// The free-space tick and low-space pruning.
#include "helper/scheduler/tests/SchedulerTestSupport.hpp"

namespace tr::scheduler::testing {
namespace {

using namespace std::chrono_literals;
using SnapshotNameInfo::Kind;
constexpr int64_t kGB = 1'000'000'000;

class LowSpaceTest : public SchedulerTest {
public:
    void SetUp() override {
        SchedulerTest::SetUp();
        setNow(Date{800000000});
        policy.lowSpaceBytes = 10 * kGB;
        policy.protectForeignSnapshots = false;
        storePolicy(policy);
        listVolume();
    }
    uint64_t plant(const std::string& name, double createdAt, int64_t held = 0) {
        return layer.plant(kVolume, name, Date{createdAt}, held);
    }
    std::string manual(double at) { return SnapshotNameInfo::compose(Kind::manual(), "", Date{at}); }
    std::string hourly(double at) { return autoName(SnapshotCadence::hourly, Date{at}); }
    void prune() { scheduler->pruneForLowSpace(kVolume, info(), policy); }
    SchedulePolicy policy;
};

TEST_F(LowSpaceTest, ThresholdIsStrict) {
    plant(manual(1), 1, kGB);
    plant(manual(2), 2, kGB);
    for (int64_t free : {10 * kGB, 10 * kGB - 1}) {
        layer.volume(kVolume).freeBytes = free;
        prune();
    }
    EXPECT_EQ(layer.deletions, 1);  // only one byte below the minimum prunes
}

TEST_F(LowSpaceTest, CandidatesAndStops) {
    struct Case {
        const char* name;
        std::function<void(LowSpaceTest&)> arrange;
        std::vector<std::string> expectDeleted;
    };
    const std::vector<Case> cases = {
        {"oldest first until the target (minimum plus 10 per cent)",
         [](LowSpaceTest& t) {
             t.plant(t.manual(30), 30, 5 * kGB);
             t.plant(t.manual(10), 10, 1 * kGB);
             t.plant(t.manual(20), 20, 1 * kGB);
             t.plant(t.manual(40), 40, 1 * kGB);
             t.layer.volume(kVolume).freeBytes = 9 * kGB;  // target 11 GB
         },
         {"10", "20"}},
        {"equal dates by smaller XID; at most 4 per pass",
         [](LowSpaceTest& t) {
             for (int i = 0; i < 6; ++i) t.plant(t.manual(100 + i) + "", 50, kGB / 10);
             t.layer.volume(kVolume).freeBytes = kGB;
         },
         {"100", "101", "102", "103"}},
        {"never the newest of a cadence, a protected, held or mounted one, or the last",
         [](LowSpaceTest& t) {
             t.plant(t.hourly(1), 1, kGB / 10);             // goes
             t.plant(t.hourly(2), 2);                       // newest hourly: kept
             const auto held = t.plant(t.manual(3), 3);     // protected
             const auto mounted = t.plant(t.manual(4), 4);  // mounted by a user
             t.plant(t.manual(5), 5, kGB / 10);             // goes
             t.protectInAttribute({held});
             const std::string component = TessaruneXPC::snapshotMountComponent("Data", kVolume);
             t.layer.setMounted(paths::userMountsDirectory() + "/" + component + "@snap-" + std::to_string(mounted), true);
             t.layer.volume(kVolume).freeBytes = kGB;
         },
         {"1", "5"}},
        {"the volume's last snapshot stays",
         [](LowSpaceTest& t) {
             t.plant(t.manual(1), 1);
             t.layer.volume(kVolume).freeBytes = kGB;
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetVolume();
        c.arrange(*this);
        const auto before = layer.names(kVolume);
        prune();
        const auto after = layer.names(kVolume);
        std::vector<std::string> gone;
        for (const auto& n : before)
            if (std::find(after.begin(), after.end(), n) == after.end()) gone.push_back(n);
        std::vector<std::string> expected;
        for (const auto& at : c.expectDeleted) {
            const double t = std::stod(at);
            for (const auto& n : before)
                if (n == manual(t) || n == hourly(t)) expected.push_back(n);
        }
        EXPECT_EQ(gone, expected);
    }
}

// btrfs shows freed space only after the cleaner ran and a commit followed;
// without the settle step the pass would not see the first deletion's gain
// and delete up to four snapshots where one is enough.
TEST_F(LowSpaceTest, SettlesBeforeMeasuringSoOneDeletionIsEnough) {
    layer.volume(kVolume).freedShowsOnlyAfterSettle = true;
    layer.volume(kVolume).freeBytes = 9 * kGB;
    for (int i = 1; i <= 5; ++i) plant(manual(i), i, 3 * kGB);
    prune();
    EXPECT_EQ(layer.deletions, 1);
    EXPECT_GE(layer.settles, 1);
    ASSERT_EQ(notifier.reports.size(), 1u);
    EXPECT_EQ(notifier.reports[0].eventRaw, "prune_completed");
    EXPECT_EQ(notifier.reports[0].message,
              "Tessarune pruned 1 snapshot on Data (1 manual). Reason: low free space (recovered 3 GB so far; btrfs may "
              "release more shortly). Snapshots can't be recovered.");
}

// On btrfs a snapshot whose data the live volume still shares frees nothing
// when deleted: deleting the next one would not either, so the pass stops
// and the volume waits until its free space fell a further 1% of its size.
TEST_F(LowSpaceTest, ADeletionThatFreesNothingStopsPruningUntilSpaceFallsFurther) {
    for (int i = 1; i <= 5; ++i) plant(manual(i), i);
    auto& volume = layer.volume(kVolume);
    volume.freeBytes = 3 * kGB;  // 1% of the 100 GB volume: 1 GB
    prune();
    EXPECT_EQ(layer.deletions, 1);
    ASSERT_EQ(notifier.reports.size(), 1u);
    EXPECT_EQ(notifier.reports[0].message,
              "Tessarune pruned 1 snapshot on Data (1 manual). Reason: low free space (recovered 0 bytes so far); "
              "deleting the oldest snapshot freed no space, so pruning waits until free space falls further. "
              "Snapshots can't be recovered.");
    struct Step {
        int64_t free;
        int deletionsAfter;
    };
    for (const auto& step : {Step{3 * kGB, 1}, Step{2 * kGB + 1, 1}, Step{2 * kGB, 2}, Step{2 * kGB, 2}}) {
        SCOPED_TRACE(step.free);
        volume.freeBytes = step.free;
        prune();
        EXPECT_EQ(layer.deletions, step.deletionsAfter);
    }
    // Space that came back above the minimum ends the wait.
    volume.freeBytes = 20 * kGB;
    prune();
    volume.freeBytes = 2 * kGB;
    prune();
    EXPECT_EQ(layer.deletions, 3);
}

// The wait after a deletion that freed nothing outlives the helper: a
// scheduler made anew (a restart, a boot) with free space unchanged deletes
// nothing more, and resumes once space fell the further 1%.
TEST_F(LowSpaceTest, ADeletionThatFreedNothingStillWaitsAfterARestart) {
    for (int i = 1; i <= 5; ++i) plant(manual(i), i);
    auto& volume = layer.volume(kVolume);
    volume.freeBytes = 3 * kGB;
    prune();
    EXPECT_EQ(layer.deletions, 1);
    for (int restart = 0; restart < 3; ++restart) {
        SCOPED_TRACE(restart);
        scheduler->stop();
        scheduler->queue()->sync([] {});
        makeScheduler();
        prune();
        EXPECT_EQ(layer.deletions, 1);
    }
    volume.freeBytes = 2 * kGB;
    prune();
    EXPECT_EQ(layer.deletions, 2);
}

// The waits file holds every volume's wait: one that cannot be read (here a
// link, which is never followed) is not replaced, so the other volumes'
// waits in it survive; and a saved file keeps no wait of a volume without a
// schedule.
TEST_F(LowSpaceTest, TheWaitsFileIsNotReplacedAfterAFailedReadAndForgetsUnscheduledVolumes) {
    namespace fs = std::filesystem;
    const std::string file = stores::stateFilePath(stores::kLowSpaceWaitsFile);
    const std::string target = file + ".elsewhere";
    tr::testing::writeFile(target, R"({"other-volume": 5})");
    fs::create_symlink(target, file);
    for (int i = 1; i <= 5; ++i) plant(manual(i), i);
    layer.volume(kVolume).freeBytes = 3 * kGB;
    prune();
    EXPECT_EQ(layer.deletions, 1);
    prune();
    EXPECT_EQ(layer.deletions, 1) << "the wait holds in memory";
    EXPECT_TRUE(fs::is_symlink(file)) << "replaced after a failed read";

    fs::remove(file);
    tr::testing::writeFile(file, R"({"gone-volume": 5})");
    scheduler->stop();
    scheduler->queue()->sync([] {});
    makeScheduler();
    layer.volume(kVolume).freeBytes = 2 * kGB;
    prune();
    EXPECT_EQ(layer.deletions, 2);
    const auto saved = nlohmann::json::parse(tr::testing::readFile(file));
    EXPECT_FALSE(saved.contains("gone-volume")) << saved.dump();
    EXPECT_TRUE(saved.contains(toLower(kVolume))) << saved.dump();
}

// The minimum and its floor apply to a volume at most as a fifth of its size:
// a 4.3 GB volume with 3.6 GB free is not low under the 30 GB default.
TEST_F(LowSpaceTest, SmallVolumeAppliesAtMostAFifthOfItsSize) {
    policy = SchedulePolicy{}.normalized();
    storePolicy(policy);
    auto& volume = layer.volume(kVolume);
    volume.totalBytes = 4'300'000'000;
    listed.clear();
    listVolume();
    for (int i = 1; i <= 4; ++i) plant(manual(i), i, kGB / 10);
    for (int64_t free : {3'600'000'000LL, 860'000'000LL}) {
        volume.freeBytes = free;
        scheduler->freeSpaceTick(false);
        drain();
        clock.advance(901s);
    }
    EXPECT_EQ(layer.deletions, 0);
    ASSERT_EQ(scheduler->freeSpaceStates().size(), 1u);
    EXPECT_EQ(scheduler->freeSpaceStates()[0].lowSpaceBytesThreshold, 860'000'000);
    volume.freeBytes = 859'999'999;  // one byte below a fifth prunes
    scheduler->freeSpaceTick(false);
    drain();
    EXPECT_EQ(layer.deletions, 1);
    const auto records = activity();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().detail.find("below the configured minimum (860 MB)"), std::string::npos)
        << records.back().detail;
}

TEST_F(LowSpaceTest, NothingToPruneNoticeIsDaily) {
    const auto a = plant(manual(1), 1);
    const auto b = plant(manual(2), 2);
    protectInAttribute({a, b});
    layer.volume(kVolume).freeBytes = kGB;
    prune();
    clock.advance(23h);
    prune();
    clock.advance(1h);
    prune();
    ASSERT_EQ(notifier.reports.size(), 2u);
    EXPECT_EQ(notifier.reports[0].eventRaw, "no_prune_candidates");
    EXPECT_EQ(notifier.reports[0].message,
              "On Data, free space is below 10 GB but no snapshots can be pruned. The rest are protected, in use, or "
              "the newest of their kind. Consider unprotecting older snapshots or freeing space manually.");
    EXPECT_EQ(notifier.notices[0].kind, ScheduleEventKind::noPruneCandidates);
}

TEST_F(LowSpaceTest, PruneMessageCountsByOrigin) {
    EXPECT_EQ(Scheduler::pruneNoticeMessage("Data", "why",
                                            {{Scheduler::PruneKind::foreign, 1}, {Scheduler::PruneKind::automatic, 2}}),
              "Tessarune pruned 3 snapshots on Data (2 automatic, 1 third-party). Reason: why. Snapshots can't be "
              "recovered.");
    EXPECT_EQ(Scheduler::pruneKindOf("com.brambleoak.Tessarune.safety.2026-01-01T00-00-00Z"),
              Scheduler::PruneKind::automatic);
    EXPECT_EQ(Scheduler::pruneKindOf("com.brambleoak.Tessarune.manual.2026-01-01T00-00-00Z"),
              Scheduler::PruneKind::manual);
    EXPECT_EQ(Scheduler::pruneKindOf("other"), Scheduler::PruneKind::foreign);
}

TEST_F(LowSpaceTest, FreeSpaceTickMeasuresPushesAndDispatchesPruning) {
    plant(manual(1), 1, 5 * kGB);
    plant(manual(2), 2, 5 * kGB);
    layer.volume(kVolume).freeBytes = kGB;
    const Date tickAt = now();
    scheduler->freeSpaceTick(false);
    drain();
    EXPECT_EQ(layer.deletions, 1);
    ASSERT_EQ(notifier.freeSpacePushes.size(), 1u);
    auto pushed = nlohmann::json::parse(notifier.freeSpacePushes[0]);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["volumeUUID"], toUpper(kVolume));
    EXPECT_EQ(pushed[0]["lowSpaceBytesThreshold"], 10 * kGB);
    EXPECT_EQ(pushed[0]["nextPruneCheckAt"], tickAt.sinceReferenceDate + 900);
    EXPECT_EQ(notifier.pruning, std::set<std::string>{kKey});
    // The pruning pass, dispatched under the policy's lower-case key, measured
    // the volume again: its state still names the volume as the list does.
    ASSERT_EQ(scheduler->freeSpaceStates().size(), 1u);
    EXPECT_EQ(scheduler->freeSpaceStates()[0].volumeUUID, toUpper(kVolume));
    // A requested tick within 60 s does nothing; a timer tick always runs.
    clock.advance(30s);
    scheduler->freeSpaceTick(true);
    EXPECT_EQ(notifier.freeSpacePushes.size(), 1u);
    scheduler->freeSpaceTick(false);
    EXPECT_EQ(notifier.freeSpacePushes.size(), 2u);
    clock.advance(61s);
    scheduler->freeSpaceTick(true);
    EXPECT_EQ(notifier.freeSpacePushes.size(), 3u);
}

TEST_F(LowSpaceTest, PruningOffOrUntrackedIsMeasuredButNotPruned) {
    for (auto change : {+[](SchedulePolicy& p) { p.pruneOnLowSpace = false; },
                        +[](SchedulePolicy& p) { p.tracked = false; }}) {
        resetVolume();
        policy = SchedulePolicy{};
        policy.lowSpaceBytes = 10 * kGB;
        change(policy);
        storePolicy(policy);
        plant(manual(1), 1);
        plant(manual(2), 2);
        layer.volume(kVolume).freeBytes = kGB;
        scheduler->freeSpaceTick(false);
        drain();
        EXPECT_EQ(layer.deletions, 0);
        EXPECT_EQ(scheduler->freeSpaceStates().size(), 1u);
        EXPECT_FALSE(scheduler->freeSpaceStates()[0].nextPruneCheckAt && !policy.pruneOnLowSpace);
    }
}

}  // namespace
}  // namespace tr::scheduler::testing
