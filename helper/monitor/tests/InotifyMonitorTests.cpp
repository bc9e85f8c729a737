// The change monitor over real inotify, on a btrfs volume of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "helper/daemon/tests/LogCapture.hpp"
#include "helper/monitor/ChangeMonitor.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::monitor {
namespace {

using namespace std::chrono_literals;
using daemon::testing::LogCapture;
using tr::testing::BtrfsFixture;

// The assertions here end only this helper on a failure; the calling test carries on after it.
void writeFiles(const std::string& folder, size_t n, const std::string& prefix = "f") {
    for (size_t i = 0; i < n; ++i) {
        const std::string path = folder + "/" + prefix + std::to_string(i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
}

// Runs a ChangeMonitor over the real inotify source and gathers its alarms. The constructor
// returns once the first reload has been handled, so a test can change files straight away. The
// settings need no lock because they are not changed after that.
class RealMonitor {
public:
    RealMonitor(const std::string& root, InotifyEventSource::Options sourceOptions = {},
                runtime::Clock* clock = &runtime::Clock::system()) {
        settings_.monitoredPaths = {root};
        ChangeMonitor::Options options;
        options.clock = clock;
        options.source = std::make_shared<InotifyEventSource>(std::move(sourceOptions));
        options.resolveVolume = [](const std::string&) { return std::optional<apfs::VolumeInfo>(); };
        monitor_ = std::make_unique<ChangeMonitor>(options);
        monitor_->setSettingsProvider([this] { return settings_; });
        monitor_->setAlarmHandler([this](const std::string& r, int64_t count, int64_t, const auto&) {
            std::lock_guard lock(mutex_);
            alarms_.emplace_back(r, count);
            cv_.notify_all();
        });
        monitor_->reload();
        monitor_->waitIdle();
    }
    ChangeMonitor& monitor() { return *monitor_; }
    // The alarms once `n` came or `timeout` passed.
    std::vector<std::pair<std::string, int64_t>> waitForAlarms(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The list is not emptied, so n counts every alarm since construction. The condition is
        // tested even with a timeout of 0, which makes such a call a plain look at the list.
        cv_.wait_for(lock, timeout, [&] { return alarms_.size() >= n; });
        return alarms_;
    }

private:
    HelperSettings settings_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, int64_t>> alarms_;
    // Last, so that it is destroyed before the lock and the list its alarm callback uses.
    std::unique_ptr<ChangeMonitor> monitor_;
};

class InotifyMonitorTest : public ::testing::Test {
protected:
    InotifyMonitorTest() {
        root = fixture.volume() + "/watched";
        ::mkdir(root.c_str(), 0755);
    }
    BtrfsFixture fixture;
    std::string root;
};

TEST_F(InotifyMonitorTest, FourHundredFilesWithinTwoSecondsRaiseOneAlarm) {
    RealMonitor m(root);
    ASSERT_TRUE(m.monitor().isWatching());
    writeFiles(root, 400);
    auto alarms = m.waitForAlarms(1, 10s);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].first, root);
    EXPECT_GE(alarms[0].second, 300);
    // Further crossings by the same 400 files would fall within the debounce, so the count has to
    // stay at one.
    std::this_thread::sleep_for(2500ms);  // one more batch: no second alarm
    EXPECT_EQ(m.waitForAlarms(2, 0ms).size(), 1u);
}

TEST_F(InotifyMonitorTest, FilesInAFreshlyMadeNestedFolderCount) {
    auto hold = std::make_shared<std::atomic<bool>>(true);
    InotifyEventSource::Options options;
    options.holdReader = hold;
    RealMonitor m(root, options);
    // All written before the reader learns of the folder, so before its
    // watch exists: only the scan of the new folder can count them.
    const std::string nested = root + "/a";
    ASSERT_EQ(::mkdir(nested.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((nested + "/b").c_str(), 0755), 0);
    // The scan has to go down two levels, through a into b, to find these. At one point each, 320
    // files are enough for the threshold of 300.
    writeFiles(nested + "/b", 320);
    *hold = false;
    auto alarms = m.waitForAlarms(1, 10s);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].first, root);
}

TEST_F(InotifyMonitorTest, AnOverflowedQueueGivesTheEventLossLineAndAnAlarm) {
    LogCapture log;
    auto hold = std::make_shared<std::atomic<bool>>(true);
    InotifyEventSource::Options options;
    options.holdReader = hold;
    RealMonitor m(root, options);
    // Three events a file: far more than the kernel's 16,384 queue.
    writeFiles(root, 7000);
    *hold = false;
    // 7000 files at three events each make about 21,000, so the kernel drops the rest and queues
    // one overflow event.
    auto alarms = m.waitForAlarms(1, 15s);
    ASSERT_EQ(alarms.size(), 1u);
    // The changes that did fit in the queue can raise the alarm by themselves, before the loss has
    // been handled. Waiting here keeps the log check from running too early.
    m.monitor().waitIdle();
    EXPECT_TRUE(log.contains("change monitor: event loss reported for / (flags 4)")) << log.text();
}

TEST_F(InotifyMonitorTest, ReachingTheWatchCapIsAFailedStartThatIsRetried) {
    LogCapture log;
    for (int i = 0; i < 20; ++i) ::mkdir((root + "/d" + std::to_string(i)).c_str(), 0755);
    runtime::FakeClock clock;
    InotifyEventSource::Options options;
    // The root and its 20 folders need 21 watches, so a cap of 10 fails the start. Nothing is
    // removed before the retry, which therefore fails the same way and writes the second line.
    options.watchCap = 10;
    RealMonitor m(root, options, &clock);
    EXPECT_FALSE(m.monitor().isWatching());
    EXPECT_EQ(log.count("change monitor: FSEventStreamStart failed; retrying in 60s"), 1u);
    clock.advance(60s);
    m.monitor().waitIdle();
    EXPECT_EQ(log.count("change monitor: FSEventStreamStart failed; retrying in 60s"), 2u);
}

TEST_F(InotifyMonitorTest, WatchesStayOnTheRootsMountAndFollowNoLink) {
    ::mkdir((root + "/x").c_str(), 0755);
    ::mkdir((root + "/x/y").c_str(), 0755);
    // A btrfs subvolume looks like a plain folder but has a device number of its own. Going into
    // it would add two watches, nested and inside, to the three expected.
    tr::testing::runChecked({"btrfs", "-q", "subvolume", "create", root + "/nested"});
    ::mkdir((root + "/nested/inside").c_str(), 0755);
    ::symlink("/etc", (root + "/toetc").c_str());
    auto started = inotify::TreeWatch::start({.roots = {root}}, [](std::vector<inotify::ChangeEvent>) {});
    ASSERT_TRUE(started.watch);
    // root, x, x/y: not the nested subvolume, not the link's target.
    EXPECT_EQ(started.watch->watchCount(), 3u);
}

// The descriptor limit that leaves `spare` descriptors free: new ones take
// the lowest free numbers, gaps included.
rlim_t limitLeaving(size_t spare) {
    // Collects the descriptors now open, leaving out "." and ".." and the one used for this
    // listing, which is closed again before the result is used.
    std::set<long> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d)) {
            const long fd = std::strtol(e->d_name, nullptr, 10);
            if (e->d_name[0] != '.' && fd != ::dirfd(d)) open.insert(fd);
        }
        ::closedir(d);
    }
    // A limit of n allows descriptors 0 to n - 1, so the answer is the free number that comes
    // after `spare` others. With 0, 1, 2 and 5 open and 2 to spare, 3 and 4 are passed over and 6
    // is returned, leaving just those two usable. With 0 to spare it is the lowest free number,
    // and no open can succeed.
    for (long fd = 0, free = 0;; ++fd) {
        if (open.count(fd)) continue;
        if (static_cast<size_t>(free++) == spare) return static_cast<rlim_t>(fd);
    }
}

// The watch follows changes on its own time, so this polls every 50 ms for up to 10 s.
bool waitForWatchCount(const inotify::TreeWatch& watch, size_t expected) {
    for (int i = 0; i < 200 && watch.watchCount() != expected; ++i) std::this_thread::sleep_for(50ms);
    return watch.watchCount() == expected;
}

// A wide tree moved into a watched root, with few descriptors to spare:
// every folder is watched, and moving the tree on leaves no watch behind.
TEST_F(InotifyMonitorTest, AWideTreeMovedInIsWatchedWithFewDescriptors) {
    // On the same volume as the root, because rename cannot cross file systems, but outside the
    // root, so the tree is built without being watched.
    const std::string staging = fixture.volume() + "/staging";
    ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((staging + "/tree").c_str(), 0755), 0);
    // Far more folders than the 64 descriptors left free below: a walk that held one open for each
    // folder would run out.
    constexpr int kWide = 300;
    for (int i = 0; i < kWide; ++i) {
        const std::string folder = staging + "/tree/d" + std::to_string(i);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((folder + "/inner").c_str(), 0755), 0);
    }
    std::vector<std::string> partly;
    std::mutex partlyLock;
    inotify::TreeWatch::Options options{.roots = {root}};
    // The list has its own lock because the callback can run on another thread than the test.
    options.partlyWatched = [&](const std::string& r, const std::string&, const std::string&) {
        std::lock_guard lock(partlyLock);
        partly.push_back(r);
    };
    auto started = inotify::TreeWatch::start(std::move(options), [](std::vector<inotify::ChangeEvent>) {});
    ASSERT_TRUE(started.watch);
    ASSERT_EQ(started.watch->watchCount(), 1u);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = limitLeaving(64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(::rename((staging + "/tree").c_str(), (root + "/tree").c_str()), 0);
    // The root, the tree, its 300 folders and the inner folder in each: 602 watches.
    const bool allWatched = waitForWatchCount(*started.watch, 2 + 2 * kWide);
    // The limit holds for the whole process, so it is put back before the outcome is judged and
    // reported.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(allWatched) << started.watch->watchCount();
    EXPECT_TRUE(started.watch->partlyWatchedRoots().empty());

    // Renamed inside the root, then moved out: the watches go with it.
    ASSERT_EQ(::rename((root + "/tree").c_str(), (root + "/tree-2").c_str()), 0);
    ASSERT_EQ(::rename((root + "/tree-2").c_str(), (staging + "/tree").c_str()), 0);
    EXPECT_TRUE(waitForWatchCount(*started.watch, 1u)) << started.watch->watchCount();

    // With no descriptor to spare the hole is told once for the root.
    low.rlim_cur = limitLeaving(0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(::rename((staging + "/tree").c_str(), (root + "/tree").c_str()), 0);
    // Waits up to 5 s for the failure to be noticed; restoring the limit sooner could let the walk
    // succeed.
    for (int i = 0; i < 100 && started.watch->partlyWatchedRoots().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(started.watch->partlyWatchedRoots(), std::vector<std::string>{root});
    std::lock_guard lock(partlyLock);
    EXPECT_EQ(partly, std::vector<std::string>{root});
}

// Folders that take long to walk, moved in one after another, keep the
// queue from ever running dry: the batch still comes at its interval
// instead of once the queue is empty.
TEST_F(InotifyMonitorTest, ABusyQueueStillHandsOnItsBatchInTime) {
    const std::string staging = fixture.volume() + "/staging";
    ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
    // Walking 40 trees of 11 folders at 20 ms each takes about 8.8 s, while the mover is finished
    // after about 4 s. A batch held until the queue was empty would come long after the 2 s
    // allowed at the end.
    constexpr int kTrees = 40;
    for (int i = 0; i < kTrees; ++i) {
        const std::string tree = staging + "/t" + std::to_string(i);
        ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
        for (int j = 0; j < 10; ++j) ASSERT_EQ(::mkdir((tree + "/d" + std::to_string(j)).c_str(), 0755), 0);
    }
    // Each folder costs the reader 20 ms: a tree about 220 ms, one arrives every 100 ms.
    auto slow = std::make_shared<std::atomic<bool>>(true);
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<std::chrono::steady_clock::time_point> firstBatch;
    inotify::TreeWatch::Options options{.roots = {root}};
    options.batchInterval = 500ms;
    // Called while walking, this serves only as a brake: it sleeps and then answers false, so no
    // folder is really skipped.
    options.skip = [slow](const std::string&) {
        if (*slow) std::this_thread::sleep_for(20ms);
        return false;
    };
    auto started = inotify::TreeWatch::start(std::move(options), [&](std::vector<inotify::ChangeEvent>) {
        std::lock_guard guard(lock);
        // Later batches must not overwrite the time, since the delay of the first is what is
        // measured.
        if (!firstBatch) firstBatch = std::chrono::steady_clock::now();
        arrived.notify_all();
    });
    ASSERT_TRUE(started.watch);
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; i < kTrees && !done; ++i) {
            const std::string name = "/t" + std::to_string(i);
            (void)::rename((staging + name).c_str(), (root + name).c_str());
            std::this_thread::sleep_for(100ms);
        }
    });
    {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, 3s, [&] { return firstBatch.has_value(); });
    }
    // Ends the mover at its next round and lets the reader catch up at full speed. The join has to
    // come before the assertion below: returning with a thread still joinable would terminate the
    // process.
    done = true;
    *slow = false;
    mover.join();
    // Declared after the watch and so released before it is destroyed, which keeps a last batch
    // from blocking on this lock while the watch shuts down.
    std::lock_guard guard(lock);
    ASSERT_TRUE(firstBatch);
    EXPECT_LT(*firstBatch - begin, 2s);
}

}  // namespace
}  // namespace tr::monitor
