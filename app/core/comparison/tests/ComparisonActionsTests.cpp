// A comparison window's actions against the scripted helper on a real
// socket, on a fake clock: the inspector's loads, the preview and its steps,
// reveals, restores with their panels, notices and alerts, and the close.
// The helper's "mounts" are plain folders of the test.
#include "app/core/comparison/ComparisonActions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <QDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/comparison/ComparisonClosed.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"
#include "app/core/tests/ThreadOffloader.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/client/tests/FakeCallClock.hpp"
#include "shared/client/tests/FakeHelper.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;
using client::testing::dataArg;
using client::testing::FakeHelper;
namespace sel = protocol::sel;
namespace fs = std::filesystem;

// Runs its work at once, or holds it while `hold` is set.
class InlineWork final : public Offloader {
public:
    void run(std::function<void()> work) override {
        if (hold)
            held.push_back(std::move(work));
        else
            work();
    }
    // What is held now; work it adds waits for the next call.
    void runHeld() {
        // Taking the queue out first also keeps the loop's iterators valid, since a running item
        // may push onto `held`.
        auto now = std::exchange(held, {});
        for (auto& w : now) {
            w();
            pump();
        }
    }
    // Read at each run call, so clearing it lets later work through at once, while work already
    // held stays until runHeld.
    bool hold = false;
    std::deque<std::function<void()>> held;
};

// The helper's calls as they are, with the test's folders listed as mount
// points where the test says so, and the unmounts it was asked for.
class ListedMountCalls final : public MountCalls {
public:
    // `calls` is kept by reference and has to outlive this object; the fixture declares it first
    // for that reason.
    explicit ListedMountCalls(MountCalls& calls) : calls_(calls) {}
    void mountSnapshots(std::vector<protocol::SnapshotMountSpec> specs,
                        std::function<void(Result<std::vector<protocol::SnapshotMountOutcome>>)> done) override {
        calls_.mountSnapshots(std::move(specs), std::move(done));
    }
    void mountSnapshot(protocol::SnapshotMountSpec spec, std::function<void(Result<std::string>)> done) override {
        calls_.mountSnapshot(std::move(spec), std::move(done));
    }
    void pin(std::vector<std::string> paths, std::string reason, std::optional<std::string> token,
             std::function<void(Result<std::string>)> done) override {
        calls_.pin(std::move(paths), std::move(reason), std::move(token), std::move(done));
    }
    void unpin(std::string token, std::function<void()> done) override {
        calls_.unpin(std::move(token), std::move(done));
    }
    void unmount(std::string path, std::function<void(Status)> done) override {
        // Recorded and taken off the list before the call goes on, because the last line moves the
        // path away. The test's list stops naming the mount at the request, not at the answer.
        unmounted.push_back(path);
        listed.erase(path);
        calls_.unmount(std::move(path), std::move(done));
    }
    void unmountAll(std::vector<std::string> paths,
                    std::function<void(Result<std::vector<protocol::SnapshotPathOutcome>>)> done) override {
        for (const auto& p : paths) {
            unmounted.push_back(p);
            listed.erase(p);
        }
        calls_.unmountAll(std::move(paths), std::move(done));
    }
    // Either source is enough: the test's own list, or the wrapped check for a path the test did
    // not list.
    bool isMountPoint(const std::string& path) override { return listed.count(path) || calls_.isMountPoint(path); }
    void releaseBeforeQuit(std::optional<std::string> token, std::vector<std::string> paths) override {
        calls_.releaseBeforeQuit(std::move(token), std::move(paths));
    }

    // Plain folders that the test passes off as mount points; an unmount request takes them out
    // again.
    std::set<std::string> listed;
    // Paths in the order they were asked for, repeats included, so a second unmount of one mount
    // would show.
    std::vector<std::string> unmounted;

private:
    MountCalls& calls_;
};

// The chmod sets the exact mode whatever the umask is, which the expected permission strings rely
// on. The stream is a temporary that closes at the end of its statement, so the text is written
// before the mode changes.
void writeFile(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

// The before snapshot (XID 3) and the after snapshot (XID 7) as folders.
class Actions : public ::testing::Test {
protected:
    // Lays out both snapshot folders, scripts the helper's replies and then connects coordinator
    // and state. Some rows of the fixture get no item on purpose: /missing.txt, /gone-dir and the
    // name with the replacement character lead to the failure paths.
    Actions() {
        before = dir.path() + "/mnt-3";
        after = dir.path() + "/mnt-7";
        writeFile(before + "/docs/gone.txt", "bye");
        // keep.txt differs between the two sides, so its text tells which snapshot was read.
        writeFile(before + "/docs/keep.txt", "one");
        writeFile(before + "/old/only.txt", "old");
        writeFile(after + "/docs/keep.txt", "one, then more");
        writeFile(after + "/docs/new.txt", "new");
        writeFile(after + "/docs/other.txt", "other");
        // The target is relative, so a restored link can be checked for carrying the same text and
        // not a resolved path.
        fs::create_symlink("keep.txt", after + "/docs/link");
        fs::create_directories(after + "/tree/sub");
        writeFile(after + "/tree/sub/f", "f");
        fs::create_directories(home);

        // Picks the folder by the XID in args[2], so a lease on 3 or 7 leads to the matching side.
        helper.on(std::string(sel::mountSnapshot), [this](const json& args) -> std::optional<json> {
            return json::array({mountOf(args[2].get<uint64_t>()), nullptr});
        });
        // The batch form gets its specs wrapped as data and wraps its outcomes the same way, one
        // outcome for each spec.
        helper.on(std::string(sel::mountSnapshots), [this](const json& args) -> std::optional<json> {
            auto specs = client::testing::fromDataArg(args[0]);
            json outcomes = json::array();
            for (const auto& s : specs)
                outcomes.push_back({{"xid", s["xid"]}, {"path", mountOf(s["xid"].get<uint64_t>())}});
            return json::array({dataArg(outcomes), nullptr});
        });
        // The token is the same for each pin, so tests count pins and unpins instead of matching
        // tokens.
        helper.answer(std::string(sel::pinSnapshotMounts), json::array({"token", nullptr}));
        helper.answer(std::string(sel::unpinSnapshotMounts), json::array({nullptr}));
        helper.answer(std::string(sel::unmountSnapshotAtPath), json::array({nullptr}));
        helper.answer(std::string(sel::unmountSnapshots), json::array({dataArg(json::array()), nullptr}));

        request.volumeID = "VOL";
        request.volumeName = "Data";
        request.volumeMountPath = dir.path() + "/live";
        // The live volume has docs but neither old nor tree. The panel tests rely on this to see
        // the start folder fall back to a parent that exists.
        fs::create_directories(dir.path() + "/live/docs");
        request.snapA = {};
        request.snapA.name = "before";
        request.snapA.xid = 3;
        request.snapA.createdAt = Date{100};
        request.snapB.name = "after";
        request.snapB.xid = 7;
        request.snapB.createdAt = Date{200};
        // The comparison answers within the call, with the fixture's rows for XIDs 3 and 7, so no
        // test has to wait for a result. The fixed time of 300 lies after both snapshots.
        coordinator = std::make_unique<DiffCoordinator>(
            request,
            [this](const DiffCall&, std::function<void(PreparedDiffResult)> done) {
                done(prepared(rows, 3, 7));
            },
            [] { return Date{300}; });
        // The state filters and builds trees on a held queue, so neither happens before open()
        // runs it.
        state = std::make_unique<DiffWindowState>(*coordinator,
                                                  DiffWindowState::Services{ignore, clock, filterQueue});
    }
    // The actions go first, while all they refer to still exists; settle then delivers the answers
    // still under way before the members are destroyed.
    ~Actions() override {
        actions.reset();
        settle();
    }

    // XIDs other than 3 and 7 get a path that is not created, so anything looked for below it is
    // missing.
    std::string mountOf(uint64_t xid) { return xid == 3 ? before : xid == 7 ? after : dir.path() + "/none"; }

    // Creates the actions before the comparison runs, so that they are there when its result
    // arrives. The first runAll serves the filter pass, whose answer asks for the tree; the second
    // one builds it. A test may call this again to get new actions on the same state.
    void open() {
        ComparisonActions::Panels panels;
        // Both panels answer within the call, with what the test stored; an empty string stands
        // for a cancelled panel. Titles and start folders are recorded for the checks.
        panels.chooseFolder = [this](const QString& title, const QString&, const QString& start,
                                     std::function<void(QString)> done) {
            panelTitles.push_back(title);
            panelStarts.push_back(start.toStdString());
            done(folderAnswer);
        };
        panels.chooseDestination = [this](const QString& name, const QString& start,
                                          std::function<void(QString)> done) {
            // The prefix tells entries of the save panel from those of the folder panel, since
            // both share one list.
            panelTitles.push_back("save " + name);
            panelStarts.push_back(start.toStdString());
            done(destinationAnswer);
        };
        actions = std::make_unique<ComparisonActions>(*state, services, clock, panels);
        coordinator->run();
        filterQueue.runAll();
        filterQueue.runAll();
        settle();
    }

    // Helper calls run on real threads, so this waits for three rounds in a row with none in
    // flight: an answer delivered in one round may start the next call. A call that never returns
    // cannot hang the test, because the loop gives up after 10000 rounds, about 10 s or more of 1
    // ms sleeps.
    void settle() {
        for (int quiet = 0, i = 0; quiet < 3 && i < 10000; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents();
            if (calls.inFlight == 0)
                ++quiet;
            else {
                quiet = 0;
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    // Where the panel opens is looked for on the restore's worker; the
    // panel shows once that answered.
    void openPanel() {
        // With nothing queued there is no panel to come, so this can also follow a restore that
        // asks for none. Otherwise only the first job runs, and a copy queued by the panel's
        // answer stays held for the test.
        if (copies.work.empty()) return;
        copies.runNext();
        settle();
    }
    // Moves the clock in steps of at most 50 ms and settles after each, so a timer started by one
    // step's work can still fire within the same call. 120 ms becomes steps of 50, 50 and 20.
    void advance(runtime::Duration d) {
        for (auto left = d; left > 0ns; left -= 50ms) {
            clock.advance(std::min<runtime::Duration>(left, 50ms));
            settle();
        }
    }
    // Positions in rows double as row indices of the result, which is what selectRow and the
    // restores take. An unknown path fails the test but returns 0, so the test goes on with the
    // first row.
    uint32_t indexOf(const std::string& path) const {
        for (uint32_t i = 0; i < rows.size(); ++i)
            if (rows[i].path == path) return i;
        ADD_FAILURE() << path;
        return 0;
    }
    void selectRow(const std::string& path) {
        // Comes before the selection because a change of mode empties it. In list mode a row can
        // be selected whether or not a tree has been built.
        state->setMode(DiffWindowState::Mode::unified);
        state->selectRow(indexOf(path));
    }
    // Selects and waits out the inspector's pause.
    void inspect(const std::string& path) {
        selectRow(path);
        advance(300ms);
    }
    // Counts all calls the helper has recorded, so a test with several cases compares against a
    // count taken before its step.
    size_t callCount(std::string_view method) {
        size_t n = 0;
        for (const auto& c : helper.calls()) n += c.method == method;
        return n;
    }
    // -1 means there is no record of the mount, and 0 a record with no lease out. Checks for
    // "nothing leased" therefore ask for at most 0.
    int leases(uint64_t xid) {
        auto it = actions->mounts().records().find(xid);
        return it == actions->mounts().records().end() ? -1 : it->second.leaseCount;
    }

    // First: the mount calls below answer through the application.
    QCoreApplication& application = ensureApplication();
    // Members below build their paths from dir, so it has to be declared before them; destruction
    // runs backwards, so it also outlasts them.
    tr::testing::TempDir dir{"comparison-actions"};
    std::string before, after, home = dir.path() + "/home";
    // The client below takes its socket path from here, so the helper has to exist first.
    FakeHelper helper{dir.file("helper.sock")};
    client::HelperClient client{client::HelperClient::Configuration{
        helper.socketPath(), FakeHelper::selfRequirement(), std::make_shared<client::testing::FakeCallClock>()}};
    // Three kinds of worker: helper calls run on real threads that settle waits for, reads run
    // inline unless held, and copies wait until the test runs them. This lets a test act between a
    // click and its copy.
    ThreadOffloader calls;
    InlineWork reads;
    HeldQueue copies;
    runtime::FakeClock clock;
    // Its answers need the event loop, so they reach the actions while settle processes events and
    // not in between.
    ClientMountCalls clientMountCalls{&application, client, calls};
    ListedMountCalls mountCalls{clientMountCalls};
    MountReleaser releaser{mountCalls, clock};
    bool fileManagerAnswers = true;
    std::vector<std::string> shown, remains;
    ComparisonActionServices services{mountCalls,
                                      releaser,
                                      reads,
                                      copies,
                                      [this](const std::string& p) {
                                          // Recorded whatever the answer is, so a test can check
                                          // which path was asked for even when no file manager
                                          // shows it.
                                          shown.push_back(p);
                                          return fileManagerAnswers;
                                      },
                                      [](const std::string&) { return false; },
                                      [this](const std::vector<std::string>& p) {
                                          remains.insert(remains.end(), p.begin(), p.end());
                                      }};
    // Empty unless a test sets them, so by default both panels count as cancelled.
    QString folderAnswer, destinationAnswer;
    std::vector<QString> panelTitles;
    std::vector<std::string> panelStarts;

    Preferences preferences{dir.path() + "/prefs", [](const std::string&) {}};
    DiffFilterSettings ignore{preferences};
    HeldQueue filterQueue;
    DiffRequest request;
    // The first path contains U+FFFD, the character that replaces undecodable bytes, so it cannot
    // be relied on to name the real file; the tests expect it to be refused. The list is in path
    // order, and tests that step the preview count on the positions.
    std::vector<DiffResult::Row> rows = {
        row("/bad\xEF\xBF\xBD.txt", Kind::modified),
        row("/docs/gone.txt", Kind::deleted),
        row("/docs/keep.txt", Kind::modified),
        row("/docs/link", Kind::added, Type::symlink),
        row("/docs/new.txt", Kind::added),
        row("/docs/other.txt", Kind::added),
        row("/gone-dir", Kind::deleted, Type::directory),
        row("/missing.txt", Kind::added),
        row("/old/only.txt", Kind::deleted),
        row("/tree", Kind::added, Type::directory),
    };
    // Each of these three refers to the one above it. Destruction in reverse order ends the user
    // before what it uses.
    std::unique_ptr<DiffCoordinator> coordinator;
    std::unique_ptr<DiffWindowState> state;
    std::unique_ptr<ComparisonActions> actions;
};

// Deleted rows have to be read from XID 3 and the others from XID 7. A missing file still costs a
// mount call, since only the read can find it gone, while the name with the replacement character
// is refused before one.
TEST_F(Actions, TheInspectorReadsTheItemFromItsSideOfTheComparison) {
    open();
    struct Case {
        const char* path;
        std::optional<std::string> permissions;  // absent: no attributes
        PreviewAccess access;
        bool leases;  // a mount call was made
    };
    const Case cases[] = {
        {"/docs/keep.txt", "-rw-r--r--", PreviewAccess::allowed, true},
        {"/docs/gone.txt", "-rw-r--r--", PreviewAccess::allowed, true},  // from the before snapshot
        {"/docs/link", "lrwxrwxrwx", PreviewAccess::unsupported, true},
        {"/tree", "drwxr-xr-x", PreviewAccess::unsupported, true},
        {"/missing.txt", std::nullopt, PreviewAccess::unavailable, true},
        {"/bad\xEF\xBF\xBD.txt", std::nullopt, PreviewAccess::unavailable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t mountsBefore = callCount(sel::mountSnapshot);
        selectRow(c.path);
        // Loading is reported at once, and the old attributes are gone, while the read itself
        // still waits for the pause that the advance below runs out.
        EXPECT_TRUE(actions->isLoadingAttributes());
        EXPECT_FALSE(actions->attributes().has_value());
        advance(300ms);
        EXPECT_FALSE(actions->isLoadingAttributes());
        EXPECT_EQ(actions->previewAccess(), c.access);
        ASSERT_EQ(actions->attributes().has_value(), c.permissions.has_value());
        if (c.permissions) {
            EXPECT_EQ(actions->attributes()->permissions, *c.permissions);
        }
        // Compared with the count taken before the selection, because the helper's calls add up
        // over the cases.
        EXPECT_EQ(callCount(sel::mountSnapshot) > mountsBefore, c.leases);
        // The read's lease is back.
        EXPECT_LE(leases(3), 0);
        EXPECT_LE(leases(7), 0);
    }
}

// Selections 100 ms apart fall within the pause of the one before, so only the link reaches a
// mount call. `unsupported` shows that it was the link that got published, as the two files would
// give `allowed`.
TEST_F(Actions, OnlyTheLastOfQuickSelectionsLeasesAndPublishes) {
    open();
    for (const char* p : {"/docs/keep.txt", "/docs/new.txt", "/docs/link"}) {
        selectRow(p);
        advance(100ms);
    }
    advance(300ms);
    EXPECT_EQ(callCount(sel::mountSnapshot), 1u);
    EXPECT_EQ(actions->previewAccess(), PreviewAccess::unsupported);
    // No selection: nothing loads.
    state->setMode(DiffWindowState::Mode::tree);
    EXPECT_FALSE(actions->isLoadingAttributes());
    EXPECT_FALSE(actions->attributes().has_value());
}

// /old has no row of its own; it is in the tree just as the parent of a deleted file, so no change
// kind tells which side holds it. The leases show the search: XID 7 first, then 3.
TEST_F(Actions, AFolderNodeOnlyInTheBeforeSnapshotIsReadFromThere) {
    open();
    ASSERT_TRUE(state->tree());
    const uint32_t node = state->tree()->find("/old");
    ASSERT_NE(node, DiffTree::kNone);
    // open() leaves the state in its initial tree mode, so the node can be selected as the outline
    // would report it.
    state->setTreeSelection({node});
    advance(300ms);
    ASSERT_TRUE(actions->attributes().has_value());
    EXPECT_EQ(actions->attributes()->permissions.front(), 'd');
    EXPECT_EQ(actions->previewAccess(), PreviewAccess::unsupported);
    std::vector<uint64_t> leased;
    for (const auto& c : helper.calls())
        if (c.method == sel::mountSnapshot) leased.push_back(c.args[2].get<uint64_t>());
    EXPECT_EQ(leased, (std::vector<uint64_t>{7, 3}));
}

TEST_F(Actions, SpaceOpensAndClosesOnlyWhatMayBePreviewed) {
    open();
    EXPECT_FALSE(actions->spacePressed()) << "nothing selected: the key passes on";
    inspect("/docs/link");
    // With a link selected the key counts as handled although no preview opens, unlike the key
    // with nothing selected above.
    EXPECT_TRUE(actions->spacePressed());
    EXPECT_TRUE(actions->previewPath().isEmpty());

    inspect("/docs/keep.txt");
    EXPECT_TRUE(actions->spacePressed());
    settle();
    ASSERT_FALSE(actions->previewPath().isEmpty());
    EXPECT_TRUE(actions->previewPath().endsWith("/keep.txt"));
    EXPECT_EQ(actions->previewLeaseXID(), std::optional<uint64_t>(7));
    // The preview's mount is also kept for the window, so giving the lease back does not have to
    // mean unmounting it.
    EXPECT_TRUE(actions->mounts().records().at(7).retainedForWindow);

    EXPECT_TRUE(actions->spacePressed());
    EXPECT_TRUE(actions->previewPath().isEmpty());
    EXPECT_EQ(leases(7), 1) << "released 0.35 s later";
    // 400 ms is just past the 0.35 s that the lease outlives the closed preview.
    advance(400ms);
    EXPECT_EQ(leases(7), 0);
}

// A row stands for the item as the change left it: the preview, the
// inspector's attributes and the sheet's reveal all use that side, and the
// sheet's title names it.
TEST_F(Actions, ThePreviewShowsTheSideTheRowStandsForAndNamesIt) {
    open();
    writeFile(after + "/docs/keep.txt", "one, then more", 0600);  // the modes tell the sides apart
    struct Case {
        const char* path;
        std::string text;
        uint64_t xid;
        const char* permissions;
        QString title;
    } cases[] = {
        {"/docs/keep.txt", "one, then more", 7, "-rw-------", "keep.txt \u2014 newer snapshot \u201Cafter\u201D"},
        {"/docs/new.txt", "new", 7, "-rw-r--r--", "new.txt \u2014 newer snapshot \u201Cafter\u201D"},
        {"/docs/gone.txt", "bye", 3, "-rw-r--r--", "gone.txt \u2014 older snapshot \u201Cbefore\u201D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        inspect(c.path);
        ASSERT_TRUE(actions->attributes().has_value());
        EXPECT_EQ(actions->attributes()->permissions, c.permissions);
        ASSERT_TRUE(actions->spacePressed());
        settle();
        ASSERT_FALSE(actions->previewPath().isEmpty());
        EXPECT_EQ(actions->previewLeaseXID(), std::optional<uint64_t>(c.xid));
        // Reads the file the preview points to, so the check covers the content and not just the
        // path: keep.txt exists on both sides with different text.
        std::ifstream shownFile(actions->previewPath().toStdString());
        std::string text;
        std::getline(shownFile, text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(actions->previewTitle(), c.title);
        // Emptied so that the path asked for by this reveal is the only entry.
        shown.clear();
        actions->revealPreview();
        settle();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], (c.xid == 7 ? after : before) + c.path);
        // Closes the preview and waits until its lease is back, so the next case opens a new one
        // instead of closing this one.
        EXPECT_TRUE(actions->spacePressed());
        advance(400ms);
    }
}

TEST_F(Actions, StepsStopAtTheEndsAndAFolderClosesThePreview) {
    open();
    // /docs/other.txt is row 5, so the step back below reaches row 4, /docs/new.txt, which is also
    // a file of the after snapshot.
    inspect("/docs/other.txt");
    actions->openPreview();
    settle();
    ASSERT_FALSE(actions->previewPath().isEmpty());

    actions->stepPreview(-1);  // onto /docs/new.txt
    EXPECT_TRUE(actions->isPreviewLoading());
    settle();
    EXPECT_TRUE(actions->previewPath().endsWith("/new.txt"));
    EXPECT_EQ(leases(7), 1) << "the old item's lease went with the swap";
    advance(200ms);
    EXPECT_FALSE(actions->isPreviewLoading());

    // Two quick steps: the first finds the selection moved on and gives
    // its lease back; the second lands on a folder missing from its side,
    // which leaves the preview as it was.
    actions->stepPreview(1);
    // From /docs/new.txt the two steps lead to /docs/other.txt and then /gone-dir, a deleted
    // folder that the before snapshot's folder does not contain.
    actions->stepPreview(1);
    settle();
    advance(200ms);
    EXPECT_FALSE(actions->isPreviewLoading());
    EXPECT_EQ(leases(7), 1);

    // The last row, a folder: the sheet closes and both leases go.
    state->selectRow(indexOf("/missing.txt"));
    // /missing.txt is row 7, so two steps pass /old/only.txt and end on row 9, /tree.
    actions->stepPreview(2);
    settle();
    advance(400ms);
    EXPECT_TRUE(actions->previewPath().isEmpty());
    EXPECT_EQ(actions->previewAccess(), PreviewAccess::unsupported);
    EXPECT_LE(leases(7), 0);

    // At the last row nothing moves.
    const auto selected = state->selectedRow();
    actions->stepPreview(1);
    EXPECT_EQ(state->selectedRow(), selected);
    EXPECT_FALSE(actions->isPreviewLoading());
}

// Covers four ends of a reveal: shown, no file manager answering, item missing, and name refused.
// The first is the one expected to leave its mount in place and say so in the notice.
TEST_F(Actions, RevealKeepsTheMountOnlyWhenSomethingShowedIt) {
    open();
    struct Case {
        const char* path;
        bool answers;
        std::string shownPath;  // empty: nothing asked
        QString alert;
        bool kept;
    };
    const Case cases[] = {
        {"/docs/gone.txt", true, "/mnt-3/docs/gone.txt", {}, true},
        {"/docs/new.txt", false, "/mnt-7/docs/new.txt", "No file manager could show ", false},
        {"/missing.txt", true, "", "File not found at ", false},
        {"/bad\xEF\xBF\xBD.txt", true, "", "Tessarune cannot open \u201C/bad\uFFFD.txt\u201D from the snapshot.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        shown.clear();
        actions->dismissActionError();
        fileManagerAnswers = c.answers;
        const size_t mountsBefore = callCount(sel::mountSnapshot);
        actions->revealRow(indexOf(c.path));
        settle();
        if (c.shownPath.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], dir.path() + c.shownPath);
        }
        // c.alert holds the beginning of the text where a path follows. An empty one is a prefix
        // of everything, so emptiness is compared separately below.
        EXPECT_TRUE(actions->actionError().startsWith(c.alert)) << actions->actionError().toStdString();
        EXPECT_EQ(actions->actionError().isEmpty(), c.alert.isEmpty());
        if (c.kept) {
            EXPECT_TRUE(actions->notice().contains("remain mounted"));
        }
        // A reveal that asked the file manager, or that found the file missing, must have mounted
        // the snapshot first; the refused name must not.
        if (!c.shownPath.empty() || c.alert.startsWith("File")) {
            EXPECT_GT(callCount(sel::mountSnapshot), mountsBefore);
        } else {
            EXPECT_EQ(callCount(sel::mountSnapshot), mountsBefore) << "a refused row takes no lease";
        }
    }
    // Kept for the file manager: named by the close, not unmounted.
    actions->close();
    EXPECT_EQ(remains, std::vector<std::string>{});  // a folder of the test is no mount point
}

// The file manager may take seconds to answer; the window may close first.
TEST_F(Actions, AFileManagerAnswerAfterTheCloseDecidesWhetherTheMountStays) {
    struct Case {
        const char* name;
        bool answers;
        bool destroyed;  // the window's actions are gone before the answer
    } cases[] = {
        {"shown: the mount stays and is named", true, false},
        {"shown after the window went", true, true},
        {"nothing showed it: the mount goes", false, false},
        {"nothing showed it, after the window went", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the actions, so each case has a new window on the same state, also after the
        // case that destroyed them.
        open();
        settle();
        // The close treats the folder as mounted because it is listed here. Without the entry
        // neither an unmount nor a remaining mount would be reported for it.
        mountCalls.listed = {after};
        mountCalls.unmounted.clear();
        remains.clear();
        shown.clear();
        fileManagerAnswers = c.answers;
        // Holding the reads splits the reveal into its probe and the question to the file manager,
        // so that the close can fall between the two.
        reads.hold = true;
        actions->revealRow(indexOf("/docs/new.txt"));
        settle();
        reads.runHeld();  // the probe; the file manager's question is held again
        ASSERT_EQ(reads.held.size(), 1u);
        actions->close();
        // Long enough for a release on a timer to show up; none may happen while the question is
        // open.
        advance(2s);
        EXPECT_EQ(mountCalls.unmounted, std::vector<std::string>{}) << "the answer decides";
        // The window goes while the question is still held, so its answer has to settle the
        // mount's fate without the actions.
        if (c.destroyed) actions.reset();
        // Lifted before the held question runs, so that any work its answer starts runs at once
        // instead of being held again.
        reads.hold = false;
        reads.runHeld();
        settle();
        advance(2s);
        ASSERT_EQ(shown.size(), 1u);
        if (c.answers) {
            EXPECT_EQ(mountCalls.unmounted, std::vector<std::string>{});
            EXPECT_EQ(remains, std::vector<std::string>{after});
        } else {
            // Exactly one entry: the close and the late answer together must unmount the folder
            // once, not twice.
            EXPECT_EQ(mountCalls.unmounted, std::vector<std::string>{after});
            EXPECT_TRUE(remains.empty());
        }
        mountCalls.listed.clear();
    }
}

TEST_F(Actions, RevealingTheVolumeAfterItsMountWentSaysSo) {
    open();
    ASSERT_TRUE(state->tree());
    // The rename takes the folder away while the window still counts it as mounted. After it is
    // renamed back the same reveal has to work, so the failure must not leave anything stuck.
    fs::rename(after, after + "-gone");
    actions->revealNode(DiffTree::kRoot);
    settle();
    EXPECT_EQ(actions->actionError(), "Folder is no longer available in the mounted snapshot.");
    EXPECT_TRUE(shown.empty());
    EXPECT_LE(leases(7), 0);
    fs::rename(after + "-gone", after);
    actions->dismissActionError();
    actions->revealNode(DiffTree::kRoot);
    settle();
    EXPECT_EQ(shown, std::vector<std::string>{after});
    EXPECT_TRUE(actions->actionError().isEmpty());
}

// Runs each case from the click over the panel to the copy, and then looks at the notice, the
// alert, the leases and what lies in the destination folder.
TEST_F(Actions, RestoreOneItemThroughTheSavePanel) {
    open();
    struct Case {
        const char* name;
        const char* row;
        QString destination;  // empty: the panel is cancelled
        bool existing;
        QString notice;
        QString alert;
    };
    const QString target = QString::fromStdString(home + "/restored");
    const Case cases[] = {
        {"a folder to a new path", "/tree", target, false, "Restored to " + target, {}},
        {"a folder over an existing one", "/tree", target, true, "Restored to " + target, {}},
        {"a link, as a link", "/docs/link", target + "-link", false, "Restored to " + target + "-link", {}},
        {"a cancelled panel", "/tree", {}, false, {}, {}},
        {"a source gone", "/gone-dir", target, false, {}, "Source file not found at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty home, because a target left by the case before would turn
        // a new path into a replacement.
        fs::remove_all(home);
        fs::create_directories(home);
        if (c.existing) writeFile(home + "/restored/old", "old");
        actions->dismissActionError();
        destinationAnswer = c.destination;
        const auto& row = rows[indexOf(c.row)];
        if (row.type == Type::file)
            actions->restoreRows({indexOf(c.row)});
        else
            actions->restoreRow(indexOf(c.row));
        settle();
        openPanel();
        // What is queued after the panel is the copy itself. It is held, so the in-progress state
        // can be checked before it runs.
        if (!copies.work.empty()) {
            EXPECT_TRUE(actions->isCopying());
            EXPECT_TRUE(actions->notice().startsWith("Restoring ")) << actions->notice().toStdString();
            copies.runAll();
            settle();
        }
        EXPECT_FALSE(actions->isCopying());
        EXPECT_TRUE(actions->actionError().startsWith(c.alert)) << actions->actionError().toStdString();
        EXPECT_EQ(actions->actionError().isEmpty(), c.alert.isEmpty());
        if (!c.notice.isEmpty()) {
            EXPECT_EQ(actions->notice(), c.notice);
        }
        EXPECT_LE(leases(7), 0) << "every lease is given back";
        // Nothing but the destination in the folder: no temporary left.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
        // A cancelled or failed restore leaves the folder as it was. A successful one leaves
        // exactly one entry, also where it replaced an existing folder.
        if (c.destination.isEmpty() || !c.alert.isEmpty()) {
            EXPECT_EQ(names.size(), c.existing ? 1u : 0u);
        } else {
            EXPECT_EQ(names.size(), 1u);
        }
        if (c.existing) {
            EXPECT_FALSE(fs::exists(home + "/restored/old")) << "the replaced folder is gone";
            // sub/f comes from the snapshot and `old` was there before, so the two checks together
            // show that the folder was replaced and not merged.
            EXPECT_TRUE(fs::exists(home + "/restored/sub/f"));
        }
        if (std::string(c.row) == "/docs/link" && !c.destination.isEmpty()) {
            // The link is copied as its own text; following it would have left a regular file with
            // the contents of keep.txt.
            EXPECT_TRUE(fs::is_symlink(home + "/restored-link"));
            EXPECT_EQ(fs::read_symlink(home + "/restored-link"), "keep.txt");
        }
    }
    // The notice of a single item clears itself after 3 s.
    advance(3100ms);
    EXPECT_TRUE(actions->notice().isEmpty());
}

// Only files take part in a restore of several rows; folders and links among them are left out,
// and with no file remaining not even a panel opens.
TEST_F(Actions, RestoreSeveralFilesSummarisesWhatCouldNotBeCopied) {
    open();
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        QString folder;
        std::vector<QString> panels;
        QString notice;
        QString alert;
    };
    const QString to = QString::fromStdString(home);
    // In the last case only /docs/other.txt gets through, so 1 is restored and 3 are not. The
    // alert names the three in path order, not in the order they were selected.
    const Case cases[] = {
        {"folders and links only: no panel", {"/tree", "/docs/link"}, to, {}, {}, {}},
        {"one file among folders", {"/tree", "/docs/new.txt"}, to, {"Restore File"}, "Restored 1 file to " + to, {}},
        {"a cancelled panel", {"/docs/new.txt", "/docs/other.txt"}, {}, {"Restore Selected Files"}, {}, {}},
        {"one name taken, one missing, one refused",
         {"/docs/keep.txt", "/docs/other.txt", "/missing.txt", "/bad\xEF\xBF\xBD.txt"},
         to,
         {"Restore Selected Files"},
         "Restored 1 file to " + to,
         "1 restored; 3 could not be restored.\n\n/bad\uFFFD.txt: Tessarune cannot open \u201C/bad\uFFFD.txt\u201D from "
         "the snapshot.\n/docs/keep.txt: A file already exists at the restore destination\n/missing.txt: Source file "
         "not found at " +
             QString::fromStdString(after) + "/missing.txt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        // The user's own keep.txt is written anew for each case. It collides with the one in the
        // snapshot, and its text shows whether a restore overwrote it.
        writeFile(home + "/keep.txt", "mine");
        actions->dismissActionError();
        panelTitles.clear();
        folderAnswer = c.folder;
        std::vector<uint32_t> selected;
        for (const auto& p : c.rows) selected.push_back(indexOf(p));
        actions->restoreRows(selected);
        settle();
        openPanel();
        copies.runAll();
        settle();
        EXPECT_EQ(panelTitles, c.panels);
        // A notice stays until the next one.
        if (!c.notice.isEmpty()) {
            EXPECT_EQ(actions->notice(), c.notice);
        }
        EXPECT_EQ(actions->actionError(), c.alert);
        std::string mine;
        std::getline(std::ifstream(home + "/keep.txt"), mine);
        EXPECT_EQ(mine, "mine") << "nothing is overwritten";
        EXPECT_LE(leases(3), 0);
        EXPECT_LE(leases(7), 0);
    }
}

// Root restores into folders other users own: the folder chosen in a panel is
// walked to again following no link, so one swapped for a link (to /etc)
// between the choice and the copy leaves the link's target alone, also where
// the save panel's item would be exchanged. A link the user chose through (a
// /home that is a link) is resolved at the choice, and the notice names the
// folder the items went to.
TEST_F(Actions, AChosenFolderSwappedForALinkBeforeTheCopyLeavesTheLinksTargetAlone) {
    open();
    // real is the folder chosen in the panel, moved is where it goes in the swap, and victim is
    // what the link put in its place points to.
    const std::string real = home + "/real", moved = home + "/moved", victim = dir.path() + "/victim";
    auto read = [](const std::string& path) {
        std::string text;
        std::getline(std::ifstream(path), text);
        return text;
    };
    auto entries = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Case {
        const char* name;
        bool several;
        bool swapped;
    };
    const Case cases[] = {
        {"one item through the save panel, chosen through a link", false, false},
        {"several files through the folder panel, chosen through a link", true, false},
        {"one item over an existing one, its folder swapped after the choice", false, true},
        {"several files, their folder swapped after the choice", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(victim);
        fs::create_directories(real);
        // victim already holds names that the restores would write. A copy that went through the
        // link would show as changed text here, and other.txt as an extra entry.
        writeFile(victim + "/restored", "victim's");
        writeFile(victim + "/new.txt", "victim's");
        fs::create_symlink("real", home + "/via");
        // Cases without a swap choose through a link and the others choose the folder itself, so
        // that resolving the user's link and refusing the swapped one are tested apart.
        const std::string chosen = c.swapped ? real : home + "/via";
        destinationAnswer = QString::fromStdString(chosen + "/restored");
        folderAnswer = QString::fromStdString(chosen);
        // Gives the single restore an existing item to replace, so the swapped folder is also
        // tried on the path that exchanges items.
        if (c.swapped && !c.several) writeFile(real + "/restored", "the user's");
        actions->dismissActionError();
        if (c.several)
            actions->restoreRows({indexOf("/docs/new.txt"), indexOf("/docs/other.txt")});
        else
            actions->restoreRow(indexOf("/tree"));
        settle();
        openPanel();
        ASSERT_FALSE(copies.work.empty()) << "the copy waits on its worker";
        if (c.swapped) {
            // The panel has answered and the copy is still held, so the name changes its meaning
            // exactly between choice and copy.
            fs::rename(real, moved);
            fs::create_symlink(victim, real);
            // Another user's link, as whoever swaps a folder of theirs makes it.
            if (::geteuid() == 0) {
                // lchown changes the link itself and not the folder it points to. Giving it to
                // another user needs root, so the step is left out for other users.
                ASSERT_EQ(::lchown(real.c_str(), 65534, 65534), 0);
            }
        }
        copies.runAll();
        settle();
        EXPECT_EQ(entries(victim), (std::vector<std::string>{"new.txt", "restored"}));
        EXPECT_EQ(read(victim + "/restored"), "victim's");
        EXPECT_EQ(read(victim + "/new.txt"), "victim's");
        if (c.swapped) {
            EXPECT_FALSE(actions->actionError().isEmpty());
            // The chosen folder, found under its new name, must not have gained or lost anything:
            // it is empty for several files and holds the user's item for one.
            EXPECT_EQ(entries(moved), c.several ? std::vector<std::string>{} : std::vector<std::string>{"restored"});
        } else if (c.several) {
            EXPECT_EQ(read(real + "/new.txt"), "new");
            EXPECT_EQ(read(real + "/other.txt"), "other");
            EXPECT_EQ(actions->notice().toStdString(), "Restored 2 files to " + real);
        } else {
            EXPECT_EQ(read(real + "/restored/sub/f"), "f");
            EXPECT_EQ(actions->notice().toStdString(), "Restored to " + real + "/restored");
        }
        EXPECT_LE(leases(3), 0);
        EXPECT_LE(leases(7), 0);
    }
}

TEST_F(Actions, ACloseDuringACopyRemovesItsTemporaryBeforeTheMountsGo) {
    open();
    // The window's own mounts, prepared after the comparison.
    settle();
    // One pin shows that the window holds its own mounts, so the close has something to release.
    ASSERT_EQ(callCount(sel::pinSnapshotMounts), 1u);
    destinationAnswer = QString::fromStdString(home + "/restored");
    actions->restoreRow(indexOf("/tree"));
    settle();
    openPanel();
    ASSERT_TRUE(actions->isCopying());
    int closed = 0;
    // ComparisonClosed is shared by the whole process, so the connection is tied to this object.
    // It is destroyed before `closed`, and no later signal can write to a variable that is gone.
    QObject listener;
    QObject::connect(&ComparisonClosed::shared(), &ComparisonClosed::closed, &listener, [&] { ++closed; });
    // The copy is queued but has not started, so the close has to cancel it and still wait for its
    // worker. The signal for the close comes at once and does not wait.
    actions->close();
    EXPECT_EQ(closed, 1);
    advance(1s);
    EXPECT_EQ(callCount(sel::unpinSnapshotMounts), 0u) << "the release waits for the copy";
    copies.runAll();  // cancelled before its first item
    settle();
    EXPECT_EQ(callCount(sel::unpinSnapshotMounts), 1u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home)) left.push_back(e.path().filename().string());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(actions->notice().startsWith("Restoring")) << "a closed window reports nothing";
}

// A restore's panel opens where the items live on the volume, never in the
// home folder of whoever runs the application (root's /root).
TEST_F(Actions, RestorePanelsOpenInTheItemsOwnLiveFolder) {
    // Cancelling each panel is enough here, since the start folder is recorded before the panel
    // answers.
    open();
    const std::string live = *request.volumeMountPath;
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::string start;
    };
    const Case cases[] = {
        {"one file", {"/docs/new.txt"}, live + "/docs"},
        {"files of one folder", {"/docs/new.txt", "/docs/other.txt"}, live + "/docs"},
        {"files of two folders: the folder holding both", {"/docs/new.txt", "/old/only.txt"}, live},
        {"a file whose folder is gone: the nearest one still there", {"/old/only.txt"}, live},
        {"a folder", {"/tree"}, live},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panelStarts.clear();
        folderAnswer = destinationAnswer = QString();  // cancelled: nothing is copied
        std::vector<uint32_t> selected;
        for (const auto& p : c.rows) selected.push_back(indexOf(p));
        // The folder goes through the restore of a single item and its save panel, the files
        // through the folder panel. Both record their start folder in the same list.
        if (c.rows.size() == 1 && c.rows[0] == "/tree")
            actions->restoreRow(selected[0]);
        else
            actions->restoreRows(selected);
        settle();
        openPanel();
        EXPECT_EQ(panelStarts, std::vector<std::string>{c.start});
    }
    EXPECT_EQ(restoreStartFolder(std::nullopt, {"/docs/new.txt"}), QDir::homePath()) << "a volume not mounted";
    // A folder on the volume that is a link is passed over: the panel would
    // open where it points.
    fs::create_directories(dir.path() + "/elsewhere");
    fs::rename(live + "/docs", live + "/docs-real");
    fs::create_symlink(dir.path() + "/elsewhere", live + "/docs");
    // The link's target exists, so the fall back to the volume's root comes from docs being a link
    // and not from a missing folder.
    EXPECT_EQ(restoreStartFolder(live, {"/docs/new.txt"}).toStdString(), live);
}

// A slow or gone mount must not hang the window: where the panel opens and
// the links of the chosen place are looked at on the restore's worker, for
// the rows of that click. A window closed meanwhile opens no panel.
TEST_F(Actions, RestoresLookAtTheFileSystemOnlyOnTheirWorker) {
    open();
    const std::string live = *request.volumeMountPath;
    const std::string first = home + "/first", second = home + "/second";
    struct Case {
        const char* name;
        bool several;
    };
    for (const Case c : {Case{"one item through the save panel", false}, Case{"files through the folder panel", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(first);
        fs::create_directories(second);
        // via points to first when the user chooses it and to second when the copy runs, so the
        // folder that gets the items tells when the link was resolved.
        fs::create_symlink("first", home + "/via");
        panelStarts.clear();
        destinationAnswer = QString::fromStdString(home + "/via/restored");
        folderAnswer = QString::fromStdString(home + "/via");
        if (c.several)
            actions->restoreRows({indexOf("/docs/new.txt")});
        else
            actions->restoreRow(indexOf("/tree"));
        settle();
        EXPECT_TRUE(panelStarts.empty()) << "no panel before the worker looked";
        // This one job is the search for the start folder. openPanel runs it, and the panel's
        // answer then queues the copy, which is the one job expected further down.
        ASSERT_EQ(copies.work.size(), 1u);
        openPanel();
        EXPECT_EQ(panelStarts, std::vector<std::string>{c.several ? live + "/docs" : live});
        // The user's own link, moved between the choice and the copy: the
        // worker resolves it, so the copy lands where it points then.
        ASSERT_EQ(copies.work.size(), 1u) << "the copy waits on its worker";
        fs::remove(home + "/via");
        fs::create_symlink("second", home + "/via");
        copies.runAll();
        settle();
        EXPECT_EQ(actions->actionError().toStdString(), "");
        // Nothing in first means that the link was not resolved at the moment of the choice.
        EXPECT_TRUE(fs::is_empty(first));
        EXPECT_TRUE(fs::exists(second + (c.several ? "/new.txt" : "/restored/sub/f")));
        EXPECT_EQ(actions->notice().toStdString(),
                  c.several ? "Restored 1 file to " + second : "Restored to " + second + "/restored");
        EXPECT_LE(leases(7), 0);
    }
    panelStarts.clear();
    // The close falls between the click and the worker's answer: the search for the start folder
    // is still queued and runs afterwards, but its answer must not open a panel.
    actions->restoreRow(indexOf("/tree"));
    settle();
    actions->close();
    copies.runAll();
    settle();
    EXPECT_TRUE(panelStarts.empty()) << "a closed window opens no panel";
}

TEST_F(Actions, QuittingWithAWindowOpenSendsItsUnpinAndOneUnmountFirst) {
    open();
    settle();
    // The window's mounts have to be pinned before the application quits, or there would be no
    // unpin to send.
    ASSERT_EQ(callCount(sel::pinSnapshotMounts), 1u);
    // Both "mounts" are folders, never mount points: the unmount list is
    // empty, so only the unpin goes.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    // Runs and ends a real event loop, because settle only processes events and does not make the
    // application quit.
    QCoreApplication::exec();
    EXPECT_EQ(callCount(sel::unpinSnapshotMounts), 1u);
    EXPECT_EQ(callCount(sel::unmountSnapshots), 0u);
    actions->close();  // nothing twice
    settle();
    EXPECT_EQ(callCount(sel::unpinSnapshotMounts), 1u);
}

}  // namespace
}  // namespace tr::app
