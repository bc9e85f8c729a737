// The comparison window's header, filter bar, banner, empty states and path
// filter, offscreen; and their screenshots under Xvfb.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/comparison/DiffHeaderBar.hpp"
#include "app/ui/comparison/DiffPathFilterField.hpp"
#include "app/ui/comparison/tests/DiffWindowRig.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/tests/Screenshots.hpp"

namespace tr::app {
namespace {

using namespace testing;

// Under Xvfb the screenshot suite runs alone and makes the application on
// the display first; elsewhere it is offscreen.
QApplication& headerApp() {
    // The instance check confines this branch to the first call under xcb. Once an application
    // exists, a call falls through to offscreenApplication below.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == "xcb" && !QCoreApplication::instance()) {
        // The time zone and the default locale are fixed before the application and any widget
        // exist, because the header prints dates and grouped counts whose text depends on both.
        // tzset() makes the C library take up the changed TZ.
        qputenv("TZ", "UTC");
        ::tzset();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        return guiApplication();
    }
    return offscreenApplication("tr_app_comparison_view_tests");
}

// The view keeps a reference to the rig's services, so a rig must outlive the views opened on it.
// The tests declare the rig first, which makes it the last to be destroyed.
struct Rig : DiffWindowRig {
    // The base class and its members are constructed before this body runs, so the application
    // exists only from here on. Widgets therefore have to be made after the rig.
    Rig() { headerApp(); }
    // A window on the result, its first filtering done.
    std::unique_ptr<SnapshotDiffView> open(std::shared_ptr<const PreparedDiff> result,
                                           DiffRequest request = someRequest()) {
        // The order matters: pump() runs what the constructor queued, answer() then hands in the
        // result, and runAll() does the filtering that the result put on the comparison queue.
        // Without the last step the counts and pages would not yet reflect the rows.
        auto view = std::make_unique<SnapshotDiffView>(request, services);
        pump();
        answer(std::move(result));
        queue.runAll();
        return view;
    }
};

// The texts come in the order added, deleted, modified, replaced, moved. The expected lists in the
// tests below are written in that order.
QStringList chipTexts(const DiffHeaderBar& bar) {
    QStringList out;
    for (auto kind : {Kind::added, Kind::deleted, Kind::modified, Kind::replaced, Kind::moved})
        out << bar.chip(kind)->text();
    return out;
}

// The cut-off flag is set independently of the number of rows, so a tiny result can stand for one
// that reached the helper's cap. The result is moved into prepare() and not touched afterwards.
std::shared_ptr<const PreparedDiff> withTruncation(std::vector<DiffResult::Row> rows, bool truncated) {
    auto result = std::make_shared<DiffResult>();
    result->xidA = 3;
    result->xidB = 7;
    result->rows = std::move(rows);
    result->truncated = truncated;
    return PreparedDiff::prepare(std::move(result));
}

TEST(DiffHeaderRow, NamesTheVolumeAndTheSnapshotsOlderFirst) {
    // Both values run through the same checks, so the names and dates are shown to be independent
    // of the full scan and the badge to depend on it.
    for (bool fullScan : {false, true}) {
        Rig rig;
        auto request = someRequest();
        request.fullScan = fullScan;
        // The angle brackets would vanish as markup if a label or tooltip took the name for rich
        // text. The volume label must be plain text, and the newer snapshot's tooltip must still
        // show its brackets.
        request.volumeName = "Projects <b>";
        // The request names the newer one first; BEFORE is the older.
        request.snapA.name = "later-<i>";
        // This is 86,400 seconds after the other snapshot, exactly one day, so the two date labels
        // must differ in the day: Nov 15 against Nov 14.
        request.snapA.createdAt = Date::fromUnix(1700086400);
        request.snapB.name = "earlier";
        request.snapB.createdAt = Date::fromUnix(1700000000);  // Nov 14, 2023 22:13:20 UTC
        // The view is made directly instead of through open(), so the names, dates and badge are
        // checked before any result has arrived.
        SnapshotDiffView view(request, rig.services);
        view.resize(1000, 640);
        auto& bar = *view.headerBar();
        // The argument picks the side: false is the older snapshot, true the newer. The older one
        // is snapB here, so a header that simply followed the request's order would fail.
        EXPECT_EQ(shownTooltip(bar.snapshotName(false)->toolTip()), "earlier");
        EXPECT_EQ(shownTooltip(bar.snapshotName(true)->toolTip()), "later-<i>");
        EXPECT_TRUE(bar.snapshotDate(false)->text().startsWith("Nov 14, 2023 at ")) << bar.snapshotDate(false)->text().toStdString();
        // 22:13 UTC reads 10:13 on a twelve-hour clock, so this check depends on the UTC time zone
        // and the US English locale.
        EXPECT_TRUE(bar.snapshotDate(false)->text().contains("10:13")) << bar.snapshotDate(false)->text().toStdString();
        EXPECT_TRUE(bar.snapshotDate(true)->text().startsWith("Nov 15, 2023 at "));
        EXPECT_EQ(bar.volumeName()->textFormat(), Qt::PlainText);
        EXPECT_FALSE(bar.volumeIcon()->pixmap().isNull()) << "a volume without a mount path has the generic icon";
        // The view is never shown, so isVisible() would be false for its children. isVisibleTo()
        // tells whether the badge would appear if the view were shown, and the other visibility
        // checks here use it for the same reason.
        EXPECT_EQ(bar.fullScanBadge()->isVisibleTo(&view), fullScan);
        // The badge stays for the window's life, through runs and results.
        pump();
        rig.answer(prepared({row("/a")}, 3, 7));
        EXPECT_EQ(bar.fullScanBadge()->isVisibleTo(&view), fullScan);
    }
}

TEST(DiffHeaderRow, ModePickerAndInspectorButtonWriteTheWindowsState) {
    Rig rig;
    auto view = rig.open(prepared({row("/a"), row("/b", Kind::added)}));
    auto& bar = *view->headerBar();
    EXPECT_TRUE(bar.modeButton(DiffWindowState::Mode::tree)->isChecked());
    EXPECT_EQ(bar.modeButton(DiffWindowState::Mode::tree)->text(), "Tree");
    // A click goes through the window's state, which then turns the page; the next lines check
    // both ends of that path.
    bar.modeButton(DiffWindowState::Mode::unified)->click();
    EXPECT_EQ(view->state().mode(), DiffWindowState::Mode::unified);
    EXPECT_EQ(view->page(), SnapshotDiffView::listPage);
    // The opposite direction: a mode set on the state must move the check mark from one button to
    // the other without a click.
    view->state().setMode(DiffWindowState::Mode::tree);
    EXPECT_TRUE(bar.modeButton(DiffWindowState::Mode::tree)->isChecked());
    EXPECT_FALSE(bar.modeButton(DiffWindowState::Mode::unified)->isChecked());

    EXPECT_TRUE(view->state().inspectorPresented());
    EXPECT_EQ(bar.inspectorButton()->toolTip(), "Show or hide the properties inspector");
    bar.inspectorButton()->click();
    EXPECT_FALSE(view->state().inspectorPresented());
    EXPECT_FALSE(bar.inspectorButton()->isChecked());
    // A second click brings the inspector back, so the button toggles the state and does not
    // merely hide.
    bar.inspectorButton()->click();
    EXPECT_TRUE(view->state().inspectorPresented());
}

TEST(DiffFilterBar, ComesWithTheResultAndBannersACutOffOne) {
    struct Case {
        bool truncated;
        size_t rows;
    };
    // The cut-off case has fewer rows than the complete one, so the banner can only be following
    // the flag and not the row count.
    for (const Case c : {Case{false, 3}, Case{true, 2}}) {
        Rig rig;
        SnapshotDiffView view(someRequest(), rig.services);
        auto& bar = *view.headerBar();
        // Before a result there is nothing to count or filter, so the bar must stay hidden until
        // the answer below.
        EXPECT_FALSE(bar.filterBar()->isVisibleTo(&view));
        pump();
        std::vector<DiffResult::Row> rows;
        for (size_t i = 0; i < c.rows; ++i) rows.push_back(row("/f" + std::to_string(i)));
        rig.answer(withTruncation(rows, c.truncated));
        EXPECT_TRUE(bar.filterBar()->isVisibleTo(&view));
        EXPECT_EQ(bar.truncationBanner()->isVisibleTo(&view), c.truncated);
        // The helper's cap, whatever the result holds.
        EXPECT_TRUE(bar.truncationText()->text().startsWith(
            "This comparison is very large, so only the first 250,000 changes are shown."));
    }
}

// Each step turns one more Ignore category off through its menu item.
TEST(DiffFilterBar, IgnoreMenuMovesRowsFromTheHiddenCountToTheChips) {
    Rig rig;
    // Five of the twelve rows match no rule: three added, one deleted and one modified. The other
    // seven are hidden: two under Spotlight, one more .DS_Store, two in the trash, one fsevents
    // and one document revision.
    auto view = rig.open(prepared({
        row("/a/new.txt", Kind::added),
        row("/b/gone.txt", Kind::deleted),
        row("/c/m.txt", Kind::modified),
        row("/x/.DS_Store.bak", Kind::added),            // not the .DS_Store rule
        row("/x/.TrashFolder/f", Kind::added),           // not the trash rule
        row("/.Spotlight-V100/store.db", Kind::modified),
        row("/.Spotlight-V100/.DS_Store", Kind::modified),  // two rules, hidden once
        row("/x/.DS_Store", Kind::modified),
        row("/Users/u/.Trash/junk", Kind::added),
        row("/Users/u/.Trash", Kind::replaced),
        row("/.fseventsd/0001", Kind::added),
        row("/d/.DocumentRevisions-V100/r", Kind::moved),
    }));
    auto& bar = *view->headerBar();
    // One stage of the walk through the menu: the category to turn off, then what the bar must
    // show afterwards. Without a category the stage checks the state right after opening.
    struct Step {
        std::optional<IgnoreCategory> off;
        QString label;
        QStringList chips;
        QString hidden;  // empty: no notice
        QString tooltip;
        QString count;
    };
    // The stages build on each other, so their order matters. Turning Spotlight off frees only
    // store.db, since the .DS_Store beside it still matches another rule: hidden goes from 7 to 6.
    // Turning .DS_Store off then frees both such files, and modified goes from 2 to 4.
    const Step steps[] = {
        {std::nullopt, "Ignore (5)", {"3 Added", "1 Deleted", "1 Modified", "0 Replaced", "0 Moved"}, "7 hidden",
         "7 changes hidden by the Ignore filter. Click to show them.", "5 of 12"},
        {IgnoreCategory::spotlight, "Ignore (4)", {"3 Added", "1 Deleted", "2 Modified", "0 Replaced", "0 Moved"},
         "6 hidden", "6 changes hidden by the Ignore filter. Click to show them.", "6 of 12"},
        {IgnoreCategory::dsstore, "Ignore (3)", {"3 Added", "1 Deleted", "4 Modified", "0 Replaced", "0 Moved"},
         "4 hidden", "4 changes hidden by the Ignore filter. Click to show them.", "8 of 12"},
        {IgnoreCategory::trashes, "Ignore (2)", {"4 Added", "1 Deleted", "4 Modified", "1 Replaced", "0 Moved"},
         "2 hidden", "2 changes hidden by the Ignore filter. Click to show them.", "10 of 12"},
        {IgnoreCategory::fsevents, "Ignore (1)", {"5 Added", "1 Deleted", "4 Modified", "1 Replaced", "0 Moved"},
         "1 hidden", "1 change hidden by the Ignore filter. Click to show them.", "11 of 12"},
        {IgnoreCategory::docRevisions, "Ignore (0)", {"5 Added", "1 Deleted", "4 Modified", "1 Replaced", "1 Moved"},
         "", "", "12 of 12"},
    };
    for (const auto& s : steps) {
        if (s.off) {
            auto* action = bar.ignoreAction(*s.off);
            // trigger() flips the item, so it must be checked beforehand or the step would turn
            // the category on.
            ASSERT_TRUE(action->isChecked());
            action->trigger();
            // The counts change only once the queue has filtered.
            EXPECT_FALSE(rig.queue.work.empty()) << s.label.toStdString();
            EXPECT_TRUE(view->filteringOverlay()->isVisibleTo(view.get()));
            // Until this runs, the bar still holds the counts of the previous stage and the
            // overlay covers the view.
            rig.queue.runAll();
            EXPECT_FALSE(ignoreCategoryOn(rig.ignore, *s.off));
        }
        const std::string at = s.label.toStdString();
        EXPECT_EQ(bar.ignoreButton()->text(), s.label) << at;
        EXPECT_EQ(chipTexts(bar), s.chips) << at;
        // An empty expected text means that the notice is hidden altogether, which happens once
        // nothing is hidden; its text and tooltip are then not compared.
        EXPECT_EQ(bar.hiddenNotice()->isVisibleTo(view.get()), !s.hidden.isEmpty()) << at;
        if (!s.hidden.isEmpty()) {
            EXPECT_EQ(bar.hiddenNotice()->text(), s.hidden) << at;
            EXPECT_EQ(bar.hiddenNotice()->toolTip(), s.tooltip) << at;
        }
        EXPECT_EQ(bar.countText()->text(), s.count) << at;
    }
    // Stored at once: a later window reads them back.
    DiffFilterSettings later(rig.preferences);
    // These settings are a second object over the same preferences, so they can only know of the
    // changes if the first object wrote them.
    for (auto c : kIgnoreCategories) EXPECT_FALSE(ignoreCategoryOn(later, c));
    // The menu follows a change made elsewhere, such as in another window.
    rig.ignore.setIgnoreTrashes(true);
    // The queue is not run after the change, so the check mark and the number on the button must
    // follow the settings themselves and not a finished filtering.
    EXPECT_TRUE(bar.ignoreAction(IgnoreCategory::trashes)->isChecked());
    EXPECT_EQ(bar.ignoreButton()->text(), "Ignore (1)");
    EXPECT_EQ(bar.ignoreAction(IgnoreCategory::trashes)->text(), "Trashes (/.Trashes, ~/.Trash)");
}

TEST(DiffFilterBar, ChipsToggleTheirKindAndKeepTheirCounts) {
    Rig rig;
    std::vector<DiffResult::Row> rows;
    // With the deleted row below this makes 12,346 rows, enough to tell the ungrouped number on a
    // chip from the grouped one in the count text.
    for (int i = 0; i < 12345; ++i) rows.push_back(row("/many/" + std::to_string(i), Kind::added));
    rows.push_back(row("/gone", Kind::deleted));
    auto view = rig.open(prepared(std::move(rows)));
    auto& bar = *view->headerBar();
    EXPECT_EQ(bar.chip(Kind::added)->text(), "12345 Added");  // chips never group
    EXPECT_EQ(bar.countText()->text(), "12,346 of 12,346");

    // The kinds are turned off one after another with no filtering in between. The state and the
    // check marks must change at once, while the rows wait for the queue.
    for (auto kind : {Kind::added, Kind::deleted, Kind::modified, Kind::replaced, Kind::moved}) {
        EXPECT_TRUE(bar.chip(kind)->isChecked());
        bar.chip(kind)->click();
        EXPECT_FALSE(view->state().kinds().contains(kind));
        EXPECT_FALSE(bar.chip(kind)->isChecked());
    }
    rig.queue.runAll();
    // A chip counts the rows of its kind that the Ignore rules let through, whether or not the
    // chip is on. Only the count text drops to 0.
    EXPECT_EQ(bar.chip(Kind::added)->text(), "12345 Added");
    EXPECT_EQ(bar.chip(Kind::deleted)->text(), "1 Deleted");
    EXPECT_EQ(bar.countText()->text(), "0 of 12,346");
    EXPECT_EQ(view->page(), SnapshotDiffView::emptyPage);
    EXPECT_EQ(view->emptyState()->kind(), DiffEmptyState::Kind::noMatches);
    EXPECT_EQ(view->emptyState()->title()->text(), "No matching changes");
    EXPECT_FALSE(view->emptyState()->action()->isVisibleTo(view->emptyState()));

    // With just this kind back on, the single deleted row is enough to leave the empty page for
    // the tree.
    bar.chip(Kind::deleted)->click();
    rig.queue.runAll();
    EXPECT_TRUE(view->state().kinds().contains(Kind::deleted));
    EXPECT_EQ(bar.countText()->text(), "1 of 12,346");
    EXPECT_EQ(view->page(), SnapshotDiffView::treePage);
}

TEST(DiffEmptyState, SaysWhyNoRowIsShown) {
    struct Case {
        const char* name;
        std::vector<DiffResult::Row> rows;
        KindSet kinds;
        DiffEmptyState::Kind kind;
        QString title;
        QString description;
    };
    const QString ignored = " are hidden by the Ignore filter (search index, trash and other system metadata that "
                            "changes on its own).";
    // The cases fix which reason wins. A result without rows is "no changes" even with the chips
    // off, and one whose rows are all ignored is "only ignored" even then. "No matching" is left
    // for results where at least one row passes the Ignore rules, such as /a in the last case.
    const Case cases[] = {
        {"no rows, every chip off", {}, KindSet::none(), DiffEmptyState::Kind::noChanges, "No changes",
         "The two snapshots have identical filesystem trees."},
        {"one ignored row", {row("/.Spotlight-V100/a")}, KindSet::all(), DiffEmptyState::Kind::onlyIgnored,
         "Only ignored changes", "1 change" + ignored},
        {"two ignored rows", {row("/.Spotlight-V100/a"), row("/x/.DS_Store")}, KindSet::all(),
         DiffEmptyState::Kind::onlyIgnored, "Only ignored changes", "2 changes" + ignored},
        {"ignored rows and every chip off", {row("/.Spotlight-V100/a")}, KindSet::none(),
         DiffEmptyState::Kind::onlyIgnored, "Only ignored changes", "1 change" + ignored},
        {"a shown kind turned off", {row("/a"), row("/.fseventsd/1")}, KindSet::none(),
         DiffEmptyState::Kind::noMatches, "No matching changes",
         "Adjust the kind filters or search to see more results."},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto view = rig.open(prepared(c.rows));
        // The kinds are set after the first filtering, so the queue has to run again before the
        // page and its texts can be read.
        view->state().setKinds(c.kinds);
        rig.queue.runAll();
        EXPECT_EQ(view->page(), SnapshotDiffView::emptyPage) << c.name;
        const auto& empty = *view->emptyState();
        EXPECT_EQ(empty.kind(), c.kind) << c.name;
        EXPECT_EQ(empty.title()->text(), c.title) << c.name;
        EXPECT_EQ(empty.description()->text(), c.description) << c.name;
        EXPECT_EQ(empty.action()->isVisibleTo(&empty), c.kind == DiffEmptyState::Kind::onlyIgnored) << c.name;
    }
}

TEST(DiffEmptyState, ShowIgnoredChangesTurnsEveryCategoryOffAndListsTheRows) {
    // The notice in the filter bar and the button on the empty page must have the same effect, so
    // each goes through the same checks on a fresh rig.
    for (bool fromNotice : {false, true}) {
        Rig rig;
        auto view = rig.open(prepared({row("/.Spotlight-V100/a", Kind::added), row("/.Spotlight-V100/b")}));
        auto& bar = *view->headerBar();
        // Hidden rows are left out of the chips, so all five read 0 although the result has two
        // rows.
        EXPECT_EQ(chipTexts(bar), (QStringList{"0 Added", "0 Deleted", "0 Modified", "0 Replaced", "0 Moved"}));
        EXPECT_TRUE(bar.hiddenNotice()->isVisibleTo(view.get()));
        ASSERT_EQ(view->emptyState()->kind(), DiffEmptyState::Kind::onlyIgnored);
        EXPECT_EQ(view->emptyState()->action()->text(), "Show ignored changes");

        if (fromNotice) bar.hiddenNotice()->click();
        else view->emptyState()->action()->click();
        rig.queue.runAll();
        // Only the Spotlight rule hid anything here, yet the action turns off the other categories
        // as well.
        for (auto c : kIgnoreCategories) EXPECT_FALSE(ignoreCategoryOn(rig.ignore, c));
        EXPECT_EQ(bar.ignoreButton()->text(), "Ignore (0)");
        EXPECT_FALSE(bar.hiddenNotice()->isVisibleTo(view.get()));
        // The second row was given no kind and counts as modified, the default of row().
        EXPECT_EQ(chipTexts(bar), (QStringList{"1 Added", "0 Deleted", "1 Modified", "0 Replaced", "0 Moved"}));
        EXPECT_EQ(view->page(), SnapshotDiffView::treePage);
    }
}

TEST(DiffPathFilterField, ClearButtonComesWithTextAndEmptiesIt) {
    headerApp();
    DiffPathFilterField field;
    EXPECT_EQ(field.edit()->placeholderText(), "Filter paths…");
    EXPECT_EQ(field.width(), 240);
    EXPECT_FALSE(field.clearButton()->isVisibleTo(&field));
    // Records what the field reports to its listeners. Clearing by the button has to arrive as an
    // edit with empty text, or a listener would keep filtering by the old text.
    QStringList edits;
    QObject::connect(&field, &DiffPathFilterField::textEdited, [&](const QString& t) { edits << t; });
    QTest::keyClick(field.edit(), Qt::Key_D);
    EXPECT_TRUE(field.clearButton()->isVisibleTo(&field));
    EXPECT_EQ(field.clearButton()->toolTip(), "Clear");
    field.clearButton()->click();
    EXPECT_EQ(field.text(), "");
    EXPECT_FALSE(field.clearButton()->isVisibleTo(&field));
    EXPECT_EQ(edits, (QStringList{"d", ""}));
}

TEST(DiffPathFilterField, TypedTextFiltersThePathsAfterThePause) {
    Rig rig;
    auto view = rig.open(prepared({row("/Docs/Report.txt"), row("/docs/notes.md"), row("/src/main.cpp"),
                                   row("/new/place", Kind::moved, Type::file, 1, 1, "/old/REPORT")}));
    auto& bar = *view->headerBar();
    auto* field = bar.searchField();
    QTest::keyClicks(field->edit(), "  REPORT ");
    // The state keeps the text exactly as typed, with its spaces. They are trimmed only when the
    // text is applied after the pause.
    EXPECT_EQ(view->state().searchText(), "  REPORT ");
    // One millisecond short of the pause nothing may be applied yet, so the count stays at 4. The
    // next millisecond completes it.
    rig.clock.advance(DiffWindowState::kSearchDebounce - std::chrono::milliseconds(1));
    pump();
    EXPECT_EQ(bar.countText()->text(), "4 of 4");
    rig.clock.advance(std::chrono::milliseconds(1));
    pump();
    EXPECT_EQ(view->state().appliedSearchText(), "REPORT");
    EXPECT_FALSE(rig.queue.work.empty());  // filtered on the comparison queue
    rig.queue.runAll();
    EXPECT_EQ(bar.countText()->text(), "2 of 4");  // the path, and a moved row's old path

    // The window's text drives the field too; clearing lists every row again.
    view->state().setSearchText("main");
    // The field follows the state at once, without waiting for the pause.
    EXPECT_EQ(field->text(), "main");
    // The clock has not moved since "main" was set, so that text is never applied. The filter goes
    // from "REPORT" straight to empty, and the count from 2 to 4.
    field->clearButton()->click();
    EXPECT_EQ(view->state().searchText(), "");
    rig.clock.advance(DiffWindowState::kSearchDebounce);
    pump();
    rig.queue.runAll();
    EXPECT_EQ(bar.countText()->text(), "4 of 4");
}

TEST(DiffHeaderScreenshots, FilterBarBannerAndOnlyIgnored) {
    // The rig comes before the platform check because it makes the application, and platformName()
    // has an answer only once there is one.
    Rig rig;
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "screenshots are taken under Xvfb";
    auto request = someRequest();
    request.fullScan = true;
    request.snapA.name = "2026-12-13-090000-hourly";
    request.snapA.createdAt = Date::fromUnix(1797152400);
    request.snapB.name = "2026-12-14-090000-hourly";
    request.snapB.createdAt = Date::fromUnix(1797238800);
    std::vector<DiffResult::Row> rows;
    // With the four rows of other kinds below, 44 rows pass the Ignore rules; the last two are
    // hidden by them, so the picture includes the hidden notice.
    for (int i = 0; i < 40; ++i) rows.push_back(row("/Projects/site/page" + std::to_string(i) + ".html", Kind::added));
    rows.push_back(row("/Projects/old.txt", Kind::deleted));
    rows.push_back(row("/Projects/plan.md", Kind::modified, Type::file, 100, 180));
    rows.push_back(row("/Projects/swap", Kind::replaced, Type::directory));
    rows.push_back(row("/Projects/b.txt", Kind::moved, Type::file, 5, 5, "/Projects/a.txt"));
    rows.push_back(row("/.Spotlight-V100/store.db"));
    rows.push_back(row("/Projects/.DS_Store"));
    {
        // The block destroys this view before the next one opens on the same rig.
        auto view = rig.open(withTruncation(rows, true), request);
        view->resize(1100, 640);
        // Turning one kind off puts an unchecked chip in the picture. The queue must run before
        // the shot, or the filtering overlay would be in it.
        view->state().setKind(Kind::moved, false);
        rig.queue.runAll();
        shoot(*view, "comparison-filter-bar.png");
    }
    {
        // Each of these rows matches an Ignore rule, so the window opens on the empty page with
        // its button for showing them.
        auto view = rig.open(prepared({row("/.Spotlight-V100/store.db"), row("/.Spotlight-V100/journal", Kind::added),
                                       row("/Projects/.DS_Store")}),
                             request);
        view->resize(1100, 640);
        shoot(*view, "comparison-only-ignored.png");
    }
}

}  // namespace
}  // namespace tr::app
