// The volume views as widgets, offscreen, against a scripted controller and
// helper, on a FakeClock.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QTest>
#include <QTreeWidget>

#include <ctime>

#include <gtest/gtest.h>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/onboarding/OnboardingModel.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/volumes/VolumeCards.hpp"
#include "app/ui/volumes/VolumeDetailPane.hpp"
#include "app/ui/volumes/VolumeSheets.hpp"
#include "app/ui/volumes/VolumeSidebar.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/volumes/tests/FakeVolumeHost.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using testing::pump;
using namespace std::chrono_literals;

QApplication& application() { return testing::offscreenApplication("tr_app_volume_widget_tests"); }

APFSVolume volume(std::string name, std::string bsd, std::string container) {
    APFSVolume v;
    v.id = "ID-" + bsd;
    v.name = std::move(name);
    v.bsdName = std::move(bsd);
    v.container = std::move(container);
    v.fileSystemKind = "btrfs";
    v.mountPath = "/mnt/" + v.name;
    v.totalBytes = 100'000'000'000;
    v.usedBytes = 40'000'000'000;
    v.availableBytes = 60'000'000'000;
    v.volumeType = "APFS Volume";
    return v;
}

protocol::SnapshotRecord snap(std::string name, uint64_t xid, bool indexed = false) {
    protocol::SnapshotRecord r;
    r.name = std::move(name);
    r.xid = xid;
    r.isIndexed = indexed;
    return r;
}

runtime::WallTime at(int h, int m) {
    // 2026-12-14 (a Monday) in UTC.
    return runtime::WallTime(std::chrono::seconds(1797206400 + h * 3600 + m * 60));
}

class VolumeWidgetTest : public ::testing::Test {
protected:
    VolumeWidgetTest() {
        application();
        // Off every window: banners wait while the pointer is over a view.
        QCursor::setPos(-1000, -1000);
    }
    // Answers still queued belong to this test's objects.
    ~VolumeWidgetTest() override { pump(); }

    testing::FakeVolumeHost host;
    testing::FakeVolumeEndpoint helper;
    ScheduleStore schedules{helper};
    runtime::FakeClock clock{at(10, 20), runtime::Uptime(std::chrono::seconds(1000))};
    testing::InlineOffloader offloader;
    LinuxReclaimableSpace reclaimable;
    FreeSpaceTracker freeSpace;
    IndexProgressTracker indexProgress;
    VolumeViewsContext context{host, helper, schedules, clock, offloader, reclaimable, freeSpace, indexProgress};

    APFSVolume a = volume("alpha", "loop0s256", "loop0");
    APFSVolume b = volume("beta", "loop0s257", "loop0");
    APFSVolume plain = [] {
        auto v = volume("data", "sds1", "sds1");
        v.fileSystemKind = "ext4";
        return v;
    }();

    // The pane shown on volume a's Snapshots tab, for the low-space banner.
    void showOnSnapshotsTab(VolumeDetailView& pane) {
        host.volumes_ = {a};
        host.snapshots_ = {snap("s1", 10)};
        pane.resize(1100, 700);
        pane.show();
        host.select(a);
        pane.chooseTab(DetailTab::snapshots);
        pump();
    }
    static QPushButton* snapshotsTab(VolumeDetailView& pane) {
        for (auto* b : pane.findChildren<QPushButton*>())
            if (b->text() == "Snapshots") return b;
        return nullptr;
    }
    // The helper's report that volume a is just below its threshold.
    protocol::VolumeFreeSpaceState lowStateOfA() const {
        protocol::VolumeFreeSpaceState state;
        state.volumeUUID = a.id;
        state.totalBytes = a.totalBytes;
        state.freeBytes = a.availableBytes;
        state.lowSpaceBytesThreshold = a.availableBytes + 1;
        return state;
    }
};

int plusButtons(QWidget* w) {
    int n = 0;
    for (auto* b : w->findChildren<QPushButton*>("addVolume")) n += b->isVisibleTo(w) || true;
    return n;
}

TEST_F(VolumeWidgetTest, SidebarKeepsItsSelectionInStepWithTheController) {
    host.volumes_ = {a, b, plain};
    VolumeListView list(context);
    list.resize(300, 600);
    list.show();
    EXPECT_EQ(list.tree()->topLevelItemCount(), 2);
    EXPECT_EQ(plusButtons(&list), 1);  // ext4's container takes no new volume
    EXPECT_FALSE(list.activityInset());

    // The controller's choice shows in the list, with the pinned inset.
    host.select(b);
    ASSERT_EQ(list.tree()->selectedItems().size(), 1);
    EXPECT_EQ(list.tree()->selectedItems()[0]->data(0, Qt::UserRole).toString(), "ID-loop0s257");
    EXPECT_TRUE(list.activityInset());
    EXPECT_TRUE(host.reloadsOf.empty());

    // A click goes back to the controller.
    list.tree()->setCurrentItem(list.tree()->topLevelItem(0)->child(0));
    EXPECT_EQ(host.reloadsOf, (std::vector<std::string>{"ID-loop0s256"}));
    EXPECT_EQ(host.selected()->id, "ID-loop0s256");

    // A row whose volume left the list since it was drawn changes nothing.
    host.volumes_ = {a, plain};
    list.selectRow("ID-loop0s257");
    EXPECT_EQ(host.reloadsOf.size(), 1u);
    EXPECT_EQ(host.selected()->id, "ID-loop0s256");

    // The controller clears its selection: no highlight, no inset.
    host.select(std::nullopt);
    EXPECT_TRUE(list.tree()->selectedItems().isEmpty());
    EXPECT_FALSE(list.activityInset());

    // A collapsed group stays collapsed across a rescan.
    list.tree()->topLevelItem(0)->setExpanded(false);
    host.setVolumes({a, b, plain});
    EXPECT_FALSE(list.tree()->topLevelItem(0)->isExpanded());
    EXPECT_TRUE(list.tree()->topLevelItem(1)->isExpanded());

    // Loading: an overlay while empty, a chip otherwise, nothing when idle.
    host.setLoading(true);
    EXPECT_TRUE(list.refreshingChip()->isVisibleTo(&list));
    EXPECT_FALSE(list.scanningOverlay()->isVisibleTo(&list));
    host.setVolumes({});
    host.setLoading(true);
    EXPECT_TRUE(list.scanningOverlay()->isVisibleTo(&list));
    host.setLoading(false);
    EXPECT_FALSE(list.scanningOverlay()->isVisibleTo(&list));
    EXPECT_FALSE(list.refreshingChip()->isVisibleTo(&list));

    list.refreshAction()->trigger();
    EXPECT_EQ(host.fdaRechecks, 1);
}

TEST_F(VolumeWidgetTest, ToggleSidebarCollapsesAndRestoresTheFirstPane) {
    QSplitter window;
    auto* list = new VolumeListView(context, &window);
    window.addWidget(list);
    window.addWidget(new QWidget(&window));
    window.resize(1000, 600);
    window.show();
    window.setSizes({300, 700});
    list->toggleSidebarAction()->trigger();
    EXPECT_EQ(window.sizes().value(0), 0);
    list->toggleSidebarAction()->trigger();
    EXPECT_GT(window.sizes().value(0), 0);
}

// A mount path is made from a stick's label, a kind and a bus come from the
// system: a tooltip shows them as typed, never as markup.
TEST_F(VolumeWidgetTest, TooltipsShowOutsideTextAsTyped) {
    auto odd = a;
    odd.mountPath = "/media/root/<img src=\"file:///etc/hostname\">";
    odd.deviceName = "stick & <i>co";
    odd.volumeType = "<b>btrfs</b>";
    odd.connectionBus = "USB & <i>3";
    odd.isInternal = false;
    host.volumes_ = {odd};
    VolumeListView list(context);
    list.resize(300, 600);
    list.show();
    VolumeDetailView pane(context);
    pane.resize(1100, 700);
    pane.show();
    host.select(odd);
    pump();
    auto shown = [](QWidget& in) {
        QStringList tips;
        for (auto* w : in.findChildren<QWidget*>())
            if (!w->toolTip().isEmpty()) tips << shownTooltip(w->toolTip());
        return tips;
    };
    struct Case {
        const char* where;
        QWidget* in;
        QString typed;
    };
    const Case cases[] = {
        {"the sidebar's mount path", &list, QString::fromStdString(*odd.mountPath)},
        {"the sidebar's add button", &list, "Add btrfs Volume to stick & <i>co"},
        {"the header's kind", &pane, "<b>btrfs</b>"},
        {"the header's connection badge", &pane, QString::fromUtf8("Connection: USB & <i>3 \u00b7 External")},
    };
    for (const auto& c : cases) {
        const auto tips = shown(*c.in);
        EXPECT_TRUE(tips.contains(c.typed)) << c.where << ": " << tips.join(" | ").toStdString();
    }
}

QStringList menuTexts(QMenu* m) {
    QStringList out;
    for (auto* a : m->actions()) out << (a->isSeparator() ? "-" : a->text() + (a->isEnabled() ? "" : " (off)"));
    return out;
}

TEST_F(VolumeWidgetTest, ContextMenuPerVolume) {
    VolumeListView list(context);
    auto unmounted = a;
    unmounted.mountPath.reset();
    auto root = a;
    root.mountPath = "/";
    auto backup = a;
    backup.role = "BackUp";
    auto ext4 = a;
    ext4.fileSystemKind = "ext4";
    ext4.mountPath = "/mnt/plain";
    struct Case {
        APFSVolume v;
        QStringList want;
    } cases[] = {
        {a, {"Open in File Manager", "Change Mount Point\u2026", "-", "Re-index Snapshots"}},
        {unmounted, {"Open in File Manager (off)", "Change Mount Point\u2026", "-", "Re-index Snapshots"}},
        {root, {"Open in File Manager", "-", "Re-index Snapshots"}},
        {backup, {"Open in File Manager", "Change Mount Point\u2026"}},
        {ext4, {"Open in File Manager"}},
    };
    for (auto& c : cases) {
        std::unique_ptr<QMenu> menu(list.menuFor(c.v, &list));
        EXPECT_EQ(menuTexts(menu.get()), c.want) << c.v.mountPath.value_or("-");
    }
}

TEST_F(VolumeWidgetTest, ReindexConfirmCancelAndFailure) {
    VolumeListView list(context);
    list.show();
    auto answer = [&](const char* button) {
        auto* box = list.reindexConfirmation();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "The volume's snapshot index is discarded and rebuilt from the oldest snapshot using "
                               "the current exclusion rules. This covers every snapshot on the volume, including "
                               "those of backup tools and other software, so it can take a while. Indexed checkmarks "
                               "reappear as each snapshot finishes.");
        for (auto* b : box->buttons())
            if (b->text() == button) b->click();
        pump();
    };
    list.confirmReindex(a);
    EXPECT_EQ(list.reindexConfirmation()->windowTitle(), "Re-index all snapshots on 'alpha'?");
    answer("Cancel");
    EXPECT_TRUE(helper.reindexed.empty());

    list.confirmReindex(a);
    answer("Re-index");
    EXPECT_EQ(helper.reindexed, (std::vector<std::string>{"ID-loop0s256"}));
    EXPECT_TRUE(host.actionErrors.empty());

    helper.reindexFailure = testing::failure("Snapshot history is unavailable");
    list.confirmReindex(a);
    answer("Re-index");
    ASSERT_EQ(host.actionErrors.size(), 1u);
    EXPECT_EQ(host.actionErrors[0].first, "Couldn't re-index snapshots");
    EXPECT_EQ(host.actionErrors[0].second, "Snapshot history is unavailable");
}

TEST_F(VolumeWidgetTest, DetailPaneTabsSelectionAndSignal) {
    host.volumes_ = {a, b};
    VolumeDetailView pane(context);
    pane.resize(1100, 700);
    pane.show();
    EXPECT_TRUE(pane.showsPlaceholder());

    host.snapshots_ = {snap("s1", 10, true), snap("s2", 20), snap("s3", 30)};
    host.select(a);
    EXPECT_FALSE(pane.showsPlaceholder());
    EXPECT_EQ(pane.tabTitles(), (QList<QString>{"Version Control", "Snapshots"}));
    EXPECT_EQ(pane.shownTab(), DetailTab::versionControl);
    EXPECT_FALSE(pane.summary()->isVisibleTo(&pane));  // no summary on Version Control
    EXPECT_TRUE(pane.helperStatusLabel()->isVisibleTo(&pane));

    pane.chooseTab(DetailTab::snapshots);
    pane.setSnapshotSelection({"s1", "s2"});
    EXPECT_EQ(pane.summary()->text(), "2 of 3 selected");  // no Linux estimate
    // Deleting a selected snapshot drops it from the selection.
    host.setSnapshots({snap("s2", 20), snap("s3", 30)});
    EXPECT_EQ(pane.snapshotSelection(), (std::set<std::string>{"s2"}));
    EXPECT_EQ(pane.tabTitles(), (QList<QString>{"Snapshots"}));
    // Another volume empties the selection, also with equal names.
    host.select(b);
    EXPECT_TRUE(pane.snapshotSelection().empty());
    EXPECT_EQ(pane.summary()->text(), "2 snapshots");

    // A backup volume: no Version Control, the notice instead of the cards.
    auto backup = b;
    backup.role = "backup";
    host.snapshots_ = {snap("s1", 10, true)};
    host.select(backup);
    EXPECT_EQ(pane.tabTitles(), (QList<QString>{"Snapshots"}));
    EXPECT_TRUE(pane.backupNotice()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.trackingCard()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.automaticCard()->isVisibleTo(&pane));

    // Low free space below the helper's threshold, by the volume's own
    // figures; equal shows nothing.
    protocol::VolumeFreeSpaceState state;
    state.volumeUUID = "id-loop0s257";
    state.totalBytes = 200'000'000'000;
    state.freeBytes = 30'000'000'000;
    state.lowSpaceBytesThreshold = 30'000'000'000;
    backup.availableBytes = 30'000'000'000;
    host.select(backup);
    freeSpace.update({state});
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane));
    backup.availableBytes = 25'000'000'000;
    host.select(backup);
    EXPECT_TRUE(pane.lowSpaceNotice()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.fdaNotice()->isVisibleTo(&pane));

    // The index badge follows this volume's progress only.
    indexProgress.update("ID-LOOP0S256", 5, "scanning", 12345);
    EXPECT_TRUE(pane.indexText()->text().isEmpty());
    indexProgress.update("ID-LOOP0S257", 5, "scanning", 12345);
    EXPECT_EQ(pane.indexText()->text(), "Indexing 12,345 files\u2026");
    indexProgress.update("ID-LOOP0S257", 5, "done", 0);
    EXPECT_FALSE(pane.indexText()->isVisibleTo(&pane));

    host.select(std::nullopt);
    EXPECT_TRUE(pane.showsPlaceholder());
}

// The space poll brings new figures every 5 s while a volume is written:
// they go into the widgets there are. A rebuild scrolled the sidebar back
// to the top, lost its current row and lost a click on a tab that
// straddled a poll.
TEST_F(VolumeWidgetTest, APollsNewFiguresKeepTheWidgetsTheUserIsOn) {
    std::vector<APFSVolume> many;
    for (int i = 0; i < 20; ++i) {
        auto v = volume("vol" + std::to_string(i), "loop0s" + std::to_string(300 + i), "loop0");
        v.usedBytes = 1'000'000'000;
        v.availableBytes = 3'000'000'000;
        v.totalBytes = 4'000'000'000;
        many.push_back(v);
    }
    host.volumes_ = many;
    VolumeListView list(context);
    list.resize(300, 400);
    list.show();
    host.select(many[15]);
    pump();
    auto* current = list.tree()->currentItem();
    ASSERT_TRUE(current);
    QPointer<QWidget> row = list.tree()->itemWidget(current, 0);
    auto* scroll = list.tree()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(scroll->maximum() / 2);
    const int scrolled = scroll->value();

    auto polled = many;
    polled[15].usedBytes = 2'500'000'000;
    polled[15].availableBytes = 1'500'000'000;
    host.setVolumes(polled);
    host.select(polled[15]);
    pump();
    EXPECT_EQ(scroll->value(), scrolled);
    EXPECT_EQ(list.tree()->currentItem(), current);
    ASSERT_TRUE(row);
    EXPECT_EQ(list.tree()->itemWidget(current, 0), row.data());
    EXPECT_EQ(row->findChild<QLabel*>("volumeUsed")->text(), "2.5 GB Used");

    // A volume that comes is a new list.
    polled.push_back(volume("zeta", "loop0s400", "loop0"));
    host.setVolumes(polled);
    auto* group = list.tree()->topLevelItem(0);
    ASSERT_EQ(group->childCount(), 21);
    for (int i = 0; i < group->childCount(); ++i)
        EXPECT_NE(list.tree()->itemWidget(group->child(i), 0), row.data());

    // Press on a tab, a poll, release: the tab switches.
    auto vcA = a;
    host.volumes_ = {vcA};
    host.snapshots_ = {snap("s1", 10, true)};
    VolumeDetailView pane(context);
    pane.resize(1100, 700);
    pane.show();
    host.select(vcA);
    pump();
    ASSERT_EQ(pane.shownTab(), DetailTab::versionControl);
    QPointer<QPushButton> tab = snapshotsTab(pane);
    ASSERT_TRUE(tab);
    auto freeLabel = [&]() -> QLabel* {
        for (auto* l : pane.findChildren<QLabel*>())
            if (l->text().startsWith("Free: ")) return l;
        return nullptr;
    };
    QPointer<QLabel> free = freeLabel();
    ASSERT_TRUE(free);
    QTest::mousePress(tab, Qt::LeftButton, {}, tab->rect().center());
    vcA.usedBytes += 600'000'000;
    vcA.availableBytes -= 600'000'000;
    host.setVolumes({vcA});
    host.select(vcA);
    pump();
    ASSERT_TRUE(tab) << "the poll rebuilt the tabs under the press";
    QTest::mouseRelease(tab, Qt::LeftButton, {}, tab->rect().center());
    EXPECT_EQ(pane.shownTab(), DetailTab::snapshots);
    ASSERT_TRUE(free);
    EXPECT_EQ(free.data(), freeLabel());
    EXPECT_EQ(free->text(), "Free: " + byteText(vcA.availableBytes));
}

// The low-space banner takes room above the tabs: it never comes or goes
// while the pointer moves over the detail, where it would move the tab the
// pointer is on (or put itself under a click). It waits until the pointer
// leaves or rests.
TEST_F(VolumeWidgetTest, TheLowSpaceBannerMovesNothingUnderThePointer) {
    VolumeDetailView pane(context);
    showOnSnapshotsTab(pane);
    auto tab = [&] { return snapshotsTab(pane); };
    auto tabTop = [&] { return tab()->mapTo(&pane, QPoint(0, 0)).y(); };
    // Another window beside the pane: the pointer leaves by moving there.
    QWidget elsewhere;
    elsewhere.setGeometry(pane.geometry().right() + 50, 0, 100, 100);
    elsewhere.show();
    const QPoint away = elsewhere.mapToGlobal(QPoint(50, 50));
    auto pointAt = [&](QPoint global) {
        QCursor::setPos(global);
        QApplication::processEvents();
        pump();
        QApplication::processEvents();
    };
    ASSERT_TRUE(tab());
    const int top = tabTop();
    pointAt(tab()->mapToGlobal(tab()->rect().center()));

    auto state = lowStateOfA();
    freeSpace.update({state});
    QApplication::processEvents();
    EXPECT_EQ(tabTop(), top) << "the tab under the pointer stays";
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane));

    pointAt(away);
    EXPECT_TRUE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "shown once the pointer left";
    QApplication::processEvents();
    const int lowered = tabTop();
    EXPECT_GT(lowered, top);

    // Going away waits for the pointer too.
    pointAt(tab()->mapToGlobal(tab()->rect().center()));
    state.lowSpaceBytesThreshold = 0;
    freeSpace.update({state});
    QApplication::processEvents();
    EXPECT_EQ(tabTop(), lowered);
    EXPECT_TRUE(pane.lowSpaceNotice()->isVisibleTo(&pane));
    pointAt(away);
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane));

    // A pointer that stays over the pane but rests is between interactions.
    pointAt(tab()->mapToGlobal(tab()->rect().center()));
    state.lowSpaceBytesThreshold = a.availableBytes + 1;
    freeSpace.update({state});
    clock.advance(1500ms);
    pump();
    pointAt(tab()->mapToGlobal(tab()->rect().center() + QPoint(1, 0)));
    clock.advance(1500ms);
    pump();
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "it moved 1.5 s ago";
    clock.advance(600ms);
    pump();
    EXPECT_TRUE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "at rest for 2 s";
}

// A press after the pointer rested aims at what is under it: the banner
// waits for the release and a rest after it, never coming mid-press.
TEST_F(VolumeWidgetTest, TheLowSpaceBannerNeverComesMidPress) {
    VolumeDetailView pane(context);
    showOnSnapshotsTab(pane);
    QPushButton* tab = snapshotsTab(pane);
    ASSERT_TRUE(tab);
    QCursor::setPos(tab->mapToGlobal(tab->rect().center()));
    QApplication::processEvents();
    pump();

    freeSpace.update({lowStateOfA()});
    auto wait = [&](std::chrono::milliseconds d) {
        clock.advance(d);
        pump();
    };
    wait(1500ms);
    QTest::mousePress(tab, Qt::LeftButton, {}, tab->rect().center());
    wait(1500ms);
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "the rest began again at the press";
    wait(3000ms);
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "the button is still held";
    QTest::mouseRelease(tab, Qt::LeftButton, {}, tab->rect().center());
    wait(1500ms);
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "released 1.5 s ago";
    wait(600ms);
    EXPECT_TRUE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "at rest for 2 s after the release";
}

// The poll reads the volume's figures every few seconds, and a volume in use
// hovers around its threshold: the banner, once up, stays until free space
// passes the threshold by the margin the helper's pruning frees (10% of
// it), so the tabs and the table below it do not jump at each poll.
TEST_F(VolumeWidgetTest, TheLowSpaceBannerHoldsWhileFiguresHoverAtTheThreshold) {
    constexpr int64_t GB = 1'000'000'000;
    host.volumes_ = {a, b};
    VolumeDetailView pane(context);
    pane.resize(1100, 700);
    pane.show();
    std::vector<protocol::VolumeFreeSpaceState> states;
    for (const auto& v : {a, b}) {
        protocol::VolumeFreeSpaceState state;
        state.volumeUUID = v.id;
        state.totalBytes = v.totalBytes;
        state.freeBytes = 19 * GB;
        state.lowSpaceBytesThreshold = 20 * GB;
        states.push_back(state);
    }
    freeSpace.update(states);
    struct Step {
        int64_t free;
        bool shown;
    };
    const Step steps[] = {
        {21 * GB, false},        // above the threshold: not low
        {GB * 199 / 10, true},   // below it
        {GB * 201 / 10, true},   // just above: still up
        {GB * 1995 / 100, true},
        {GB * 219 / 10, true},   // below the threshold and its margin
        {20 * GB, true},
        {GB * 221 / 10, false},  // clearly back
        {GB * 205 / 10, false},  // between: stays down
        {GB * 2199 / 100, false},
        {GB * 1999 / 100, true},
    };
    auto volume = a;
    for (const auto& step : steps) {
        volume.availableBytes = step.free;
        host.select(volume);
        pump();
        EXPECT_EQ(pane.lowSpaceNotice()->isVisibleTo(&pane), step.shown) << step.free;
    }

    // The margin belongs to the volume the banner was up for.
    auto other = b;
    other.availableBytes = GB * 205 / 10;
    host.select(other);
    pump();
    EXPECT_FALSE(pane.lowSpaceNotice()->isVisibleTo(&pane)) << "beta was never low";
}

// The banner claims pruning only while the volume's schedule prunes on low
// space, and follows a schedule changed elsewhere.
TEST_F(VolumeWidgetTest, TheLowSpaceBannerSaysWhetherPruningRuns) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.pruneOnLowSpace = false;
    helper.stored[a.id] = stored;
    VolumeDetailView pane(context);
    showOnSnapshotsTab(pane);
    freeSpace.update({lowStateOfA()});
    pump();
    auto detailText = [&] {
        QStringList texts;
        for (auto* label : pane.lowSpaceNotice()->findChildren<QLabel*>()) texts << label->text();
        return texts.join("|").toStdString();
    };
    ASSERT_TRUE(pane.lowSpaceNotice()->isVisibleTo(&pane));
    EXPECT_EQ(detailText().find("Automatic pruning is active."), std::string::npos) << detailText();
    EXPECT_NE(detailText().find("Automatic deletion on low space is off; turn on \u201CPrune when free space drops "
                                "below\u201D"),
              std::string::npos)
        << detailText();
    helper.stored[a.id].pruneOnLowSpace = true;
    schedules.reloadAll();
    pump();
    EXPECT_NE(detailText().find("Automatic pruning is active."), std::string::npos) << detailText();

    // The helper-wide switch and the stores' health stop every deletion,
    // and an untracked volume is never pruned: the line says so and follows.
    host.setAutomaticDeletion({false, false});
    pump();
    EXPECT_NE(detailText().find("No snapshot is deleted: \u201CDelete snapshots automatically\u201D is off"),
              std::string::npos)
        << detailText();
    host.setAutomaticDeletion({true, true});
    pump();
    EXPECT_NE(detailText().find("automatic snapshot deletion is paused"), std::string::npos) << detailText();
    host.setAutomaticDeletion({true, false});
    helper.stored[a.id].tracked = false;
    schedules.reloadAll();
    pump();
    EXPECT_NE(detailText().find("not tracked; turn on Track Volume"), std::string::npos) << detailText();
    EXPECT_EQ(detailText().find("Configure"), std::string::npos) << "the card is disabled: " << detailText();
    EXPECT_EQ(detailText().find("pruning is active"), std::string::npos) << detailText();
}

// While the schedule is unknown (a failed read, the helper away) the line
// says nothing about pruning: the policy last read pruned, and "off; turn
// on" was said of it.
TEST_F(VolumeWidgetTest, TheLowSpaceBannerSaysNothingAboutPruningWhileTheScheduleIsUnknown) {
    helper.stored[a.id] = SchedulePolicy::defaults().normalized();
    VolumeDetailView pane(context);
    showOnSnapshotsTab(pane);
    freeSpace.update({lowStateOfA()});
    pump();
    auto detailText = [&] {
        QStringList texts;
        for (auto* label : pane.lowSpaceNotice()->findChildren<QLabel*>()) texts << label->text();
        return texts.join("|").toStdString();
    };
    ASSERT_NE(detailText().find("Automatic pruning is active."), std::string::npos) << detailText();
    const Error down = testing::failure("Helper socket call timed out after 15s. ");
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "a failed read" : "the helper offline");
        if (way == 0) {
            helper.readFailures = {down};
            helper.listFailure = down;
            schedules.reloadAll();
        } else {
            schedules.helperConnectionChanged(false);
        }
        pump();
        ASSERT_TRUE(pane.lowSpaceNotice()->isVisibleTo(&pane));
        EXPECT_EQ(detailText().find("pruning is active"), std::string::npos) << detailText();
        EXPECT_EQ(detailText().find("is off; turn on"), std::string::npos) << detailText();
        EXPECT_EQ(detailText().find("No snapshot is deleted"), std::string::npos) << detailText();
        helper.listFailure.reset();
        schedules.helperConnectionChanged(true);
        schedules.reloadAll();
        pump();
        EXPECT_NE(detailText().find("Automatic pruning is active."), std::string::npos) << detailText();
    }
}

TEST_F(VolumeWidgetTest, TrackingCardWritesTrackingAndLeavesTheRestAsStored) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabledCadences = {SnapshotCadence::weekly};
    helper.stored[a.id] = stored;
    VolumeTrackingCard card(context);
    card.setVolume(a);
    pump();
    EXPECT_TRUE(card.toggle()->isChecked());
    EXPECT_EQ(card.caption()->text(), "Snapshots and indexing");
    EXPECT_EQ(card.toolTip(), "Tessarune snapshots and indexes this volume. Turn off to leave it alone.");

    card.toggle()->click();
    EXPECT_FALSE(card.toggle()->isEnabled());  // in flight
    card.setTracked(true);                     // dropped while in flight
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_EQ(helper.writes[0].second.tracked, false);
    EXPECT_FALSE(helper.writes[0].second.enabled);
    EXPECT_EQ(helper.writes[0].second.enabledCadences, stored.enabledCadences);
    EXPECT_EQ(host.reloadsThenSnapshots, 1);
    EXPECT_FALSE(card.toggle()->isChecked());
    EXPECT_EQ(card.caption()->text(), "Not tracked");

    card.toggle()->click();
    pump();
    ASSERT_EQ(helper.writes.size(), 2u);
    EXPECT_EQ(helper.writes[1].second.tracked, true);
    EXPECT_FALSE(helper.writes[1].second.enabled);  // stays off

    helper.writeFailures.push_back(testing::failure("The schedule store is degraded."));
    card.toggle()->click();
    pump();
    ASSERT_TRUE(card.alert());
    EXPECT_EQ(card.alert()->windowTitle(), "Could not change tracking");
    EXPECT_EQ(card.alert()->text(), "The schedule store is degraded.");
    EXPECT_TRUE(card.toggle()->isChecked());  // what the helper holds
    EXPECT_TRUE(card.toggle()->isEnabled());
}

// Tracking off, then the automatic switch while the helper has not yet
// answered: both land. Each card writing its own copy whole put `tracked`
// back to true.
TEST_F(VolumeWidgetTest, CardsChangingOneVolumeTogetherLoseNoChange) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabled = false;
    helper.stored[a.id] = stored;
    VolumeTrackingCard tracking(context);
    AutomaticSnapshotCard automatic(context);
    tracking.setVolume(a);
    automatic.setVolume(a);
    pump();
    helper.hold = true;
    tracking.toggle()->click();
    automatic.setAutomaticEnabled(true);
    pump();
    helper.release();
    pump();
    helper.release();
    pump();
    helper.hold = false;
    helper.release();
    pump();
    EXPECT_EQ(helper.stored[a.id].tracked, false);
    EXPECT_TRUE(helper.stored[a.id].enabled);
}

TEST_F(VolumeWidgetTest, AFailedReadThenASwitchWritesNothing) {
    helper.readFailures = {testing::failure("Helper socket call timed out after 15s. "),
                           testing::failure("Helper socket call timed out after 15s. ")};
    helper.listFailure = testing::failure("Helper socket call timed out after 15s. ");
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    // Nothing read: no schedule is promised, neither the switch nor a next
    // snapshot, and the card says the state is unknown.
    EXPECT_EQ(card.toggle()->checkState(), Qt::PartiallyChecked);
    EXPECT_FALSE(card.toggle()->isEnabled());
    EXPECT_FALSE(card.nextRun()->isVisibleTo(&card));
    EXPECT_EQ(card.status()->text(), "Unknown: the helper is not answering.");
    card.setAutomaticEnabled(true);
    pump();
    EXPECT_TRUE(helper.writes.empty());
    ASSERT_TRUE(card.alert());
    EXPECT_EQ(card.alert()->windowTitle(), "Schedule update failed");
    EXPECT_TRUE(card.alert()->text().startsWith("Helper socket call timed out"));
}

// The edits that apply to the policy in force need the stored list too: a
// policy read but no list (it timed out) writes nothing from the tracking
// switch or the sheet, and each says why.
TEST_F(VolumeWidgetTest, WithTheStoredListUnknownNoEditIsWritten) {
    helper.stored[a.id] = SchedulePolicy::defaults().normalized();
    VolumeTrackingCard tracking(context);
    AutomaticSnapshotCard card(context);
    tracking.setVolume(a);
    card.setVolume(a);
    pump();
    card.openSettings();
    ASSERT_TRUE(card.settings());
    QPointer<ScheduleSettingsSheet> sheet(card.settings());
    const Error down = testing::failure("Helper socket call timed out after 15s. ");
    helper.listFailure = down;
    schedules.loadListed(a.id);
    pump();
    ASSERT_EQ(card.toggle()->checkState(), Qt::PartiallyChecked);

    tracking.toggle()->click();
    pump();
    sheet->row(SnapshotCadence::daily).stepper->setValue(5);
    sheet->save();
    pump();
    EXPECT_TRUE(helper.writes.empty());
    ASSERT_TRUE(tracking.alert());
    EXPECT_TRUE(tracking.alert()->text().startsWith("Helper socket call timed out"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->lastError().startsWith("Helper socket call timed out"));
    EXPECT_EQ(sheet->row(SnapshotCadence::daily).stepper->value(), 5);
}

// A volume that cannot hold snapshots gets no schedule from either card:
// the switches and Configure… are disabled and say why in the helper's
// words, no sheet opens, and a change asked for anyway writes nothing and
// shows that sentence. Configure… had opened a sheet whose Save stored a
// schedule the helper then never ran. Neither switch shows a state that is
// not so: Track Volume is off (it had shown checked), its caption is whole
// in the card's width (it had been cut to "Cannot hold snapsho"), and
// Configure…'s own tooltip, the one shown over it, is the refusal too.
TEST_F(VolumeWidgetTest, NeitherCardOffersAScheduleOnAVolumeThatCannotHoldSnapshots) {
    const QString refusal = "The ext4 volume at /mnt/data cannot hold snapshots: only btrfs volumes can";
    AutomaticSnapshotCard automatic(context);
    VolumeTrackingCard tracking(context);
    automatic.setVolume(plain);
    tracking.setVolume(plain);
    tracking.show();
    automatic.show();
    pump();
    EXPECT_FALSE(automatic.configure()->isEnabled());
    EXPECT_FALSE(automatic.toggle()->isEnabled());
    EXPECT_FALSE(automatic.toggle()->isChecked());
    EXPECT_EQ(shownTooltip(automatic.toolTip()), refusal);
    EXPECT_EQ(shownTooltip(automatic.configure()->toolTip()), refusal);
    EXPECT_FALSE(tracking.toggle()->isEnabled());
    EXPECT_FALSE(tracking.toggle()->isChecked());
    EXPECT_EQ(shownTooltip(tracking.toolTip()), refusal);
    auto* caption = tracking.caption();
    EXPECT_EQ(caption->text(), "Cannot hold snapshots");
    const QRect needed = caption->fontMetrics().boundingRect(
        QRect(0, 0, caption->width(), 10000), caption->wordWrap() ? Qt::TextWordWrap : 0, caption->text());
    EXPECT_LE(needed.width(), caption->width()) << "the caption is cut";
    EXPECT_LE(needed.height(), caption->height()) << "the caption is cut";
    EXPECT_LE(caption->geometry().right(), tracking.contentsRect().right());

    automatic.openSettings();
    EXPECT_FALSE(automatic.settings());
    automatic.setAutomaticEnabled(true);
    tracking.setTracked(false);
    pump();
    EXPECT_TRUE(helper.writes.empty());
    ASSERT_TRUE(automatic.alert());
    EXPECT_EQ(automatic.alert()->text(), refusal);
    ASSERT_TRUE(tracking.alert());
    EXPECT_EQ(tracking.alert()->text(), refusal);

    // A btrfs volume shown next in the same cards offers both again.
    automatic.setVolume(a);
    tracking.setVolume(a);
    pump();
    EXPECT_TRUE(automatic.configure()->isEnabled());
    EXPECT_EQ(automatic.configure()->toolTip(), "Configure cadences, retention, and free-space safety.");
    EXPECT_TRUE(tracking.toggle()->isEnabled());
    EXPECT_TRUE(tracking.toggle()->isChecked());
    automatic.openSettings();
    EXPECT_TRUE(automatic.settings());
}

TEST_F(VolumeWidgetTest, AutomaticCardTexts) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabledCadences = {SnapshotCadence::daily, SnapshotCadence::hourly};
    helper.stored[a.id] = stored;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    EXPECT_EQ(card.nextRun()->text(), "in 40 min");
    EXPECT_EQ(card.status()->text(), "Hourly \u00b7 Daily");
    EXPECT_TRUE(card.isEnabled());

    // The 30-second timer recomputes the next run on the fake clock.
    clock.advance(std::chrono::minutes(41));
    pump();
    EXPECT_EQ(card.nextRun()->text(), "in 59 min");  // 11:01, next 12:00

    protocol::VolumeFreeSpaceState state;
    state.volumeUUID = "id-loop0s256";
    state.freeBytes = state.lowSpaceBytesThreshold = 10;
    freeSpace.update({state});
    EXPECT_TRUE(card.dot()->toolTip().isEmpty());
    state.freeBytes = 9;
    freeSpace.update({state});
    EXPECT_EQ(card.dot()->toolTip(), "Paused: free space is below the threshold.");

    // Off: the pruning state instead of the cadences.
    card.setAutomaticEnabled(false);
    pump();
    EXPECT_EQ(host.autoRefreshRestarts, 1);
    EXPECT_FALSE(card.status()->isVisibleTo(&card));
    state.nextPruneCheckAt = Date::fromTimePoint(clock.now()).adding(90);
    freeSpace.update({state});
    EXPECT_EQ(card.status()->text(), "Pruning active \u00b7 next check in 1 min");

    // Untracked: the whole card is disabled.
    schedules.change(a.id, [](SchedulePolicy& p) { p.tracked = false; });
    pump();
    EXPECT_FALSE(card.isEnabled());
    EXPECT_EQ(card.toolTip(), "Turn on Track Volume to schedule snapshots here.");
}

// The helper answers its enabled defaults for a volume it stores nothing for,
// and the scheduler skips that volume: the card says off until a schedule is
// written.
TEST_F(VolumeWidgetTest, AutomaticCardShowsAVolumeWithoutAStoredScheduleAsOff) {
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    ASSERT_TRUE(SchedulePolicy::defaults().enabled);  // what getSchedule answers here
    EXPECT_FALSE(card.toggle()->isChecked());
    EXPECT_FALSE(card.nextRun()->isVisibleTo(&card));
    EXPECT_FALSE(card.status()->isVisibleTo(&card));

    card.toggle()->click();
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_TRUE(helper.writes[0].second.enabled);
    EXPECT_TRUE(card.toggle()->isChecked());
    EXPECT_TRUE(card.nextRun()->isVisibleTo(&card));

    // Stored but off stays off.
    card.setAutomaticEnabled(false);
    pump();
    EXPECT_FALSE(card.toggle()->isChecked());
    EXPECT_FALSE(card.nextRun()->isVisibleTo(&card));
}

// The helper away after a read: the card says the schedule is unknown, and
// its sheet starts from the policy last read, so Save with nothing touched,
// the helper back, stores that policy again. Defaults, switched on, were
// saved over it.
TEST_F(VolumeWidgetTest, TheSheetStartsFromThePolicyLastReadWhileTheHelperIsAway) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabled = false;
    stored.enabledCadences = {SnapshotCadence::daily};
    stored.retention[SnapshotCadence::daily] = 3;
    helper.stored[a.id] = stored;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    ASSERT_EQ(card.toggle()->checkState(), Qt::Unchecked);

    const Error down = testing::failure("Helper socket call timed out after 15s. ");
    helper.readFailures = {down};
    helper.listFailure = down;
    schedules.load(a.id);
    schedules.loadListed(a.id);
    pump();
    EXPECT_EQ(card.toggle()->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(card.status()->text(), "Unknown: the helper is not answering.");

    card.openSettings();
    ASSERT_TRUE(card.settings());
    auto* sheet = card.settings();
    EXPECT_FALSE(sheet->enabledSwitch()->isChecked());
    EXPECT_EQ(sheet->draft().enabledCadences, stored.enabledCadences);
    EXPECT_EQ(sheet->row(SnapshotCadence::daily).stepper->value(), 3);
    EXPECT_TRUE(sheet->saveButton()->isEnabled());

    helper.listFailure.reset();
    sheet->save();
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_EQ(helper.stored[a.id], stored);
    EXPECT_EQ(card.toggle()->checkState(), Qt::Unchecked);
}

// Nothing read at all: the sheet says so and saves nothing.
TEST_F(VolumeWidgetTest, TheSheetSavesNothingBeforeAPolicyWasRead) {
    const Error down = testing::failure("Helper socket call timed out after 15s. ");
    helper.readFailures = {down};
    helper.listFailure = down;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    card.openSettings();
    ASSERT_TRUE(card.settings());
    auto* sheet = card.settings();
    EXPECT_EQ(sheet->lastError(), "The schedule could not be read from the helper; nothing can be saved.");
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    EXPECT_FALSE(sheet->findChild<QWidget*>("scheduleForm")->isVisibleTo(sheet));
    helper.listFailure.reset();
    sheet->save();
    pump();
    EXPECT_TRUE(helper.writes.empty());
    EXPECT_TRUE(sheet->isVisible());
}

// No stored schedule: the helper neither snapshots nor prunes the volume, so
// the card says off and the sheet opens off and without low-space pruning
// (getSchedule answers the defaults, which do both); Save, with nothing or
// one count changed, keeps both off, and so does switching tracking.
TEST_F(VolumeWidgetTest, TheCardAndTheSheetAgreeOnAVolumeWithoutAStoredSchedule) {
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    ASSERT_EQ(card.toggle()->checkState(), Qt::Unchecked);
    card.openSettings();
    ASSERT_TRUE(card.settings());
    auto* sheet = card.settings();
    EXPECT_FALSE(sheet->enabledSwitch()->isChecked());
    EXPECT_FALSE(sheet->pruneCheck()->isChecked());
    sheet->save();
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_FALSE(helper.writes[0].second.enabled);
    EXPECT_FALSE(helper.writes[0].second.pruneOnLowSpace);
    EXPECT_EQ(card.toggle()->checkState(), Qt::Unchecked);

    helper.stored.clear();
    schedules.reloadAll();
    pump();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the sheet closed
    card.openSettings();
    ASSERT_TRUE(card.settings());
    card.settings()->row(SnapshotCadence::daily).stepper->setValue(5);
    card.settings()->save();
    pump();
    ASSERT_EQ(helper.writes.size(), 2u);
    EXPECT_FALSE(helper.writes[1].second.enabled);
    EXPECT_FALSE(helper.writes[1].second.pruneOnLowSpace);
    EXPECT_EQ(helper.writes[1].second.retentionCount(SnapshotCadence::daily), 5);

    helper.stored.clear();
    schedules.reloadAll();
    pump();
    VolumeTrackingCard tracking(context);
    tracking.setVolume(a);
    pump();
    tracking.toggle()->click();
    pump();
    ASSERT_EQ(helper.writes.size(), 3u);
    EXPECT_EQ(helper.writes[2].second.tracked, false);
    EXPECT_FALSE(helper.writes[2].second.pruneOnLowSpace);
}

// Switching automatic snapshots on where nothing is stored stores the one
// default schedule, low-space pruning included, from every place: the
// card's switch, the sheet's "Enable automatic snapshots" (which shows the
// pruning before Save), the setup assistant. The sheet stored it unpruned.
// Switched off again before Save, the sheet is as it opened.
TEST_F(VolumeWidgetTest, SwitchingOnWhereNothingIsStoredStoresTheDefaultScheduleEverywhere) {
    SchedulePolicy expected = SchedulePolicy::defaults().normalized();
    expected.enabled = true;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    const std::vector<std::pair<const char*, std::function<void()>>> surfaces = {
        {"card", [&] { card.toggle()->click(); }},
        {"sheet",
         [&] {
             card.openSettings();
             ASSERT_TRUE(card.settings());
             auto* sheet = card.settings();
             ASSERT_FALSE(sheet->pruneCheck()->isChecked());
             sheet->enabledSwitch()->click();
             EXPECT_TRUE(sheet->pruneCheck()->isChecked()) << "shown before Save";
             sheet->enabledSwitch()->click();
             EXPECT_FALSE(sheet->pruneCheck()->isChecked()) << "off again: as it opened";
             sheet->enabledSwitch()->click();
             sheet->save();
         }},
        {"assistant",
         [&] {
             schedules.change(a.id, [](SchedulePolicy& p) { p = OnboardingModel::appliedPolicy(p, true); });
         }},
    };
    for (const auto& [name, switchOn] : surfaces) {
        SCOPED_TRACE(name);
        helper.stored.clear();
        helper.writes.clear();
        schedules.reloadAll();
        pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last sheet closed
        ASSERT_FALSE(schedules.hasStoredPolicy(a.id));
        switchOn();
        pump();
        ASSERT_EQ(helper.writes.size(), 1u);
        EXPECT_EQ(helper.stored[a.id], expected);
        EXPECT_TRUE(schedules.prunesOnLowSpace(a.id));
    }
}

// The sheet follows the stored schedule while open: switched on elsewhere
// (trune, another administrator), the sheet shows it on, and Save after one
// count changed keeps it on. Each field the user did not touch takes the
// stored value; only the fields the user changed are written.
TEST_F(VolumeWidgetTest, TheSheetFollowsTheStoredScheduleAndSavesOnlyWhatTheUserChanged) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabled = false;
    stored.retention[SnapshotCadence::daily] = 3;
    helper.stored[a.id] = stored;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    card.openSettings();
    ASSERT_TRUE(card.settings());
    QPointer<ScheduleSettingsSheet> sheet(card.settings());
    ASSERT_FALSE(sheet->enabledSwitch()->isChecked());

    helper.stored[a.id].enabled = true;
    helper.stored[a.id].retention[SnapshotCadence::hourly] = 10;
    schedules.reloadAll();  // as on the helper's push
    pump();
    EXPECT_TRUE(card.toggle()->isChecked());
    EXPECT_TRUE(sheet->enabledSwitch()->isChecked());
    EXPECT_EQ(sheet->row(SnapshotCadence::hourly).stepper->value(), 10);
    EXPECT_FALSE(sheet->changedNotice()->isVisibleTo(sheet));

    sheet->row(SnapshotCadence::daily).stepper->setValue(5);
    sheet->save();
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_TRUE(helper.stored[a.id].enabled);
    EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::daily), 5);
    EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::hourly), 10);
    EXPECT_TRUE(!sheet || !sheet->isVisible());
}

// A change stored elsewhere whose push the application has not read yet
// (on its way, or lost until the next list): Save keeps it, for the sheet
// and for the card's switch alike. The store's copy was written back whole.
TEST_F(VolumeWidgetTest, SaveKeepsAChangeStoredElsewhereWhosePushWasNotReadYet) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.enabled = false;
    stored.retention[SnapshotCadence::daily] = 3;
    helper.stored[a.id] = stored;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    card.openSettings();
    ASSERT_TRUE(card.settings());
    QPointer<ScheduleSettingsSheet> sheet(card.settings());
    ASSERT_FALSE(sheet->enabledSwitch()->isChecked());

    helper.stored[a.id].enabled = true;  // no reload: the push is held back
    sheet->row(SnapshotCadence::daily).stepper->setValue(5);
    sheet->save();
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_TRUE(helper.stored[a.id].enabled);
    EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::daily), 5);

    helper.stored[a.id].retention[SnapshotCadence::daily] = 4;  // again unread
    card.toggle()->click();  // switched off from the card
    pump();
    ASSERT_EQ(helper.writes.size(), 2u);
    EXPECT_FALSE(helper.stored[a.id].enabled);
    EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::daily), 4);
}

// A field the user changed that changed in the stored schedule too: the
// sheet says so before anything is saved and keeps the user's value; then
// Save stores the values shown. Where the store learns of the change only
// at Save (its read had failed), that Save writes nothing and the sheet says
// so; the next Save stores.
TEST_F(VolumeWidgetTest, TheSheetSaysWhereTheStoredScheduleChangedAFieldTheUserChanged) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.retention[SnapshotCadence::daily] = 3;
    helper.stored[a.id] = stored;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    for (bool learntAtSave : {false, true}) {
        SCOPED_TRACE(learntAtSave ? "learnt at Save" : "learnt while open");
        helper.stored[a.id] = stored;
        helper.writes.clear();
        schedules.reloadAll();
        pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last sheet closed
        card.openSettings();
        ASSERT_TRUE(card.settings());
        QPointer<ScheduleSettingsSheet> sheet(card.settings());
        ASSERT_TRUE(sheet->isVisible());
        sheet->row(SnapshotCadence::daily).stepper->setValue(5);

        if (learntAtSave) {
            // The store's read fails; the change elsewhere shows at Save.
            helper.readFailures = {testing::failure("Helper socket call timed out after 15s. ")};
            schedules.load(a.id);
            pump();
        }
        helper.stored[a.id].retention[SnapshotCadence::daily] = 2;
        helper.stored[a.id].retention[SnapshotCadence::weekly] = 2;
        if (!learntAtSave) {
            schedules.reloadAll();
            pump();
        } else {
            sheet->save();
            pump();
            EXPECT_TRUE(helper.writes.empty());
            ASSERT_TRUE(sheet);
            EXPECT_FALSE(sheet->saving());
            EXPECT_EQ(sheet->lastError(), "");
        }
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(sheet->changedNotice()->isVisibleTo(sheet));
        EXPECT_EQ(sheet->changedNotice()->text(), "Changed elsewhere while this sheet was open: Daily keep count. "
                                                  "Save stores the values shown here instead.");
        EXPECT_EQ(sheet->row(SnapshotCadence::daily).stepper->value(), 5);
        EXPECT_EQ(sheet->row(SnapshotCadence::weekly).stepper->value(), 2);
        EXPECT_TRUE(helper.writes.empty());

        sheet->save();
        pump();
        ASSERT_EQ(helper.writes.size(), 1u);
        EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::daily), 5);
        EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::weekly), 2);
        EXPECT_TRUE(!sheet || !sheet->isVisible());
    }
}

// A field the user changed stays the user's after the stored value came to
// it: stored as the user's 5 and then 2 elsewhere, the sheet keeps 5, names
// the field, and Save stores 5. The sheet had taken the 5 for untouched, then
// shown 2 with no notice and saved 2. Where the 2 is learnt only at Save
// (the read before it failed), that Save writes nothing and names it too.
TEST_F(VolumeWidgetTest, AFieldTheUserChangedStaysTheUsersAfterTheStoredValueMetIt) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.retention[SnapshotCadence::daily] = 3;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    for (bool learntAtSave : {false, true}) {
        SCOPED_TRACE(learntAtSave ? "learnt at Save" : "learnt while open");
        helper.stored[a.id] = stored;
        helper.writes.clear();
        schedules.reloadAll();
        pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last sheet closed
        card.openSettings();
        ASSERT_TRUE(card.settings());
        QPointer<ScheduleSettingsSheet> sheet(card.settings());
        sheet->row(SnapshotCadence::daily).stepper->setValue(5);

        helper.stored[a.id].retention[SnapshotCadence::daily] = 5;  // elsewhere, the user's value
        schedules.reloadAll();
        pump();
        ASSERT_EQ(schedules.policy(a.id)->retentionCount(SnapshotCadence::daily), 5);
        EXPECT_FALSE(sheet->changedNotice()->isVisibleTo(sheet));

        if (learntAtSave) {
            helper.readFailures = {testing::failure("Helper socket call timed out after 15s. ")};
            schedules.load(a.id);
            pump();
        }
        helper.stored[a.id].retention[SnapshotCadence::daily] = 2;  // and then another value
        if (learntAtSave) sheet->save();
        else schedules.reloadAll();
        pump();
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(helper.writes.empty());
        EXPECT_EQ(sheet->row(SnapshotCadence::daily).stepper->value(), 5);
        EXPECT_TRUE(sheet->changedNotice()->isVisibleTo(sheet));
        EXPECT_EQ(sheet->changedNotice()->text(), "Changed elsewhere while this sheet was open: Daily keep count. "
                                                  "Save stores the values shown here instead.");

        sheet->save();
        pump();
        ASSERT_EQ(helper.writes.size(), 1u);
        EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::daily), 5);
        EXPECT_TRUE(!sheet || !sheet->isVisible());
    }
}

// Opened while the first read runs, the sheet says it could not be read,
// then follows that read: the form shows and Save stores.
TEST_F(VolumeWidgetTest, TheSheetOpenedBeforeTheFirstReadFollowsIt) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.retention[SnapshotCadence::daily] = 3;
    helper.stored[a.id] = stored;
    helper.hold = true;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    card.openSettings();
    ASSERT_TRUE(card.settings());
    QPointer<ScheduleSettingsSheet> sheet(card.settings());
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    EXPECT_EQ(sheet->lastError(), "The schedule could not be read from the helper; nothing can be saved.");
    helper.hold = false;
    helper.release();
    pump();
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_EQ(sheet->lastError(), "");
    EXPECT_TRUE(sheet->findChild<QWidget*>("scheduleForm")->isVisibleTo(sheet));
    EXPECT_TRUE(sheet->enabledSwitch()->isChecked());
    EXPECT_EQ(sheet->row(SnapshotCadence::daily).stepper->value(), 3);
    sheet->row(SnapshotCadence::weekly).on->click();
    sheet->save();
    pump();
    ASSERT_EQ(helper.writes.size(), 1u);
    EXPECT_TRUE(helper.stored[a.id].enabledCadences.count(SnapshotCadence::weekly));
    EXPECT_EQ(helper.stored[a.id].retentionCount(SnapshotCadence::daily), 3);
}

// The helper's refusal of a Save by a user who is not an administrator is
// shown whole: no line of it is cut at the label's top or bottom, and the
// label lies inside the sheet.
TEST_F(VolumeWidgetTest, TheSaveRefusalFitsTheSheet) {
    helper.stored[a.id] = SchedulePolicy::defaults().normalized();
    schedules.load(a.id);
    pump();
    auto sheet = std::make_unique<ScheduleSettingsSheet>(a, helper.stored[a.id], schedules,
                                                         [](const SchedulePolicy&) {});
    sheet->show();
    pump();
    helper.writeFailures.push_back(testing::failure(
        "This operation changes snapshots, volumes or settings, which only an administrator may do. Run it as "
        "root or a member of the \"sudo\" group."));
    sheet->row(SnapshotCadence::weekly).on->click();
    sheet->save();
    pump();
    QLabel* refusal = nullptr;
    for (auto* label : sheet->findChildren<QLabel*>())
        if (label->isVisible() && label->text().startsWith("This operation changes snapshots")) refusal = label;
    ASSERT_TRUE(refusal);
    EXPECT_GE(refusal->height(), refusal->heightForWidth(refusal->width()));
    const QRect shown(refusal->mapTo(sheet.get(), QPoint(0, 0)), refusal->size());
    EXPECT_TRUE(sheet->rect().contains(shown)) << shown.y() << "+" << shown.height() << " in " << sheet->height();
    EXPECT_TRUE(sheet->grab().save(QString::fromStdString(artifactPath("schedule-sheet-refusal.png"))));
}

SchedulePolicy sheetPolicy() {
    SchedulePolicy p;
    p.retention = {{SnapshotCadence::freq, 4}, {SnapshotCadence::hourly, 24}, {SnapshotCadence::daily, 7},
                   {SnapshotCadence::weekly, 4}, {SnapshotCadence::monthly, 1}};
    p.enabledCadences = {SnapshotCadence::freq, SnapshotCadence::hourly, SnapshotCadence::daily};
    p.lowSpaceBytes = 30'000'000'000;
    return p;
}

TEST_F(VolumeWidgetTest, ScheduleSheet) {
    helper.stored[a.id] = sheetPolicy();
    schedules.load(a.id);
    pump();
    std::vector<SchedulePolicy> saved;
    auto sheet = std::make_unique<ScheduleSettingsSheet>(a, sheetPolicy(), schedules,
                                                         [&](const SchedulePolicy& p) { saved.push_back(p); });
    sheet->show();
    // The pruning section says that low-space pruning runs with the schedule off too.
    auto* pruningFooter = sheet->findChild<QLabel*>("pruningFooter");
    ASSERT_TRUE(pruningFooter);
    EXPECT_TRUE(pruningFooter->isVisible());
    EXPECT_TRUE(pruningFooter->text().startsWith(
        "Low-space pruning runs regularly, even when automatic snapshots are off. It removes unprotected snapshots"));
    EXPECT_TRUE(pruningFooter->text().endsWith("Protected and system snapshots are never touched."));
    EXPECT_EQ(sheet->total()->text(), "35 of 64");
    EXPECT_EQ(sheet->gigabytes()->text(), "30");
    EXPECT_FALSE(sheet->row(SnapshotCadence::weekly).stepper->isEnabled());
    EXPECT_FALSE(sheet->row(SnapshotCadence::weekly).keep->isEnabled());  // dimmed

    sheet->row(SnapshotCadence::daily).on->click();
    EXPECT_EQ(sheet->total()->text(), "28 of 64");
    EXPECT_EQ(sheet->row(SnapshotCadence::daily).stepper->value(), 7);
    EXPECT_FALSE(sheet->row(SnapshotCadence::daily).stepper->isEnabled());

    struct Entry {
        const char* text;
        int64_t bytes;
        const char* shown;
    } entries[] = {{"12", 12'000'000'000, "12"}, {"2", 5'000'000'000, "5"}, {"", 5'000'000'000, "5"},
                   {"x", 5'000'000'000, "5"}, {"99999999999", 5'000'000'000, "5"}};
    for (auto& e : entries) {
        sheet->gigabytes()->setText(e.text);
        emit sheet->gigabytes()->editingFinished();
        EXPECT_EQ(sheet->draft().lowSpaceBytes, e.bytes) << e.text;
        EXPECT_EQ(sheet->gigabytes()->text(), e.shown) << e.text;
    }

    // A failed save keeps the sheet and the draft.
    helper.writeFailures.push_back(testing::failure("The schedule store is degraded."));
    sheet->save();
    pump();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->lastError(), "The schedule store is degraded.");
    EXPECT_FALSE(sheet->draft().enabledCadences.count(SnapshotCadence::daily));
    EXPECT_TRUE(saved.empty());

    // onSave gets the helper's policy, not the draft.
    sheet->save();
    pump();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], helper.stored[a.id]);
    EXPECT_EQ(saved[0].lowSpaceBytes, 5'000'000'000);
    EXPECT_FALSE(sheet->isVisible());

    // Counts above the ceiling are a warning in orange; Save stays.
    auto many = sheetPolicy();
    many.retention[SnapshotCadence::hourly] = 54;
    ScheduleSettingsSheet over(a, many, schedules, {});
    EXPECT_EQ(over.total()->text(), "65 of 64");
    EXPECT_EQ(over.total()->palette().color(QPalette::WindowText), tintColor(Tint::orange, &over));
    EXPECT_TRUE(over.saveButton()->isEnabled());

    // Without a monthly entry the row reads what the helper will store.
    auto noMonthly = sheetPolicy();
    noMonthly.retention.erase(SnapshotCadence::monthly);
    ScheduleSettingsSheet fill(a, noMonthly, schedules, {});
    EXPECT_EQ(fill.row(SnapshotCadence::monthly).keep->text(), "1");
}

// A threshold stored in bytes the field cannot show (7,500 MB shows "7"):
// Return or leaving the field as shown keeps it, Save writes it unchanged;
// a value the user types replaces it.
TEST_F(VolumeWidgetTest, TheGigabyteFieldKeepsAStoredThresholdUntilTheUserChangesIt) {
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.lowSpaceBytes = 7'500'000'000;
    helper.stored[a.id] = stored;
    AutomaticSnapshotCard card(context);
    card.setVolume(a);
    pump();
    struct Case {
        const char* typed;  // none: the text as shown
        int64_t saved;
    } cases[] = {{nullptr, 7'500'000'000}, {"7", 7'500'000'000}, {" 7 ", 7'500'000'000}, {"8", 8'000'000'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "as shown");
        helper.stored[a.id] = stored;
        schedules.reloadAll();
        pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last sheet closed
        card.openSettings();
        ASSERT_TRUE(card.settings());
        QPointer<ScheduleSettingsSheet> sheet(card.settings());
        ASSERT_EQ(sheet->gigabytes()->text(), "7");
        sheet->gigabytes()->setFocus();
        if (c.typed) sheet->gigabytes()->setText(c.typed);
        QTest::keyClick(sheet->gigabytes(), Qt::Key_Return);
        pump();
        if (sheet && sheet->isVisible()) sheet->save();  // Return may have pressed Save already
        pump();
        EXPECT_EQ(helper.stored[a.id].lowSpaceBytes, c.saved);
    }
}

TEST_F(VolumeWidgetTest, AddVolumeSheet) {
    auto sheet = new AddVolumeSheet("loop0", "loop0", host, helper);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AddVolumeSheet> guard(sheet);
    sheet->open();
    // Only what the btrfs layer can make is offered: no encrypted or
    // case-insensitive format that the helper would then refuse.
    QStringList formats;
    for (int i = 0; i < sheet->formatPicker()->count(); ++i) formats << sheet->formatPicker()->itemText(i);
    EXPECT_EQ(formats, QStringList{"btrfs"});
    EXPECT_EQ(sheet->formatPicker()->currentText(), "btrfs");
    EXPECT_FALSE(sheet->passphraseField()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->mountField()->placeholderText(), "/media/<name> by default");
    sheet->nameField()->setText("   ");
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    sheet->nameField()->setText(" Work ");
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    sheet->quotaField()->setText("1.5x");
    EXPECT_EQ(sheet->quotaField()->text(), "15");

    helper.createFailure = testing::failure("Quotas are not enabled on this btrfs file system, so a quota cannot be set.");
    sheet->addButton()->click();
    pump();
    EXPECT_EQ(sheet->errorText(), "Quotas are not enabled on this btrfs file system, so a quota cannot be set.");
    EXPECT_EQ(helper.created.back().quota, "15G");
    EXPECT_TRUE(helper.created.back().caseSensitive);
    EXPECT_EQ(helper.created.back().passphrase, std::nullopt);
    EXPECT_TRUE(host.volumeRefreshes.empty());

    helper.createFailure.reset();
    sheet->addButton()->click();
    pump();
    EXPECT_EQ(host.volumeRefreshes, (std::vector<bool>{false}));
    EXPECT_EQ(helper.created.back().name, "Work");
    pump();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guard);  // closed and gone

    // Closing clears the passphrase fields.
    AddVolumeSheet other("loop0", "loop0", host, helper);
    other.passphraseField()->setText("secret");
    other.verifyField()->setText("secret");
    other.reject();
    EXPECT_TRUE(other.passphraseField()->text().isEmpty());
    EXPECT_TRUE(other.verifyField()->text().isEmpty());
}

TEST_F(VolumeWidgetTest, ChangeMountpointSheet) {
    auto unmounted = a;
    unmounted.mountPath.reset();
    ChangeMountpointSheet empty(unmounted, host, helper);
    EXPECT_TRUE(empty.pathField()->text().isEmpty());
    EXPECT_EQ(empty.pathField()->placeholderText(), "/media/alpha");

    ChangeMountpointSheet sheet(a, host, helper);
    sheet.show();
    sheet.pathField()->setText("  /mnt/new place ");
    helper.mountFailure = testing::failure("The mount point must not contain spaces.");
    sheet.changeButton()->click();
    pump();
    EXPECT_EQ(helper.mountCalls.back().mountpoint, "/mnt/new place");
    EXPECT_EQ(sheet.errorText(), "The mount point must not contain spaces.");
    EXPECT_TRUE(host.statusMessages.empty());
    EXPECT_TRUE(sheet.isVisible());

    helper.mountFailure.reset();
    sheet.defaultButton()->click();
    pump();
    EXPECT_EQ(helper.mountCalls.back().mountpoint, std::nullopt);
    EXPECT_EQ(helper.mountCalls.back().bsdName, "loop0s256");
    EXPECT_EQ(sheet.pathField()->text(), "  /mnt/new place ");  // untouched
    EXPECT_EQ(host.statusMessages, (std::vector<QString>{"Mount point updated."}));
    EXPECT_EQ(host.volumeRefreshes, (std::vector<bool>{false}));
    EXPECT_FALSE(sheet.isVisible());

    ChangeMountpointSheet blank(a, host, helper);
    blank.pathField()->setText(" \t");
    blank.changeButton()->click();
    pump();
    EXPECT_EQ(helper.mountCalls.back().mountpoint, std::nullopt);
}

}  // namespace
}  // namespace tr::app
