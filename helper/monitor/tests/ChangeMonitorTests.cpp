// The change monitor's scoring, debounce, event loss and reloads, driven by
// a fake event source and a fake clock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "helper/daemon/tests/LogCapture.hpp"
#include "helper/monitor/ChangeMonitor.hpp"
#include "helper/monitor/MonitoredPaths.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::monitor {
namespace {

using namespace std::chrono_literals;
using daemon::testing::LogCapture;
using tr::testing::TempDir;

constexpr uint32_t kModified = inotify::flag::modified;
constexpr uint32_t kRemoved = inotify::flag::removed;
constexpr uint32_t kRenamed = inotify::flag::renamed;
// The loss lines expected in the tests below print this flag as "flags 4".
constexpr uint32_t kDropped = inotify::flag::kernelDropped;

// Replaces inotify with a source the test drives by hand: it notes each start, can fail the next
// few, and passes batches to the callback the monitor gave it. The lock lets start, stop and emit
// come from different threads.
class FakeSource final : public ChangeEventSource {
public:
    Start start(const std::vector<std::string>& roots, Deliver deliver) override {
        std::lock_guard lock(mutex);
        // Failed attempts count as well, which lets the retry test tell how often the monitor
        // tried.
        ++starts;
        startedRoots = roots;
        if (failuresLeft > 0) {
            --failuresLeft;
            return Start::startFailed;
        }
        deliver_ = std::move(deliver);
        running = true;
        return Start::started;
    }
    void stop() override {
        std::lock_guard lock(mutex);
        running = false;
        deliver_ = nullptr;
    }
    // Delivers even after stop, as a batch already in flight would.
    void emit(std::vector<ChangeEvent> batch) {
        // The callback is copied under the lock and called after its release. The mutex is not
        // recursive, so a callback that led back into start or stop would deadlock if it were
        // still held.
        Deliver d;
        {
            std::lock_guard lock(mutex);
            d = deliver_ ? deliver_ : last_;
        }
        if (d) d(std::move(batch));
    }
    // Has to run before stop, which clears the current callback. Without a kept one, emit after a
    // stop has nobody to deliver to and drops the batch.
    void keepLastDeliver() {
        std::lock_guard lock(mutex);
        last_ = deliver_;
    }

    std::mutex mutex;
    int starts = 0;
    // How many of the coming starts fail; each failure uses one up.
    int failuresLeft = 0;
    bool running = false;
    std::vector<std::string> startedRoots;

private:
    Deliver deliver_, last_;
};

struct Alarm {
    std::string root;
    int64_t count = 0;
    int64_t seconds = 0;
};

// Sets a monitor over real folders A and B with a fake source and fake clock, so time moves only
// when a test advances it. A alone is watched unless a test changes the settings and reloads.
class MonitorTest : public ::testing::Test {
protected:
    MonitorTest() {
        ::mkdir(rootA().c_str(), 0755);
        ::mkdir(rootB().c_str(), 0755);
        settings.monitoredPaths = {rootA()};
        ChangeMonitor::Options options;
        options.clock = &clock;
        options.source = source;
        options.alarmQueue = alarmQueue.get();
        options.resolveVolume = [](const std::string&) { return std::optional<apfs::VolumeInfo>(); };
        // Every path is said to lie on the temporary folder's mount, so A and B share one.
        options.mountOf = [this](const std::string&) { return std::optional<std::string>(dir.path()); };
        monitor = std::make_unique<ChangeMonitor>(options);
        monitor->setSettingsProvider([this] {
            std::lock_guard lock(mutex);
            return settings;
        });
        monitor->setAlarmHandler([this](const std::string& root, int64_t count, int64_t seconds,
                                        const std::optional<apfs::VolumeInfo>&) {
            std::lock_guard lock(mutex);
            alarms.push_back({root, count, seconds});
        });
    }

    std::string rootA() const { return dir.path() + "/A"; }
    std::string rootB() const { return dir.path() + "/B"; }

    // Waits for the monitor to go idle, so that what follows sees the new roots and threshold
    // rather than the old ones.
    void reload() {
        monitor->reload();
        monitor->waitIdle();
    }
    // The order matters: the batch is delivered, the monitor finishes scoring it, and then an
    // empty block is run on the serial alarm queue, which returns only after the alarms queued
    // before it. Without the last step takeAlarms could look too early.
    void emit(std::vector<ChangeEvent> batch) {
        source->emit(std::move(batch));
        monitor->waitIdle();
        alarmQueue->sync([] {});
    }
    // Builds one event per file name, numbered from offset: n = 2 with offset 1000 gives f1000 and
    // f1001. Later bursts use other offsets so that they name different files.
    static std::vector<ChangeEvent> burst(const std::string& root, size_t n, uint32_t flags, size_t offset = 0) {
        std::vector<ChangeEvent> out;
        for (size_t i = 0; i < n; ++i) out.push_back({root + "/f" + std::to_string(offset + i), flags});
        return out;
    }
    // Empties the list as it reads it, so each call returns only the alarms since the previous
    // one.
    std::vector<Alarm> takeAlarms() {
        std::lock_guard lock(mutex);
        return std::exchange(alarms, {});
    }

    TempDir dir;
    runtime::FakeClock clock;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<runtime::DispatchQueue> alarmQueue = runtime::DispatchQueue::serial("test.alarms");
    std::mutex mutex;
    HelperSettings settings;
    std::vector<Alarm> alarms;
    // Declared last and so destroyed first, while the settings, lock and alarm list that its
    // callbacks reach through this still exist.
    std::unique_ptr<ChangeMonitor> monitor;
};

// The pairs on either side of a limit pin the numbers down. A removal or rename weighs 3: 100 of
// them make 300 and alarm at normal sensitivity, 99 make 297 and do not. A plain change, or an
// event without flags, weighs 1, and an unknown sensitivity behaves like normal.
TEST_F(MonitorTest, ThresholdsAndWeightsDecideWhetherABurstAlarms) {
    struct Case {
        std::string sensitivity;
        size_t events;
        uint32_t flags;
        size_t alarms;
    };
    const Case cases[] = {
        {"normal", 300, kModified, 1}, {"normal", 299, kModified, 0}, {"normal", 100, kRemoved, 1},
        {"normal", 100, kRenamed, 1},  {"normal", 99, kRemoved, 0},   {"high", 120, kModified, 1},
        {"high", 119, kModified, 0},   {"low", 599, kModified, 0},    {"low", 600, kModified, 1},
        {"bogus", 300, kModified, 1},  {"bogus", 299, kModified, 0},  {"normal", 300, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sensitivity + " " + std::to_string(c.events) + " flags " + std::to_string(c.flags));
        {
            std::lock_guard lock(mutex);
            settings.monitoringSensitivity = c.sensitivity;
        }
        // Besides taking up the sensitivity, a reload starts the windows afresh, so the 299 points
        // of one case do not leak into the next.
        reload();
        emit(burst(rootA(), c.events, c.flags));
        auto got = takeAlarms();
        ASSERT_EQ(got.size(), c.alarms);
        if (!got.empty()) {
            EXPECT_EQ(got[0].root, rootA());
            // The count is the score at the crossing. The alarming cases all land exactly on their
            // threshold, such as 100 removals times 3 for 300.
            EXPECT_EQ(got[0].count, ChangeMonitor::thresholdFor(c.sensitivity));
            EXPECT_EQ(got[0].seconds, 60);
        }
        clock.advance(200s);  // past the debounce for the next case
    }
}

// After 61 s the first 299 have expired and the score is 1. Adding 298 makes 299, still one short,
// and the last event 59 s later finds all of them inside the window and reaches 300.
TEST_F(MonitorTest, ScoresCountWithinSixtySecondsOnly) {
    reload();
    emit(burst(rootA(), 299, kModified));
    clock.advance(61s);
    emit(burst(rootA(), 1, kModified, 1000));
    EXPECT_TRUE(takeAlarms().empty());

    emit(burst(rootA(), 298, kModified, 2000));
    clock.advance(59s);
    emit(burst(rootA(), 1, kModified, 3000));
    EXPECT_EQ(takeAlarms().size(), 1u);
}

TEST_F(MonitorTest, DebounceSuppressesWithTheSecondsLeftThenAlarmsAgain) {
    LogCapture log;
    reload();
    emit(burst(rootA(), 300, kModified));
    ASSERT_EQ(takeAlarms().size(), 1u);
    EXPECT_TRUE(log.contains("MASS CHANGE ALARM: " + rootA() + " weighted score 300 in 60s"));

    // 180 s of debounce less 30.5 s leaves 149.5 s, logged as 149. The 600 events give two lines
    // because scoring starts again after a crossing, even one whose alarm is suppressed.
    clock.advance(30500ms);
    emit(burst(rootA(), 600, kModified));  // two crossings, two lines
    EXPECT_TRUE(takeAlarms().empty());
    EXPECT_EQ(log.count("change monitor: alarm suppressed for " + rootA() + " (debounce, 149s left)"), 2u);

    clock.advance(150s);  // 180.5 s after the alarm
    emit(burst(rootA(), 300, kModified));
    EXPECT_EQ(takeAlarms().size(), 1u);
}

// A wall clock set back a day neither keeps a window open for ever nor
// silences the alarms: spans follow the boot clock.
TEST_F(MonitorTest, WindowsAndDebounceSurviveAWallClockSetBack) {
    reload();
    emit(burst(rootA(), 299, kModified));
    // Measured by wall time, the next event would come nearly a day before the first 299. Their
    // age would be negative and never pass 60 s, so they would still count and raise an alarm.
    clock.setWallTime(clock.now() - 24h);
    clock.advance(61s);
    emit(burst(rootA(), 1, kModified, 1000));
    EXPECT_TRUE(takeAlarms().empty()) << "the window ended after 61 s";

    // One event is left in the window, so the 299th of these crosses the threshold and the two
    // after it start a new score: one alarm, not two.
    emit(burst(rootA(), 300, kModified, 2000));
    ASSERT_EQ(takeAlarms().size(), 1u);
    clock.setWallTime(clock.now() - 24h);
    clock.advance(181s);
    emit(burst(rootA(), 300, kModified, 3000));
    EXPECT_EQ(takeAlarms().size(), 1u) << "the debounce ended after 181 s";
}

// B reaches 300 only by adding up two batches of 150, and it alarms although A has just done so:
// both the score and the debounce belong to a root.
TEST_F(MonitorTest, TwoRootsAlarmIndependently) {
    settings.monitoredPaths = {rootA(), rootB()};
    reload();
    emit(burst(rootA(), 300, kModified));
    emit(burst(rootB(), 150, kModified));
    emit(burst(rootB(), 150, kModified, 500));
    auto got = takeAlarms();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].root, rootA());
    EXPECT_EQ(got[1].root, rootB());
}

TEST_F(MonitorTest, ExcludedFoldersAndOwnFoldersNeverCount) {
    monitor->setExclusionRulesProvider([](const std::string&) {
        return std::optional<ExclusionRules>(ExclusionRules({}, {"node_modules"}, {}));
    });
    reload();
    // Each of these bursts is over the threshold of 300 by itself, so a folder that counted by
    // mistake would show up as an alarm. The second one also checks that a folder of the program's
    // own is recognised deeper down than the root's first level.
    emit(burst(rootA() + "/node_modules", 400, kModified));
    emit(burst(rootA() + "/x/.tessarune-snapshots", 400, kModified));
    emit(burst(rootA() + "/.tessarune", 400, kModified));
    EXPECT_TRUE(takeAlarms().empty());
    // The excluded folder's own entry is not below it.
    emit(burst(rootA(), 300, kModified));
    EXPECT_EQ(takeAlarms().size(), 1u);
}

// Lost events cannot be counted, so a loss below a root is treated as a full burst and reports the
// threshold, 300, as its score. B is not affected by a loss inside A.
TEST_F(MonitorTest, EventLossInsideARootAlarmsWithTheThreshold) {
    LogCapture log;
    settings.monitoredPaths = {rootA(), rootB()};
    reload();
    emit({{rootA() + "/sub", kDropped}});
    auto got = takeAlarms();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].root, rootA());
    EXPECT_EQ(got[0].count, 300);
    EXPECT_TRUE(log.contains("change monitor: event loss reported for " + rootA() + "/sub (flags 4), affects 1 root(s)"));

    // Within the debounce: the line, no alarm, no suppression line.
    clock.advance(10s);
    // A loss at the root itself is handled like one below it.
    emit({{rootA(), 0x20}});
    EXPECT_TRUE(takeAlarms().empty());
    EXPECT_FALSE(log.contains("alarm suppressed"));
}

TEST_F(MonitorTest, EventLossAboveTheRootsConcernsOnlyRootsWithChanges) {
    LogCapture log;
    settings.monitoredPaths = {rootA(), rootB()};
    reload();
    // Five changes are far from an alarm, but they mark B as active. A loss on "/" could concern
    // either root, and this is what singles out B while A stays quiet.
    emit(burst(rootB(), 5, kModified));
    // The kernel's overflow comes on "/".
    emit({{"/", kDropped}});
    auto got = takeAlarms();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].root, rootB());
    EXPECT_TRUE(log.contains("change monitor: event loss reported for / (flags 4), affects 1 root(s)"));

    // B is now past its 180 s debounce too, so its silence below comes from having no changes in
    // the last 60 s.
    clock.advance(200s);
    emit(burst(rootA(), 5, kModified));
    // The temporary folder is the parent of both roots, so a loss there is judged as one on "/"
    // is.
    emit({{dir.path(), 0x1}});
    got = takeAlarms();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].root, rootA());
}

TEST_F(MonitorTest, ReloadKeepsTheLastAlarmsAndStartsWindowsAfresh) {
    LogCapture log;
    reload();
    emit(burst(rootA(), 300, kModified));
    ASSERT_EQ(takeAlarms().size(), 1u);
    // If these survived the reload, 100 + 119 would cross the new threshold of 120 further down
    // and log a suppressed alarm.
    emit(burst(rootA(), 100, kModified, 1000));

    settings.monitoringSensitivity = "high";
    reload();
    EXPECT_EQ(monitor->threshold(), 120);
    EXPECT_TRUE(log.contains("change monitor watching 1 roots, threshold 120"));
    clock.advance(20s);
    emit(burst(rootA(), 119, kModified, 2000));  // the 100 before the reload no longer count
    EXPECT_FALSE(log.contains("alarm suppressed"));
    // This is the 120th event and crosses. The alarm is held back because its time outlived the
    // reload: 180 s less the 20 s advanced leaves the 160 s in the line.
    emit(burst(rootA(), 1, kModified, 3000));
    EXPECT_TRUE(takeAlarms().empty());
    EXPECT_TRUE(log.contains("(debounce, 160s left)"));
}

TEST_F(MonitorTest, SwitchingOffStopsTheStreamAndDropsBatchesInFlight) {
    LogCapture log;
    reload();
    ASSERT_TRUE(monitor->isWatching());
    // Kept before the reload that stops the source, so that the burst below still reaches the
    // monitor's old callback, and it is the monitor that has to discard it.
    source->keepLastDeliver();
    settings.monitoringEnabled = false;
    reload();
    EXPECT_FALSE(monitor->isWatching());
    EXPECT_FALSE(source->running);
    EXPECT_TRUE(log.contains("change monitor disabled"));
    emit(burst(rootA(), 300, kModified));
    EXPECT_TRUE(takeAlarms().empty());
}

TEST_F(MonitorTest, StopEndsTheStreamAndAResumeReloads) {
    reload();
    monitor->stop();
    monitor->waitIdle();
    EXPECT_FALSE(source->running);
    reload();
    EXPECT_TRUE(source->running);
    // One start for each reload; the stop in between adds none.
    EXPECT_EQ(source->starts, 2);
}

TEST_F(MonitorTest, RootsAreCanonicalAndNeverTheWholeFileSystem) {
    LogCapture log;
    ::symlink(rootA().c_str(), (dir.path() + "/link").c_str());
    // Unusable entries are skipped here instead of failing the whole list: "/", the missing folder
    // and /proc/self drop out. The trailing slash and the link both resolve to A and are merged,
    // and the ".." form resolves to B, which leaves two roots in their first order.
    settings.monitoredPaths = {"/", rootA() + "/", dir.path() + "/link", rootB() + "/../B", dir.path() + "/missing",
                               "/proc/self"};
    reload();
    EXPECT_EQ(monitor->roots(), (std::vector<std::string>{rootA(), rootB()}));
    // An event below the root as the kernel names it counts.
    emit(burst(rootA(), 300, kModified));
    EXPECT_EQ(takeAlarms().size(), 1u);

    settings.monitoredPaths = {"/", dir.path() + "/missing"};
    reload();
    EXPECT_TRUE(log.contains("change monitor: no watchable roots"));
    EXPECT_FALSE(monitor->isWatching());
}

// This monitor is given no settings provider and its default roots are empty, so the reload finds
// nothing to watch.
TEST_F(MonitorTest, DefaultRootsWhenNothingIsChosen) {
    LogCapture log;
    ChangeMonitor::Options options;
    options.clock = &clock;
    options.source = source;
    options.defaultRoots = [] { return std::vector<std::string>{}; };
    ChangeMonitor bare(options);
    bare.reload();
    bare.waitIdle();
    EXPECT_TRUE(log.contains("change monitor: no watchable roots"));
    EXPECT_FALSE(bare.isWatching());
}

TEST_F(MonitorTest, AFailedStartIsRetriedEverySixtySeconds) {
    LogCapture log;
    // The attempts at 0 s and 60 s fail and the one at 120 s succeeds, hence three starts and two
    // retry lines.
    source->failuresLeft = 2;
    reload();
    EXPECT_TRUE(log.contains("change monitor: FSEventStreamStart failed; retrying in 60s"));
    EXPECT_FALSE(monitor->isWatching());
    clock.advance(59s);
    monitor->waitIdle();
    EXPECT_EQ(source->starts, 1);
    clock.advance(1s);
    monitor->waitIdle();
    EXPECT_EQ(source->starts, 2);
    clock.advance(60s);
    monitor->waitIdle();
    EXPECT_EQ(source->starts, 3);
    EXPECT_TRUE(monitor->isWatching());
    EXPECT_EQ(log.count("retrying in 60s"), 2u);
    // Running now: no further attempt.
    clock.advance(120s);
    monitor->waitIdle();
    EXPECT_EQ(source->starts, 3);
}

TEST(MonitoredPaths, RefusedPathsAndCanonicalForms) {
    TempDir dir;
    const std::string folder = dir.path() + "/docs";
    ::mkdir(folder.c_str(), 0755);
    ::symlink(folder.c_str(), (dir.path() + "/link").c_str());
    struct Case {
        std::string path;
        std::string expected;  // canonical, or the reason's start
        bool ok;
    };
    // The kernel trees have to exist on the machine that runs this: paths are resolved before the
    // trees are compared, and a missing one would be refused with "it does not exist".
    const Case cases[] = {
        {folder, folder, true},
        {folder + "/", folder, true},
        {dir.path() + "/link", folder, true},
        {dir.path() + "/link/../docs/.", folder, true},
        {"/", "the whole file system", false},
        {"/proc/self", "it lies in /proc", false},
        {"/sys", "it lies in /sys", false},
        {"/dev/null", "it lies in /dev", false},
        {"/run", "it lies in /run", false},
        {"docs", "it is not an absolute path", false},
        {"", "it is not an absolute path", false},
        {dir.path() + "/missing", "it does not exist", false},
        {dir.path() + "/bad\xff", "it is not valid UTF-8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = canonicalMonitoredPath(c.path);
        ASSERT_EQ(got.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, c.expected);
        } else {
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix and lets the reason go on after it.
            EXPECT_EQ(got.error().description.rfind(c.expected, 0), 0u) << got.error().description;
        }
    }

    // The same folder 65 times: the limit applies before duplicates are merged, although only one
    // folder would be left. Passing no readability callback skips that check.
    std::vector<std::string> many(65, folder);
    auto tooMany = validateMonitoredPaths(many, nullptr);
    ASSERT_FALSE(tooMany.ok());
    EXPECT_EQ(tooMany.error().code, 1099);
    EXPECT_EQ(tooMany.error().description,
              folder + " cannot be monitored: at most 64 folders can be monitored.");
    auto unreadable = validateMonitoredPaths({folder}, [](const std::string&) { return false; });
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().description, folder + " cannot be monitored: you cannot read it.");
    // The trailing slash and the link come to the same folder, which is returned once.
    auto fine = validateMonitoredPaths({folder + "/", dir.path() + "/link"}, nullptr);
    ASSERT_TRUE(fine.ok());
    EXPECT_EQ(*fine, std::vector<std::string>{folder});
}

}  // namespace
}  // namespace tr::monitor
