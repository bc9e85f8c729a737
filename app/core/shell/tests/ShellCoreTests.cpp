// The shell's pieces without a display: the deep-link dispatcher and the
// search-item links, the audit-warning notice, the update command.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "app/core/inbox/AuditWarningNotice.hpp"
#include "app/core/helper/HelperCalls.hpp"
#include "app/core/shell/AppLaunchDate.hpp"
#include "app/core/shell/DeepLinks.hpp"
#include "app/core/update/Updater.hpp"
#include "app/tests/QtTestSupport.hpp"

namespace tr::app::testing {
namespace {

volumes::APFSVolume vol(std::string id, std::string mount, std::string kind = "btrfs") {
    volumes::APFSVolume v;
    v.id = id;
    v.name = "Volume " + id;
    v.mountPath = std::move(mount);
    v.fileSystemKind = std::move(kind);
    return v;
}

struct Opened {
    int searches = 0;
    std::vector<VersionControlRequest> versions;
    std::vector<std::string> log;
};

DeepLinkDispatcher dispatcher(Opened& o) {
    return DeepLinkDispatcher({[&o] { ++o.searches; },
                               [&o](const VersionControlRequest& r, bool) { o.versions.push_back(r); },
                               [] {
                                   return std::vector<volumes::APFSVolume>{vol("root", "/"), vol("data", "/srv/data"),
                                                                           vol("plain", "/srv/plain", "ext4"),
                                                                           vol("nomount", "")};
                               },
                               [&o](const std::string& line) { o.log.push_back(line); }});
}

TEST(DeepLinks, OpenWhatTheLinkNamesAndLogOneLineForAnythingElse) {
    struct Case {
        std::string link;
        int searches;
        std::optional<std::string> volume;  // the version browser's volume
        std::optional<std::string> focus;
    };
    const std::vector<Case> cases = {
        {"tessarune://search", 1, {}, {}},
        {"TESSARUNE://Search", 1, {}, {}},
        {"tessarune://versions?path=/srv/data/report.txt", 0, "data", "/report.txt"},
        {"tessarune://versions?path=/srv/database", 0, "root", "/srv/database"},  // not under /srv/data
        {"tessarune://versions?path=/srv/data", 0, "data", std::nullopt},  // the volume's root
        {"tessarune://versions?path=%2Fsrv%2Fdata%2Fa%20b%26c%7Cd", 0, "data", "/a b&c|d"},
        {"tessarune://versions?path=/srv/data/x/../y", 0, "data", "/y"},
        {"tessarune://versions?path=/srv/data/caf%C3%A9", 0, "data", "/caf\u00e9"},
        // Refused, each with one line.
        {"tessarune://", 0, {}, {}},
        {"https://search", 0, {}, {}},
        {"tessarune://versions", 0, {}, {}},
        {"tessarune://versions?path=", 0, {}, {}},
        {"tessarune://versions?path=srv/data/a", 0, {}, {}},
        {"tessarune://versions?path=../etc/passwd", 0, {}, {}},
        {"tessarune://versions?path=/srv/data/%FF%FE", 0, {}, {}},
        {"tessarune://versions?path=/srv/data/%00x", 0, {}, {}},
        {std::string("tessarune://versions?path=/srv/data/\xff\xfe"), 0, {}, {}},
        {std::string("tessarune://sea\xc3rch"), 0, {}, {}},
        {"tessarune://versions?path=/srv/plain/notes", 0, {}, {}},  // a volume without snapshots
    };
    for (const auto& c : cases) {
        Opened o;
        auto d = dispatcher(o);
        const bool opened = d.dispatch(c.link);
        SCOPED_TRACE(c.link);
        EXPECT_EQ(o.searches, c.searches);
        ASSERT_EQ(o.versions.size(), c.volume ? 1u : 0u);
        if (c.volume) {
            EXPECT_EQ(o.versions[0].volumeID, *c.volume);
            EXPECT_EQ(o.versions[0].volumeName, "Volume " + *c.volume);
            EXPECT_EQ(o.versions[0].focusPath, c.focus);
        }
        EXPECT_EQ(opened, c.searches + o.versions.size() > 0);
        EXPECT_EQ(o.log.size(), opened ? 0u : 1u);
        // A log line shows no raw bytes of the link.
        for (const auto& line : o.log)
            for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << line;
    }
}

// A notice's "Open": its volume is selected; one the application does not
// know logs a line.
TEST(DeepLinks, VolumeAndAlarmLinksShowThatVolume) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tessarune://volume?uuid=data", "data"},
        {"tessarune://volume?uuid=DATA", "data"},
        {"tessarune://alarm?volume=root", "root"},
        {"tessarune://volume?uuid=gone", std::nullopt},
        {"tessarune://alarm", std::nullopt},
    };
    for (const auto& [link, want] : cases) {
        SCOPED_TRACE(link);
        Opened o;
        std::vector<std::string> shown;
        DeepLinkDispatcher d({{}, {}, [] { return std::vector<volumes::APFSVolume>{vol("root", "/"), vol("data", "/srv")}; },
                              [&o](const std::string& line) { o.log.push_back(line); },
                              {},
                              {},
                              [&shown](const volumes::APFSVolume& v, bool) { shown.push_back(v.id); }});
        EXPECT_EQ(d.dispatch(link), want.has_value());
        EXPECT_EQ(shown, want ? std::vector<std::string>{*want} : std::vector<std::string>{});
        EXPECT_EQ(o.log.size(), want ? 0u : 1u);
    }
}

// The launch instant is the first read's and never moves; a refused link's
// line says how long after it the link came.
TEST(DeepLinks, LaunchInstantIsFixedByItsFirstReadAndRefusalsMeasureFromIt) {
    const auto first = appLaunchDate();
    EXPECT_LE(first, std::chrono::system_clock::now());
    EXPECT_EQ(appLaunchDate(), first);
    EXPECT_GE(secondsSinceLaunch(), 0.0);

    Opened o;
    auto d = dispatcher(o);
    EXPECT_FALSE(d.dispatch("tessarune://snapshot"));
    ASSERT_EQ(o.log.size(), 1u);
    EXPECT_NE(o.log[0].find(" s after launch)"), std::string::npos) << o.log[0];
    EXPECT_EQ(appLaunchDate(), first);
}

TEST(DeepLinks, SearchItemIdentifiersBecomeVersionLinksThatRoundTrip) {
    struct Case {
        std::string identifier;
        std::optional<std::string> path;  // none: no link
    };
    const std::vector<Case> cases = {
        {"a1b2c3d4", std::nullopt},
        {"", std::nullopt},
        {"a1b2c3d4|/srv/data/report.txt", "/srv/data/report.txt"},
        {"a1b2c3d4|/srv/data/a|b c", "/srv/data/a|b c"},  // everything after the first "|"
        {"a1b2c3d4|/srv/data/50% & #1+2=?", "/srv/data/50% & #1+2=?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto link = spotlightIdentifierLink(c.identifier);
        ASSERT_EQ(link.has_value(), c.path.has_value());
        if (!link) continue;
        EXPECT_EQ(link->rfind("tessarune://versions?path=", 0), 0u) << *link;
        Opened o;
        auto d = dispatcher(o);
        EXPECT_TRUE(d.dispatch(*link));
        ASSERT_EQ(o.versions.size(), 1u);
        // The focus is the path inside the volume.
        EXPECT_EQ(o.versions[0].focusPath, c.path->substr(std::string("/srv/data").size()));
    }
}

TEST(DeepLinks, VersionRequestsKeyByValue) {
    VersionControlRequest a{"data", "Data", "/srv/data", "/srv/data/x"};
    VersionControlRequest b = a;
    b.focusPath = "/srv/data/y";
    EXPECT_EQ(a.key(), VersionControlRequest(a).key());
    EXPECT_NE(a.key(), b.key());
    EXPECT_EQ(VersionControlRequest::fromKey(a.key()), a);
    VersionControlRequest bare{"data", "Data", {}, {}};
    EXPECT_EQ(VersionControlRequest::fromKey(bare.key()), bare);
    EXPECT_FALSE(VersionControlRequest::fromKey("not json").has_value());
    EXPECT_FALSE(VersionControlRequest::fromKey("{\"volumeName\":\"x\"}").has_value());
}

TEST(AuditWarningNotice, IsACriticalFailureKeyedByItsText) {
    ensureApplication();
    InMemoryNotificationInbox inbox;
    QObject context;
    auto report = auditWarningReporter(&context, inbox);
    report("audit log full");
    report("audit log full");
    report("audit store missing");
    EXPECT_TRUE(inbox.posted.empty()) << "posted on the caller's thread";
    pump();
    ASSERT_EQ(inbox.posted.size(), 3u);
    const auto& p = inbox.posted[0];
    EXPECT_EQ(p.title, "Operation completed without an audit record");
    EXPECT_EQ(p.message, "audit log full");
    EXPECT_EQ(p.category, NotificationCategory::failure);
    EXPECT_EQ(p.importance, NotificationImportance::critical);
    EXPECT_FALSE(p.volumeUUID || p.volumeName || p.deepLink || p.cooldown);
    // Equal texts share a key, so the inbox refreshes one entry; a new text makes its own.
    EXPECT_EQ(inbox.posted[0].dedupeKey, "interactiveAuditWarning:audit log full");
    EXPECT_EQ(inbox.posted[1].dedupeKey, inbox.posted[0].dedupeKey);
    EXPECT_EQ(inbox.posted[2].dedupeKey, "interactiveAuditWarning:audit store missing");

    // A report after its context went posts nothing.
    auto* gone = new QObject;
    auto late = auditWarningReporter(gone, inbox);
    late("after");
    delete gone;
    pump();
    EXPECT_EQ(inbox.posted.size(), 3u);
}

class ScriptedUpdater final : public Updater {
public:
    bool can = true;
    int started = 0;
    bool canCheckForUpdates() const override { return can; }

protected:
    void startUserInitiatedCheck() override { ++started; }
};

TEST(Updater, ACheckStartsOnlyWhenTheUpdaterAllowsIt) {
    ensureApplication();
    UnavailableUpdater none;
    int changes = 0;
    QObject::connect(&none, &Updater::isCheckingForUpdatesChanged, [&] { ++changes; });
    EXPECT_FALSE(none.checkForUpdates());
    EXPECT_FALSE(none.isCheckingForUpdates());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(none.unavailableReason().empty());

    ScriptedUpdater scripted;
    scripted.can = false;
    EXPECT_FALSE(scripted.checkForUpdates());
    EXPECT_EQ(scripted.started, 0);
    scripted.can = true;
    EXPECT_TRUE(scripted.checkForUpdates());
    EXPECT_TRUE(scripted.isCheckingForUpdates());
    EXPECT_EQ(scripted.started, 1);
    // A second click while one runs starts again: only the updater decides.
    EXPECT_TRUE(scripted.checkForUpdates());
    EXPECT_EQ(scripted.started, 2);
}

// A program's end waits for queued work that borrows its objects: running
// work holds the wait, work dropped unrun ends its share, and what a work
// captured is gone by the time the wait returns.
TEST(QueuedWork, TheEndWaitsForRunningWorkAndWhatItCaptured) {
    QueueOffloader queue(runtime::DispatchQueue::concurrent("tests.queuedwork"));
    EXPECT_TRUE(queue.waitUntilIdle(std::chrono::milliseconds(0)));

    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> started{false};
    auto borrowed = std::make_shared<int>(7);
    std::weak_ptr<int> watch = borrowed;
    queue.run([released, &started, borrowed = std::move(borrowed)] {
        started = true;
        released.wait();
        EXPECT_EQ(*borrowed, 7);
    });
    while (!started) std::this_thread::yield();
    EXPECT_FALSE(queue.waitUntilIdle(std::chrono::milliseconds(20))) << "work still runs";
    release.set_value();
    EXPECT_TRUE(queue.waitUntilIdle(std::chrono::seconds(10)));
    EXPECT_TRUE(watch.expired()) << "the work's captures outlived the wait";

    QueuedWork counter;
    {
        auto unrun = counter.counted([] {});
        auto copy = unrun;
        EXPECT_FALSE(counter.waitUntilIdle(std::chrono::milliseconds(0)));
    }
    EXPECT_TRUE(counter.waitUntilIdle(std::chrono::milliseconds(0))) << "work dropped unrun";
}

// Whether the thread `tid` of this process sleeps in a futex wait: blocked
// on a mutex or a condition, not merely slow to be scheduled.
bool sleepsInFutexWait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;  // "running" while it runs
    return number == SYS_futex;
}

// The last worker wakes the waiter before it lets go of the counter: once
// the wait returns, the program destroys the counter, and no worker may
// still touch it. The worker stays at its end, its count dropped and the
// waiter not yet woken, until a waiter has either returned (the fault) or
// been seen blocked on the counter's lock; then it goes on.
TEST(QueuedWork, TheWaitReturnsOnlyOnceTheLastWorkerLetGoOfTheCounter) {
    auto counter = std::make_unique<QueuedWork>();
    std::promise<void> ending, observed;
    auto goOn = observed.get_future().share();
    counter->setEndHookForTesting([&, goOn] {
        ending.set_value();
        goOn.wait();
    });
    std::thread worker(counter->counted([] {}));
    ending.get_future().wait();

    std::atomic<pid_t> waiterID{0};
    std::atomic<bool> waitReturned{false}, waitIdle{false};
    std::thread waiter([&] {
        waiterID = static_cast<pid_t>(::syscall(SYS_gettid));
        waitIdle = counter->waitUntilIdle(std::chrono::seconds(60));
        waitReturned = true;
    });
    // Not a measure of time: only a bound should neither ever happen.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool blocked = false;
    while (!waitReturned && !blocked && std::chrono::steady_clock::now() < bound) {
        const pid_t id = waiterID.load();
        blocked = id != 0 && sleepsInFutexWait(id);
        if (!blocked) std::this_thread::yield();
    }
    const bool returnedWhileEnding = waitReturned.load();
    observed.set_value();
    worker.join();
    waiter.join();
    EXPECT_FALSE(returnedWhileEnding) << "the wait returned while the last worker still used the counter";
    EXPECT_TRUE(blocked || returnedWhileEnding) << "the waiter neither returned nor blocked";
    EXPECT_TRUE(waitIdle);
    counter.reset();
}

}  // namespace
}  // namespace tr::app::testing
