// The comparison window's models and views, offscreen: texts of sizes,
// totals and progress, the row menus, the outline and list keeping the
// window's selection, and the host's pages.
#include <QTableView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTreeView>

#include <gtest/gtest.h>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"
#include "app/ui/comparison/DiffHeaderBar.hpp"
#include "app/ui/comparison/DiffModels.hpp"
#include "app/ui/comparison/DiffViews.hpp"
#include "app/ui/comparison/SnapshotDiffView.hpp"
#include "app/ui/comparison/tests/DiffWindowRig.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace testing;

// Creates the application that fonts, widgets and models rely on; tests that use a Window get it
// through that constructor instead.
QApplication& app() { return offscreenApplication("tr_app_comparison_view_tests"); }

// Covers which sides of a change the size column shows when one or both sizes are unknown.
TEST(DiffTexts, SizesOfTheListColumn) {
    app();
    struct Case {
        DiffResult::Row row;
        QString text;
    };
    const QString arrow = QString(" ") + QChar(0x2192) + " ";
    // A deleted row without a size gives a dash and a modified one gives a question mark. With
    // just the new size known, a modified row shows the question mark, the arrow and the size,
    // while an added row shows the size alone. The pair 1000 and 1001 gives one size because the
    // two texts are equal, although the numbers are not.
    const Case cases[] = {
        {row("/d", Kind::deleted), QString(QChar(0x2014))},
        {row("/a", Kind::added, Type::file, std::nullopt, 0), byteText(int64_t{0})},
        {row("/m", Kind::modified, Type::file, std::nullopt, 2048), "?" + arrow + byteText(int64_t{2048})},
        {row("/m", Kind::modified), "?"},
        {row("/m", Kind::modified, Type::file, 1000, 1001), byteText(int64_t{1000})},
        {row("/m", Kind::modified, Type::file, 1000, 2000), byteText(int64_t{1000}) + arrow + byteText(int64_t{2000})},
        {row("/v", Kind::moved, Type::file, 5, 5, "/w"), byteText(int64_t{5})},
    };
    for (const auto& c : cases) EXPECT_EQ(diffSizeText(c.row), c.text) << c.row.path;
    // The 1000 and 1001 case rests on this: were the two texts to differ, the column would have to
    // show both with an arrow.
    EXPECT_EQ(byteText(int64_t{1000}), byteText(int64_t{1001}));
}

TEST(DiffTexts, TreeSummaries) {
    app();
    // Sets just the fields a summary is made from: the node's own size, the total over its changed
    // files, and the number of changes.
    auto node = [](Type type, int64_t size, int64_t total, int64_t changes) {
        DiffTree::Node n;
        n.type = type;
        n.fileSize = size;
        n.changedFileSize = total;
        n.changeCount = changes;
        return n;
    };
    // A total of zero is still written out when the folder has changes; the folder with no
    // changes, last below, gives an empty text instead.
    EXPECT_EQ(diffNodeSummary(node(Type::directory, 0, 0, 3)), byteText(int64_t{0}) + QString::fromUtf8(" · 3 changes"));
    EXPECT_EQ(diffNodeSummary(node(Type::directory, 0, 100, 12345)),
              byteText(int64_t{100}) + QString::fromUtf8(" · 12,345 changes"));
    // A link has no size to show, so its count stands alone, here in the singular. The file after
    // it is the reverse: a size and no count.
    EXPECT_EQ(diffNodeSummary(node(Type::symlink, 0, 0, 1)), "1 change");
    EXPECT_EQ(diffNodeSummary(node(Type::file, 42, 42, 1)), byteText(int64_t{42}));
    EXPECT_EQ(diffNodeSummary(node(Type::directory, 0, 0, 0)), "");
}

// Checks the progress page's texts and which of its labels are visible, with and without indexing
// under way.
TEST(DiffTexts, ProgressFollowsTheVolumesIndexing) {
    app();
    struct Case {
        // Without a value no indexing is running, and the title speaks of comparing instead of
        // preparing, even when a full scan was asked for.
        std::optional<IndexProgress> progress;
        bool fullScan;
        QString title;
        QString count;  // empty: hidden
        // Expected to follow fullScan, but looked at only when there is progress, because the
        // explanation is hidden otherwise.
        bool oneOff;
    };
    // With 0 files the count line is hidden; from 1 file on it is shown, and the wording stays
    // "files" for 1 as well.
    const Case cases[] = {
        {std::nullopt, true, "Comparing snapshots…", "", false},
        {IndexProgress{3, 0}, false, "Preparing comparison…", "", false},
        {IndexProgress{3, 12345}, false, "Preparing comparison…", "Scanning snapshot contents: 12,345 files so far",
         false},
        {IndexProgress{3, 1}, true, "Preparing comparison…", "Scanning snapshot contents: 1 files so far", true},
    };
    for (const auto& c : cases) {
        VolumeIndexProgress progress;
        // The view is built before the progress is set, so the texts checked below come from its
        // reaction to a change and not from its constructor. The progress is declared first and so
        // outlives the view that was given it.
        DiffProgressView view(progress, c.fullScan);
        progress.setProgress(c.progress);
        EXPECT_EQ(view.title()->text(), c.title);
        // isVisibleTo asks whether the label would show if the view did. The view itself is never
        // shown, so isVisible would be false in all cases.
        EXPECT_EQ(view.count()->isVisibleTo(&view), !c.count.isEmpty());
        if (!c.count.isEmpty()) {
            EXPECT_EQ(view.count()->text(), c.count);
        }
        EXPECT_EQ(view.explanation()->isVisibleTo(&view), c.progress.has_value());
        if (c.progress) {
            EXPECT_EQ(view.explanation()->text().startsWith("One-off full scan"), c.oneOff);
        }
    }
}

// Calls diffRowMenu directly, with no window, and compares the four parts of the menu one by one.
TEST(DiffRowMenus, RestoreSeveralOnlyFromASelectedRowWithTwoFilesOrMore) {
    // The cases below name rows by their position here: 0 to 2 are files, 3 is the folder, 4 the
    // link and 5 the last file.
    auto p = prepared({row("/f1"), row("/f2"), row("/f3"), row("/dir", Kind::modified, Type::directory),
                       row("/link", Kind::added, Type::symlink), row("/f4")});
    const auto& r = p->result();
    struct Case {
        const char* name;
        std::vector<uint32_t> selected;
        // Empty for a folder that is in the outline merely because something below it changed;
        // such a folder has no change to restore.
        std::optional<uint32_t> row;
        Type type;
        // The same folder, row 3, is offered as a folder to reveal in the outline and as a plain
        // item in the list.
        bool tree;
        // restoreSelected is a number of files, with 0 meaning that the entry is not offered; the
        // other three are yes or no.
        DiffRowMenu menu;
    };
    // Folders and links do not count as files. Selecting 0, 1, 2 and 3 gives 3, since row 3 is the
    // folder; selecting 0 and 4 leaves one file, below the two needed, so the single restore is
    // offered instead. Row 5 lies outside its selection and gets the single restore too. A click
    // on the folder within a selection of two files still offers both files.
    const Case cases[] = {
        {"one of three selected files", {0, 1, 2, 3}, 1, Type::file, true, {false, true, 3, false}},
        {"an unselected file", {0, 1, 2, 3}, 5, Type::file, true, {false, true, 0, true}},
        {"a file and a link", {0, 4}, 0, Type::file, true, {false, true, 0, true}},
        {"an ancestor-only folder", {}, std::nullopt, Type::directory, true, {true, false, 0, false}},
        {"a changed folder", {}, 3, Type::directory, true, {true, false, 0, true}},
        {"a folder in the list", {3}, 3, Type::directory, false, {false, true, 0, true}},
        {"a link in the list", {}, 4, Type::symlink, false, {false, true, 0, true}},
        {"two files and a folder", {0, 1, 3}, 3, Type::directory, false, {false, true, 2, false}},
        {"one file and folders", {0, 3}, 0, Type::file, false, {false, true, 0, true}},
    };
    for (const auto& c : cases) {
        auto m = diffRowMenu(r, c.selected, c.row, c.type, c.tree);
        EXPECT_EQ(m.revealFolder, c.menu.revealFolder) << c.name;
        EXPECT_EQ(m.revealFile, c.menu.revealFile) << c.name;
        EXPECT_EQ(m.restoreSelected, c.menu.restoreSelected) << c.name;
        EXPECT_EQ(m.restoreOne, c.menu.restoreOne) << c.name;
    }
}

// Declared ahead of the view in each test, so the application exists before the view's widgets do,
// and the services handed to the view are destroyed after it.
struct Window : DiffWindowRig {
    Window() { app(); }
};

// Four changes whose positions, 0 to 3, are the row numbers the tests select by. The folders /a,
// /c and /c/deep have no row of their own and enter the tree as ancestors, while /b is itself a
// changed folder.
std::shared_ptr<const PreparedDiff> changes() {
    return prepared({row("/a/one.txt", Kind::added, Type::file, std::nullopt, 10),
                     row("/a/two.txt", Kind::deleted, Type::file, 20), row("/b", Kind::moved, Type::directory),
                     row("/c/deep/x.bin", Kind::modified, Type::file, 1, 2)},
                    3, 7);
}

// Paths and names come from the snapshot: a tooltip shows them as typed,
// never as markup.
TEST(SnapshotDiffView, TooltipsShowOutsideTextAsTyped) {
    // Qt shows a tooltip as rich text when the string looks like markup, so this name would turn
    // into an image unless it is escaped.
    const std::string odd = "/docs/<img src=\"file:///etc/hostname\">.txt";
    // An ampersand contains no tag, but it would come out altered if it were escaped for rich text
    // and then shown as plain text.
    const std::string name = "nightly & kept";
    Window w;
    auto request = someRequest();
    request.snapA.name = name;
    request.snapB.name = name;
    SnapshotDiffView view(request, w.services);
    // The run starts from the event loop, so without this there would be no call for the answer to
    // reach.
    pump();
    w.answer(prepared({row(odd, Kind::added, Type::file, std::nullopt, 10)}, 3, 7));
    w.queue.runAll();
    view.state().setMode(DiffWindowState::Mode::unified);
    struct Case {
        const char* where;
        QString tooltip;
        std::string typed;
    };
    // Column 1 of the list holds the path. The tooltips are read after the answer has been
    // filtered, when the list has its row.
    const Case cases[] = {
        {"the list's path", view.list()->model()->index(0, 1).data(Qt::ToolTipRole).toString(), odd},
        {"the header's older snapshot", view.headerBar()->snapshotName(false)->toolTip(), name},
        {"the header's newer snapshot", view.headerBar()->snapshotName(true)->toolTip(), name},
    };
    // Compares what shownTooltip makes of the string rather than the string itself, which may hold
    // escapes.
    for (const auto& c : cases) EXPECT_EQ(shownTooltip(c.tooltip).toStdString(), c.typed) << c.where;
}

TEST(SnapshotDiffHost, AKeyThatDoesNotDecodeShowsHowToStart) {
    Window w;
    // Covers a window opened with no key at all and one whose key is not valid JSON; both must end
    // on the same page.
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("{not json")}) {
        std::unique_ptr<QWidget> host(makeSnapshotDiffHost(key, w.services));
        EXPECT_EQ(dynamic_cast<SnapshotDiffView*>(host.get()), nullptr);
        // The page without a comparison must keep a usable window size too, since there is no view
        // inside to ask for one.
        EXPECT_GE(host->minimumWidth(), 900);
        EXPECT_GE(host->minimumHeight(), 600);
        bool found = false;
        for (auto* l : host->findChildren<QLabel*>()) found |= l->text() == "No comparison selected";
        EXPECT_TRUE(found);
    }
    // The round trip: a key written by a request must decode again and lead to the real view.
    std::unique_ptr<QWidget> view(makeSnapshotDiffHost(someRequest().key(), w.services));
    EXPECT_NE(dynamic_cast<SnapshotDiffView*>(view.get()), nullptr);
}

// Walks one view through its pages. The answer and the filtering are separate steps held back by
// the rig, which lets the test look at the state between them.
TEST(SnapshotDiffView, ShowsProgressThenTheTreeOrTheListAndAFailureAsPlainText) {
    Window w;
    SnapshotDiffView view(someRequest(), w.services);
    EXPECT_EQ(view.page(), SnapshotDiffView::idlePage);
    pump();  // the run starts with the window's loop
    EXPECT_EQ(view.page(), SnapshotDiffView::progressPage);
    w.answer(changes());
    // The answer alone does not show the tree: its rows are filtered on the held queue first, and
    // the page changes once that has run.
    EXPECT_TRUE(view.state().isFiltering());
    w.queue.runAll();
    EXPECT_FALSE(view.state().isFiltering());
    EXPECT_EQ(view.page(), SnapshotDiffView::treePage);
    view.state().setMode(DiffWindowState::Mode::unified);
    // Changing the mode swaps the page at once, with no turn of the queue, because the filtered
    // rows serve both presentations.
    EXPECT_EQ(view.page(), SnapshotDiffView::listPage);
    EXPECT_EQ(view.list()->model()->rowCount(), 4);

    // With no kinds allowed the filter leaves nothing, which is a page of its own and not a
    // failure.
    view.state().setKinds(KindSet::none());
    w.queue.runAll();
    EXPECT_EQ(view.page(), SnapshotDiffView::emptyPage);

    view.coordinator().run();
    w.answer(Error{"Tessarune", 1, "<b>Could not compare</b>"});
    EXPECT_EQ(view.page(), SnapshotDiffView::failedPage);
    // The error's text contains tags on purpose. A label left to detect the format by itself would
    // render them as bold, so both the literal text and the format are checked.
    bool plain = false;
    for (auto* l : view.findChildren<QLabel*>())
        plain |= l->text() == "<b>Could not compare</b>" && l->textFormat() == Qt::PlainText;
    EXPECT_TRUE(plain);
}

TEST(DiffTreeOutline, KeepsTheWindowsSelectionAndItsOpenFolders) {
    Window w;
    SnapshotDiffView view(someRequest(), w.services);
    pump();
    auto* outline = view.outline();
    auto* label = outline->findChild<QLabel*>("buildingTree");
    ASSERT_NE(label, nullptr);
    // The view is not on screen, so visibility is asked relative to the outline.
    EXPECT_TRUE(label->isVisibleTo(outline));  // before the first tree
    w.answer(changes());
    w.queue.runAll();
    auto* model = outline->model();
    auto* tree = outline->view();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex root = model->index(0, 0);
    EXPECT_EQ(root.data().toString(), "Data");
    EXPECT_TRUE(tree->isExpanded(root));
    EXPECT_EQ(model->rowCount(root), 3);  // a, b, c
    // The 30 is the sum of the two files in /a, 10 for the added one and 20 for the deleted one.
    EXPECT_EQ(model->index(0, 1, root).data().toString(), byteText(int64_t{30}) + QString::fromUtf8(" · 2 changes"));

    // The user selects a file: the window's bindings follow.
    const auto& t = *view.state().tree();
    const QModelIndex one = model->indexOf(t.find("/a/one.txt"));
    // Rows extends the selection over all columns, which matters because selectedRows() in Qt
    // reports only rows that are selected in full.
    tree->selectionModel()->select(one, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(view.state().selectedRow());
    EXPECT_EQ(*view.state().selectedRow(), 0u);
    // The window selects a row: the outline follows.
    view.state().selectRow(3);
    const auto selected = tree->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(model->nodeAt(selected[0]), t.find("/c/deep/x.bin"));

    // Opened folders stay open in the next tree.
    tree->expand(model->indexOf(t.find("/c")));
    EXPECT_TRUE(view.state().expanded().contains("/c"));
    // Hiding the added files builds a new tree, so indexes must be looked up again from its nodes.
    view.state().setKind(Kind::added, false);
    w.queue.runAll();
    const auto& next = *view.state().tree();
    EXPECT_NE(&next, &t);
    // Open folders are remembered by path. /c was expanded above and stays open; /c/deep was not,
    // and stays closed.
    EXPECT_TRUE(tree->isExpanded(model->indexOf(next.find("/c"))));
    EXPECT_FALSE(tree->isExpanded(model->indexOf(next.find("/c/deep"))));
    // The selection does not carry over here as the open folders do, even though the selected file
    // is a modified one and just the added kind was hidden.
    EXPECT_TRUE(tree->selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(view.state().selectedRow());
}

TEST(DiffFlatList, KeepsTheWindowsSelectionAcrossPresentations) {
    Window w;
    SnapshotDiffView view(someRequest(), w.services);
    pump();
    w.answer(changes());
    w.queue.runAll();
    view.state().setMode(DiffWindowState::Mode::unified);
    auto* list = view.list();
    auto* model = list->model();
    EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "CHANGE");
    // Row 1 is the deleted file, and its change column shows the minus sign U+2212, not the ASCII
    // hyphen.
    EXPECT_EQ(model->index(1, 0).data().toString(), QString(QChar(0x2212)));
    EXPECT_EQ(model->index(1, 1).data().toString(), "/a/two.txt");
    auto* sel = list->view()->selectionModel();
    // Select without Clear adds to what is selected, so the second call makes it rows 0 and 2.
    sel->select(model->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    sel->select(model->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(view.state().selectedRows(), (std::vector<uint32_t>{0, 2}));
    // There is a single selected row only while exactly one is selected; with two, the list has
    // both and this is empty.
    EXPECT_FALSE(view.state().selectedRow());
    // Hiding the moved row leaves one selected row, which becomes the row.
    view.state().setKind(Kind::moved, false);
    w.queue.runAll();
    EXPECT_EQ(view.state().selectedRow(), std::optional<uint32_t>(0));
    ASSERT_EQ(sel->selectedRows().size(), 1);
    // The model was filled anew without the moved row, and the view's own selection has to match
    // the window's again.
    EXPECT_EQ(sel->selectedRows()[0].row(), 0);
}

}  // namespace
}  // namespace tr::app
