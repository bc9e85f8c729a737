// Opening and comparing versions over the lease registry on a scripted
// helper: what gets mounted, what the sheets receive, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/core/versions/VersionOpenActions.hpp"
#include "app/core/versions/tests/FakeVersionEndpoint.hpp"
#include "app/core/versions/tests/ScriptedLeaseEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app::testing {
namespace {

using Type = DiffResult::EntryType;

// Makes a version seen in a single snapshot. With a number it also gets the serving name, as 7
// gives "snap-7"; without one both stay empty, which describes a version that no snapshot can
// serve.
FileVersion servedVersion(std::string path, Type type, std::optional<uint64_t> xid, int64_t seen) {
    FileVersion v;
    v.path = std::move(path);
    v.type = type;
    v.servingSnapshotXID = xid;
    if (xid) v.servingSnapshotName = fmt::format("snap-{}", *xid);
    v.firstSeenAt = Date::fromUnix(seen);
    v.lastSeenAt = Date::fromUnix(seen);
    v.snapshotCount = 1;
    return v;
}

// The parts behind one timeline window, wired as the actions need them. Members are built in the
// order they stand: the leases need mounts and clock, the timeline needs the helper. The actions
// come last and so are destroyed before all that they refer to.
struct Window {
    FakeVersionEndpoint helper;
    ScriptedLeaseEndpoint mounts;
    runtime::FakeClock clock;
    SnapshotMountLeases leases{mounts, clock, [](const std::string&) {}};
    VersionTimelineModel timeline{helper};
    std::vector<std::string> previews, reveals;
    std::vector<VersionComparison> comparisons;
    std::vector<std::string> busyTrail;  // the busy version's path at each change, "-" for none
    std::unique_ptr<VersionOpenActions> actions;

    // The arguments choose the situation: no path means nothing is selected in the pane, exists
    // set to false a live item that is gone, and no mount a volume that is not mounted.
    explicit Window(std::optional<std::string> path = "/docs", bool exists = true,
                    std::optional<std::string> mount = "/srv/data") {
        ensureApplication();
        timeline.setRequest({"u1", "Data", mount, {}});
        // The answer is scripted before the timeline asks. A pane without a path is looked up
        // under the empty text.
        helper.versions.emplace(path.value_or(""), FileVersionsPayload{FileVersionsPayload::Status::ok, exists, {}});
        timeline.setSelection(path, false);
        timeline.appear();
        // The timeline has its answer before the actions are built, so each test starts from a
        // loaded pane, and whether the live item exists is already known.
        helper.answerAll();
        pump();
        VersionOpenServices services{
            &leases, [this](QWidget*, const std::string& p) { previews.push_back(p); },
            [this](QWidget*, const VersionComparison& c) { comparisons.push_back(c); }};
        // The holder's name is fixed as "window-1", which the lease checks look for, and the
        // current time is fixed 100,000 seconds after the newer version, so labels do not depend
        // on the day of the run.
        actions = std::make_unique<VersionOpenActions>(VersionOpenActions::Dependencies{
            timeline, services, [] { return std::string("window-1"); },
            [this](const std::string& p) { reveals.push_back(p); }, [] { return Date::fromUnix(1709847620); }});
        // The state is read after each change signal: one action on one version leaves its path
        // and then "-", and a spinner that never ends would lack the closing "-".
        QObject::connect(actions.get(), &VersionOpenActions::busyChanged, [this] {
            busyTrail.push_back(actions->busyVersion() ? actions->busyVersion()->path : "-");
        });
    }
    // No error reads as empty text, so a test can compare with "" in place of checking the
    // optional first.
    std::string error() const { return actions->error().value_or("").toStdString(); }
};

// Folder and file come as a pair each, the newer served by snapshot 8 and the older by 7. The type
// decides how a comparison is made. All four share the path /docs, and a test that needs a rename
// changes a copy.
const FileVersion kFolderNew = servedVersion("/docs", Type::directory, 8, 1709747620);
const FileVersion kFolderOld = servedVersion("/docs", Type::directory, 7, 1709647620);
const FileVersion kFileNew = servedVersion("/docs", Type::file, 8, 1709747620);
const FileVersion kFileOld = servedVersion("/docs", Type::file, 7, 1709647620);

TEST(VersionOpenActions, OpeningAVersionMountsItsServingSnapshotUnderTheWindowsHolder) {
    Window w;
    FileVersion renamed = kFileOld;
    // In snapshot 7 the item still had its old name, so the opened path must be built from the
    // version's own path and not from the pane's /docs.
    renamed.path = "/old name.txt";
    w.actions->quickLook(renamed);
    w.actions->browseInSnapshot(kFileNew);
    EXPECT_EQ(w.previews, std::vector<std::string>{pathOf(7) + "/old name.txt"});
    EXPECT_EQ(w.reveals, std::vector<std::string>{pathOf(8) + "/docs"});
    EXPECT_EQ(w.leases.holders({"u1", 7}), std::set<std::string>{"window-1"});
    EXPECT_EQ(w.busyTrail, (std::vector<std::string>{"/old name.txt", "-", "/docs", "-"}));
    // Twice the same snapshot: the lease is reused, nothing more is mounted.
    w.mounts.take();
    w.actions->quickLook(renamed);
    EXPECT_EQ(w.mounts.calls, std::vector<std::string>{});
    EXPECT_EQ(w.previews.size(), 2u);
    EXPECT_TRUE(w.error().empty());
}

TEST(VersionOpenActions, FailuresGoToTheRedLineAndClearTheSpinner) {
    // Scripted below for snapshot 7 only; mounts of snapshot 8 still succeed.
    const Error refused{kTessaruneErrorDomain, 1003, "Snapshot no longer exists", {}, {}, {}};
    struct Case {
        const char* name;
        std::function<void(Window&)> run;
        std::string error;
        std::vector<std::string> mounts;
    };
    FileVersion unserved = kFileNew;
    // The number 8 stays and only the name is gone: a missing name is enough to refuse, before any
    // mount is tried.
    unserved.servingSnapshotName.reset();
    const Case cases[] = {
        {"a version no snapshot serves mounts nothing",
         [unserved](Window& w) { w.actions->quickLook(unserved); }, "No snapshot can serve this version", {}},
        {"a refused mount shows the helper's sentence",
         [](Window& w) { w.actions->browseInSnapshot(kFileOld); }, "Snapshot no longer exists", {"mount 7"}},
        {"a comparison whose first side fails does not try the second",
         [](Window& w) { w.actions->compareWithPrevious(kFileNew, kFileOld); }, "Snapshot no longer exists",
         {"mount 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        w.mounts.mountErrors.emplace(7, refused);
        c.run(w);
        EXPECT_EQ(w.error(), c.error);
        // In a comparison the older version, snapshot 7, is mounted first. Its refusal ends the
        // action, so "mount 8" never appears.
        EXPECT_EQ(w.mounts.calls, c.mounts);
        EXPECT_FALSE(w.actions->busyVersion().has_value());
        EXPECT_TRUE(w.previews.empty() && w.reveals.empty() && w.comparisons.empty());
        // The next load of the timeline starts without it.
        w.timeline.retry();
        EXPECT_TRUE(w.error().empty());
    }
    // A second side that fails keeps the first side's lease.
    Window w;
    w.mounts.mountErrors.emplace(7, refused);
    // The versions are swapped, so snapshot 8 is mounted first and succeeds before 7 is refused.
    // The lease on 8 stays with the window and is not rolled back.
    w.actions->compareWithPrevious(kFileOld, kFileNew);
    EXPECT_EQ(w.error(), "Snapshot no longer exists");
    EXPECT_EQ(w.leases.leasedPath({"u1", 8}), pathOf(8));
    EXPECT_EQ(w.leases.leaseCount(), 1u);
}

TEST(VersionOpenActions, ComparisonsMountWhatTheyNeed) {
    // At most one of the expected contents is filled in. The checks below look at indexed, then
    // live, and take files when neither is set.
    struct Case {
        const char* name;
        std::optional<std::string> panePath;
        std::function<void(Window&)> run;
        std::vector<std::string> mounts;
        std::string itemName;
        std::string changedLabel;  // empty: not checked
        VersionComparison::Files files{};
        std::optional<VersionComparison::FolderIndexed> indexed{};
        std::optional<VersionComparison::FolderLive> live{};
    };
    FileVersion renamedFolder = kFolderOld;
    renamedFolder.path = "/papers";
    // Two folder versions go through the index only when both have the pane's own path; the
    // request then names the older snapshot first, 7 and 8. A rename or a missing pane path means
    // both snapshots are mounted and the trees compared. Against the live item only the old side
    // needs a mount, as the live side is read at the volume's mount path.
    const std::vector<Case> cases = {
        {"a folder against its previous state: the index compares, nothing is mounted", "/docs",
         [](Window& w) { w.actions->compareWithPrevious(kFolderNew, kFolderOld); }, {}, "docs", "",
         {}, VersionComparison::FolderIndexed{"u1", "/docs", 7, 8}},
        {"a folder renamed since: both snapshots mounted, the pane's path as subtree", "/docs",
         [renamedFolder](Window& w) { w.actions->compareWithPrevious(kFolderNew, renamedFolder); },
         {"mount 7", "mount 8"}, "docs", "", {}, {},
         VersionComparison::FolderLive{pathOf(7) + "/papers", pathOf(8) + "/docs", "/docs"}},
        {"a file against the live one: the mount is the base, the live file the changed side", "/docs",
         [](Window& w) { w.actions->compareWithCurrent(kFileOld); }, {"mount 7"}, "docs", "Current (live)",
         VersionComparison::Files{pathOf(7) + "/docs", "/srv/data/docs"}},
        {"a folder against the live one compares the trees", "/docs",
         [](Window& w) { w.actions->compareWithCurrent(kFolderOld); }, {"mount 7"}, "docs", "Current (live)",
         {}, {}, VersionComparison::FolderLive{pathOf(7) + "/docs", "/srv/data/docs", "/docs"}},
        {"without a pane path the item is \"item\" and the subtree \"/\"", std::nullopt,
         [](Window& w) { w.actions->compareWithPrevious(kFolderNew, kFolderOld); }, {"mount 7", "mount 8"},
         "item", "", {}, {}, VersionComparison::FolderLive{pathOf(7) + "/docs", pathOf(8) + "/docs", "/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(c.panePath);
        c.run(w);
        std::vector<std::string> mounts;
        // The fake also records other calls, such as pins. Searching backwards from position 0 is
        // a prefix test, so "unmount" does not pass it.
        for (const auto& call : w.mounts.calls)
            if (call.rfind("mount", 0) == 0) mounts.push_back(call);
        EXPECT_EQ(mounts, c.mounts);
        ASSERT_EQ(w.comparisons.size(), 1u) << w.error();
        const auto& got = w.comparisons[0];
        EXPECT_EQ(got.itemName, c.itemName);
        if (!c.changedLabel.empty()) {
            EXPECT_EQ(got.changedLabel, c.changedLabel);
        }
        // The base is the older version in every case, so its label begins with that version's
        // day. Only the beginning is compared, as more text may follow.
        EXPECT_EQ(got.baseLabel.rfind("5 March 2024", 0), 0u) << got.baseLabel;
        if (c.indexed) {
            // Asking the variant for a kind it does not hold throws, so a comparison that took the
            // wrong route fails here as well.
            EXPECT_EQ(std::get<VersionComparison::FolderIndexed>(got.content), *c.indexed);
            EXPECT_TRUE(w.busyTrail.empty()) << "the index path never shows the spinner";
        } else if (c.live) {
            EXPECT_EQ(std::get<VersionComparison::FolderLive>(got.content), *c.live);
        } else {
            EXPECT_EQ(std::get<VersionComparison::Files>(got.content), c.files);
        }
        EXPECT_FALSE(w.actions->busyVersion().has_value());
    }
}

TEST(VersionOpenActions, WhatTheMenusOffer) {
    Window withLive;
    FileVersion gone = kFileOld;
    // Here the number is missing and the name stays, the reverse of the unserved version above. A
    // version in this state can be neither side of a comparison.
    gone.servingSnapshotXID.reset();
    EXPECT_TRUE(VersionOpenActions::canCompareWithPrevious(kFileNew, &kFileOld));
    EXPECT_FALSE(VersionOpenActions::canCompareWithPrevious(kFileNew, nullptr));
    EXPECT_FALSE(VersionOpenActions::canCompareWithPrevious(kFileNew, &gone));
    EXPECT_TRUE(withLive.actions->canCompareWithCurrent(kFileNew));
    EXPECT_FALSE(withLive.actions->canCompareWithCurrent(gone));
    // Comparing with the live item needs three things: a version that a snapshot serves, a live
    // item that exists and a mounted volume. This window lacks the second and the next one the
    // third.
    Window deleted("/docs", false);
    EXPECT_FALSE(deleted.actions->canCompareWithCurrent(kFileNew));
    Window unmounted("/docs", true, std::nullopt);
    EXPECT_FALSE(unmounted.actions->canCompareWithCurrent(kFileNew));
    // Without a mount path the live item's preview and reveal do nothing.
    unmounted.actions->quickLookLive();
    unmounted.actions->showLive();
    EXPECT_TRUE(unmounted.previews.empty() && unmounted.reveals.empty());
    withLive.actions->quickLookLive();
    withLive.actions->showLive();
    // The live path is the mount path followed by the pane's path: /srv/data and /docs give
    // /srv/data/docs.
    EXPECT_EQ(withLive.previews, std::vector<std::string>{"/srv/data/docs"});
    EXPECT_EQ(withLive.reveals, std::vector<std::string>{"/srv/data/docs"});
}

TEST(VersionOpenActions, AnAnswerAfterTheWindowLeftOpensNothing) {
    Window w;
    // Holding the answers keeps the mount in flight while the window gives up its holder.
    w.mounts.hold = true;
    w.actions->quickLook(kFileOld);
    w.leases.release("window-1");
    // The release answers the waiting mount: the spinner ends, with no red line.
    EXPECT_FALSE(w.actions->busyVersion().has_value());
    EXPECT_TRUE(w.error().empty());
    // The mount itself still succeeds, but nobody waits for it any more. It must be undone at
    // once, or the snapshot would stay mounted without a lease; the last recorded call is
    // therefore its unmount.
    w.mounts.answer();
    pump();
    EXPECT_TRUE(w.previews.empty());
    EXPECT_EQ(w.leases.leaseCount(), 0u);
    EXPECT_EQ(w.mounts.calls.back(), "unmount " + pathOf(7));
}

TEST(VersionOpenActions, AComparisonUsesWhatTheTimelineShowedAtTheClick) {
    struct Case {
        const char* name;
        std::function<void(Window&)> between;  // after the first side is mounted
    };
    const Case cases[] = {
        {"another volume selected",
         [](Window& w) {
             w.timeline.setRequest({"u2", "Other", "/srv/other", {}});
             w.timeline.setSelection("/elsewhere", false);
         }},
        {"another item selected", [](Window& w) { w.timeline.setSelection("/elsewhere", false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        FileVersion renamedFolder = kFolderOld;
        // The rename forces the route with two mounts. With equal paths the index would answer
        // straight away and there would be no moment in between to change the selection.
        renamedFolder.path = "/papers";
        w.mounts.hold = true;
        w.actions->compareWithPrevious(kFolderNew, renamedFolder);
        // Only the older side is answered, so the change falls before the second mount is asked
        // for.
        w.mounts.answerOne();  // the first mount; its pin waits
        c.between(w);
        w.mounts.answer();
        pump();
        // The second mount still belongs to volume u1. Reading the volume from the timeline at
        // that point would have mounted snapshot 8 of u2.
        EXPECT_EQ(w.leases.holders({"u1", 8}), std::set<std::string>{"window-1"});
        EXPECT_TRUE(w.leases.holders({"u2", 8}).empty());
        ASSERT_EQ(w.comparisons.size(), 1u) << w.error();
        // The item's name and the subtree also date from the click: "docs" and /docs, not the
        // newly selected /elsewhere.
        EXPECT_EQ(w.comparisons[0].itemName, "docs");
        EXPECT_EQ(std::get<VersionComparison::FolderLive>(w.comparisons[0].content),
                  (VersionComparison::FolderLive{pathOf(7) + "/papers", pathOf(8) + "/docs", "/docs"}));
    }
}

}  // namespace
}  // namespace tr::app::testing
