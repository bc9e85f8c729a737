#include "app/core/volumes/VolumeChangeMonitor.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "app/tests/QtTestSupport.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

// Block actions written into a pipe, as udev would report them.
class PipeBlockSource final : public diskevents::BlockEventSource {
public:
    explicit PipeBlockSource(int readEnd) : fd_(readEnd) {}
    int fd() const override { return fd_.get(); }
    std::vector<std::string> drainActions() override {
        char buf[256];
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        std::vector<std::string> out;
        std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }

private:
    UniqueFd fd_;
};

class VolumeChangeMonitorTest : public ::testing::Test {
protected:
    VolumeChangeMonitorTest() { testing::ensureApplication(); }
    runtime::FakeClock clock;
    QObject context;
    int calls = 0;
    int pipeFds[2] = {-1, -1};

    std::unique_ptr<VolumeChangeMonitor> started(VolumeChangeMonitor::Sources sources = {}) {
        auto m = std::make_unique<VolumeChangeMonitor>(clock);
        m->start(&context, [this] { ++calls; }, std::move(sources));
        EXPECT_TRUE(m->isStarted());
        return m;
    }
    void advance(runtime::Duration d, VolumeChangeMonitor& m) {
        for (auto left = d; left > 0ns; left -= 50ms) {
            clock.advance(std::min<runtime::Duration>(left, 50ms));
            m.sync();
            testing::pump();
        }
    }
    // No disk events at all: other tests mount meanwhile.
    static VolumeChangeMonitor::Sources quiet() {
        return {"", [](const MountEntry&) { return false; }, {}};
    }
    // Waits (real time) until the watcher thread has seen `n` events.
    static bool seen(VolumeChangeMonitor& m, uint64_t n) {
        QElapsedTimer t;
        t.start();
        while (m.eventsSeen() < n && t.elapsed() < 10000) ::usleep(10000);
        m.sync();
        return m.eventsSeen() >= n;
    }
};

TEST_F(VolumeChangeMonitorTest, BurstsBecomeOneCallAfterTheLastEvent) {
    struct Case {
        const char* name;
        int events;
        runtime::Duration spacing;
    };
    for (const Case& c : {Case{"ten within 0.3 s", 10, 30ms}, Case{"0.3 s apart for two seconds", 7, 300ms}}) {
        SCOPED_TRACE(c.name);
        calls = 0;
        auto m = started(quiet());
        for (int i = 0; i < c.events; ++i) {
            if (i) advance(c.spacing, *m);
            m->noteChange();
            m->sync();
        }
        EXPECT_EQ(calls, 0);
        advance(350ms, *m);
        EXPECT_EQ(calls, 0);
        advance(100ms, *m);
        EXPECT_EQ(calls, 1);
        advance(2s, *m);
        EXPECT_EQ(calls, 1);
    }

    // Events that never pause 0.4 s still get a call, at the latest 5 s after
    // the first event not yet delivered.
    calls = 0;
    auto m = started(quiet());
    // A flag and a duration, not a std::optional: GCC 12, optimising, takes
    // an empty one's value for read.
    bool waiting = false;
    auto waited = 0ms;
    auto longest = 0ms;
    for (int tick = 0; tick < 120; ++tick) {
        if (tick % 3 == 0) {
            m->noteChange();
            m->sync();
            if (!waiting) {
                waiting = true;
                waited = 0ms;
            }
        }
        const int before = calls;
        advance(100ms, *m);
        if (waiting) longest = std::max(longest, waited += 100ms);
        if (calls > before) waiting = false;
    }
    EXPECT_LE(longest, 5000ms);
    EXPECT_GE(calls, 2);
}

TEST_F(VolumeChangeMonitorTest, SecondStartKeepsTheFirstClosure) {
    auto m = started(quiet());
    int other = 0;
    m->start(&context, [&] { ++other; });
    m->noteChange();
    m->sync();
    advance(500ms, *m);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other, 0);
}

TEST_F(VolumeChangeMonitorTest, MountsOfVolumesCountSnapshotMountsDoNotUdevChangesDo) {
    tr::testing::BtrfsFixture fx;
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd writeEnd(pipeFds[1]);
    int readEnd = pipeFds[0];
    // Only this fixture's mounts: other tests mount and unmount meanwhile.
    const std::string mine = fx.directory() + "/";
    auto m = started({"", [mine](const MountEntry& e) { return e.mountPoint.starts_with(mine); },
                      [readEnd] { return std::make_unique<PipeBlockSource>(readEnd); }});

    // A second subvolume mounted and unmounted: one call, 0.4 s after the burst.
    const std::string second = fx.mountSubvolume("second");
    ASSERT_TRUE(seen(*m, 1));
    fx.forget(second);
    ASSERT_TRUE(seen(*m, 2));
    EXPECT_EQ(m->changesNoted(), 2u);
    advance(350ms, *m);
    EXPECT_EQ(calls, 0);
    advance(100ms, *m);
    EXPECT_EQ(calls, 1);

    // A read-only snapshot mounted and unmounted: seen, never counted.
    const std::string snap = fx.topLevel() + "/snap";
    ASSERT_EQ(std::system(("btrfs -q subvolume snapshot -r " + fx.volume() + " " + snap).c_str()), 0);
    const std::string mp = fx.directory() + "/snapmount";
    ::mkdir(mp.c_str(), 0755);
    const std::string opts = "ro,subvol=" + std::string("snap");
    ASSERT_EQ(::mount(fx.loopDevice().c_str(), mp.c_str(), "btrfs", MS_RDONLY, opts.c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(seen(*m, 3));
    EXPECT_EQ(m->changesNoted(), 2u);
    // Every helper and application of the suite watches the mount table and
    // opens a new btrfs mount to learn what it is, which can make a plain
    // umount fail with EBUSY for a moment; the fixture detaches then.
    fx.forget(mp);
    ASSERT_FALSE(MountTable::entryAt(mp).has_value());
    EXPECT_TRUE(seen(*m, 4));
    EXPECT_EQ(m->changesNoted(), 2u);
    advance(1s, *m);
    EXPECT_EQ(calls, 1);

    // A description change from udev: one call.
    ASSERT_EQ(::write(writeEnd.get(), "change\nadd\n", 11), 11);
    ASSERT_TRUE(seen(*m, 5));
    advance(450ms, *m);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tr::app
