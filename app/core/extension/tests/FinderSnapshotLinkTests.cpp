// The file manager's snapshot links, from the link to the helper calls, on
// a fake endpoint that answers at once.
#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/extension/FinderSnapshotRequests.hpp"
#include "app/core/inbox/tests/InboxRig.hpp"
#include "app/core/extension/tests/FakeFinderEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "findersync/core/FinderLinks.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app::testing {
namespace {

// The file system kind matters because carryOut skips a volume whose supportsSnapshots() is false,
// which would leave the tests without a snapshot to count.
volumes::APFSVolume volumeAt(std::string id, std::string mount) {
    volumes::APFSVolume v;
    v.id = std::move(id);
    v.name = "Volume " + v.id;
    v.mountPath = std::move(mount);
    v.fileSystemKind = "btrfs";
    return v;
}

// Wires a real dispatcher to real snapshot requests, with the helper, the inbox and the user
// replaced. Everything answers at once, so a test can check results right after dispatch. The
// requests object keeps references to endpoint and inbox, which is why those are declared before
// it.
struct SnapshotLinks : ::testing::Test {
    FakeFinderEndpoint endpoint;
    InMemoryNotificationInbox inbox;
    std::vector<std::string> log;
    int questions = 0;
    bool allow = true;
    FinderSnapshotRequests requests{{endpoint, inbox,
                                     [] {
                                         // The mounts are nested: "/srv/data/a" lies below both,
                                         // "/home/u/f" below "/" alone. Tests can thus tell
                                         // whether the closer mount was chosen.
                                         return std::vector<volumes::APFSVolume>{volumeAt("ROOT", "/"),
                                                                                 volumeAt("DATA", "/srv/data")};
                                     },
                                     [this](std::function<void(bool)> answer) {
                                         // The count is raised before answering, so a test can
                                         // tell a refused question from one that was not asked.
                                         ++questions;
                                         answer(allow);
                                     },
                                     [this](const std::string& line) { log.push_back(line); }}};
    // The targets are filled by position, with the first three left empty. Log lines from the
    // dispatcher land in the same vector as those from the requests object.
    DeepLinkDispatcher dispatcher{{{},
                                   {},
                                   {},
                                   [this](const std::string& line) { log.push_back(line); },
                                   [this](const FinderSnapshotRequest& r) { requests.handle(r); },
                                   [this] { requests.rejectInvalidBatch(); }}};

    // The result of encodePaths is dereferenced without a check, so paths must be a list it can
    // encode.
    std::string batchLink(const std::vector<std::string>& paths, std::optional<std::string> ticket) {
        return findersync::snapshotsLink(*findersync::encodePaths(paths), ticket);
    }
};

TEST_F(SnapshotLinks, AValidTicketIsRedeemedOnceForItsOwnPayload) {
    // The space and the ampersand have to survive the trip through the link, because the fake
    // compares the payload with the one the ticket was issued for character by character.
    const std::string payload = R"(["/srv/data/a b&c","/home/u/f"])";
    endpoint.live["T1"] = {"snapshots", payload};
    const std::string link = findersync::snapshotsLink(payload, "T1");
    EXPECT_TRUE(dispatcher.dispatch(link, false));
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(endpoint.consumed.front(), (std::vector<std::string>{"T1", "snapshots", payload}));
    // The order follows the paths in the payload: the first lies on DATA, the second on ROOT. A
    // lookup that took "/" for the first path would give ROOT alone, since the repeat would be
    // dropped.
    EXPECT_EQ(endpoint.created, (std::vector<std::pair<std::string, std::string>>{{"DATA", "Files"}, {"ROOT", "Files"}}));

    // The same link again: the ticket is spent, so the user is asked.
    endpoint.created.clear();
    // With the answer set to no, an empty list of snapshots shows that the spent ticket no longer
    // carries the request by itself.
    allow = false;
    dispatcher.dispatch(link, false);
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(endpoint.created.empty());
}

TEST_F(SnapshotLinks, WithoutAValidTicketTheUserIsAsked) {
    // Right action, wrong path: the ticket was issued for /srv/data/other while the links below
    // name /srv/data/x, so the pair of action and payload does not match.
    endpoint.live["FOREIGN"] = {"snapshot", "/srv/data/other"};
    struct Case {
        const char* name;
        std::string link;
        bool allow;
        size_t created;
    } cases[] = {
        {"no ticket, allowed", findersync::snapshotLink("/srv/data/x", std::nullopt), true, 1},
        {"no ticket, cancelled", findersync::snapshotLink("/srv/data/x", std::nullopt), false, 0},
        {"a ticket for another payload", findersync::snapshotLink("/srv/data/x", "FOREIGN"), true, 1},
        {"an unknown ticket", findersync::snapshotLink("/srv/data/x", "EXPIRED"), false, 0},
        {"a batch without ticket, one volume twice", batchLink({"/srv/data/a", "/srv/data/b"}, std::nullopt), true, 1},
    };
    // Each case expects exactly one question, however many paths the link has. The batch names two
    // files on DATA, so one question leads to one snapshot.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        questions = 0;
        endpoint.created.clear();
        allow = c.allow;
        // True means that the link was accepted as a request; it is true for the cancelled cases
        // too, where no snapshot follows.
        EXPECT_TRUE(dispatcher.dispatch(c.link, false));
        EXPECT_EQ(questions, 1);
        EXPECT_EQ(endpoint.created.size(), c.created);
    }
    // The foreign ticket was not spent by the wrong request.
    EXPECT_TRUE(endpoint.live.count("FOREIGN"));
}

TEST_F(SnapshotLinks, InvalidPathsPostOneNoticeAndAskNothing) {
    // One entry more than the 64 that are accepted; the end of the test removes one to check the
    // other side of the limit.
    std::vector<std::string> many(65, "/srv/data/a");
    // Three characters in front, 65,536 letters and two behind make 65,541 bytes, five over the
    // limit. It is a well-formed list with one path, so size is what gets it refused.
    std::string huge = "[\"/" + std::string(65536, 'a') + "\"]";
    struct Case {
        const char* name;
        std::string link;
    } cases[] = {
        {"over 65,536 bytes", findersync::snapshotsLink(huge, "T")},
        {"not JSON", findersync::snapshotsLink("[\"/a\"", "T")},
        {"not strings", findersync::snapshotsLink("[1,2]", "T")},
        {"no entries", findersync::snapshotsLink("[]", "T")},
        {"65 entries", batchLink(many, "T")},
        {"no paths item", "tessarune://snapshots?ticket=T"},
    };
    // All links here carry a ticket, yet none may be redeemed: the paths are checked before the
    // request reaches the endpoint, which the empty consumed list confirms at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inbox.posted.clear();
        EXPECT_FALSE(dispatcher.dispatch(c.link, false));
        // An assertion that stops the test, as the next lines read the first element.
        ASSERT_EQ(inbox.posted.size(), 1u);
        EXPECT_EQ(inbox.posted[0].title, "Snapshots failed");
        EXPECT_EQ(inbox.posted[0].message, "The file manager sent an invalid multi-volume snapshot request.");
    }
    EXPECT_EQ(questions, 0);
    EXPECT_TRUE(endpoint.consumed.empty());
    // 64 entries are still a request.
    many.pop_back();
    // Sent without a ticket, so this one goes through the question. It comes after the check that
    // no question was asked, which it would otherwise upset.
    EXPECT_TRUE(dispatcher.dispatch(batchLink(many, std::nullopt), false));
}

// Follows an error from the endpoint back to the inbox: no ticket, the user allows, the snapshot
// call is refused, and the error's own description becomes the message.
TEST_F(SnapshotLinks, ARefusalBecomesANoticeWithTheHelpersSentence) {
    endpoint.refusal = TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, "Only an administrator may do this.");
    dispatcher.dispatch(findersync::snapshotLink("/srv/data/x", std::nullopt), false);
    ASSERT_EQ(inbox.posted.size(), 1u);
    EXPECT_EQ(inbox.posted[0].title, "Snapshots failed");
    EXPECT_EQ(inbox.posted[0].message, "Only an administrator may do this.");
}

// The application's own inbox, not a stand-in: what the user finds in the
// notifications window, and still there when the store is opened again.
TEST(SnapshotLinkNotices, FailuresReachTheApplicationsInbox) {
    struct Case {
        const char* name;
        // Calls the requests object directly, without a link or dispatcher, as the subject is what
        // reaches the store.
        std::function<void(FinderSnapshotRequests&)> send;
        const char* message;
    } cases[] = {
        {"a refusal",
         [](FinderSnapshotRequests& r) { r.handle({"snapshot", "/srv/data/x", std::nullopt, {"/srv/data/x"}}); },
         "Only an administrator may do this."},
        {"an invalid batch", [](FinderSnapshotRequests& r) { r.rejectInvalidBatch(); },
         "The file manager sent an invalid multi-volume snapshot request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboxRig rig;
        rig.open();
        FakeFinderEndpoint endpoint;
        // Set for both cases, though the invalid batch posts its notice without calling the
        // endpoint.
        endpoint.refusal =
            TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, "Only an administrator may do this.");
        // Bound to the store from the first open, so the notice has to be sent before the second
        // one. The rows checked below are read from the reopened store.
        FinderSnapshotRequests requests{{endpoint, *rig.store,
                                         [] { return std::vector<volumes::APFSVolume>{volumeAt("DATA", "/srv/data")}; },
                                         [](std::function<void(bool)> answer) { answer(true); },
                                         [](const std::string&) {}}};
        c.send(requests);
        pump();
        rig.open();
        ASSERT_EQ(rig.store->items().size(), 1u);
        const auto& row = rig.store->items()[0];
        EXPECT_EQ(row.title, "Snapshots failed");
        EXPECT_EQ(row.message, c.message);
        EXPECT_EQ(row.category(), NotificationCategory::failure);
        EXPECT_FALSE(row.isRead);
        EXPECT_EQ(rig.store->unreadCount(), 1);
    }
}

// With no volumes at all, the allowed request still reaches carryOut, which logs the path and
// moves on. The user gets no notice of it.
TEST_F(SnapshotLinks, APathOnNoKnownVolumeLogsOneLine) {
    FinderSnapshotRequests none{{endpoint, inbox, [] { return std::vector<volumes::APFSVolume>{}; },
                                 [](std::function<void(bool)> answer) { answer(true); },
                                 [this](const std::string& line) { log.push_back(line); }}};
    none.handle({"snapshot", "/x", std::nullopt, {"/x"}});
    EXPECT_TRUE(endpoint.created.empty());
    // Exactly one line for one path; the fixture's own dispatcher writes to the same log but is
    // not used here.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Ignored a snapshot link for a path on no known volume");
}

// Every request a link makes waits for the licence: nothing is redeemed,
// asked, taken, posted or opened before it is accepted, and a decline (the
// application quits) drops what waits.
TEST(LicensedLinks, EveryRequestWaitsForTheLicenceAndADeclineDropsIt) {
    ensureApplication();
    const std::string batch = R"(["/srv/data/a"])";
    struct Case {
        const char* name;
        std::string link;
        std::optional<std::pair<std::string, std::string>> ticketFor;  // action, payload
        // Written in the wording that the recording lambdas and happened() produce below, so a
        // change to either side must be made in both.
        std::vector<std::string> accepted;                             // what happens once accepted
    } cases[] = {
        {"a ticketed snapshot", findersync::snapshotLink("/srv/data/x", "T"), {{"snapshot", "/srv/data/x"}},
         {"redeemed T", "created DATA"}},
        {"a snapshot without ticket", findersync::snapshotLink("/srv/data/x", std::nullopt), {}, {"asked", "created DATA"}},
        {"a ticketed batch", findersync::snapshotsLink(batch, "T"), {{"snapshots", batch}},
         {"redeemed T", "created DATA"}},
        {"an invalid batch", findersync::snapshotsLink("[1]", "T"), {}, {"notice Snapshots failed"}},
        {"a versions link", "tessarune://versions?path=/srv/data/x", {}, {"versions DATA /x"}},
        {"a search link", "tessarune://search", {}, {"search"}},
    };
    for (const auto& c : cases) {
        // Both answers run on newly built objects, so a ticket spent in the accepted run is live
        // again in the declined one.
        for (const bool accept : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (accept ? ", accepted" : ", declined"));
            std::vector<std::string> done;
            FakeFinderEndpoint endpoint;
            if (c.ticketFor) endpoint.live["T"] = *c.ticketFor;
            InMemoryNotificationInbox inbox;
            auto known = [] { return std::vector<volumes::APFSVolume>{volumeAt("DATA", "/srv/data")}; };
            FinderSnapshotRequests requests{{endpoint, inbox, known,
                                             [&done](std::function<void(bool)> answer) {
                                                 done.push_back("asked");
                                                 answer(true);
                                             },
                                             [](const std::string&) {}}};
            std::vector<std::function<void()>> waiting;
            DeepLinkDispatcher::Targets targets;
            targets.openSearch = [&done] { done.push_back("search"); };
            targets.openVersions = [&done](const VersionControlRequest& r, bool) {
                // The expected text "versions DATA /x" shows that the focus path is given relative
                // to the volume: /srv/data/x on the mount /srv/data becomes /x.
                done.push_back("versions " + r.volumeID + " " + r.focusPath.value_or(""));
            };
            targets.volumes = known;
            targets.log = [](const std::string&) {};
            targets.snapshot = [&requests](const FinderSnapshotRequest& r) { requests.handle(r); };
            targets.invalidSnapshotBatch = [&requests] { requests.rejectInvalidBatch(); };
            targets.hasIndexedSnapshot = [](const std::string&, std::function<void(Result<bool>)> answer) {
                answer(true);
            };
            targets.inbox = &inbox;
            // Stands in for the licence step by keeping the continuation. Running it means
            // accepted, destroying it means declined.
            targets.afterLicence = [&waiting](std::function<void()> go) { waiting.push_back(std::move(go)); };
            DeepLinkDispatcher dispatcher(std::move(targets));

            dispatcher.dispatch(c.link, false);
            pump();
            // Gathers what the fakes recorded into done, then empties everything, so a second call
            // reports just what happened since the first. Entries are grouped by kind and not by
            // time, which is why both sides are sorted before they are compared.
            auto happened = [&] {
                for (const auto& call : endpoint.consumed) done.push_back("redeemed " + call[0]);
                for (const auto& made : endpoint.created) done.push_back("created " + made.first);
                for (const auto& notice : inbox.posted) done.push_back("notice " + notice.title);
                endpoint.consumed.clear();
                endpoint.created.clear();
                inbox.posted.clear();
                return std::exchange(done, {});
            };
            EXPECT_EQ(happened(), std::vector<std::string>{}) << "before the licence";
            // One continuation per link, for the invalid batch too: its notice has to wait like
            // any other effect.
            ASSERT_EQ(waiting.size(), 1u);
            // The list is moved out before the loop, so a continuation that queued another would
            // not change the vector being walked.
            if (accept)
                for (auto& go : std::exchange(waiting, {})) go();
            else
                waiting.clear();
            pump();
            auto after = happened();
            std::sort(after.begin(), after.end());
            // After a decline nothing at all may have happened, whatever the link was.
            auto want = accept ? c.accepted : std::vector<std::string>{};
            std::sort(want.begin(), want.end());
            EXPECT_EQ(after, want);
        }
    }
}

// A request handed over at start comes before the first volume list: it
// waits for the list as a versions link does, instead of finding its path
// on no known volume.
TEST(LicensedLinks, ASnapshotRequestBeforeTheFirstVolumeListWaitsForIt) {
    ensureApplication();
    FakeFinderEndpoint endpoint;
    endpoint.live["T"] = {"snapshot", "/srv/data/x"};
    InMemoryNotificationInbox inbox;
    // Both the requests object and the dispatcher read this variable through a reference, so
    // filling it later is seen by both, like a first volume list coming in.
    std::vector<volumes::APFSVolume> list;
    std::vector<std::string> log;
    // The question is answered with no, so a snapshot can come about here through the redeemed
    // ticket alone.
    FinderSnapshotRequests requests{{endpoint, inbox, [&list] { return list; },
                                     [](std::function<void(bool)> answer) { answer(false); },
                                     [&log](const std::string& line) { log.push_back(line); }}};
    runtime::FakeClock clock;
    DeepLinkDispatcher::Targets targets;
    targets.volumes = [&list] { return list; };
    targets.log = [&log](const std::string& line) { log.push_back(line); };
    targets.snapshot = [&requests](const FinderSnapshotRequest& r) { requests.handle(r); };
    targets.clock = &clock;
    DeepLinkDispatcher dispatcher(std::move(targets));

    // The link is accepted at once although its work is put off.
    EXPECT_TRUE(dispatcher.dispatch(findersync::snapshotLink("/srv/data/x", "T"), false));
    // A whole second without volumes must neither spend the ticket nor log the path as unknown.
    clock.advance(std::chrono::milliseconds(1000));
    pump();
    EXPECT_TRUE(endpoint.consumed.empty());
    EXPECT_TRUE(log.empty());
    list = {volumeAt("DATA", "/srv/data")};
    // The list is not announced to the dispatcher, so 200 ms of clock time must be enough for it
    // to notice the volumes and hand the request over.
    clock.advance(std::chrono::milliseconds(200));
    pump();
    EXPECT_EQ(endpoint.created, (std::vector<std::pair<std::string, std::string>>{{"DATA", "Files"}}));
    EXPECT_TRUE(log.empty());
    // The waiting has to end with the hand-over; an alarm left behind would mean the dispatcher is
    // still looking.
    EXPECT_EQ(clock.pendingAlarms(), 0u);
}

// Four ways to fail: a path that is not absolute, one with an encoded NUL, one with the byte FF,
// which does not occur in valid UTF-8, and a link with no path.
TEST_F(SnapshotLinks, ASingleLinkNeedsAnAbsoluteTextPath) {
    for (std::string link : {"tessarune://snapshot?path=relative", "tessarune://snapshot?path=/a%00b",
                             "tessarune://snapshot?path=/a%FF", "tessarune://snapshot?ticket=T"}) {
        SCOPED_TRACE(link);
        EXPECT_FALSE(dispatcher.dispatch(link, false));
    }
    // A bad single link is refused silently, unlike a bad batch, which posts a notice.
    EXPECT_EQ(questions, 0);
    EXPECT_TRUE(inbox.posted.empty());
}

}  // namespace
}  // namespace tr::app::testing
