// Disk events: the hourly line budget, the reactions to each kind of event,
// and the real mount table on a btrfs volume.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "helper/disks/DiskEvents.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::disks {
namespace {

using namespace std::chrono_literals;
using diskevents::DiskEvent;
using diskevents::DiskEventKind;

// The moment of each event is passed in instead of read from a clock, so the edges of an hour can
// be hit to the second. One log serves the whole test, because the count of lines used is state it
// carries from call to call.
TEST(DiskEventLog, SixtyLinesAnHourThenOneNoteThenSilence) {
    DiskEventLog log;
    // The flag marks a volume that can hold snapshots and shows up as the trailing "btrfs" of the
    // line; the summary further down that has it false gets a line without that word.
    const DiskSummary disk{"/media/Archive", true, "loop5s256"};
    // A multiple of 3600 and so the exact start of a UTC hour: offsets 1 to 3599 share one budget,
    // and 3600 is the first second of the next.
    const double hour = 493000.0 * 3600;
    // Uses up 59 of the 60 lines, so the event at offset 60 is the last one to be itemised.
    for (int i = 1; i <= 59; ++i) ASSERT_TRUE(log.line("disk-appeared", disk, Date::fromUnix(hour + i)));
    EXPECT_EQ(log.line("disk-appeared", disk, Date::fromUnix(hour + 60)),
              "disk-appeared loop5s256 /media/Archive btrfs");
    // The 61st event gets the note in place of its own line: the kind of event is kept, the disk
    // is not named.
    EXPECT_EQ(log.line("disk-disappeared", disk, Date::fromUnix(hour + 61)),
              "disk-disappeared (60 disk events itemised this hour; the rest are not logged)");
    EXPECT_EQ(log.line("disk-appeared", disk, Date::fromUnix(hour + 62)), std::nullopt);
    EXPECT_EQ(log.line("disk-appeared", disk, Date::fromUnix(hour + 3599)), std::nullopt);
    // The next full hour of UTC starts afresh.
    EXPECT_EQ(log.line("disk-description-changed", {}, Date::fromUnix(hour + 3600)),
              "disk-description-changed ? not mounted");
    // A label made into a mount point cannot start a line of its own.
    EXPECT_EQ(log.line("disk-appeared", {"/media/a\nINFO forged", false, "sdb1"}, Date::fromUnix(hour + 3601)),
              "disk-appeared sdb1 /media/a\\nINFO forged");
}

// The hooks write here on the handler's queue, so each takes the mutex. Tests that have drained
// the queue with sync read the fields without it; a test that waits while events still arrive has
// to lock. A reason of nullopt is recorded too, since an invalidation without a log line still
// counts.
struct Seen {
    std::mutex mutex;
    std::vector<std::optional<std::string>> invalidations;
    std::vector<std::string> fences;
    int ticks = 0;
    int volumePasses = 0;
};

// The hooks keep a reference to `seen`, which must outlive the handler and what it has queued. The
// snapshot check is the real rule and not a recorder, so the cases depend on how it judges their
// paths.
DiskEventHandler::Hooks recordingHooks(Seen& seen) {
    return {.invalidateFinderRoots =
                [&seen](const std::optional<std::string>& reason) {
                    std::lock_guard lock(seen.mutex);
                    seen.invalidations.push_back(reason);
                },
            .liftFence =
                [&seen](const std::string& path) {
                    std::lock_guard lock(seen.mutex);
                    seen.fences.push_back(path);
                },
            .requestFreeSpaceTick =
                [&seen] {
                    std::lock_guard lock(seen.mutex);
                    ++seen.ticks;
                },
            .isSnapshotMount = [](const std::optional<std::string>& path, const std::optional<std::string>& kind) {
                return TessaruneXPC::isSnapshotMount(path, kind);
            },
            .volumesDidChange =
                [&seen] {
                    std::lock_guard lock(seen.mutex);
                    ++seen.volumePasses;
                }};
}

// Builds the event from the parts a log line is made of: source "/dev/loop6" with subvolume 257 is
// logged as "loop6s257", the number being read from the "subvolid=" option. The last field, a bare
// device's name, stays empty because the mount entry names the source.
DiskEvent mountEvent(DiskEventKind kind, const std::string& point, const std::string& source, uint64_t subvolume,
                     const std::string& fsType = "btrfs") {
    MountEntry m;
    m.mountPoint = point;
    m.fsType = fsType;
    m.source = source;
    m.superOptions = "rw,subvolid=" + std::to_string(subvolume);
    return {kind, point, fsType, false, m, {}};
}

TEST(DiskEventHandler, EachKindOfEventGetsItsReaction) {
    struct Case {
        const char* name;
        DiskEvent event;
        bool reacts;                      // false: no work at all
        std::optional<std::string> line;  // the logged reason, for volumes that can hold snapshots only
        std::optional<std::string> fence;
        bool volumePass;  // the history asked to look at the volumes
    };
    // Becomes "/media/vol@snap-1048576", which together with the type btrfs is taken for a
    // snapshot mount.
    const std::string snapshotMount = "/media/vol@snap-" + std::to_string(1u << 20);
    // Lifting a fence needs both an appearance and a path, so the bare device asks for a volume
    // pass but lifts nothing. A snapshot mount is ignored when it appears or changes, yet its
    // going is handled like that of any other volume.
    const Case cases[] = {
        {"volume appears", mountEvent(DiskEventKind::appeared, "/media/Archive", "/dev/loop6", 257), true,
         "disk-appeared loop6s257 /media/Archive btrfs", "/media/Archive", true},
        {"snapshot mount appears", mountEvent(DiskEventKind::appeared, snapshotMount, "/dev/loop6", 300), false,
         std::nullopt, std::nullopt, false},
        {"snapshot mount changes", mountEvent(DiskEventKind::changed, snapshotMount, "/dev/loop6", 300), false,
         std::nullopt, std::nullopt, false},
        {"snapshot mount goes", mountEvent(DiskEventKind::disappeared, snapshotMount, "/dev/loop6", 300), true,
         "disk-disappeared loop6s300 " + snapshotMount + " btrfs", std::nullopt, false},
        {"volume changes", mountEvent(DiskEventKind::changed, "/media/Archive", "/dev/loop6", 257), true,
         "disk-description-changed loop6s257 /media/Archive btrfs", std::nullopt, false},
        // Devices and file systems that cannot hold snapshots: the same
        // work, without a line in the log.
        {"device without a volume", {DiskEventKind::appeared, {}, {}, false, std::nullopt, "loop6"}, true,
         std::nullopt, std::nullopt, true},
        {"description unreadable", {DiskEventKind::changed, {}, {}, false, std::nullopt, ""}, true, std::nullopt,
         std::nullopt, false},
        {"ext4 volume appears", mountEvent(DiskEventKind::appeared, "/srv/plain", "/dev/loop7", 0, "ext4"), true,
         std::nullopt, "/srv/plain", true},
        {"ext4 volume goes", mountEvent(DiskEventKind::disappeared, "/srv/plain", "/dev/loop7", 0, "ext4"), true,
         std::nullopt, std::nullopt, false},
    };
    // Queue, log and record are new for each case, so the counts below belong to one event and no
    // case uses up another's line budget.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        DiskEventLog log;
        auto queue = runtime::DispatchQueue::serial("test.disks");
        DiskEventHandler handler(queue, recordingHooks(seen), log);
        handler.post(c.event);
        // Two rounds are needed. The event's block puts the tick request at the end of the queue,
        // possibly behind the first sync; the second sync is queued after that request and so
        // returns once it has run. With a single one the tick could still be pending.
        queue->sync([] {});
        queue->sync([] {});
        // Checked ahead of the early exit below, so it also holds for the cases that must cause no
        // work.
        EXPECT_EQ(seen.volumePasses, c.volumePass ? 1 : 0);
        if (!c.reacts) {
            EXPECT_TRUE(seen.invalidations.empty());
            EXPECT_EQ(seen.ticks, 0);
            continue;
        }
        ASSERT_EQ(seen.invalidations.size(), 1u);
        // For a volume that cannot hold snapshots both sides are nullopt: the inventory was marked
        // stale, but without a reason to log.
        EXPECT_EQ(seen.invalidations[0], c.line);
        EXPECT_EQ(seen.ticks, 1);
        EXPECT_EQ(seen.fences, c.fence ? std::vector<std::string>{*c.fence} : std::vector<std::string>{});
    }
}

TEST(DiskEventHandler, ABurstRequestsOneTickAndPastTheBudgetStillInvalidates) {
    Seen seen;
    DiskEventLog log;
    auto queue = runtime::DispatchQueue::serial("test.disks");
    DiskEventHandler handler(queue, recordingHooks(seen), log);
    // Held by the test while the queue's first block waits for it, so all 70 events line up before
    // one is handled. The first of them queues the tick behind the other 69, which find it already
    // queued. On an idle queue a tick could run between two events, and the next event would
    // rightly ask for another.
    std::mutex gate;
    gate.lock();
    queue->async([&gate] { std::lock_guard hold(gate); });  // the burst arrives while the queue is busy
    for (int i = 0; i < 70; ++i)
        handler.post(mountEvent(DiskEventKind::appeared, "/media/v" + std::to_string(i), "/dev/loop6", 300 + i));
    gate.unlock();
    queue->sync([] {});
    queue->sync([] {});
    EXPECT_EQ(seen.ticks, 1);
    // The budget limits lines, not work: each of the 70 events still invalidates the inventory and
    // lifts its own fence.
    ASSERT_EQ(seen.invalidations.size(), 70u);
    // Counted from zero: entries 0 to 59 are itemised, 60 is the note, and from 61 on there is no
    // reason.
    EXPECT_EQ(seen.invalidations[60], "disk-appeared (60 disk events itemised this hour; the rest are not logged)");
    EXPECT_EQ(seen.invalidations[61], std::nullopt);
    EXPECT_EQ(seen.fences.size(), 70u);
}

// The real mount table: a subvolume mounted, changed and unmounted.
TEST(DiskEventSources, MountsOnARealVolumeAreSeen) {
    tr::testing::BtrfsFixture fixture;
    Seen seen;
    std::condition_variable cv;
    DiskEventLog log;
    auto queue = runtime::DispatchQueue::serial("test.disks");
    auto hooks = recordingHooks(seen);
    // Replaces the recording hook with one that also wakes waitFor; the other hooks stay as they
    // were.
    hooks.invalidateFinderRoots = [&](const std::optional<std::string>& reason) {
        std::lock_guard lock(seen.mutex);
        seen.invalidations.push_back(reason);
        cv.notify_all();
    };
    DiskEventHandler handler(queue, hooks, log);
    diskevents::DiskEventMonitor::Options options;
    options.reportMountChanges = true;
    // Mounts elsewhere on the machine would upset the exact counts below. The slash keeps out a
    // sibling whose name merely begins with the fixture's directory, such as "/tmp/ab/x" for
    // "/tmp/a".
    options.acceptMount = [dir = fixture.directory()](const MountEntry& e) {
        return e.mountPoint.rfind(dir + "/", 0) == 0;
    };
    auto monitor = diskevents::DiskEventMonitor::start(std::move(options),
                                                       [&](const DiskEvent& event) { handler.post(event); });
    ASSERT_TRUE(monitor);
    // Returns a copy taken under the lock, after n events or after ten seconds, whichever comes
    // first. A missing event therefore fails the size check that follows instead of hanging the
    // test.
    auto waitFor = [&](size_t n) {
        std::unique_lock lock(seen.mutex);
        cv.wait_for(lock, 10s, [&] { return seen.invalidations.size() >= n; });
        return seen.invalidations;
    };

    const std::string path = fixture.mountSubvolume("other");
    const std::string id = tr::testing::runChecked({"btrfs", "inspect-internal", "rootid", path});
    // The id is printed with a newline, which is cut off; loop6 and "257\n" give "loop6s257".
    const std::string bsd = fixture.loopName() + "s" + id.substr(0, id.find('\n'));
    auto lines = waitFor(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "disk-appeared " + bsd + " " + path + " btrfs");
    queue->sync([] {});  // the handler lifts the fence after its line
    EXPECT_EQ(seen.fences, std::vector<std::string>{path});

    // With "bind" the remount alters the flags of this one mount, which stays in place, so a
    // change is expected and not a departure and a new arrival.
    tr::testing::runChecked({"mount", "-o", "remount,bind,ro", path});
    lines = waitFor(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "disk-description-changed " + bsd + " " + path + " btrfs");

    fixture.forget(path);
    lines = waitFor(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "disk-disappeared " + bsd + " " + path + " btrfs");
    // The monitor goes first, so that the sync then waits for the events it had already posted,
    // while the handler and the record they use still exist.
    monitor.reset();
    queue->sync([] {});
}

}  // namespace
}  // namespace tr::disks
