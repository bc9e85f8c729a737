/*
 * Drives the host on one thread with a fake clock, fake file system and scripted helper, and
 * checks when it refreshes its roots, which payloads it rejects and which links it opens. The host
 * hands its helper calls to a queue, where they wait until answerAll runs them and pumps the
 * posted events that carry the answers back. Tests then look at the counters and lists the
 * services fill, the host's observed folders, and the diagnostics records read from disk.
 */
#include <deque>

#include <gtest/gtest.h>

#include "findersync/core/tests/FakeResolver.hpp"
#include "findersync/host/FinderSyncHost.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::findersync {
namespace {

using findersync::testing::FakeFileSystem;
using findersync::testing::makeRoot;
using findersync::testing::pump;
using findersync::testing::readRecords;

// A helper whose answers the test scripts, and whose calls wait until the
// test lets them run: a refresh stays in flight as long as the test wants.
struct ScriptedHost : ::testing::Test {
    ScriptedHost() {
        findersync::testing::ensureApplication();
        // /media/Other is mounted but has no entry in roots, which gives the tests a path that
        // exists outside the observed volumes.
        fs.mounts = {"/", "/media/A", "/media/B", "/media/Other"};
    }

    FinderHostServices services() {
        return {
            [this]() -> Result<std::vector<FinderSyncRoot>> {
                // Counted before the failure check, as tickets are noted below, so attempts made
                // while the helper is down show up too.
                ++rootCalls;
                if (helperDown) return TessaruneError::make(TessaruneErrorCode::internalError, "Could not connect");
                return roots;
            },
            [this](const std::string& action, const std::string& payload) -> Result<std::string> {
                tickets.push_back({action, payload});
                if (helperDown) return TessaruneError::make(TessaruneErrorCode::internalError, "Could not connect");
                return std::string("TICKET");
            },
            [this](const std::string& link, bool activates, const std::optional<SessionEnvironment>&) {
                opened.push_back({link, activates});
                return true;
            },
            [this](std::function<void()> call) { calls.push_back(std::move(call)); },
            [] { return 0.5; },
            [](const std::string&) {},
        };
    }

    // Lets every helper call in flight answer, and delivers the answers.
    void answerAll() {
        // An answer can queue a further call, such as the follow-up of a coalesced refresh, so
        // this runs until the queue is empty. The call is taken off the queue before it runs
        // because it may push to the same deque, and pumping after each one delivers its answer
        // before the next starts.
        while (!calls.empty()) {
            auto call = std::move(calls.front());
            calls.pop_front();
            call();
            pump();
        }
    }

    std::vector<nlohmann::json> records() {
        // Records reach the file only for certain after a flush, so reading without it could miss
        // the latest ones.
        diagnostics.flush();
        return readRecords(dir.file("Tessarune/finder-diagnostics.jsonl"));
    }
    std::vector<nlohmann::json> records(const std::string& event) {
        std::vector<nlohmann::json> out;
        for (auto& r : records())
            if (r["event"] == event) out.push_back(r);
        return out;
    }

    FakeFileSystem fs;
    tr::testing::TempDir dir{"finder-host"};
    runtime::FakeClock clock;
    FinderDiagnostics diagnostics{{dir.path() + "/Tessarune", &clock, "9", nullptr}};
    // The UUIDs sort the opposite way to the mount paths, so an order by volume can be told from
    // an order by path.
    std::vector<FinderSyncRoot> roots = {makeRoot("/media/A", "uuid-b"), makeRoot("/media/B", "uuid-a")};
    bool helperDown = false;
    int rootCalls = 0;
    std::vector<std::pair<std::string, std::string>> tickets;
    std::vector<std::pair<std::string, bool>> opened;
    std::deque<std::function<void()>> calls;
    // Declared last, so it is built after the diagnostics, clock and file system it uses and
    // destroyed before them.
    FinderSyncHost host{services(), diagnostics, clock, fs.resolver()};
};

TEST_F(ScriptedHost, TriggersDuringARefreshCoalesceIntoOneFollowUp) {
    host.start();
    EXPECT_EQ(calls.size(), 1u);
    host.mountEvent("mount");
    host.mountEvent("unmount");
    clock.advance(std::chrono::seconds(750));  // the fallback timer and both settles
    pump();
    // The startup call has not been answered yet, so none of the later triggers may queue a second
    // one.
    EXPECT_EQ(calls.size(), 1u);
    answerAll();
    std::vector<std::pair<std::string, std::string>> starts;
    for (auto& r : records("root-refresh-start")) starts.push_back({r["id"], r["trigger"]});
    // Two mount events, their settles and the timer end in a single refresh, whose trigger reads
    // coalesced instead of naming one of them.
    EXPECT_EQ(starts, (std::vector<std::pair<std::string, std::string>>{{"1", "startup"}, {"2", "coalesced"}}));
    EXPECT_EQ(rootCalls, 2);
    EXPECT_FALSE(host.refreshActive());
    auto scheduled = records("root-fallback-scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0]["seconds"], "750");
}

TEST_F(ScriptedHost, MountEventRefreshesAgainAfterItSettles) {
    host.mountEvent("mount");
    // Finishes the first refresh before the clock moves, so the settle finds the host idle and
    // runs under its own trigger name instead of being coalesced.
    answerAll();
    clock.advance(std::chrono::seconds(2));
    pump();
    answerAll();
    std::vector<std::string> triggers;
    for (auto& r : records("root-refresh-start")) triggers.push_back(r["trigger"]);
    EXPECT_EQ(triggers, (std::vector<std::string>{"mount", "mount-settle"}));
}

TEST_F(ScriptedHost, AnUnchangedSetIsNotPublishedAgain) {
    int published = 0;
    QObject::connect(&host, &FinderSyncHost::rootsPublished, [&] { ++published; });
    host.requestRootRefresh("startup");
    answerAll();
    host.requestRootRefresh("fallback-timer");
    answerAll();
    // Both refreshes finish and are recorded, but the second brings the same set and so publishes
    // nothing.
    EXPECT_EQ(published, 1);
    EXPECT_EQ(host.observed(), (std::set<std::string>{"/media/A", "/media/B"}));
    EXPECT_EQ(records("root-refresh-finished").size(), 2u);
    // The folder no longer observed ends its badge requests.
    std::vector<std::string> ended;
    host.onObservationEnded([&](const std::string& folder) { ended.push_back(folder); });
    // Drops /media/B from the helper's answer, a real change that must publish once more and
    // report just that folder as ended.
    roots.pop_back();
    host.requestRootRefresh("mount");
    answerAll();
    EXPECT_EQ(published, 2);
    EXPECT_EQ(ended, std::vector<std::string>{"/media/B"});
}

TEST_F(ScriptedHost, RejectedPayloadsKeepThePreviousRoots) {
    // Loads a good set first; every case below must leave this one in force.
    host.requestRootRefresh("startup");
    answerAll();
    auto withSystem = [](std::vector<std::string> dirs) {
        auto r = makeRoot("/", "sys", true);
        r.topLevelDirs = std::move(dirs);
        return r;
    };
    std::vector<FinderSyncRoot> many;
    // Each of the 65 roots has its own path and UUID, so nothing but their number can cause the
    // rejection.
    for (int i = 0; i < 65; ++i) many.push_back(makeRoot("/media/v" + std::to_string(i), "u" + std::to_string(i)));
    struct Case {
        const char* name;
        std::vector<FinderSyncRoot> payload;
        std::string error;
    } cases[] = {
        {"relative mount path", {makeRoot("media/X", "x")}, "malformedMountPath(media/X)"},
        {"trailing slash", {makeRoot("/media/X/", "x")}, "malformedMountPath(/media/X/)"},
        {"empty volume UUID", {makeRoot("/media/X", "")}, "missingVolumeUUID(/media/X)"},
        {"two roots on one mount", {makeRoot("/media/X", "a"), makeRoot("/media/X", "b")},
         "duplicateMountPath(/media/X)"},
        {"system data under a denied folder", {withSystem({"/usr/Foo"})}, "disallowedObservedPath(/usr/Foo)"},
        {"a denied folder", {withSystem({"/opt"})}, "disallowedObservedPath(/opt)"},
        {"a single component", {withSystem({"/Foo"})}, "disallowedObservedPath(/Foo)"},
        {"65 observed paths", many, "tooManyObservedPaths(65)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        roots = c.payload;
        host.requestRootRefresh("mount");
        answerAll();
        // Records pile up in one file across the cases, so the last one belongs to the current
        // case.
        auto rejected = records("root-refresh-rejected");
        ASSERT_FALSE(rejected.empty());
        EXPECT_EQ(rejected.back()["error"], c.error);
        EXPECT_EQ(host.observed(), (std::set<std::string>{"/media/A", "/media/B"}));
        EXPECT_TRUE(host.roots().itemContext("/media/A/f"));
    }
}

TEST_F(ScriptedHost, HelperDownAtStartObservesNothingAndTriesAgainLater) {
    helperDown = true;
    host.start();
    answerAll();
    auto failed = records("root-refresh-failed");
    ASSERT_EQ(failed.size(), 1u);
    // The record holds the error's domain and code, not the "Could not connect" message.
    EXPECT_EQ(failed[0]["error"], "com.brambleoak.Tessarune.Error:1099");
    EXPECT_TRUE(host.observed().empty());
    EXPECT_FALSE(host.roots().itemContext("/media/A/f"));
    helperDown = false;
    // A mount event is enough to recover; the host is not started again.
    host.mountEvent("mount");
    answerAll();
    EXPECT_EQ(host.observed().size(), 2u);
}

TEST_F(ScriptedHost, ActionsHandLinksToTheApplication) {
    host.requestRootRefresh("startup");
    answerAll();
    fs.links = {{"/media/A/link", "/media/A/real dir"}};

    host.perform(FinderAction::restoreVersion, {"/media/A/x y", "/media/A/z"});
    host.perform(FinderAction::browseHistory, {"/media/A/link"});
    host.perform(FinderAction::createFolderSnapshot, {"/media/B"});
    host.perform(FinderAction::createSnapshots, {"/media/A/1", "/media/B/2", "/media/A/3"});
    answerAll();
    // Restoring and browsing activate the application and need no ticket; restoring uses just the
    // first path, and browsing follows the link to its target. Snapshots carry a ticket and do not
    // activate. The batch has one path per volume: /media/A/3 stands for A in place of /media/A/1,
    // and B, with uuid-a, comes before A, with uuid-b.
    EXPECT_EQ(opened, (std::vector<std::pair<std::string, bool>>{
                          {"tessarune://versions?path=/media/A/x%20y", true},
                          {"tessarune://versions?path=/media/A/real%20dir", true},
                          {"tessarune://snapshot?path=/media/B&ticket=TICKET", false},
                          {"tessarune://snapshots?paths=%5B%22/media/B/2%22%2C%22/media/A/3%22%5D&ticket=TICKET",
                           false},
                      }));
    // The payload bound to the ticket is the link's value, byte for byte.
    EXPECT_EQ(tickets, (std::vector<std::pair<std::string, std::string>>{
                           {"snapshot", "/media/B"}, {"snapshots", R"(["/media/B/2","/media/A/3"])"}}));
}

TEST_F(ScriptedHost, ActionFailures) {
    host.requestRootRefresh("startup");
    answerAll();
    // Set after the roots have loaded, so the selection is still recognised and only the ticket
    // request fails; the link then goes out without a ticket.
    helperDown = true;
    host.perform(FinderAction::createFolderSnapshot, {"/media/B/d"});
    answerAll();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, "tessarune://snapshot?path=/media/B/d");
    auto failed = records("action-ticket-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["action"], "snapshot");
    EXPECT_EQ(failed[0]["error"], "com.brambleoak.Tessarune.Error:1099");

    opened.clear();
    // One path outside the observed roots refuses the whole selection, the valid /media/A/1
    // included.
    host.perform(FinderAction::createSnapshots, {"/media/A/1", "/media/Other/2"});
    // The byte \xff is not valid UTF-8, so the batch cannot be encoded as JSON. Both paths are on
    // A and the later one stands for it, which is why pathCount is 1, not 2.
    host.perform(FinderAction::createSnapshots, {"/media/A/ok", std::string("/media/A/bad\xff")});
    host.perform(FinderAction::restoreVersion, {std::string("/media/A/bad\xff")});
    answerAll();
    EXPECT_TRUE(opened.empty());
    auto invalid = records("snapshot-selection-invalid");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0]["path"], "/media/Other/2");
    auto encode = records("snapshot-batch-encode-failed");
    ASSERT_EQ(encode.size(), 1u);
    EXPECT_EQ(encode[0]["pathCount"], "1");
}

}  // namespace
}  // namespace tr::findersync
