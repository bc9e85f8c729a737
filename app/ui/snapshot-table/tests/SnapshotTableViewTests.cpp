// The snapshot table as a widget, offscreen, over the scripted host: the
// header, the confirmations, the tag editor, the menu's clipboard, the
// overlay and the icon lookup.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/comparison/DiffRequest.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/snapshot-table/SnapshotSheets.hpp"
#include "app/ui/snapshot-table/SnapshotTableView.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using testing::pump;

// Drives the snapshot table without a display. The tests put records into a fake host, build a
// view on the fixture's context, call an action or click a button, and then compare what the host,
// the helper or the window opener recorded. The list is filled before names are selected, and open
// confirmations and sheets are reached through the view's guarded pointers. Where a step may
// finish through queued events, pump() runs before the result is read. The last test needs only
// the application and checks the icon cache by itself.
QApplication& tableApplication() { return testing::offscreenApplication("tr_app_volume_widget_tests"); }

// The creation time is a fixed base plus the xid in seconds, so a higher xid is also a newer
// snapshot: xids 10 and 11 lie one second apart.
protocol::SnapshotRecord record(std::string name, uint64_t xid, bool isProtected = false) {
    protocol::SnapshotRecord r;
    r.name = std::move(name);
    r.xid = xid;
    r.isProtected = isProtected;
    r.createdAt = Date::fromUnix(1797206400 + double(xid));
    return r;
}

class SnapshotTableViewTest : public ::testing::Test {
protected:
    SnapshotTableViewTest() {
        tableApplication();
        vol.id = "AB12-CD34";
        vol.name = "work";
        vol.fileSystemKind = "btrfs";
        vol.mountPath = "/mnt/work";
        views.show(vol);
        // Windows are recorded instead of opened, so a comparison can be checked by its window id
        // and its request key.
        context.openWindow = [this](const std::string& id, const std::string& value) { opened.emplace_back(id, value); };
    }
    // The views local to a test body are gone by now, while the fixture's members still live.
    // Events left in the queue therefore run before the fake host and context are destroyed.
    ~SnapshotTableViewTest() override { pump(); }

    // Protection goes to the first names: list(5, 2) makes snap-0 to snap-4 with xids 10 to 14, of
    // which snap-0 and snap-1 are protected.
    void list(size_t n, size_t protectedCount) {
        std::vector<protocol::SnapshotRecord> l;
        for (size_t i = 0; i < n; ++i) l.push_back(record("snap-" + std::to_string(i), 10 + i, i < protectedCount));
        host.setSnapshots(l);
    }
    std::set<std::string> all() const {
        std::set<std::string> s;
        for (auto& r : host.snapshots_) s.insert(r.name);
        return s;
    }
    // The whole label must match, so a wrong count or wording in a button gives null just as a
    // missing button does.
    static QAbstractButton* button(QMessageBox* box, const QString& text) {
        for (auto* b : box->buttons())
            if (b->text() == text) return b;
        return nullptr;
    }
    // Used in failure messages, to show which labels the box had when the expected one was not
    // found.
    static QStringList titles(QMessageBox* box) {
        QStringList out;
        for (auto* b : box->buttons()) out << b->text();
        return out;
    }

    // Must stay declared before host and context: members are initialized in declaration order,
    // and both references are bound to parts of this object.
    testing::FakeVolumeViews views;
    testing::FakeVolumeHost& host = views.host;
    VolumeViewsContext& context = views.context;
    APFSVolume vol;
    std::vector<std::pair<std::string, std::string>> opened;
};

// With nothing protected, one confirmation is enough. With a mixed selection the user's choice
// decides: for five snapshots with two protected, leaving those two out deletes snap-2 to snap-4
// at once, while overriding protection takes all five and asks a second time.
TEST_F(SnapshotTableViewTest, DeletionAsksOnceOrTwiceAndNamesWhatGoes) {
    struct Case {
        size_t n, p;
        const char* button;  // pressed in the first confirmation
        const char* second;  // the second's confirming button, or empty
        std::string deleted;
    } cases[] = {
        {1, 0, "Delete", "", "delete snap-0"},
        {3, 0, "Delete", "", "delete snap-0,snap-1,snap-2"},
        {1, 1, "Delete anyway", "Delete protected snapshot", "delete snap-0"},
        {5, 2, "Delete 3 unprotected", "", "delete snap-2,snap-3,snap-4"},
        {5, 2, "Delete all (override protection)", "Delete 5 snapshots (2 protected)",
         "delete snap-0,snap-1,snap-2,snap-3,snap-4"},
        {6, 6, "Delete anyway", "Delete 6 protected snapshots", "delete snap-0,snap-1,snap-2,snap-3,snap-4,snap-5"},
    };
    for (const auto& c : cases) {
        host.calls.clear();
        // A new view for each case starts with null confirmation pointers, so a null secondConfirm
        // afterwards proves that this case opened none.
        SnapshotTableView view(context, nullptr);
        list(c.n, c.p);
        view.setSelection(all());
        view.requestDeleteSelected();
        ASSERT_TRUE(view.firstConfirm);
        EXPECT_EQ(view.firstConfirm->textFormat(), Qt::PlainText);
        auto* b = button(view.firstConfirm, c.button);
        ASSERT_TRUE(b) << c.button << " among " << titles(view.firstConfirm).join("|").toStdString();
        b->click();
        pump();
        if (*c.second) {
            // The first click on a protected deletion may only lead to the second question;
            // nothing may have reached the host yet.
            EXPECT_TRUE(host.calls.empty()) << c.button;
            ASSERT_TRUE(view.secondConfirm);
            EXPECT_EQ(view.secondConfirm->textFormat(), Qt::PlainText);
            EXPECT_TRUE(view.secondConfirm->informativeText().contains("Protected:\nsnap-0"));
            EXPECT_EQ(button(view.secondConfirm, c.second) != nullptr, true)
                << titles(view.secondConfirm).join("|").toStdString();
            // No events are pumped after this click, so the deletion must reach the host within
            // the click itself.
            button(view.secondConfirm, c.second)->click();
        } else {
            EXPECT_FALSE(view.secondConfirm);
        }
        // The whole call list is compared, which also rules out a second deletion or one call for
        // each snapshot.
        EXPECT_EQ(host.calls, (std::vector<std::string>{c.deleted})) << c.n << "/" << c.p << " " << c.button;
    }
    // Cancel deletes nothing and keeps the selection.
    host.calls.clear();
    SnapshotTableView view(context, nullptr);
    list(2, 1);
    view.setSelection(all());
    view.requestDeleteSelected();
    view.firstConfirm->button(QMessageBox::Cancel)->click();
    pump();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(view.model().selection(), all());
}

TEST_F(SnapshotTableViewTest, SelectedNamesNoLongerListedTakeNoPart) {
    SnapshotTableView view(context, nullptr);
    list(3, 0);
    view.setSelection({"snap-0", "snap-1"});
    // Erasing from the fake's list directly skips setSnapshots, so the selection still holds two
    // names while the host lists only one of them.
    host.snapshots_.erase(host.snapshots_.begin());  // listed without it, not yet told
    view.compareSelected(false);
    // A comparison takes exactly two snapshots. Only snap-1 is left of the selected pair, so no
    // window may open.
    EXPECT_TRUE(opened.empty());
    view.requestDeleteSelected();
    ASSERT_TRUE(view.firstConfirm);
    // The singular wording shows that the count comes from the records still listed, one, and not
    // from the two selected names.
    EXPECT_EQ(view.firstConfirm->text(), "Delete this snapshot?");
    view.firstConfirm->close();

    view.setSelection({"snap-1", "snap-2"});
    view.compareSelected(true);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, kDiffWindowID);
    // The request reaches the window as a string key, so it is read back from that key to prove
    // that names, scan mode and mount path survive the trip.
    auto request = DiffRequest::fromKey(opened[0].second);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->snapA.name, "snap-1");
    EXPECT_TRUE(request->fullScan);
    EXPECT_EQ(request->volumeMountPath, std::optional<std::string>("/mnt/work"));
    list(3, 0);
    view.setSelection(all());
    view.compareSelected(false);
    // Three selected snapshots are refused like one: the count stays at the single window opened
    // before.
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(SnapshotTableViewTest, TagsAreTrimmedAndARefusalKeepsTheEditor) {
    SnapshotTableView view(context, nullptr);
    list(1, 0);
    const auto s = host.snapshots_[0];
    view.editTag(s);
    ASSERT_TRUE(view.tagEditor);
    view.tagEditor->editor()->setPlainText("  {\"ticket\": 7}\n");
    // The fake host refuses tags while this is set, but still records the attempt. That is why two
    // equal calls are expected at the end.
    host.tagRefusal = "The tag is too long.";
    emit view.tagEditor->saveRequested();
    ASSERT_TRUE(view.tagEditor);
    EXPECT_TRUE(view.tagEditor->isVisible());
    EXPECT_TRUE(view.tagEditor->errorLine()->isVisibleTo(view.tagEditor));
    EXPECT_EQ(view.tagEditor->errorLine()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(view.tagEditor->errorLine()->text().endsWith("The tag is too long."));
    // Trimming applies to what is sent, not to the editor's text. After a refusal the user can go
    // on from exactly what was typed, spaces and line break included.
    EXPECT_EQ(view.tagEditor->text(), "  {\"ticket\": 7}\n");  // still as typed
    host.tagRefusal.reset();
    emit view.tagEditor->saveRequested();
    pump();
    // A closed editor may be destroyed, which clears the guarded pointer, or merely hidden; either
    // counts as closed.
    EXPECT_FALSE(view.tagEditor && view.tagEditor->isVisible());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"tag snap-0={\"ticket\": 7}", "tag snap-0={\"ticket\": 7}"}));
}

TEST_F(SnapshotTableViewTest, CreateSheetPassesTheLabelAsTypedOnce) {
    SnapshotTableView view(context, nullptr);
    // The retention is given in hours: 168 / 24 = 7, the number of days the sheet must show.
    host.setRetention(168);
    view.openCreate();
    ASSERT_TRUE(view.createSheet);
    EXPECT_TRUE(view.createSheet->labelField()->text().isEmpty());
    bool retentionShown = false;
    for (auto* l : view.createSheet->findChildren<QLabel*>())
        retentionShown |= l->text() == "Removed automatically after 7 days (adjustable in Settings)";
    EXPECT_TRUE(retentionShown);
    view.createSheet->labelField()->setText("  before upgrade ");
    view.createSheet->keepOption()->setChecked(true);
    view.createSheet->create();
    // Unlike a tag, the label is passed on untrimmed: its two leading spaces follow the one after
    // "create", and its trailing space stands before the bar. A single entry also shows that one
    // call of create() makes one request.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"create   before upgrade |keep"}));
}

// Create is offered only where a snapshot can be made: on a volume that
// cannot hold snapshots it is off and says why in the helper's words (it
// had opened the sheet, whose Create failed with that sentence), and a
// call of the action makes no sheet. A volume whose kind is not known yet
// is not refused.
// Create and Analyze Space, each offered only where a snapshot can be: on a
// volume that cannot hold one, disabled, with the helper's sentence as the
// tooltip, and neither opens its sheet when called anyway.
TEST_F(SnapshotTableViewTest, CreateAndAnalyzeSpaceAreOfferedOnlyWhereASnapshotCanBeMade) {
    SnapshotTableView view(context, nullptr);
    auto* create = view.findChild<QPushButton*>("create");
    auto* analyze = view.findChild<QPushButton*>("analyzeSpace");
    ASSERT_TRUE(create && analyze);
    auto ext4 = vol;
    ext4.id = "EXT4-0001";
    ext4.fileSystemKind = "ext4";
    ext4.mountPath = "/mnt/plain";
    auto unknown = vol;
    unknown.id = "LATE-0001";
    // An empty kind stands for a volume whose file system has not been determined; it must be
    // treated as able to hold snapshots.
    unknown.fileSystemKind.clear();
    const QString refusal = "The ext4 volume at /mnt/plain cannot hold snapshots: only btrfs volumes can";
    struct Case {
        const char* what;
        APFSVolume volume;
        bool offered;
        QString createTip, analyzeTip;
    } cases[] = {
        {"ext4", ext4, false, refusal, refusal},
        {"btrfs", vol, true, "Create a snapshot of this volume", "What all snapshots together keep alive on this volume"},
        {"kind not known yet", unknown, true, "Create a snapshot of this volume",
         "What all snapshots together keep alive on this volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One view serves all the cases, so the buttons and tooltips must follow the selection and
        // also recover after the refused volume.
        host.select(c.volume);
        pump();
        EXPECT_EQ(create->isEnabled(), c.offered);
        EXPECT_EQ(shownTooltip(create->toolTip()), c.createTip);
        EXPECT_EQ(analyze->isEnabled(), c.offered);
        EXPECT_EQ(shownTooltip(analyze->toolTip()), c.analyzeTip);
        // Called directly, past the disabled button, so the action has to make the check itself.
        // The refused volume comes first, when no sheet has been opened yet, so a null pointer
        // there cannot be the remains of an earlier case.
        view.openCreate();
        EXPECT_EQ(bool(view.createSheet), c.offered);
        if (view.createSheet) view.createSheet->close();
        view.openAnalyzeSpace();
        EXPECT_EQ(bool(view.spaceSheet), c.offered);
        if (view.spaceSheet) view.spaceSheet->close();
        pump();
    }
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(SnapshotTableViewTest, HeaderMenuAndOverlay) {
    list(2, 0);
    // The two xids differ widely in length to show that the clipboard gets plain digits, without
    // grouping, one number to a line.
    host.snapshots_[1].xid = 1234567;
    host.snapshots_[0].xid = 7;
    host.setSnapshots(host.snapshots_);
    {
        SnapshotTableView view(context, nullptr);
        view.resize(900, 400);
        view.setSelection(all());
        auto* menu = view.buildContextMenu(&view);
        QAction* copy = nullptr;
        for (auto* a : menu->actions())
            if (a->text() == "Copy XIDs") copy = a;
        ASSERT_TRUE(copy);
        copy->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "7\n1234567");
        // The view is not shown in this test, so isVisible() would be false for its children
        // whatever their state. isVisibleTo() tells whether they would appear if the view were
        // shown.
        EXPECT_TRUE(view.findChild<QPushButton*>("delete")->isVisibleTo(&view));

        // The blocking overlay for this volume, whatever the UUID's case.
        host.setBlocking(VolumeHost::Blocking{"Deleting snapshots", "2 of 5", "ab12-cd34"});
        EXPECT_TRUE(view.overlay()->isVisibleTo(&view));
        // An operation on another volume must not cover this table.
        host.setBlocking(VolumeHost::Blocking{"Deleting snapshots", "2 of 5", "OTHER"});
        EXPECT_FALSE(view.overlay()->isVisibleTo(&view));

        view.searchField()->setText("no such thing");
        EXPECT_TRUE(view.overlay()->isVisibleTo(&view));
        bool said = false;
        for (auto* l : view.overlay()->findChildren<QLabel*>()) said |= l->text() == "No Results for \u201cno such thing\u201d";
        EXPECT_TRUE(said);
    }
    auto backup = vol;
    backup.role = "Backup";
    // Set before the second view is built, so the header must read the role during construction
    // and not only on a later change of selection.
    host.selected_ = backup;
    SnapshotTableView view(context, nullptr);
    EXPECT_FALSE(view.findChild<QPushButton*>("delete")->isVisibleTo(&view));
    EXPECT_FALSE(view.findChild<QPushButton*>("create")->isVisibleTo(&view));
    EXPECT_TRUE(view.findChild<QPushButton*>("refresh")->isVisibleTo(&view));
}

TEST_F(SnapshotTableViewTest, ProtectedFolderVolumesAskBeforeMounting) {
    vol.isProtected = true;  // never on btrfs; kept for volumes that report it
    host.selected_ = vol;
    SnapshotTableView view(context, nullptr);
    list(2, 0);
    view.setSelection(all());
    auto* menu = view.buildContextMenu(&view);
    for (auto* a : menu->actions())
        if (a->text() == "Mount Snapshot(s)") a->trigger();
    ASSERT_TRUE(view.mountConfirm);
    // Triggering the menu entry may only open the question; the mount waits for the button.
    EXPECT_TRUE(host.calls.empty());
    button(view.mountConfirm, "Mount")->click();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"mount snap-0,snap-1"}));
}

// Automatic names carry the time to the second, so two volumes snapshotted
// together hold equal names: a request must reach the volume it was made on.
TEST_F(SnapshotTableViewTest, ARequestActsOnTheVolumeItWasMadeOn) {
    auto other = vol;
    other.id = "EF56-7890";
    other.name = "scratch";
    other.mountPath = "/mnt/scratch";
    struct Case {
        const char* name;
        bool isProtected;  // the second confirmation comes too
        bool volumeGone;
    } cases[] = {
        {"the user picks another volume", false, false},
        {"the user picks another volume, second confirmation", true, false},
        {"the volume disappears and another is selected", false, true},
        {"the volume disappears, second confirmation", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        host.callVolumes.clear();
        host.actionErrors.clear();
        // A case in which the volume disappears leaves only the other one listed, so both are put
        // back before each round.
        host.setVolumes({vol, other});
        host.select(vol);
        SnapshotTableView view(context, nullptr);
        host.setSnapshots({record("snap-0", 10, c.isProtected)});
        view.setSelection({"snap-0"});
        view.requestDeleteSelected();
        ASSERT_TRUE(view.firstConfirm);
        if (c.volumeGone) host.setVolumes({other});
        host.select(other);
        // The other volume now holds the same name with xid 99. A deletion that looked the name up
        // in the current selection would find a match there and hit the wrong volume.
        host.setSnapshots({record("snap-0", 99)});
        button(view.firstConfirm, c.isProtected ? "Delete anyway" : "Delete")->click();
        pump();
        // When the volume is gone, the first click already ends the request with an error, so no
        // second confirmation is expected.
        if (c.isProtected && !c.volumeGone) {
            ASSERT_TRUE(view.secondConfirm);
            button(view.secondConfirm, "Delete protected snapshot")->click();
        }
        if (c.volumeGone) {
            EXPECT_TRUE(host.calls.empty());
            ASSERT_EQ(host.actionErrors.size(), 1u);
            EXPECT_EQ(host.actionErrors[0].second,
                      "The volume \u201cwork\u201d is no longer available. No snapshot was deleted.");
        } else {
            EXPECT_EQ(host.calls, std::vector<std::string>{"delete snap-0"});
            // The call text is the same for both volumes; only the recorded volume id tells which
            // one was acted on.
            EXPECT_EQ(host.callVolumes, std::vector<std::string>{vol.id});
        }
    }
    // The volume goes while the second confirmation is open.
    host.calls.clear();
    host.actionErrors.clear();
    host.setVolumes({vol, other});
    host.select(vol);
    {
        SnapshotTableView view(context, nullptr);
        host.setSnapshots({record("snap-0", 10, true)});
        view.setSelection({"snap-0"});
        view.requestDeleteSelected();
        // The volume is still listed at this click, so the request passes on to the second
        // confirmation. It disappears only after that, so the listing must be checked again on the
        // last click.
        button(view.firstConfirm, "Delete anyway")->click();
        pump();
        ASSERT_TRUE(view.secondConfirm);
        host.setVolumes({other});
        host.select(other);
        button(view.secondConfirm, "Delete protected snapshot")->click();
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(host.actionErrors.size(), 1u);
    }

    // A tag saved after the switch goes to the snapshot's own volume; a menu
    // opened on one volume does nothing once another is shown.
    host.calls.clear();
    host.callVolumes.clear();
    host.setVolumes({vol, other});
    host.select(vol);
    SnapshotTableView view(context, nullptr);
    host.setSnapshots({record("snap-0", 10)});
    view.setSelection({"snap-0"});
    view.editTag(host.snapshots_[0]);
    ASSERT_TRUE(view.tagEditor);
    auto* menu = view.buildContextMenu(&view);
    host.select(other);
    host.setSnapshots({record("snap-0", 99)});
    // Selecting the same name on the new volume gives the old menu something to act on if it went
    // by the current selection instead of the volume it was built for.
    view.setSelection({"snap-0"});
    view.tagEditor->editor()->setPlainText("ticket 7");
    emit view.tagEditor->saveRequested();
    EXPECT_EQ(host.calls, std::vector<std::string>{"tag snap-0=ticket 7"});
    EXPECT_EQ(host.callVolumes, std::vector<std::string>{vol.id});
    for (auto* a : menu->actions())
        if (a->isEnabled()) a->trigger();
    pump();
    EXPECT_EQ(host.calls.size(), 1u) << host.calls.back();
    // Re-indexing goes to the helper and not through the host's calls, so the count above would
    // miss it.
    EXPECT_TRUE(views.helper.reindexedSnapshots.empty());
}

TEST_F(SnapshotTableViewTest, TheEjectButtonUnmountsItsRowAndKeepsTheSelection) {
    list(3, 0);
    SnapshotTableView view(context, nullptr);
    view.resize(900, 400);
    // The view is shown so that the table has a real layout: the click below is placed from the
    // cell's rectangle.
    view.show();
    const std::string mountedPath = view.model().mountPath(host.snapshots_[2]);
    view.model().setMountPoints([mountedPath] { return std::set<std::string>{mountedPath}; });
    view.model().tick();
    pump();
    // The shown order need not be the host's order, so rows are found by name; -1 means that the
    // name is not shown.
    const auto shownIndex = [&](const std::string& name) {
        for (size_t i = 0; i < view.model().shownCount(); ++i)
            if (view.model().shownRow(i).snapshot.name == name) return int(i);
        return -1;
    };
    const int mountedRow = shownIndex("snap-2");
    ASSERT_GE(mountedRow, 0);
    ASSERT_TRUE(view.model().shownRow(size_t(mountedRow)).isMounted);
    view.setSelection({"snap-0"});
    const QRect cell = view.table()->visualRect(view.model().index(mountedRow, 0));
    // The button lies at the right end of the first column, and the click lands 15 pixels inside
    // its edge: for a cell whose right edge is 249, x is 234.
    const QPoint eject(cell.right() - 15, cell.center().y());
    QTest::mouseClick(view.table()->viewport(), Qt::LeftButton, {}, eject);
    pump();
    EXPECT_EQ(host.calls, std::vector<std::string>{"unmount snap-2"});
    EXPECT_EQ(view.model().selection(), std::set<std::string>{"snap-0"});
    // The model and Qt's selection model each hold a selection. Both are checked, as a click could
    // change the highlighted row while the model's names stay the same.
    QModelIndexList selected = view.table()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), shownIndex("snap-0"));

    // A click beside the button selects its row as any click does.
    QTest::mouseClick(view.table()->viewport(), Qt::LeftButton, {}, QPoint(cell.center().x(), cell.center().y()));
    pump();
    EXPECT_EQ(view.model().selection(), std::set<std::string>{"snap-2"});
    EXPECT_EQ(host.calls.size(), 1u);
}

// Names, tags and helper sentences come from other programs: a text that
// starts like markup is shown as typed.
TEST_F(SnapshotTableViewTest, MessageBoxesShowOutsideTextsAsTyped) {
    const std::string typed = "<b>bold</b><img src=\"file:///etc/hostname\">";
    struct Case {
        const char* name;
        std::function<QMessageBox*(SnapshotTableView&)> open;
    };
    const Case cases[] = {
        {"second deletion confirmation naming the snapshot",
         [&](SnapshotTableView& view) -> QMessageBox* {
             host.setSnapshots({record(typed, 10, true)});
             view.setSelection({typed});
             view.requestDeleteSelected();
             button(view.firstConfirm, "Delete anyway")->click();
             pump();
             return view.secondConfirm;
         }},
        {"re-index alert with the helper's sentence",
         [&](SnapshotTableView& view) -> QMessageBox* {
             host.setSnapshots({record("snap-0", 10)});
             view.setSelection({"snap-0"});
             // The failure carries the markup as its message, which brings the text into the alert
             // by way of the helper instead of a snapshot name.
             views.helper.reindexFailure = Error{"test", 1, typed};
             auto* menu = view.buildContextMenu(&view);
             for (auto* a : menu->actions())
                 if (a->text().contains("Index")) a->trigger();
             pump();
             views.helper.reindexFailure.reset();
             return view.reindexAlert;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotTableView view(context, nullptr);
        QMessageBox* box = c.open(view);
        ASSERT_TRUE(box);
        // The informative text has a label of its own inside the box, known by Qt's internal
        // object name. Its format is checked on that label as well as on the box.
        auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->text().contains(QString::fromStdString(typed)));
        EXPECT_EQ(info->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        box->close();
    }
}

TEST_F(SnapshotTableViewTest, EscapeLeavesTheCreateSheetOpen) {
    SnapshotTableView view(context, nullptr);
    view.openCreate();
    ASSERT_TRUE(view.createSheet);
    QTest::keyClick(view.createSheet, Qt::Key_Escape);
    pump();
    ASSERT_TRUE(view.createSheet);
    // The pointer alone would not do: a sheet that was hidden but not destroyed would still pass
    // the line before.
    EXPECT_TRUE(view.createSheet->isVisible());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(SnapshotTableViewTest, CompareHelpColumnWidthsAndIconLabels) {
    list(3, 2);
    host.snapshots_[1].isAutoProtected = true;
    host.setSnapshots(host.snapshots_);
    SnapshotTableView view(context, nullptr);
    view.resize(1200, 400);
    view.setSelection({"snap-0", "snap-1"});
    EXPECT_EQ(view.findChild<QPushButton*>("compare")->toolTip(),
              "Compare file & folder paths between these two snapshots. The menu offers a one-off full scan that "
              "ignores the indexing exclusions.");

    // The expiry column holds its longest word whole (the cell pads 6 a side).
    const int expiryWord = view.table()->fontMetrics().horizontalAdvance("Low space") + 12;
    // A wide font can push the word past the fixed widths. If word and padding take 62 pixels, the
    // ideal stays at 70 but the minimum rises from 60 to 62.
    const int expiryIdeal = std::max(70, expiryWord), expiryMinimum = std::max(60, expiryWord);
    const int ideal[] = {250, 200, 150, expiryIdeal, 85};
    const int minimum[] = {210, 175, 123, expiryMinimum, 68, 48};
    auto* header = view.table()->horizontalHeader();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(header->sectionSize(i), ideal[i]) << i;
    for (int i = 0; i < 6; ++i) {
        // Ten pixels is below every minimum, so each section must stop at its own limit.
        header->resizeSection(i, 10);
        EXPECT_EQ(header->sectionSize(i), minimum[i]) << i;
    }

    const std::string mountedPath = view.model().mountPath(host.snapshots_[1]);
    view.model().setMountPoints([mountedPath] { return std::set<std::string>{mountedPath}; });
    view.model().tick();
    // snap-1 is both protected and auto-protected, yet only the policy wording is expected,
    // followed by the mounted state. A plain snapshot adds nothing to its creation text.
    const std::map<std::string, QString> badges = {
        {"snap-0", ", Protected"}, {"snap-1", ", Auto-protected by policy, Mounted"}, {"snap-2", ""}};
    for (size_t i = 0; i < view.model().shownCount(); ++i) {
        const auto& row = view.model().shownRow(i);
        EXPECT_EQ(view.model().index(int(i), 0).data(Qt::AccessibleTextRole).toString(),
                  row.createdText + badges.at(row.snapshot.name));
    }
}

TEST(SnapshotIconCacheTest, DesktopEntriesAreAskedOncePerIdentifier) {
    tableApplication();
    QTemporaryDir dir;
    QFile entry(dir.filePath("org.example.Backup.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nName=Backup\nIcon=backup-icon\n");
    entry.close();
    int located = 0;
    // Both lookups are passed in: one finds the desktop entry for an identifier and counts how
    // often it is asked, the other turns an icon name into an icon. The cache thus runs without
    // the system's own entries or icon theme.
    SnapshotIconCache cache(
        [&](const QString& id) {
            ++located;
            const QString path = dir.filePath(id + ".desktop");
            return QFile::exists(path) ? path : QString();
        },
        [](const QString& name) {
            if (name != "backup-icon" && name != "com.brambleoak.tessarune") return QIcon();
            QPixmap pm(8, 8);
            pm.fill(Qt::red);
            return QIcon(pm);
        });
    // Four components are no program; three are.
    EXPECT_FALSE(cache.icon("org.example.Backup.hourly.2026").isNull());
    // Two questions were asked: org.example.Backup.hourly has no entry, and the shorter
    // org.example.Backup has one.
    EXPECT_EQ(located, 2);
    // The prefix without an entry is remembered too, so further snapshots of the same series do
    // not ask for it again.
    EXPECT_TRUE(cache.cached("org.example.Backup.hourly"));
    EXPECT_FALSE(cache.icon("org.example.Backup.daily.2026").isNull());
    EXPECT_EQ(located, 3);  // only the new four-component prefix
    EXPECT_TRUE(cache.icon("plain").isNull());
    EXPECT_TRUE(cache.icon("org.unknown.thing").isNull());
    // No desktop entry for this name exists in the directory; the icon comes from the lower-case
    // icon name that the second function accepts.
    EXPECT_FALSE(cache.icon("com.brambleoak.Tessarune.manual.2026-01-01T00-00-00Z").isNull());
    // Taken after org.unknown.thing has failed once, so an unchanged count shows that failed
    // lookups are kept as well.
    const int before = located;
    EXPECT_TRUE(cache.icon("org.unknown.thing").isNull());
    EXPECT_EQ(located, before);
}

}  // namespace
}  // namespace tr::app
