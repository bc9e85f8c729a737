// The browser's widgets over the scripted endpoint: what the window, the tab,
// the tree, the results and the timeline show. The screenshots run under Xvfb.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QToolButton>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/core/versions/tests/FakeVersionEndpoint.hpp"
#include "app/core/versions/tests/ScriptedLeaseEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/versions/VersionControlView.hpp"
#include "app/ui/versions/VersionTimelinePane.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app::testing {
namespace {

using Type = DiffResult::EntryType;

// The platform must be chosen before the application is created. The fixed US English locale keeps
// formatted text such as "7 sec. ago" the same on each machine.
QApplication& application() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return guiApplication();
}

// Without an xid the version has no snapshot that can serve it, and no snapshot name either; the
// timeline then shows it as gone. The times seen are fixed and 100,000 s apart.
FileVersion version(std::string path, int64_t size, int64_t mtime, std::optional<uint64_t> xid = 1) {
    FileVersion v;
    v.path = std::move(path);
    v.size = size;
    v.mtimeNS = mtime;
    v.snapshotCount = 2;
    v.servingSnapshotXID = xid;
    if (xid) v.servingSnapshotName = "snap-" + std::to_string(*xid);
    v.firstSeenAt = Date::fromUnix(1709647620);
    v.lastSeenAt = Date::fromUnix(1709747620);
    return v;
}

// Ties the scripted helper, a fake clock and recording callbacks together as the services a window
// needs. The callbacks capture this, so a Rig has to stay where it was built and outlive the
// windows that use it.
struct Rig {
    FakeVersionEndpoint helper;
    runtime::FakeClock clock;
    std::vector<std::string> shownInFileManager;
    std::vector<std::string> released;
    // Declared after the members it is given, so they are constructed first. The default "now" is
    // a fixed time, 100,000 s after the versions were last seen, and does not follow the clock.
    VersionControlServices services{helper, clock,
                                    [this](const std::string& p) { shownInFileManager.push_back(p); },
                                    [this](const std::string& h) { released.push_back(h); },
                                    [] { return Date::fromUnix(1709847620); }};
    // The application has to exist before any widget, which is why the tests create the Rig before
    // their windows.
    Rig() {
        application();
        // Four entries at the root; with the two in /Projects an opened tree has six rows.
        helper.listings.emplace("/", std::vector{folder("/Projects"), entry("/notes.txt", Type::file, false, true, 2048),
                                                 entry("/old report.pdf", Type::file, true, false, 4096),
                                                 entry("/photo.jpg", Type::file, false, false, 123456)});
        helper.listings.emplace("/Projects", std::vector{entry("/Projects/plan.md", Type::file, false, false, 900),
                                                         entry("/Projects/gone.txt", Type::file, true, false, 10)});
        // Newest first. The last two share size and time but differ in path, which makes a rename;
        // the oldest has no snapshot left to serve it.
        helper.versions.emplace(
            "/Projects/plan.md",
            FileVersionsPayload{FileVersionsPayload::Status::ok, true,
                                {version("/Projects/plan.md", 900, 3), version("/Projects/plan.md", 700, 2),
                                 version("/plan-old.md", 700, 2, std::nullopt)}});
    }
    // One answer can lead to the next request, for example a folder's listing after the root's, so
    // it answers in rounds until none is pending. The limit of 10 rounds ends a loop of endless
    // requests without reporting a failure.
    void settle() {
        for (int i = 0; i < 10 && !helper.pending.empty(); ++i) {
            helper.answerAll();
            pump();
        }
    }
};

TEST(VersionControlWindowView, WithoutARequestSaysNoVolume) {
    Rig rig;
    // Both a key that does not parse and a well-formed one that lacks the other fields must give
    // no request.
    for (const auto& key : std::vector<std::string>{"not json", R"({"volumeName":"x"})"}) {
        VersionControlWindow window(rig.services, VersionControlRequest::fromKey(key));
        EXPECT_EQ(window.view(), nullptr);
        auto labels = window.findChildren<QLabel*>();
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "No Volume"; }));
    }
}

// A placeholder's wrapped subtitle gets the height its lines need, also in
// a narrow pane.
TEST(VersionControlWindowView, PlaceholderSubtitlesAreNotCutOff) {
    Rig rig;
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    // The caller owns the returned widget; the last two arguments hand back its labels for
    // measuring.
    std::unique_ptr<QWidget> box(unavailableContent(
        "Version History Unavailable",
        "The background service did not answer in time. Check that it is running, then try again; the versions "
        "of this item stay in the snapshots meanwhile.",
        nullptr, &title, &subtitle));
    // Narrow enough that the subtitle has to wrap.
    box->resize(240, 400);
    box->show();
    pump();
    ASSERT_TRUE(subtitle);
    // heightForWidth() is the height the wrapped text needs at the width it was given; a smaller
    // label would cut off lines.
    EXPECT_GE(subtitle->height(), subtitle->heightForWidth(subtitle->width())) << subtitle->width();
    // Guards the check above, which a subtitle that never wrapped would pass as well.
    EXPECT_GT(subtitle->height(), subtitle->fontMetrics().lineSpacing() * 2) << "several lines";
}

// A row's age follows the clock: "7 sec. ago" had stayed until the rows
// were built again. Only labels change; the helper is asked nothing.
TEST(VersionControlWindowView, TheRowsAgesFollowTheClock) {
    Rig rig;
    // Replaces the Rig's fixed time with the fake clock, so that advancing the clock also moves
    // "now".
    rig.services.now = [&rig] { return Date::fromTimePoint(rig.clock.now()); };
    auto recent = version("/Projects/plan.md", 900, 3);
    recent.lastSeenAt = Date::fromTimePoint(rig.clock.now() - std::chrono::seconds(7));
    // The Rig already holds versions for this path; emplace() would keep those.
    rig.helper.versions.insert_or_assign("/Projects/plan.md",
                                         FileVersionsPayload{FileVersionsPayload::Status::ok, true, {recent}});
    VersionControlWindow window(rig.services, VersionControlRequest{"v", "Data", "/srv/data", "/Projects/plan.md"});
    window.resize(900, 560);
    window.show();
    rig.settle();
    // Returns the text of the one label that ends in " ago". With none or several it returns their
    // number, so a failed comparison says what was found.
    auto age = [&] {
        std::vector<std::string> ages;
        for (auto* label : window.view()->timelinePane()->timelineContent()->findChildren<QLabel*>())
            if (label->text().endsWith(" ago")) ages.push_back(label->text().toStdString());
        return ages.size() == 1 ? ages[0] : "ages: " + std::to_string(ages.size());
    };
    ASSERT_EQ(age(), "7 sec. ago");
    // Taken once the window has settled; the same count at the end shows that new ages cost no
    // request.
    const size_t calls = rig.helper.log.size();
    // The steps add up: 7 + 40 = 47 s, + 13 = 60 s, + 3600 = 3660 s, + 120 = 3780 s, + 3600 = 7380
    // s. Units are rounded down, so 3780 s is still one hour and 7380 s is two.
    for (auto [step, shown] : {std::pair{std::chrono::seconds(40), "47 sec. ago"},
                               std::pair{std::chrono::seconds(13), "1 min. ago"},
                               std::pair{std::chrono::seconds(3600), "1 hr. ago"},
                               std::pair{std::chrono::seconds(120), "1 hr. ago"},
                               std::pair{std::chrono::seconds(3600), "2 hr. ago"}}) {
        rig.clock.advance(step);
        pump();
        EXPECT_EQ(age(), shown);
    }
    EXPECT_EQ(rig.helper.log.size(), calls);
}

// The request names a file inside a folder. The window has to open that folder, select the file
// and load its versions without a click.
TEST(VersionControlWindowView, RevealsTheFocusAndShowsItsTimeline) {
    Rig rig;
    VersionControlWindow window(rig.services, VersionControlRequest{"v", "Data", "/srv/data", "/Projects/plan.md"});
    window.resize(900, 560);
    window.show();
    rig.settle();
    EXPECT_EQ(window.windowTitle(), "Version Control: Data");
    auto* view = window.view();
    auto* tree = view->tree();
    // Four rows at the root and the two below /Projects, which was opened to reach the focus.
    EXPECT_EQ(tree->model()->rowCount(), 6);
    EXPECT_EQ(tree->currentIndex().data(VersionBrowserModel::PathRole).toString(), "/Projects/plan.md");
    auto* pane = view->timelinePane();
    EXPECT_EQ(pane->headerTitle(), "plan.md");
    EXPECT_EQ(pane->headerPath(), "/Projects/plan.md");
    auto titles = pane->timelineContent()->findChildren<QLabel*>("versionTitle");
    ASSERT_EQ(titles.size(), 3);
    // Numbers count up from the oldest, so the newest of three, shown first, is version 3.
    EXPECT_EQ(titles[0]->text(), "Version 3");
    EXPECT_EQ(titles[2]->text(), "Version 1");
    auto badges = pane->timelineContent()->findChildren<QLabel*>("changeBadge");
    ASSERT_EQ(badges.size(), 3);
    // Each badge compares a version with the next older one: 900 against 700 bytes is an edit, the
    // same size and time under another path is a rename, and the oldest has nothing to compare
    // with.
    EXPECT_TRUE(badges[0]->text().startsWith("Content edited ("));
    EXPECT_EQ(badges[1]->text(), "Renamed from plan-old.md");
    EXPECT_EQ(badges[2]->text(), "First captured");
    EXPECT_EQ(pane->timelineContent()->findChildren<QWidget*>("versionGone").size(), 1);
    // The version that is gone has no file to drag, so two of the three rows have a handle.
    EXPECT_EQ(pane->timelineContent()->findChildren<QWidget*>("versionDragHandle").size(), 2);
    // Only the oldest row has no line below its marker.
    EXPECT_EQ(pane->timelineContent()->findChildren<QWidget*>("marker").size(), 1);
    auto* show = pane->timelineContent()->findChild<QPushButton*>("showLiveItem");
    ASSERT_NE(show, nullptr);
    show->click();
    // The path handed over is the live one: the mount point "/srv/data" followed by the item's
    // path in the volume.
    EXPECT_EQ(rig.shownInFileManager, std::vector<std::string>{"/srv/data/Projects/plan.md"});

    // Clicking a folder's disclosure closes it.
    const QRect projects = tree->visualRect(tree->model()->index(view->browser().rowOf("/Projects"), 0));
    // The click goes to the viewport, which receives a tree's mouse events, and its place comes
    // from the delegate's own geometry at depth 0.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      VersionRowDelegate::disclosureRect(projects, 0).center());
    // The two rows below /Projects are gone: 6 - 2 = 4.
    EXPECT_EQ(tree->model()->rowCount(), 4);
    // Typing in the toolbar's field searches; results replace the tree.
    rig.helper.searches.emplace("gone", SortedSearchResult{{entry("/Projects/gone.txt", Type::file, true)}, true});
    window.searchField()->setText("gone");
    // The search waits for a pause in typing, measured on the fake clock; without this step no
    // request would go out for settle() to answer.
    rig.clock.advance(VersionBrowserModel::kSearchDebounce);
    pump();
    rig.settle();
    EXPECT_EQ(view->results()->model()->rowCount(), 1);
    // The scripted result is marked as having further matches, so the hint must show beside its
    // single row.
    EXPECT_FALSE(view->findChild<QLabel*>("moreMatches")->isHidden());
    EXPECT_TRUE(view->findChild<QLabel*>("noMatches")->isHidden());
}

TEST(VersionControlWindowView, ARefreshWithTheSameVersionsKeepsTheTimelineRows) {
    Rig rig;
    const VersionControlRequest request{"v", "Data", "/srv/data", "/Projects/plan.md"};
    VersionControlWindow window(rig.services, request);
    window.show();
    rig.settle();
    auto* view = window.view();
    // Guarded, so the test can tell kept rows from deleted ones without touching freed memory.
    QPointer<QWidget> rows = view->timelinePane()->timelineContent();
    ASSERT_TRUE(rows);
    // The tree lists its folders again and re-selects the item; then the
    // timeline loads again on a new refresh signal with the same answer.
    view->browser().refreshFromButton();
    rig.settle();
    // A different refresh signal with an unchanged request makes the versions load once more.
    view->browser().present(request, {"after-snapshot"});
    rig.settle();
    // The same widget and not an equal one: rebuilding would replace the rows under the user
    // although nothing changed.
    EXPECT_EQ(view->timelinePane()->timelineContent(), rows.data());
    EXPECT_TRUE(rows);
    // A new version is new rows.
    rig.helper.versions.insert_or_assign(
        "/Projects/plan.md", FileVersionsPayload{FileVersionsPayload::Status::ok, true,
                                                 {version("/Projects/plan.md", 1000, 4), version("/Projects/plan.md", 900, 3)}});
    // The answer now differs, so the content must be a new widget with two rows.
    view->browser().present(request, {"another-snapshot"});
    rig.settle();
    EXPECT_NE(view->timelinePane()->timelineContent(), rows.data());
    EXPECT_EQ(view->timelinePane()->timelineContent()->findChildren<QLabel*>("versionTitle").size(), 2);
}

// The rows' open and compare controls reach the window's leases and sheets;
// the spinner and the red line follow the action they belong to.
TEST(VersionControlWindowView, RowsOpenAndCompareVersionsThroughTheWindowsLeases) {
    Rig rig;
    ScriptedLeaseEndpoint mounts;
    SnapshotMountLeases leases(mounts, rig.clock, [](const std::string&) {});
    std::vector<std::string> previews;
    std::vector<VersionComparison> comparisons;
    // Goes to the real lease keeper instead of the Rig's list, so hiding the window below has an
    // effect that can be counted.
    rig.services.releaseMounts = [&](const std::string& holder) { leases.release(holder); };
    // Stand in for the preview and compare sheets and record what each would have been opened
    // with.
    rig.services.open = {&leases, [&](QWidget*, const std::string& p) { previews.push_back(p); },
                         [&](QWidget*, const VersionComparison& c) { comparisons.push_back(c); }};
    VersionControlWindow window(rig.services, VersionControlRequest{"v", "Data", "/srv/data", "/Projects/plan.md"});
    window.resize(900, 560);
    window.show();
    rig.settle();
    auto* pane = window.view()->timelinePane();
    // These row pointers are used to the end of the test, which works as long as the timeline is
    // not rebuilt.
    auto rows = pane->timelineContent()->findChildren<QWidget*>("versionRow");
    ASSERT_EQ(rows.size(), 3);
    // A row without a compare menu gives an empty list.
    auto menuItems = [](QWidget* row) {
        std::vector<std::string> items;
        if (auto* b = row->findChild<QToolButton*>("compareMenu"))
            for (auto* a : b->menu()->actions()) items.push_back(a->text().toStdString());
        return items;
    };
    // The newest has both; the middle one's previous is gone; the oldest, gone, offers nothing.
    EXPECT_EQ(menuItems(rows[0]), (std::vector<std::string>{"With Previous Version", "With Current"}));
    EXPECT_EQ(menuItems(rows[1]), std::vector<std::string>{"With Current"});
    // No button at all, not a disabled one, for a version that cannot be opened.
    EXPECT_EQ(rows[2]->findChild<QPushButton*>("quickLookVersion"), nullptr);
    EXPECT_NE(pane->timelineContent()->findChild<QPushButton*>("compareLiveWithPrevious"), nullptr);

    // One flag per row. A row without a progress bar counts as false, and isVisibleTo(row) asks
    // about the bar's own state, whatever hides the row.
    auto spinners = [&] {
        std::vector<bool> shown;
        for (auto* row : rows) shown.push_back(row->findChild<QProgressBar*>("versionBusy") &&
                                               row->findChild<QProgressBar*>("versionBusy")->isVisibleTo(row));
        return shown;
    };
    // Keeps the mount unanswered, so the spinner can be seen between the click and the answer.
    mounts.hold = true;
    rows[1]->findChild<QPushButton*>("quickLookVersion")->click();
    EXPECT_EQ(spinners(), (std::vector<bool>{false, true, false}));
    mounts.answer();
    EXPECT_EQ(spinners(), (std::vector<bool>{false, false, false}));
    // The preview opens the file below the mounted snapshot, not the live one.
    EXPECT_EQ(previews, std::vector<std::string>{pathOf(1) + "/Projects/plan.md"});
    // The lease stays with the window's holder after the sheet has opened, as the file is readable
    // only while the snapshot is mounted.
    EXPECT_EQ(leases.holders({"v", 1}), std::set<std::string>{window.view()->browser().mountHolder()});

    // A refused mount: no sheet, the helper's sentence in red, no spinner.
    auto* error = pane->timelineContent()->findChild<QLabel*>("openError");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isHidden());
    // The snapshot has to be given back first; with the lease still held, the next action could
    // use that mount and never meet the scripted error.
    leases.release(window.view()->browser().mountHolder());
    mounts.hold = false;
    mounts.answer();
    mounts.mountErrors.emplace(1, Error{kTessaruneErrorDomain, 1003, "Snapshot no longer exists", {}, {}, {}});
    // The second action is "With Current", as the menu check above established.
    rows[0]->findChild<QToolButton*>("compareMenu")->menu()->actions()[1]->trigger();
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), "Snapshot no longer exists");
    EXPECT_EQ(spinners(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(comparisons.empty());

    // Hiding the window gives back every lease of its holder.
    mounts.mountErrors.clear();
    // Browsing takes a lease too, which leaves something for hide() to release.
    rows[0]->findChild<QPushButton*>("browseInSnapshot")->click();
    EXPECT_EQ(rig.shownInFileManager, std::vector<std::string>{pathOf(1) + "/Projects/plan.md"});
    EXPECT_EQ(leases.leaseCount(), 1u);
    window.hide();
    EXPECT_EQ(leases.leaseCount(), 0u);
}

TEST(VersionControlWindowView, ErrorsAndUnavailableContentAreShownAsPlainText) {
    Rig rig;
    // The tags stand for any text from the helper that looks like markup.
    rig.helper.indexed = Error{"Test", 1, "<b>helper</b> gone"};
    VersionControlWindow window(rig.services, VersionControlRequest{"v", "Data", "/srv/data", {}});
    window.show();
    rig.settle();
    auto labels = window.findChildren<QLabel*>();
    auto text = [&](const QString& t) {
        // The label must really be on screen; text in a hidden placeholder does not count.
        return std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == t && l->isVisible(); });
    };
    EXPECT_TRUE(text("Version Control Unavailable"));
    EXPECT_TRUE(text("Tessarune could not verify an owned indexed snapshot: <b>helper</b> gone"));
    for (auto* l : labels)
        if (!l->text().isEmpty()) {
            // Qt's default, AutoText, would read such tags as formatting, so each label that has
            // text must be set to plain text explicitly.
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        }
}

TEST(VersionControlWindowView, TreeAndResultTooltipsShowPathsAsText) {
    Rig rig;
    // A legal file name that Qt would take for rich text in a tooltip.
    const std::string odd = "/<img src=x>.txt";
    rig.helper.listings.insert_or_assign("/", std::vector{entry(odd)});
    rig.helper.searches.emplace("img", SortedSearchResult{{entry(odd)}, false});
    VersionControlWindow window(rig.services, VersionControlRequest{"v", "Data", "/srv/data", {}});
    window.show();
    rig.settle();
    auto* view = window.view();
    auto* results = view->results();
    window.searchField()->setText("img");
    rig.clock.advance(VersionBrowserModel::kSearchDebounce);
    pump();
    rig.settle();
    // The expected value comes from the shared helper for plain tooltips, so the test pins that
    // both models use it and not how it escapes.
    const QString shown = snapshots::plainTooltip(QString::fromStdString(odd));
    // The tree and the results have models of their own, and each must protect its tooltips.
    for (auto* model : {view->tree()->model(), results->model()}) {
        ASSERT_EQ(model->rowCount(), 1);
        EXPECT_EQ(model->index(0, 0).data(Qt::ToolTipRole).toString(), shown);
    }
}

TEST(VersionControlTabView, KeepsEachVolumesTreeAcrossSwitchesAndHiding) {
    Rig rig;
    QWidget host;
    auto* tab = new VersionControlTab(rig.services, &host);
    tab->present({"v", "Data", "/srv/data", {}}, {});
    host.show();
    rig.settle();
    // Used again after another volume was shown, so the first volume's browser has to survive the
    // switch.
    auto& browser = tab->view()->browser();
    browser.toggleFolder("/Projects");
    rig.settle();
    // The selection and the open folder are the state that must still be there after hiding and
    // switching.
    browser.select("/Projects/gone.txt");
    EXPECT_TRUE(tab->view()->findChild<QLineEdit*>("versionSearch"));
    // Hidden (the Snapshots tab) and shown again: the same tree, refreshed.
    tab->hide();
    // Hiding gives the mounts back once, although the tree stays in memory.
    EXPECT_EQ(rig.released.size(), 1u);
    // Emptied so that the count below covers only what showing the tab again asks for.
    rig.helper.log.clear();
    tab->show();
    rig.settle();
    EXPECT_EQ(browser.selection(), "/Projects/gone.txt");
    EXPECT_EQ(tab->view()->tree()->model()->rowCount(), 6);
    // One listing for the root and one for the open folder: the refresh repeats what is open and
    // nothing more.
    EXPECT_EQ(rig.helper.count("list"), 2u);
    // Another volume starts afresh; coming back restores.
    rig.helper.listings.insert_or_assign("/", std::vector{entry("/other.txt")});
    tab->present({"w", "Other", "/srv/other", {}}, {});
    rig.settle();
    EXPECT_EQ(tab->view()->tree()->model()->rowCount(), 1);
    // With nothing selected in the new volume, the pane falls back to its general title.
    EXPECT_EQ(tab->view()->timelinePane()->headerTitle(), "Version History");
    tab->present({"v", "Data", "/srv/data", {}}, {});
    rig.settle();
    EXPECT_EQ(browser.selection(), "/Projects/gone.txt");
    EXPECT_EQ(tab->view()->timelinePane()->headerTitle(), "gone.txt");
}

// ---- What users see, under Xvfb.

void shoot(QWidget& w, const std::string& name) {
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(QString::fromStdString(artifactPath(name))));
}

TEST(VersionControlScreenshots, WindowTabUnavailableResultsAndNoVolume) {
    Rig rig;
    // Asked after the Rig is built, because the platform is known once the application exists.
    // Elsewhere the case is skipped, not failed.
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "screenshots are taken under Xvfb";
    {
        VersionControlWindow window(rig.services, VersionControlRequest{"v", "Data", "/srv/data", "/Projects/plan.md"});
        window.resize(980, 600);
        window.show();
        rig.settle();
        shoot(window, "versions-window.png");
        std::vector<VersionControlItem> many;
        // Enough results for a long scrolling list, with every third one marked as deleted-style
        // entries are in the Rig, so both looks appear in the picture.
        for (int i = 0; i < 2000; ++i) many.push_back(entry("/Projects/report " + std::to_string(i) + ".txt", Type::file, i % 3 == 0));
        rig.helper.searches.emplace("report", SortedSearchResult{many, true});
        window.searchField()->setText("report");
        rig.clock.advance(VersionBrowserModel::kSearchDebounce);
        pump();
        rig.settle();
        shoot(window, "versions-results.png");
    }
    {
        QWidget host;
        host.resize(900, 560);
        auto* layout = new QVBoxLayout(&host);
        auto* tab = new VersionControlTab(rig.services, &host);
        layout->addWidget(tab);
        // The request has no focus path, so the folder has to be opened by hand below.
        tab->present({"v", "Data", "/srv/data", {}}, {});
        host.show();
        rig.settle();
        tab->view()->browser().toggleFolder("/Projects");
        rig.settle();
        shoot(host, "versions-tab.png");
    }
    // Two ways of having no versions to show: false is a proper answer that there is no index yet,
    // while an Error means the question itself failed.
    for (const auto& [indexed, file] : std::vector<std::pair<Result<bool>, std::string>>{
             {false, "versions-not-ready.png"}, {Error{"Test", 1, "The helper is not running."}, "versions-unavailable.png"}}) {
        // A Rig of its own, so the scripted answer does not reach the other pictures.
        Rig r;
        r.helper.indexed = indexed;
        VersionControlWindow window(r.services, VersionControlRequest{"v", "Data", "/srv/data", {}});
        window.resize(900, 560);
        window.show();
        r.settle();
        shoot(window, file);
    }
    // Without a request the window needs nothing from the helper, so there is no settle() here.
    VersionControlWindow none(rig.services, std::nullopt);
    shoot(none, "versions-no-volume.png");
}

}  // namespace
}  // namespace tr::app::testing
