// The scheduler's timers, the tick and what it hands to each volume.
#include "helper/scheduler/tests/SchedulerTestSupport.hpp"

namespace tr::scheduler::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for tests that tick by hand. The count of listings grows only in a test that installs a
// hook on the layer to raise it.
class TickTest : public SchedulerTest {
public:
    // One tick as the timer runs it, and the volume work it dispatched.
    void tickAndDrain() {
        // The tick only hands work to the volumes, so a check made before the drain could miss its
        // effect.
        scheduler->tick();
        drain();
    }
    int listings = 0;
};

// Starts 30 s into a minute, so the first tick is due 30.2 s later: 29 s bring none, another 1.2 s
// bring exactly one. Starting the tick timer twice must not double that count.
TEST_F(TickTest, TimersStartOnceFireAfterEachMinuteAndResumeAfterStop) {
    setNow(Date::fromUnix(1798761600 + 30));  // 30 s into a minute
    scheduler->startTickTimer();
    scheduler->startTickTimer();  // harmless
    scheduler->startFreeSpaceTimer();
    EXPECT_TRUE(scheduler->timersRunning());
    clock.advance(29s);
    // The empty block acts as a barrier: work the advance put on the scheduler's queue has run
    // before the count is read.
    scheduler->queue()->sync([] {});
    EXPECT_EQ(scheduler->tickCount(), 0u);
    clock.advance(1200ms);  // the minute plus 200 ms
    scheduler->queue()->sync([] {});
    EXPECT_EQ(scheduler->tickCount(), 1u);
    scheduler->stop();
    EXPECT_FALSE(scheduler->timersRunning());
    // Two full minutes pass while stopped; the count staying at 1 shows that no timer survived the
    // stop.
    clock.advance(120s);
    scheduler->queue()->sync([] {});
    EXPECT_EQ(scheduler->tickCount(), 1u);
    // A second start after a stop resumes the ticks.
    scheduler->startTickTimer();
    scheduler->startFreeSpaceTimer();
    // One minute after the restart brings the count from 1 to 2, so the minutes missed while
    // stopped are not made up.
    clock.advance(60s);
    scheduler->queue()->sync([] {});
    EXPECT_EQ(scheduler->tickCount(), 2u);
}

// Checks both sides of each edge: nothing at 4 s, the first push at 5 s, still one at 904 s, the
// second at 905 s.
TEST_F(TickTest, FreeSpaceTimerFiresFirstAfterFiveSecondsThenEvery900) {
    listVolume();
    scheduler->startFreeSpaceTimer();
    clock.advance(4s);
    scheduler->queue()->sync([] {});
    EXPECT_TRUE(notifier.freeSpacePushes.empty());
    clock.advance(1s);
    scheduler->queue()->sync([] {});
    EXPECT_EQ(notifier.freeSpacePushes.size(), 1u);
    clock.advance(899s);
    scheduler->queue()->sync([] {});
    EXPECT_EQ(notifier.freeSpacePushes.size(), 1u);
    clock.advance(1s);
    scheduler->queue()->sync([] {});
    EXPECT_EQ(notifier.freeSpacePushes.size(), 2u);
}

// Eleven ticks take in the first pass and two full intervals of five, hence ticks 1, 6 and 11.
TEST_F(TickTest, LifespanPassRunsOnTheFirstTickThenEveryFifth) {
    listVolume();  // no stored policy: only the lifespan pass lists
    layer.onList = [this](const apfs::VolumeInfo&) { ++listings; };
    std::vector<int> listedOnTick;
    for (int tick = 1; tick <= 11; ++tick) {
        // Compares the count before and after instead of expecting one more, so a pass may list
        // the volume several times and still count as one.
        const int before = listings;
        tickAndDrain();
        if (listings > before) listedOnTick.push_back(tick);
    }
    EXPECT_EQ(listedOnTick, (std::vector<int>{1, 6, 11}));
}

// Each case gets its own volume and a new scheduler, and tells by the number of listings which
// passes ran.
TEST_F(TickTest, WhichVolumesGetWork) {
    struct Case {
        const char* name;
        bool listedVolume;
        std::optional<SchedulePolicy> policy;
        std::optional<std::string> role;
        bool expectCreation;
        bool expectLifespanListing;
    };
    // A volume with no snapshot yet has an hourly one due at once, so a single tick is enough to
    // show creation. Pruning for low space is off to keep it out of the result.
    SchedulePolicy hourly;
    hourly.enabledCadences = {SnapshotCadence::hourly};
    hourly.pruneOnLowSpace = false;
    SchedulePolicy untracked = hourly;
    untracked.tracked = false;
    const std::vector<Case> cases = {
        {"stored policy, mounted", true, hourly, std::nullopt, true, true},
        {"stored policy, not mounted", false, hourly, std::nullopt, false, false},
        {"untracked", true, untracked, std::nullopt, false, false},
        {"no stored policy", true, std::nullopt, std::nullopt, false, true},
        {"backup role in any case", true, hourly, std::string("BackUp"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = makeUUIDString();
        auto& v = layer.addVolume(uuid, "V", root_.path() + "/" + uuid);
        v.info.role = c.role;
        if (c.listedVolume) listVolume(uuid);
        if (c.policy) storePolicy(*c.policy, uuid);
        int lifespanListings = 0;
        // Volumes of earlier cases stay in the layer, so only listings of this case's UUID count,
        // compared without regard to letter case.
        layer.onList = [&](const apfs::VolumeInfo& i) {
            if (toLower(i.uuid) == toLower(uuid)) ++lifespanListings;
        };
        // The lifespan pass comes on a scheduler's first tick, so one carried over from the
        // previous case would skip it.
        makeScheduler();  // tick 1 runs the lifespan pass
        scheduler->tick();
        drain(uuid);
        EXPECT_EQ(layer.names(uuid).size(), c.expectCreation ? 1u : 0u);
        // The volume pass lists once too when it runs.
        EXPECT_EQ(lifespanListings > (c.expectCreation ? 1 : 0), c.expectLifespanListing);
        // Empties the volume list, so that the next case starts without this one's volume, notably
        // the one that expects its volume not to be mounted.
        listed.clear();
    }
}

// With a schedule file that cannot be used, a tick must neither record a first-seen time for the
// volume nor change its snapshots.
TEST_F(TickTest, DegradedScheduleStoreChangesNothing) {
    listVolume();
    // The broken file has to be in place before the store below is made and handed to the
    // scheduler.
    putBrokenScheduleFile();
    stores::SchedulePersistence broken;
    scheduler = Scheduler::make(SchedulerParts{.persistence = &broken,
                                               .settings = &settings,
                                               .protection = &protection,
                                               .clocks = &clocks,
                                               .names = &names,
                                               .volumes = &queues,
                                               .snapshots = &layer,
                                               .clientNotifier = &notifier,
                                               .volumeListProvider = [this] { return listed; },
                                               .clock = &clock});
    // An hourly snapshot dated at the epoch is far past any usual age, so a tick that acted on
    // guessed defaults would have something to work on.
    layer.plant(kVolume, autoName(SnapshotCadence::hourly, Date{0}), Date{0});
    scheduler->tick();
    drain();
    EXPECT_FALSE(clocks.firstSeen(kVolume));
    EXPECT_EQ(layer.names(kVolume).size(), 1u);
}

// With a retention of 1 and two older hourly snapshots, the one made by the first tick leaves two
// too many, and the oldest refuses to be deleted.
TEST_F(TickTest, DisabledPolicyStillRotatesAndIncompleteRotationRunsAgain) {
    listVolume();
    SchedulePolicy policy;
    policy.enabledCadences = {SnapshotCadence::hourly};
    policy.retention[SnapshotCadence::hourly] = 1;
    policy.pruneOnLowSpace = false;
    storePolicy(policy);
    const auto older = autoName(SnapshotCadence::hourly, now().adding(-7200));
    layer.plant(kVolume, older, now().adding(-7200));
    layer.plant(kVolume, autoName(SnapshotCadence::hourly, now().adding(-3600)), now().adding(-3600));
    layer.volume(kVolume).deleteErrors[older] = "Device or resource busy";

    tickAndDrain();  // creates the due hourly one, rotation fails on the busy one
    // The second tick has no new snapshot due, so a record added after this count can only come
    // from the repeated rotation.
    const auto afterFirst = activity().size();
    tickAndDrain();  // nothing moved, yet rotation runs again
    auto records = activity();
    ASSERT_GT(records.size(), afterFirst);
    // Searching backwards from position 0 makes this a test of the prefix alone.
    EXPECT_EQ(records.back().detail.rfind("Prune failed. ", 0), 0u) << records.back().detail;

    // A disabled schedule creates nothing, but a moved set is still rotated:
    // the rotation's soft-ceiling check speaks for it.
    layer.volume(kVolume).deleteErrors.clear();
    policy.enabled = false;
    storePolicy(policy);
    // Dates 1000 s apart, from 0 to 64000, give each of the 65 manual snapshots a name of its own.
    for (int i = 0; i < 65; ++i)
        layer.plant(kVolume, SnapshotNameInfo::compose(SnapshotNameInfo::Kind::manual(), "", Date{1000.0 * i}), Date{1000.0 * i});
    // Marks the volume's set as moved, the condition under which a disabled schedule is still
    // rotated.
    scheduler->bumpSetGeneration(kVolume);
    const auto before = layer.names(kVolume).size();
    // After an hour an enabled hourly policy would have a snapshot due, so the unchanged count
    // below speaks for the disabled one.
    clock.advance(3600s);
    tickAndDrain();
    EXPECT_EQ(layer.names(kVolume).size(), before);
    EXPECT_EQ(notifier.events().back(), "soft_ceiling_exceeded");
}

}  // namespace
}  // namespace tr::scheduler::testing
