// The comparison window's actions on screen, offscreen: Space over the
// list opens the preview sheet, its steps move the selection, the alert
// and the notice with Cancel, and the restore panel.
#include <QTableView>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/comparison/ComparisonActions.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"
#include "app/ui/comparison/DiffInspector.hpp"
#include "app/ui/comparison/DiffSelectionActions.hpp"
#include "app/ui/comparison/DiffViews.hpp"
#include "app/ui/comparison/SnapshotDiffView.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Mounts as folders of the test, answered at once.
class FolderMounts final : public MountCalls {
public:
    explicit FolderMounts(std::string root) : root_(std::move(root)) {}
    // Gives the folder that stands for a snapshot's mount: 7 becomes mnt-7 under the root, where
    // ActionWindow puts its files.
    std::string pathOf(uint64_t xid) const { return root_ + "/mnt-" + std::to_string(xid); }
    void mountSnapshots(std::vector<protocol::SnapshotMountSpec> specs,
                        std::function<void(Result<std::vector<protocol::SnapshotMountOutcome>>)> done) override {
        // Builds one outcome per requested snapshot, in the order asked, each with a path and no
        // error.
        std::vector<protocol::SnapshotMountOutcome> out;
        for (const auto& s : specs) out.push_back({s.xid, pathOf(s.xid), std::nullopt});
        done(out);
    }
    void mountSnapshot(protocol::SnapshotMountSpec spec, std::function<void(Result<std::string>)> done) override {
        done(pathOf(spec.xid));
    }
    void pin(std::vector<std::string>, std::string, std::optional<std::string>,
             std::function<void(Result<std::string>)> done) override {
        done(std::string("token"));
    }
    void unpin(std::string, std::function<void()> done) override { done(); }
    void unmount(std::string, std::function<void(Status)> done) override { done(Status{}); }
    void unmountAll(std::vector<std::string>,
                    std::function<void(Result<std::vector<protocol::SnapshotPathOutcome>>)> done) override {
        done(std::vector<protocol::SnapshotPathOutcome>{});
    }
    bool isMountPoint(const std::string&) override { return false; }

private:
    std::string root_;
};

// Runs the work before run() returns, so a read is finished without a thread to wait for. Copies
// go through a held queue instead, because a test has to act while one is pending.
class InlineReads final : public Offloader {
public:
    void run(std::function<void()> work) override { work(); }
};

// The sheet as the window drives it.
class FakeSheet final : public SteppingPreviewSheet {
public:
    // Deletes itself when closed, which is what the preview test relies on when it watches the
    // pointer turn null.
    FakeSheet(const QString& path, QWidget* parent) : SteppingPreviewSheet(parent), path_(path) {
        setAttribute(Qt::WA_DeleteOnClose);
    }
    void setPath(const QString& path) override { path_ = path; }
    QString path() const override { return path_; }
    // Just records the flag, so a test can read whether the window has marked the sheet as waiting
    // for its next file.
    void setLoading(bool on) override { loading_ = on; }
    bool isLoading() const override { return loading_; }

private:
    QString path_;
    bool loading_ = false;
};

// Holds the services and fakes a window runs on. They refer to one another and to members of this
// object, so it has to stay in place and outlive the view built on it.
struct ActionWindow {
    ActionWindow() {
        offscreenApplication("tr_app_comparison_view_tests");
        // Writes the files of the newer snapshot. The answer below also lists /a/two.txt, which is
        // left out here, and so that row has no file behind it.
        for (auto [file, text] : {std::pair{"/mnt-7/a/one.txt", "one"}, std::pair{"/mnt-7/a/three.txt", "three"},
                                  std::pair{"/mnt-7/b/inside", "x"}}) {
            fs::create_directories(fs::path(dir.path() + file).parent_path());
            std::ofstream(dir.path() + file) << text;
        }
        // The destination of the restores, empty at first so that leftovers of a cancelled copy
        // would be seen.
        fs::create_directories(dir.path() + "/home");
        services.actions = &actionServices;
        // Counts the sheets and keeps the reveal callback, so a test can call it as a real sheet
        // would.
        services.preview = [this](const QString& path, std::function<void(const QString&)> reveal, QWidget* parent) {
            ++sheetsMade;
            revealFromSheet = std::move(reveal);
            return static_cast<SteppingPreviewSheet*>(new FakeSheet(path, parent));
        };
    }
    // Completes the oldest pending run. The view must already have asked for one, since front() on
    // an empty deque is undefined; OpenWindow pumps the loop first for this reason.
    void answer() {
        // Row numbers follow this order: 0 is one.txt, 1 is three.txt, 2 is two.txt and 3 is the
        // folder. Stepping on from row 0 therefore lands on three.txt, which exists.
        runs.front()(prepared({row("/a/one.txt", Kind::added), row("/a/three.txt", Kind::added),
                               row("/a/two.txt", Kind::added), row("/b", Kind::added, Type::directory)},
                              3, 7));
        runs.pop_front();
        pump();
        queue.runAll();
        queue.runAll();
    }
    // Moves the fake clock in steps of 50 ms and lets the event loop run after each, so that a
    // timer started by one step can still fire in a later one. A wait of 300 ms takes six steps;
    // one that is not a multiple of 50 is rounded up.
    void advance(runtime::Duration d) {
        for (auto left = d; left > 0ns; left -= 50ms) {
            clock.advance(50ms);
            pump();
        }
    }

    // Comes first because the preferences and mounts below take their paths from it; members are
    // destroyed in reverse, so the folder goes last.
    tr::testing::TempDir dir{"comparison-window-actions"};
    Preferences preferences{dir.path()};
    DiffFilterSettings ignore{preferences};
    IndexProgressTracker progress;
    runtime::FakeClock clock;
    // Two queues held apart: one is drained when the rows are filtered, the other when a test lets
    // a restore go on.
    HeldQueue queue, copies;
    InlineReads reads;
    FolderMounts mounts{dir.path()};
    MountReleaser releaser{mounts, clock};
    // The paths handed to the reveal callback, in order; nothing is opened.
    std::vector<std::string> shown;
    ComparisonActionServices actionServices{mounts,
                                            releaser,
                                            reads,
                                            copies,
                                            [this](const std::string& p) {
                                                shown.push_back(p);
                                                return true;
                                            },
                                            [](const std::string&) { return false; },
                                            {}};
    // The callbacks of comparisons that were asked for and not yet answered, oldest first.
    std::deque<std::function<void(PreparedDiffResult)>> runs;
    ComparisonServices services{ignore, progress, clock, queue,
                                [this](const DiffCall&, std::function<void(PreparedDiffResult)> done) {
                                    runs.push_back(std::move(done));
                                }};
    int sheetsMade = 0;
    std::function<void(const QString&)> revealFromSheet;
};

// A window on the fake's answer, on screen.
struct OpenWindow {
    // Shows the window and pumps before answering, because the run that the answer completes
    // starts from the event loop.
    explicit OpenWindow(ActionWindow& w) : view(someRequest(), w.services) {
        view.resize(1000, 640);
        view.show();
        pump();
        w.answer();
    }
    SnapshotDiffView view;
};

TEST(ComparisonWindowActions, SpaceOverTheListPreviewsAndTheSheetStepsTheSelection) {
    ActionWindow w;
    OpenWindow shown(w);
    auto& view = shown.view;
    auto* actions = view.selectionActions();
    ASSERT_NE(actions, nullptr);
    // The header's inspector button hides and shows the column.
    view.state().setInspectorPresented(false);
    // isHidden tells whether the column itself was hidden, regardless of its parents.
    EXPECT_TRUE(actions->inspector()->isHidden());
    view.state().setInspectorPresented(true);
    EXPECT_FALSE(actions->inspector()->isHidden());
    view.state().setMode(DiffWindowState::Mode::unified);
    auto* list = view.list()->view();

    // Nothing selected: the list keeps the key.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(w.sheetsMade, 0);

    view.state().selectRow(0);
    // The attributes are read after a delay on the fake clock, so until the clock moves the
    // inspector reports that it is reading.
    EXPECT_EQ(actions->inspector()->content().attributesText, QString::fromUtf8("Reading from snapshot\u2026"));
    // Preview is not checked before this point: access to the file is known only once the read is
    // done.
    w.advance(300ms);
    EXPECT_TRUE(actions->inspector()->content().previewEnabled);
    QTest::keyClick(list, Qt::Key_Space);
    pump();
    ASSERT_EQ(w.sheetsMade, 1);
    auto* sheet = actions->previewSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->path().endsWith("/one.txt"));
    // Space in an item view can also change the selection, so the row is checked again after the
    // key.
    EXPECT_TRUE(view.state().selectedRow() == std::optional<uint32_t>(0)) << "Space did not move the selection";

    // Calls the step callback directly, as the sheet would for its next button. The selection
    // moves first and the sheet waits in its loading state until the new file's path has arrived.
    sheet->onStep(1);
    EXPECT_TRUE(sheet->isLoading());
    pump();
    w.advance(200ms);
    EXPECT_EQ(view.state().selectedRow(), std::optional<uint32_t>(1));
    EXPECT_TRUE(sheet->path().endsWith("/three.txt"));
    EXPECT_FALSE(sheet->isLoading());
    // The title names the snapshot the file comes from; the sheet's reveal
    // shows that very file.
    EXPECT_TRUE(sheet->windowTitle().startsWith(QString::fromUtf8("three.txt \u2014 newer snapshot ")))
        << sheet->windowTitle().toStdString();
    // Empties the record so that the comparison below sees this one reveal.
    w.shown.clear();
    w.revealFromSheet(sheet->path());
    pump();
    EXPECT_EQ(w.shown, std::vector<std::string>{w.dir.path() + "/mnt-7/a/three.txt"});

    // A QPointer becomes null when its object is deleted; the raw pointer could not be tested
    // after the sheet is gone.
    QPointer<SteppingPreviewSheet> alive(sheet);
    sheet->reject();
    pump();
    EXPECT_FALSE(alive);
    EXPECT_TRUE(actions->actions().previewPath().isEmpty());
}

TEST(ComparisonWindowActions, TheAlertTheNoticeAndCancelOfARestore) {
    ActionWindow w;
    OpenWindow shown(w);
    auto& view = shown.view;
    auto* actions = view.selectionActions();
    auto& a = actions->actions();

    // A file missing from its snapshot: the alert, its text plain.
    a.revealRow(2);
    pump();
    ASSERT_NE(actions->alert(), nullptr);
    EXPECT_TRUE(actions->alert()->isVisible());
    EXPECT_EQ(actions->alert()->windowTitle(), "Action failed");
    EXPECT_EQ(actions->alert()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(actions->alert()->text().startsWith("File not found at "));
    // Dismissing the alert has to clear the error as well, so that the window does not hold on to
    // a failure already read.
    actions->alert()->button(QMessageBox::Ok)->click();
    pump();
    EXPECT_TRUE(a.actionError().isEmpty());

    // A folder through the save panel, then cancelled while it copies.
    a.restoreRow(3);
    pump();
    w.copies.runAll();  // where the panel opens is looked for on the restore's queue
    pump();
    auto* panel = view.findChild<QFileDialog*>("restoreDestinationPanel");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    const QString target = QString::fromStdString(w.dir.path() + "/home/b");
    panel->selectFile(target);
    // accept() is protected in QFileDialog, so it is called by name through the meta object; a
    // direct connection runs it before the next line.
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    pump();
    // The copy waits on the held queue, which keeps this state, the notice and the Cancel button
    // stable enough to check.
    ASSERT_TRUE(a.isCopying());
    EXPECT_TRUE(actions->noticeBar()->isVisibleTo(&view));
    EXPECT_EQ(actions->noticeText()->text(), QString::fromUtf8("Restoring b\u2026"));
    ASSERT_TRUE(actions->cancelButton()->isVisibleTo(&view));
    // Cancel comes before the queue runs, so the copy meets the request as it gets its turn.
    actions->cancelButton()->click();
    w.copies.runAll();
    pump();
    EXPECT_FALSE(a.isCopying());
    EXPECT_FALSE(actions->noticeBar()->isVisibleTo(&view));
    EXPECT_TRUE(a.actionError().isEmpty()) << "a cancel is not a failure";
    EXPECT_TRUE(fs::is_empty(w.dir.path() + "/home")) << "nothing left behind";
}

// Typing the name of a folder that exists asks to replace it, as for a
// file, instead of opening it.
TEST(ComparisonWindowActions, TheSavePanelReplacesAFolderOnlyWhenTheUserSaysSo) {
    ActionWindow w;
    OpenWindow shown(w);
    auto& view = shown.view;
    auto& a = view.selectionActions()->actions();
    const std::string existing = w.dir.path() + "/home/b";
    fs::create_directories(existing);
    std::ofstream(existing + "/mine") << "mine";
    // No comes first because it leaves the folder in place for the second round; Yes replaces it.
    for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "yes" : "no");
        a.restoreRow(3);
        pump();
        w.copies.runAll();
        pump();
        QFileDialog* panel = nullptr;
        // The panel of the first round may still be a child of the view, so the visible one is
        // taken.
        for (auto* p : view.findChildren<QFileDialog*>("restoreDestinationPanel"))
            if (p->isVisible()) panel = p;
        ASSERT_NE(panel, nullptr);
        // The bare name typed next is resolved against this directory, giving the existing home/b.
        panel->setDirectory(QString::fromStdString(w.dir.path() + "/home"));
        panel->findChild<QLineEdit*>("fileNameEdit")->setText("b");
        QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
        pump();
        // A folder that exists must lead to a question here; without it the panel would just enter
        // the folder.
        auto* question = panel->findChild<QMessageBox*>("replaceFolderQuestion");
        ASSERT_NE(question, nullptr);
        question->button(answer)->click();
        pump();
        if (answer == QMessageBox::No) {
            EXPECT_TRUE(panel->isVisible()) << "the panel stays for another name";
            // Closing the panel ends this restore with nothing queued.
            panel->reject();
            pump();
            EXPECT_FALSE(a.isCopying());
            continue;
        }
        ASSERT_TRUE(a.isCopying());
        w.copies.runAll();
        pump();
        EXPECT_EQ(a.notice(), QString::fromStdString("Restored to " + existing));
    }
    // The folder is replaced and not merged: the user's file is gone and the snapshot's file is in
    // its place.
    EXPECT_FALSE(fs::exists(existing + "/mine"));
    EXPECT_TRUE(fs::exists(existing + "/inside"));
}

}  // namespace
}  // namespace tr::app
