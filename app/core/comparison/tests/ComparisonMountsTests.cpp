/*
 * Drives the snapshot mounts of a comparison window, and the releaser that outlives it, through a
 * scripted helper, a fake clock and a real Qt event loop. A test opens a window, lets it prepare
 * or lease, then closes or destroys it and compares the helper's call log and mount table with
 * what should remain. Both halves share one helper and one clock, so a release started by a window
 * that is gone still shows up in the same log. Work that waits needs the clock advanced first and
 * the events processed after.
 */
#include "app/core/comparison/ComparisonMounts.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using protocol::SnapshotMountOutcome;
using protocol::SnapshotMountSpec;
using protocol::SnapshotPathOutcome;

// The helper's mount calls as a script: answers are held until the test
// gives them, and the mount table is a set of paths.
class ScriptedMounts final : public MountCalls {
public:
    explicit ScriptedMounts(runtime::FakeClock& clock) : clock_(clock) {}
    void mountSnapshots(std::vector<SnapshotMountSpec> specs,
                        std::function<void(Result<std::vector<SnapshotMountOutcome>>)> done) override {
        log.push_back("mountSnapshots " + std::to_string(specs.size()));
        // The batch answer stays here until a test calls heldMounts, which leaves room to close
        // the window while the mount is under way.
        heldMounts = std::move(done);
    }
    void mountSnapshot(SnapshotMountSpec spec, std::function<void(Result<std::string>)> done) override {
        log.push_back("mountSnapshot " + std::to_string(spec.xid));
        const auto path = TessaruneXPC::mountPath("Data", "UUID", spec.xid);
        // The path enters the mount table when the answer runs, not when the call arrives. With
        // holdLeases set, a test can therefore close the window first and have the mount appear
        // afterwards.
        auto answer = [this, path, done = std::move(done)] {
            mounted.insert(path);
            done(path);
        };
        if (holdLeases)
            heldLease = std::move(answer);
        else
            answer();
    }
    // Answers inside the call with the same fixed token each time. The log holds the number of
    // paths, and " renew" when the caller passes a token it already has, so an unexpected renewal
    // changes the log.
    void pin(std::vector<std::string> paths, std::string, std::optional<std::string> token,
             std::function<void(Result<std::string>)> done) override {
        log.push_back("pin " + std::to_string(paths.size()) + (token ? " renew" : ""));
        done(std::string("token"));
    }
    void unpin(std::string token, std::function<void()> done) override {
        log.push_back("unpin " + token);
        done();
    }
    void unmount(std::string path, std::function<void(Status)> done) override {
        log.push_back("unmount " + path);
        mounted.erase(path);
        done(Status{});
    }
    void unmountAll(std::vector<std::string> paths,
                    std::function<void(Result<std::vector<SnapshotPathOutcome>>)> done) override {
        std::string line = "unmountAll";
        for (const auto& p : paths) line += " " + p;
        log.push_back(line);
        // The fake time of each call, from which the retry test works out the pauses.
        unmountAllAt.push_back(clock_.uptime());
        std::vector<SnapshotPathOutcome> out;
        for (const auto& p : paths) {
            // A busy path stays in the table and is answered with an error text; the others are
            // removed and answered without one. One call can thus succeed for some paths and fail
            // for others.
            if (!busy.count(p)) mounted.erase(p);
            out.push_back({p, busy.count(p) ? std::optional<std::string>("This snapshot is in use") : std::nullopt});
        }
        done(out);
    }
    bool isMountPoint(const std::string& path) override { return mounted.count(path) > 0; }

    std::set<std::string> mounted, busy;
    std::vector<std::string> log;
    std::vector<runtime::Uptime> unmountAllAt;
    std::function<void(Result<std::vector<SnapshotMountOutcome>>)> heldMounts;
    bool holdLeases = false;
    std::function<void()> heldLease;

private:
    runtime::FakeClock& clock_;
};

protocol::SnapshotRecord snap(uint64_t xid) {
    protocol::SnapshotRecord r;
    r.name = "snap-" + std::to_string(xid);
    r.xid = xid;
    return r;
}

// Must use the same volume name and UUID as window() and mountSnapshot() above, or the expected
// paths would not match the ones in the mount table.
std::string pathOf(uint64_t xid) { return TessaruneXPC::mountPath("Data", "UUID", xid); }

class MountsFixture : public ::testing::Test {
protected:
    // Handling one event can post another, so a single pass may not be enough. The fake clock
    // stands still here; a test that waits for a pause must advance it first.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    std::unique_ptr<ComparisonMounts> window(uint64_t before, uint64_t after) {
        return std::make_unique<ComparisonMounts>(calls, releaser, clock, "Data", "UUID", snap(before), snap(after));
    }
    // Changes the mount table as well as building the outcome. Call it after prepare(): a path
    // already in the table by then stands for a mount the window did not make.
    SnapshotMountOutcome mountedNow(uint64_t xid) {
        calls.mounted.insert(pathOf(xid));
        return {xid, pathOf(xid), std::nullopt};
    }

    // QCoreApplication keeps references to argc and argv, so they are declared before app and
    // destroyed after it. In the same way clock precedes calls, and both precede the releaser that
    // refers to them.
    int argc = 1;
    char name[6] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    runtime::FakeClock clock;
    ScriptedMounts calls{clock};
    MountReleaser releaser{calls, clock};
};

TEST_F(MountsFixture, PreparationRecordsPinsAndReleasesWhatTheWindowMade) {
    struct Case {
        const char* name;
        uint64_t before, after;
        std::vector<uint64_t> mountedBefore;
        bool closeDuringMount;
        std::vector<std::string> log;  // the helper calls, preparation and close
        // In the expected records the second value is true when the window made the mount, the
        // third counts its leases and the fourth tells whether it is pinned.
        std::map<uint64_t, MountRecord> records;  // after preparation
    };
    const std::vector<Case> cases = {
        {"one XID on both sides", 7, 7, {}, false,
         {"mountSnapshots 1", "pin 1", "unpin token", "unmountAll " + pathOf(7)},
         {{7, {pathOf(7), true, 0, true, false}}}},
        {"a mount present before is pinned and never unmounted", 7, 8, {7}, false,
         {"mountSnapshots 2", "pin 2", "unpin token", "unmountAll " + pathOf(8)},
         {{7, {pathOf(7), false, 0, true, false}}, {8, {pathOf(8), true, 0, true, false}}}},
        {"a close during the mount unmounts only what the call made", 7, 8, {7}, true,
         {"mountSnapshots 2", "unmountAll " + pathOf(8)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.log.clear();
        calls.mounted.clear();
        for (auto xid : c.mountedBefore) calls.mounted.insert(pathOf(xid));
        auto mounts = window(c.before, c.after);
        std::vector<QString> alerts;
        mounts->prepare([&](QString a) { alerts.push_back(a); });
        std::vector<SnapshotMountOutcome> outcomes;
        // The set folds equal XIDs into one: sides 7 and 7 give a single outcome, matching the
        // "mountSnapshots 1" in the log.
        for (auto xid : std::set<uint64_t>{c.before, c.after}) outcomes.push_back(mountedNow(xid));
        if (c.closeDuringMount) {
            EXPECT_TRUE(mounts->close().empty());
            calls.heldMounts(outcomes);
            EXPECT_TRUE(mounts->records().empty());
        } else {
            calls.heldMounts(outcomes);
            EXPECT_EQ(mounts->records(), c.records);
            EXPECT_EQ(mounts->pinToken(), std::optional<std::string>("token"));
            EXPECT_TRUE(mounts->close().empty());
            // The releaser pauses before it unmounts, so without this step the unmountAll would
            // not be in the log yet.
            clock.advance(1s);
            settle();
        }
        clock.advance(60s);  // no pin renewal after the close
        settle();
        EXPECT_EQ(calls.log, c.log);
        EXPECT_TRUE(alerts.empty());
    }
}

TEST_F(MountsFixture, AnOnDemandMountGoesAfterItsLastReleaseUnlessLeasedAgain) {
    auto mounts = window(7, 8);
    std::optional<ComparisonMounts::Lease> first;
    mounts->lease(snap(9), "/docs/a", [&](Result<ComparisonMounts::Lease> l) { first = *l; });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, pathOf(9) + "/docs/a");
    // Made by this lease and held once, but not pinned: 9 is neither side of the window and
    // prepare() was not called.
    EXPECT_EQ(mounts->records().at(9), (MountRecord{pathOf(9), true, 1, false, false}));

    // A lease taken while the unmount waits keeps the mount.
    mounts->release(9);
    mounts->lease(snap(9), "/docs/b", [](auto) {});
    settle();
    EXPECT_TRUE(calls.isMountPoint(pathOf(9)));

    mounts->release(9);
    settle();
    EXPECT_FALSE(calls.isMountPoint(pathOf(9)));
    // A mount made on demand goes through the single unmount call, not the unmountAll used after a
    // close.
    EXPECT_EQ(calls.log.back(), "unmount " + pathOf(9));
    EXPECT_TRUE(mounts->records().empty());
}

TEST_F(MountsFixture, ARevealedMountOutlivesTheWindowAndTheOthersGo) {
    auto mounts = window(7, 8);
    mounts->prepare([](QString) {});
    calls.heldMounts(std::vector<SnapshotMountOutcome>{mountedNow(7), mountedNow(8)});
    mounts->lease(snap(8), "/docs", [](auto) {});
    // Marked before the last lease is given back, so that neither the release nor the close takes
    // the mount away. close() then returns its path, and only 7 goes to unmountAll.
    mounts->keepForFileManager(8);
    mounts->release(8);
    settle();
    EXPECT_EQ(mounts->close(), std::vector<std::string>{pathOf(8)});
    clock.advance(1s);
    settle();
    EXPECT_EQ(calls.log.back(), "unmountAll " + pathOf(7));
    EXPECT_TRUE(calls.isMountPoint(pathOf(8)));
}

TEST_F(MountsFixture, AMountAnotherPinHoldsIsTriedEightTimesOverItsPauses) {
    calls.mounted.insert(pathOf(7));
    // Stays busy for the whole test, so each attempt fails and the releaser runs through all its
    // tries.
    calls.busy.insert(pathOf(7));
    const auto start = clock.uptime();
    {
        // The window is gone before the release ends.
        auto mounts = window(7, 7);
        mounts->lease(snap(7), "/", [](auto) {});
        mounts->keepForFileManager(7);
        releaser.release(std::string("token"), {pathOf(7)});
    }
    // Steps of 50 ms: every pause is a multiple, so each call lands on time.
    for (int i = 0; i < 240; ++i) {
        clock.advance(50ms);
        settle();
    }
    ASSERT_EQ(calls.unmountAllAt.size(), 8u);
    EXPECT_EQ(calls.unmountAllAt.front() - start, runtime::Duration(500ms));
    EXPECT_EQ(calls.unmountAllAt.back() - calls.unmountAllAt.front(), runtime::Duration(9350ms));
    EXPECT_EQ(releaser.running(), 0);
}

// A window closes while the helper mounts for it: a mount the call made is
// released as the window's own would be; one that was there before stays.
TEST_F(MountsFixture, AMountAnsweredAfterTheCloseIsReleased) {
    struct Case {
        const char* name;
        bool mountedBefore;
        bool windowGone;
    } cases[] = {
        {"made by the lease, window still there", false, false},
        {"made by the lease, window gone", false, true},
        {"there before the lease", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.log.clear();
        calls.mounted.clear();
        if (c.mountedBefore) calls.mounted.insert(pathOf(8));
        auto mounts = window(7, 8);
        calls.holdLeases = true;
        bool answered = false;
        mounts->lease(snap(8), "/docs", [&](Result<ComparisonMounts::Lease>) { answered = true; });
        mounts->close();
        // The window is destroyed before the answer arrives, so the callback has to release the
        // mount without touching the window.
        if (c.windowGone) mounts.reset();
        calls.heldLease();
        calls.holdLeases = false;
        clock.advance(1s);
        settle();
        EXPECT_FALSE(answered) << "a closed window starts nothing more";
        EXPECT_EQ(calls.mounted.count(pathOf(8)), c.mountedBefore ? 1u : 0u);
        if (mounts) {
            EXPECT_TRUE(mounts->records().empty());
        }
    }
}

// A reveal holds its mount past the close until the file manager answers.
TEST_F(MountsFixture, ARevealAnsweredAfterTheCloseDecidesTheMount) {
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "nothing showed it");
        calls.log.clear();
        calls.mounted.clear();
        auto mounts = window(7, 8);
        mounts->lease(snap(8), "", [](Result<ComparisonMounts::Lease>) {});
        auto answer = mounts->beginReveal(8);
        // Two reveals of the same mount are open at once. They count as one waiting mount, and its
        // fate is settled only when both have answered.
        auto again = mounts->beginReveal(8);
        EXPECT_TRUE(mounts->close().empty());
        mounts.reset();
        clock.advance(1s);
        settle();
        EXPECT_EQ(calls.mounted.count(pathOf(8)), 1u) << "kept for the answer";
        EXPECT_EQ(releaser.waitingAtQuit(), 1u) << "released at quit while an answer is to come";
        EXPECT_EQ(again(false), std::nullopt);
        EXPECT_EQ(releaser.waitingAtQuit(), 1u) << "another answer is still to come";
        // The last answer returns the path when the mount stays for the file manager, and nothing
        // when it is to be released, which happens after the pause below.
        EXPECT_EQ(answer(shown), shown ? std::optional<std::string>(pathOf(8)) : std::nullopt);
        EXPECT_EQ(releaser.waitingAtQuit(), 0u) << "the last answer came: nothing waits for the quit";
        clock.advance(1s);
        settle();
        EXPECT_EQ(calls.mounted.count(pathOf(8)), shown ? 1u : 0u);
    }
    // While the window is open the answer marks the mount as the file manager's.
    auto mounts = window(7, 8);
    mounts->lease(snap(8), "", [](Result<ComparisonMounts::Lease>) {});
    // With the window still open the answer returns nothing; the path comes from close() instead.
    EXPECT_EQ(mounts->beginReveal(8)(true), std::nullopt);
    mounts->release(8);
    settle();
    EXPECT_EQ(mounts->close(), std::vector<std::string>{pathOf(8)});
}

// No answer of the file manager comes once the application quits: a mount a
// closed window left for one goes then, one an answer showed stays.
TEST_F(MountsFixture, QuittingReleasesWhatAClosedWindowLeftForARevealsAnswer) {
    auto shown = window(7, 8);
    shown->lease(snap(7), "", [](Result<ComparisonMounts::Lease>) {});
    auto shownAnswer = shown->beginReveal(7);
    // Mount 7 has two answers to come and gets one of them, "shown", before the quit. Mount 8 gets
    // none, so the quit has to treat the two differently.
    auto second = shown->beginReveal(7);
    auto waiting = window(8, 9);
    waiting->lease(snap(8), "", [](Result<ComparisonMounts::Lease>) {});
    auto answer = waiting->beginReveal(8);
    EXPECT_TRUE(shown->close().empty());
    EXPECT_TRUE(waiting->close().empty());
    shown.reset();
    waiting.reset();
    EXPECT_EQ(shownAnswer(true), std::nullopt) << "another answer is still to come";
    settle();
    ASSERT_EQ(calls.mounted.count(pathOf(7)), 1u);
    ASSERT_EQ(calls.mounted.count(pathOf(8)), 1u) << "kept for the answer";
    // exit() has no effect before exec() is running, so it is queued to run as soon as the loop
    // starts. The fake clock is not advanced in this test, so the release at the quit cannot
    // depend on a pause running out.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    EXPECT_EQ(calls.mounted.count(pathOf(8)), 0u) << "released at the quit";
    EXPECT_EQ(calls.mounted.count(pathOf(7)), 1u) << "shown in the file manager";
    EXPECT_EQ(answer(false), std::nullopt);
    // One answer that showed the mount is enough: this last one says false, yet the path is
    // returned because the earlier one said true.
    EXPECT_EQ(second(false), pathOf(7));
}

}  // namespace
}  // namespace tr::app
