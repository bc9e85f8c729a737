// Links into the version browser: the request's key, what a link or a file
// URL names, the place of a path inside its volume, the wait for the first
// volume list and the notice for a volume with nothing indexed.
#include <gtest/gtest.h>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app::testing {
namespace {

// The name is built from the id, as in "Volume data"; the notice test below expects that text.
volumes::APFSVolume vol(std::string id, std::string mount) {
    volumes::APFSVolume v;
    v.id = id;
    v.name = "Volume " + id;
    v.mountPath = std::move(mount);
    v.fileSystemKind = "btrfs";
    return v;
}

TEST(VersionRequest, KeyWritesOptionalFieldsOnlyWhenPresentAndDecodesStrictly) {
    // Fields without a value are left out of the key instead of being written as null. Decoding
    // accepts both forms.
    const VersionControlRequest bare{"data", "Data", {}, {}};
    EXPECT_EQ(bare.key(), R"({"volumeID":"data","volumeName":"Data"})");
    const VersionControlRequest full{"data", "Data", "/srv/data", "/a.txt"};
    EXPECT_EQ(VersionControlRequest::fromKey(full.key()), full);

    struct Case {
        // A want without a value means that fromKey() must refuse the whole key.
        const char* key;
        std::optional<VersionControlRequest> want;
    };
    // Null counts as absent and unknown fields are skipped. A missing required field, a name in
    // other letter case or a number where text belongs refuses the key; no field is filled with a
    // default.
    const Case cases[] = {
        {R"({"volumeID":"v","volumeName":"n"})", VersionControlRequest{"v", "n", {}, {}}},
        {R"({"volumeID":"v","volumeName":"n","focusPath":null,"volumeMountPath":null})",
         VersionControlRequest{"v", "n", {}, {}}},
        {R"({"volumeID":"v","volumeName":"n","other":1,"focusPath":"/x"})", VersionControlRequest{"v", "n", {}, "/x"}},
        {R"({"volumeID":"v"})", std::nullopt},
        {R"({"VolumeID":"v","volumeName":"n"})", std::nullopt},  // keys match by exact text
        {R"({"volumeID":7,"volumeName":"n"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(VersionControlRequest::fromKey(c.key), c.want);
    }
    // Requests differing only in one optional field are different windows.
    EXPECT_NE(VersionControlRequest({"v", "n", "/m", {}}).key(), VersionControlRequest({"v", "n", {}, {}}).key());
    EXPECT_NE(VersionControlRequest({"v", "n", {}, "/a"}).key(), VersionControlRequest({"v", "n", {}, {}}).key());
}

TEST(VersionLinks, PathInsideItsVolume) {
    struct Case {
        std::string path, mount, want;
    };
    // The mount itself becomes "/", with or without a slash at the end, and a slash ending the
    // mount changes nothing. The prefix must stop at a path component: /media/Database begins with
    // the text /media/Data but does not lie inside it.
    const Case cases[] = {
        {"/media/Data/Projects/gone.txt", "/media/Data", "/Projects/gone.txt"},
        {"/media/Data", "/media/Data", "/"},
        {"/media/Data/", "/media/Data", "/"},
        {"/media/Data/x", "/media/Data/", "/x"},
        {"/home/a/x.txt", "/", "/home/a/x.txt"},
        {"/", "/", "/"},
        {"/elsewhere/x", "/media/Data", "/elsewhere/x"},  // a mount that is no prefix keeps the path
        {"/media/Database/x", "/media/Data", "/media/Database/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " on " + c.mount);
        EXPECT_EQ(DeepLinkDispatcher::pathInVolume(c.path, c.mount), c.want);
    }
}

// Stands in for everything the dispatcher reaches and records what it is told. The callbacks
// capture this harness by address, so it must outlive the dispatcher and must not move; the tests
// declare it first for that reason.
struct Harness {
    // The volumes "data" and "twin" share a mount to test the tie, and "root" takes the paths that
    // no deeper mount covers.
    std::vector<volumes::APFSVolume> list{vol("root", "/"), vol("data", "/srv/data"), vol("twin", "/srv/data")};
    std::vector<VersionControlRequest> opened;
    std::vector<std::string> shown;  // "<volume id> raised" or "<volume id> quietly"
    std::vector<std::string> log;
    // The scripted answer per volume id; a volume without an entry counts as indexed.
    std::map<std::string, Result<bool>> indexed;
    InMemoryNotificationInbox inbox;
    runtime::FakeClock clock;

    // The two flags decide which optional targets are filled. The clock is passed only for tests
    // of the wait, the index check only on request; without the check a link opens its volume
    // directly.
    DeepLinkDispatcher make(bool wait = false, bool checkIndex = false) {
        DeepLinkDispatcher::Targets t;
        t.openVersions = [this](const VersionControlRequest& r, bool) { opened.push_back(r); };
        t.showVolume = [this](const volumes::APFSVolume& v, bool activates) {
            shown.push_back(v.id + (activates ? " raised" : " quietly"));
        };
        // Reads the list at each call, so a test can empty it before a link and fill it while the
        // dispatcher waits.
        t.volumes = [this] { return list; };
        t.log = [this](const std::string& line) { log.push_back(line); };
        if (checkIndex)
            t.hasIndexedSnapshot = [this](const std::string& id, std::function<void(Result<bool>)> done) {
                // Answers inside the call itself, so tests of the index check need neither clock
                // nor pump.
                auto it = indexed.find(id);
                done(it == indexed.end() ? Result<bool>(true) : it->second);
            };
        t.inbox = &inbox;
        if (wait) t.clock = &clock;
        return DeepLinkDispatcher(std::move(t));
    }
};

TEST(VersionLinks, LinksAndFileURLsOpenTheVolumeAtTheRelativePath) {
    struct Case {
        std::string link;
        std::optional<std::string> volume;  // none: refused with one line
        std::optional<std::string> focus;
    };
    // The deepest mount wins: /srv/data/report.txt lies under both "/" and "/srv/data" and goes to
    // "data" as /report.txt, while /home/a/x.txt is left to "root". A path equal to the mount
    // gives no focus. Percent escapes are decoded, so %2Fsrv%2Fdata%2Fa%20b ends as "/a b". The
    // byte %FF, which cannot occur in UTF-8, and a zero byte are refused, and so is a file URL
    // naming a host other than localhost.
    const Case cases[] = {
        {"tessarune://versions?path=/srv/data/report.txt", "data", "/report.txt"},
        {"tessarune://versions?path=/srv/data", "data", std::nullopt},
        {"tessarune://versions?path=/srv/data/", "data", std::nullopt},
        {"tessarune://versions?path=/srv/data/Projects/gone.txt", "data", "/Projects/gone.txt"},
        {"tessarune://versions?path=/home/a/x.txt", "root", "/home/a/x.txt"},
        {"tessarune://timetravel?path=/srv/data/a", "data", "/a"},
        {"TESSARUNE://versions?path=/srv/data/a", "data", "/a"},  // schemes stay case-insensitive
        // Query items in order: a later path replaces, one without a value removes.
        {"tessarune://versions?path=/srv/data/a&path=/srv/data/b", "data", "/b"},
        {"tessarune://versions?path=/srv/data/a&path", std::nullopt, std::nullopt},
        {"tessarune://versions?path&path=/srv/data/c", "data", "/c"},
        {"tessarune://versions?other=1&path=%2Fsrv%2Fdata%2Fa%20b", "data", "/a b"},
        // File URLs.
        {"file:///srv/data/Report.pdf", "data", "/Report.pdf"},
        {"file://localhost/srv/data/caf%C3%A9", "data", "/caf\u00e9"},
        {"file:///srv/data", "data", std::nullopt},
        {"file://elsewhere/srv/data/x", std::nullopt, std::nullopt},
        {"file:///srv/data/%FF", std::nullopt, std::nullopt},
        {"file:///srv/data/%00", std::nullopt, std::nullopt},
        {"tessarune://versions?path=relative", std::nullopt, std::nullopt},
        {"tessarune://unknown?path=/srv/data/a", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // A fresh harness per link, so the counts below start at zero.
        Harness h;
        auto d = h.make();
        d.dispatch(c.link);
        // A refused link opens nothing and logs one line; an accepted one does the reverse. The
        // size must hold before opened[0] is read, hence the assertion that stops the test.
        ASSERT_EQ(h.opened.size(), c.volume ? 1u : 0u);
        EXPECT_EQ(h.log.size(), c.volume ? 0u : 1u);
        if (!c.volume) continue;
        // Two volumes on one mount: the first listed wins.
        EXPECT_EQ(h.opened[0].volumeID, *c.volume);
        EXPECT_EQ(h.opened[0].focusPath, c.focus);
        EXPECT_EQ(h.opened[0].volumeMountPath, c.volume == "data" ? "/srv/data" : "/");
    }
}

TEST(VersionLinks, ALinkBeforeTheFirstVolumeListWaitsForIt) {
    ensureApplication();
    Harness h;
    auto volumes = h.list;
    h.list.clear();
    auto d = h.make(true);
    // The link is reported as handled although nothing has opened yet: waiting counts as accepting
    // it.
    EXPECT_TRUE(d.dispatch("tessarune://versions?path=/srv/data/a"));
    h.clock.advance(std::chrono::milliseconds(1000));
    pump();
    EXPECT_TRUE(h.opened.empty());
    h.list = volumes;
    // One step of 200 ms is the pause between two looks at the volume list, so the first look
    // after the list fills opens the link.
    h.clock.advance(std::chrono::milliseconds(200));
    pump();
    ASSERT_EQ(h.opened.size(), 1u);
    EXPECT_EQ(h.opened[0].focusPath, "/a");
}

TEST(VersionLinks, VolumeAndAlarmLinksBeforeTheFirstVolumeListWaitForIt) {
    ensureApplication();
    struct Case {
        std::string link;
        bool activates;
        std::vector<std::string> shown;
    };
    // The id matches without regard to case: DATA finds "data". The activates flag travels through
    // the wait and comes out as raised or quietly. An id that a filled list does not have is
    // refused at once with one line, not waited for any longer.
    const Case cases[] = {
        {"tessarune://volume?uuid=DATA", true, {"data raised"}},
        {"tessarune://alarm?volume=data", false, {"data quietly"}},
        {"tessarune://volume?uuid=elsewhere", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Harness h;
        auto volumes = h.list;
        h.list.clear();
        auto d = h.make(true);
        EXPECT_TRUE(d.dispatch(c.link, c.activates));
        h.clock.advance(std::chrono::milliseconds(400));
        pump();
        EXPECT_TRUE(h.shown.empty());
        EXPECT_TRUE(h.log.empty());
        h.list = volumes;
        h.clock.advance(std::chrono::milliseconds(200));
        pump();
        EXPECT_EQ(h.shown, c.shown);
        EXPECT_EQ(h.log.size(), c.shown.empty() ? 1u : 0u);
        // No timer may stay armed once the link is settled, whether it was shown or refused.
        EXPECT_EQ(h.clock.pendingAlarms(), 0u);
    }
}

TEST(VersionLinks, AWaitEndsAfterFiftyChecksAndLogsTheRefusal) {
    ensureApplication();
    Harness h;
    h.list.clear();
    auto d = h.make(true);
    d.dispatch("tessarune://versions?path=/srv/data/a");
    // The first look happens at dispatch, so 48 steps make 49 checks. The step after the loop is
    // the fiftieth, 49 times 200 ms or 9.8 seconds after the link came in. Pumping at each step
    // lets one check run before the clock moves on.
    for (int i = 0; i < 48; ++i) {
        h.clock.advance(std::chrono::milliseconds(200));
        pump();
    }
    EXPECT_TRUE(h.log.empty()) << "still waiting after 49 checks";
    h.clock.advance(std::chrono::milliseconds(200));
    pump();
    EXPECT_EQ(h.log.size(), 1u);
    EXPECT_TRUE(h.opened.empty());
    EXPECT_EQ(h.clock.pendingAlarms(), 0u);
}

TEST(VersionLinks, AVolumeWithNothingIndexedPostsTheNoticeInsteadOfOpening) {
    Harness h;
    // The two answers are kept apart: a clear "no" for "data" posts the notice, while an error for
    // "root" must not be taken for "nothing indexed".
    h.indexed.emplace("data", false);
    h.indexed.emplace("root", Error{"Test", 1, "helper gone"});
    auto d = h.make(false, true);
    d.dispatch("tessarune://versions?path=/srv/data/a");
    EXPECT_TRUE(h.opened.empty());
    ASSERT_EQ(h.inbox.posted.size(), 1u);
    EXPECT_EQ(h.inbox.posted[0].title, "Version Control not ready");
    EXPECT_EQ(h.inbox.posted[0].message,
              "Index a snapshot on Volume data first. Comparing two snapshots indexes them, including those of "
              "backup tools and other software.");
    // A listing that fails opens the window, which tells why.
    d.dispatch("tessarune://versions?path=/etc/x");
    // The first link opened nothing, so the only window is that of /etc/x, which falls to the root
    // volume.
    ASSERT_EQ(h.opened.size(), 1u);
    EXPECT_EQ(h.opened[0].volumeID, "root");
}

}  // namespace
}  // namespace tr::app::testing
