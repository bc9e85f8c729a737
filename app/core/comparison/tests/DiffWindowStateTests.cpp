// A comparison window's coordinator and state on a fake clock, with the
// comparison queue run by hand: ordering, the closing notice, the search
// debounce, superseded passes and builds, and the selection bindings.
#include <gtest/gtest.h>

#include <deque>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/comparison/ComparisonClosed.hpp"
#include "app/core/comparison/DiffWindowState.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

protocol::SnapshotRecord snapshot(std::string name, uint64_t xid, double created) {
    protocol::SnapshotRecord s;
    s.name = std::move(name);
    s.xid = xid;
    s.createdAt = Date{created};
    return s;
}

// By default snapA is the later of the two (200 against 100), so the coordinator has to swap them
// to put the older first.
DiffRequest request(bool fullScan = false, double createdA = 200, double createdB = 100) {
    DiffRequest r;
    r.volumeID = "VOL";
    r.volumeName = "Data";
    r.snapA = snapshot("newer", 7, createdA);
    r.snapB = snapshot("older", 3, createdB);
    r.fullScan = fullScan;
    return r;
}

struct Rig {
    Rig(bool fullScan = false) : coordinator(request(fullScan), runner(), [] { return Date{5}; }) {
        ensureApplication();
    }
    // Records the call and keeps its callback, so a comparison stays in progress until the test
    // calls answer().
    DiffRunner runner() {
        return [this](const DiffCall& call, std::function<void(PreparedDiffResult)> done) {
            calls.push_back(call);
            answers.push_back(std::move(done));
        };
    }
    // Answers the oldest pending call; run() must have been called first. The callback is removed
    // before it is invoked, so a new run started from inside it would not disturb the queue.
    void answer(PreparedDiffResult r) {
        auto done = std::move(answers.front());
        answers.pop_front();
        done(std::move(r));
        pump();
    }
    // Member order matters. The preferences need the directory, the settings need the preferences,
    // and the window state refers to the coordinator, settings, clock and queue, so it is built
    // last and destroyed first.
    tr::testing::TempDir dir;
    Preferences preferences{dir.path()};
    DiffFilterSettings ignore{preferences};
    runtime::FakeClock clock;
    HeldQueue queue;
    std::vector<DiffCall> calls;
    std::deque<std::function<void(PreparedDiffResult)>> answers;
    DiffCoordinator coordinator;
    DiffWindowState state{coordinator, {ignore, clock, queue}};
};

// Tests refer to these rows by index: 0 is /a/one.txt, 1 is /a/two.txt, 2 is /abc/x and 3 is the
// moved directory /b. /a and /abc have no rows of their own. The XIDs match those of request()
// once its snapshots are in date order.
std::shared_ptr<const PreparedDiff> sample(uint64_t xidB = 7) {
    return prepared({row("/a/one.txt", Kind::added, Type::file, std::nullopt, 10),
                     row("/a/two.txt", Kind::deleted, Type::file, 20), row("/abc/x", Kind::modified),
                     row("/b", Kind::moved, Type::directory, std::nullopt, std::nullopt, "/old-b")},
                    3, xidB);
}

TEST(DiffCoordinator, OrdersTheSnapshotsByDateAndAsksForTheOlderFirst) {
    struct Case {
        double a, b;
        const char* older;
    };
    // The names are only labels: when the dates are reversed, the snapshot called "newer" is the
    // earlier one. With equal dates the order of the request is kept, so snapA stays first.
    for (const Case& c : {Case{200, 100, "older"}, Case{100, 200, "newer"}, Case{100, 100, "newer"}}) {
        std::vector<DiffCall> calls;
        DiffCoordinator coordinator(request(false, c.a, c.b),
                                    [&](const DiffCall& call, auto) { calls.push_back(call); }, [] { return Date{}; });
        EXPECT_EQ(coordinator.snapA().name, c.older);
        EXPECT_LE(coordinator.snapA().createdAt, coordinator.snapB().createdAt);
        EXPECT_EQ(coordinator.phase(), DiffCoordinator::Phase::idle);
        // Constructing the coordinator leaves it idle; the call goes out only on run().
        coordinator.run();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].nameA, c.older);
        EXPECT_EQ(calls[0].xidA, coordinator.snapA().xid);
    }
}

TEST(DiffCoordinator, TellsTheTablesOnceAfterAnIndexedSuccessOnly) {
    struct Case {
        bool fullScan;
        bool succeeds;
        int notices;
    };
    // Only an indexed comparison that succeeds sends the notice; a full scan that succeeds and an
    // indexed one that fails send none.
    for (const Case& c : {Case{false, true, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
        Rig rig(c.fullScan);
        int notices = 0;
        auto conn = QObject::connect(&ComparisonClosed::shared(), &ComparisonClosed::closed, [&] { ++notices; });
        rig.coordinator.run();
        // A full scan reaches the helper call as ignoreExclusions.
        EXPECT_EQ(rig.calls.at(0).ignoreExclusions, c.fullScan);
        EXPECT_EQ(rig.coordinator.phase(), DiffCoordinator::Phase::diffing);
        if (c.succeeds) rig.answer(sample());
        else rig.answer(Error{"Tessarune", 5, "The helper could not compare."});
        EXPECT_EQ(notices, c.notices);
        // The signal's sender is shared and outlives this pass of the loop, while the lambda
        // refers to the local counter, so the connection has to go before the counter does.
        QObject::disconnect(conn);
    }
}

TEST(DiffCoordinator, AFailureAfterASuccessKeepsTheResult) {
    Rig rig;
    rig.coordinator.run();
    auto first = sample();
    rig.answer(first);
    EXPECT_EQ(rig.coordinator.phase(), DiffCoordinator::Phase::ready);
    rig.coordinator.run();
    rig.answer(Error{"Tessarune", 5, "The helper could not compare."});
    EXPECT_EQ(rig.coordinator.phase(), DiffCoordinator::Phase::failed);
    EXPECT_EQ(rig.coordinator.failure(), "The helper could not compare.");
    // Compared by pointer: the earlier result itself is kept, so the window can go on showing it
    // beside the failure.
    EXPECT_EQ(rig.coordinator.result(), first);
}

TEST(DiffWindowState, StartsInTreeModeWithEverythingShownAndNothingSelected) {
    Rig rig;
    EXPECT_EQ(rig.state.mode(), DiffWindowState::Mode::tree);
    EXPECT_EQ(rig.state.kinds(), KindSet::all());
    EXPECT_EQ(rig.state.expanded(), (std::set<std::string, std::less<>>{"/"}));
    // Generation 0 is that of a default presentation, so no filter pass has published yet.
    EXPECT_EQ(rig.state.presentation()->generation, 0u);
    EXPECT_FALSE(rig.state.isFiltering());
    EXPECT_FALSE(rig.state.selectedRow());
    EXPECT_TRUE(rig.queue.work.empty());  // no result, no pass
}

TEST(DiffWindowState, TypingAppliesTheTrimmedSearchOnce180msAfterTheLastKey) {
    Rig rig;
    rig.coordinator.run();
    rig.answer(sample());
    rig.queue.runAll();
    int applied = 0;
    QObject::connect(&rig.state, &DiffWindowState::appliedSearchTextChanged, [&] { ++applied; });
    // Each key restarts the delay. The keys fall at 0, 100 and 200 ms, and the loop ends at 300
    // ms, only 100 ms after the last one, so nothing has been applied.
    for (const char* text : {"a", "ab", "abc"}) {
        rig.state.setSearchText(text);
        rig.clock.advance(100ms);
        pump();
    }
    EXPECT_EQ(applied, 0);
    // Now at 380 ms, exactly 180 ms after "abc" was typed.
    rig.clock.advance(80ms);
    pump();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(rig.state.appliedSearchText(), "abc");
    // Applying the text only queues a pass; the rows change once that has run.
    rig.queue.runAll();
    EXPECT_EQ(shownPaths(*rig.state.presentation()), std::vector<std::string>{"/abc/x"});

    // Only spaces apply as the empty search.
    rig.state.setSearchText("   ");
    rig.clock.advance(180ms);
    pump();
    // Trimming is done by the window state. The presentation takes its search text literally, and
    // there a single space would match none of these rows.
    EXPECT_EQ(rig.state.appliedSearchText(), "");
    rig.queue.runAll();
    EXPECT_EQ(rig.state.presentation()->rows.size(), 4u);
}

TEST(DiffWindowState, AChipToggledDuringAPassStopsItAndTheOverlayStaysUntilTheSecondPublishes) {
    Rig rig;
    rig.coordinator.run();
    rig.answer(sample());
    // The answer alone queued this pass, and it has not run, so the window counts as filtering.
    ASSERT_EQ(rig.queue.work.size(), 1u);
    EXPECT_TRUE(rig.state.isFiltering());
    // Kept as a pointer, so the check below shows that the stopped pass did not even publish an
    // equal copy.
    const auto before = rig.state.presentation();
    // A chip queues its pass at once, without the delay that typing has. The earlier pass stays in
    // the queue but is told to stop.
    rig.state.setKind(Kind::added, false);
    ASSERT_EQ(rig.queue.work.size(), 2u);
    rig.queue.runNext();  // the first pass: stopped, its value discarded
    EXPECT_EQ(rig.state.presentation(), before);
    EXPECT_TRUE(rig.state.isFiltering());
    rig.queue.runNext();
    EXPECT_FALSE(rig.state.isFiltering());
    EXPECT_EQ(shownPaths(*rig.state.presentation()), (std::vector<std::string>{"/a/two.txt", "/abc/x", "/b"}));
    EXPECT_EQ(rig.state.presentation()->added, 1);  // counted, not shown
}

TEST(DiffWindowState, ARepeatedResultWithTheSameCountAndXidsStartsNoPass) {
    Rig rig;
    rig.coordinator.run();
    rig.answer(sample());
    rig.queue.runAll();
    const auto shown = rig.state.presentation();
    rig.coordinator.run();
    // A new object with the same four rows and XIDs. The key is built from the count, the XIDs and
    // the filter settings, so it equals the one already shown and no pass is needed.
    rig.answer(sample());
    EXPECT_TRUE(rig.queue.work.empty());
    EXPECT_FALSE(rig.state.isFiltering());
    EXPECT_EQ(rig.state.presentation(), shown);
    // Other XIDs are another key.
    rig.coordinator.run();
    // The rows are the same, but xidB is 8 instead of 7, which makes the key differ.
    rig.answer(sample(8));
    EXPECT_EQ(rig.queue.work.size(), 1u);
}

TEST(DiffWindowState, AnIgnoreSwitchRefiltersEveryWindow) {
    Rig rig;
    rig.coordinator.run();
    rig.answer(prepared({row("/.Trash-1000/x"), row("/y")}));
    rig.queue.runAll();
    EXPECT_EQ(rig.state.presentation()->hiddenByIgnore, 1);
    // Shares the settings with the first window, so a single switch has to reach both; each then
    // runs its own pass.
    DiffWindowState second(rig.coordinator, {rig.ignore, rig.clock, rig.queue});
    rig.queue.runAll();
    rig.ignore.setIgnoreTrashes(false);
    rig.queue.runAll();
    EXPECT_EQ(rig.state.presentation()->hiddenByIgnore, 0);
    EXPECT_EQ(second.presentation()->hiddenByIgnore, 0);
}

TEST(DiffWindowState, TheTreeIsBuiltOnTheQueueAndOnlyTheNewestIsPublished) {
    Rig rig;
    rig.coordinator.run();
    rig.answer(sample());
    rig.queue.runNext();  // the filter pass
    // In tree mode the published pass queues a separate build, so for a moment there is a
    // presentation without a tree.
    EXPECT_EQ(rig.state.tree(), nullptr);  // not built on the GUI thread
    ASSERT_EQ(rig.queue.work.size(), 1u);
    rig.queue.runNext();
    ASSERT_NE(rig.state.tree(), nullptr);
    const auto first = rig.state.tree();
    // The generation ties a tree to the presentation it was built from.
    EXPECT_EQ(first->generation(), rig.state.presentation()->generation);

    // Two quick changes: the first build is stopped, the old tree stays
    // on screen until the newest is ready.
    rig.state.setKind(Kind::moved, false);
    rig.queue.runNext();  // pass, which queues a build
    // The first build is still waiting, and this puts the second pass behind it. That is why
    // runLast() takes the pass and runNext() then gets the stopped build.
    rig.state.setKind(Kind::deleted, false);
    rig.queue.runLast();  // the second pass publishes and stops the first build
    rig.queue.runNext();  // the stopped build
    EXPECT_EQ(rig.state.tree(), first);
    // What remains is the build queued by the second pass.
    ASSERT_EQ(rig.queue.work.size(), 1u);
    rig.queue.runAll();
    EXPECT_EQ(rig.state.tree()->generation(), rig.state.presentation()->generation);
    // The final tree reflects both changes: /b was the moved row and /a/two.txt the deleted one.
    EXPECT_EQ(rig.state.tree()->find("/b"), DiffTree::kNone);
    EXPECT_EQ(rig.state.tree()->find("/a/two.txt"), DiffTree::kNone);
}

// The sample's tree on screen, then "moved" hidden: its pass has run and
// queued a build.
std::shared_ptr<const DiffTree> hideMovedOverTheSampleTree(Rig& rig) {
    rig.coordinator.run();
    rig.answer(sample());
    // Runs the filter pass and then the build it queues, so a tree is on screen afterwards.
    rig.queue.runAll();
    const auto first = rig.state.tree();
    EXPECT_NE(first, nullptr);
    rig.state.setKind(Kind::moved, false);
    rig.queue.runNext();
    // The caller receives a rig with exactly one piece of work waiting, the build without moved
    // rows.
    EXPECT_EQ(rig.queue.work.size(), 1u);
    return first;
}

TEST(DiffWindowState, AChangeUndoneDuringItsBuildStopsItAndTheSameChangeAgainGetsItsTree) {
    Rig rig;
    const auto first = hideMovedOverTheSampleTree(rig);
    // The key is back to that of the tree on screen, so this pass needs no new build but must
    // still stop the one waiting.
    rig.state.setKind(Kind::moved, true);
    rig.queue.runLast();  // back to the tree on screen
    EXPECT_EQ(rig.state.tree(), first);
    // The same key as the stopped build. If the state still took that build as under way, no new
    // one would be queued and the old tree would stay.
    rig.state.setKind(Kind::moved, false);
    rig.queue.runAll();
    ASSERT_NE(rig.state.tree(), first);
    EXPECT_EQ(rig.state.tree()->generation(), rig.state.presentation()->generation);
    EXPECT_EQ(rig.state.tree()->find("/b"), DiffTree::kNone);
}

TEST(DiffWindowState, ANewKeyStopsTheBuildInFlightBeforeItsPassRuns) {
    Rig rig;
    const auto first = hideMovedOverTheSampleTree(rig);
    rig.state.setKind(Kind::deleted, false);
    // The build comes first and the pass for the new key second.
    ASSERT_EQ(rig.queue.work.size(), 2u);
    rig.queue.runNext();  // the build, ahead of the second pass
    // The build was already out of date when the key changed, although the pass that replaces it
    // has not run yet.
    EXPECT_EQ(rig.state.tree(), first);
    rig.queue.runAll();
    EXPECT_EQ(rig.state.tree()->generation(), rig.state.presentation()->generation);
    EXPECT_EQ(rig.state.tree()->find("/a/two.txt"), DiffTree::kNone);
}

// Holds a selection as paths, so that failures are readable. row is set only for a single selected
// row, rows lists them all, and node is the single selected tree node.
struct Selected {
    std::optional<std::string> row;
    std::vector<std::string> rows;
    std::optional<std::string> node;
    bool operator==(const Selected&) const = default;
};

// Row indexes refer to the coordinator's result and the node index to the current tree, so a
// result must exist, and a tree as well if a node is selected.
Selected selected(const DiffWindowState& s) {
    Selected out;
    const auto& p = *s.coordinator().result();
    if (s.selectedRow()) out.row = p.row(*s.selectedRow()).path;
    for (auto r : s.selectedRows()) out.rows.push_back(p.row(r).path);
    if (s.selectedNode()) out.node = std::string(s.tree()->node(*s.selectedNode()).path());
    return out;
}

TEST(DiffWindowState, TreeSelectionsSetTheBindings) {
    Rig rig;
    rig.coordinator.run();
    rig.answer(sample());
    rig.queue.runAll();
    auto& s = rig.state;
    // Node indexes belong to one tree, so nodes() is used only until the filter change further
    // down publishes another.
    const auto& t = *s.tree();
    auto nodes = [&](std::initializer_list<const char*> paths) {
        std::vector<uint32_t> out;
        for (auto p : paths) out.push_back(t.find(p));
        return out;
    };
    struct Case {
        std::initializer_list<const char*> nodes;
        Selected expected;
    };
    // With one node selected, node is set, and row as well if that node has one. With several,
    // both are empty and rows lists those that have a row: /a adds nothing beside /a/one.txt and
    // /b.
    const Case cases[] = {
        {{"/a/one.txt"}, {"/a/one.txt", {"/a/one.txt"}, "/a/one.txt"}},
        {{"/a"}, {std::nullopt, {}, "/a"}},                      // an ancestor-only folder
        {{"/a", "/abc"}, {std::nullopt, {}, std::nullopt}},      // two folders without rows
        {{"/a/one.txt", "/b", "/a"}, {std::nullopt, {"/a/one.txt", "/b"}, std::nullopt}},
    };
    for (const auto& c : cases) {
        s.setTreeSelection(nodes(c.nodes));
        EXPECT_EQ(selected(s), c.expected) << *c.nodes.begin();
    }

    // The window selecting a row selects its node alone.
    int followed = 0;
    // Connected after the loop above, so the count covers only the selection made by selectRow().
    QObject::connect(&s, &DiffWindowState::viewSelectionChanged, [&] { ++followed; });
    s.selectRow(2);  // /abc/x
    EXPECT_EQ(s.treeSelection(), nodes({"/abc/x"}));
    EXPECT_EQ(selected(s), (Selected{"/abc/x", {"/abc/x"}, "/abc/x"}));
    EXPECT_EQ(followed, 1);

    // A new tree empties the selection and so the bindings; "/" stays open.
    s.setExpanded("/a", true);
    s.setKind(Kind::moved, false);
    // Runs the pass and the build, so a new tree with new node indexes replaces the one the
    // selection referred to.
    rig.queue.runAll();
    EXPECT_TRUE(s.treeSelection().empty());
    EXPECT_EQ(selected(s), Selected{});
    // Expansion is kept by path and not by node index, so it survives the new tree.
    EXPECT_TRUE(s.expanded().contains("/a") && s.expanded().contains("/"));
    // A row the tree no longer holds selects nothing.
    s.selectRow(3);  // /b, filtered out
    EXPECT_TRUE(s.treeSelection().empty());
    EXPECT_EQ(selected(s), Selected{});
}

TEST(DiffWindowState, ListSelectionsFollowTheRowsShown) {
    Rig rig;
    rig.coordinator.run();
    rig.answer(sample());
    rig.queue.runAll();
    auto& s = rig.state;
    s.setMode(DiffWindowState::Mode::unified);
    // A list selection holds row indexes of the result. No node is selected in this mode, even for
    // a single row.
    s.setListSelection({0});
    EXPECT_EQ(selected(s), (Selected{"/a/one.txt", {"/a/one.txt"}, std::nullopt}));
    s.setListSelection({0, 1, 3});
    EXPECT_EQ(selected(s), (Selected{std::nullopt, {"/a/one.txt", "/a/two.txt", "/b"}, std::nullopt}));
    // Three rows are selected, but /b is a directory, so two files are counted.
    EXPECT_EQ(s.selectedFileCount(), 2u);
    EXPECT_EQ(s.selectedFilesInPathOrder(), (std::vector<uint32_t>{0, 1}));

    // A new presentation drops what it no longer shows; one left is the row.
    s.setListSelection({0, 3});
    // Hides /b, row 3, which is one of the two rows selected.
    s.setKind(Kind::moved, false);
    rig.queue.runAll();
    EXPECT_EQ(s.listSelection(), std::vector<uint32_t>{0});
    EXPECT_EQ(selected(s), (Selected{"/a/one.txt", {"/a/one.txt"}, std::nullopt}));

    // The window selecting a row that is not shown selects nothing shown.
    s.selectRow(3);
    // The index is kept as given, but the bindings below report only rows that are shown, so they
    // stay empty.
    EXPECT_EQ(s.listSelection(), std::vector<uint32_t>{3});
    EXPECT_EQ(selected(s), Selected{});

    // Changing the mode empties the selection.
    s.setListSelection({1});
    s.setMode(DiffWindowState::Mode::tree);
    EXPECT_EQ(selected(s), Selected{});
    EXPECT_TRUE(s.listSelection().empty());
}

}  // namespace
}  // namespace tr::app
