// The browser's state: start-up, folder loading, refresh, reveal, the
// embedded store, the rows, the selection and the search.
#include <gtest/gtest.h>

#include <QLocale>

#include "app/core/versions/VersionBrowserModel.hpp"
#include "app/core/versions/tests/FakeVersionEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app::testing {
namespace {

// The collator follows the default locale; the C locale compares code points.
const bool kLocale = (QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)), true);

using Type = DiffResult::EntryType;

// Keeps the paths in their given order and drops the rest of each item, so a test that cares about
// the deleted flag has to check it separately.
std::vector<std::string> paths(const std::vector<VersionControlItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
}

// Draws the visible tree as text, two spaces per level and then the path: "    /a/b/c.txt" is a
// row of depth 2. One comparison thus checks order, nesting and which folders are open. The root
// has no row of its own; its children are depth 0.
std::vector<std::string> rows(const VersionBrowserModel& m) {
    std::vector<std::string> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out.push_back(std::string(size_t(m.depthAt(r)) * 2, ' ') + m.itemAt(r).path);
    return out;
}

// The two orders differ on purpose. In a folder, digits count as numbers and case is ignored:
// file2 comes before file10, apple before Banana. In search results plain code points decide: 'Z'
// (0x5A) sorts before 'a' (0x61), and file10 before file9 because '1' is less than '9'.
TEST(VersionOrders, FoldersByNameNumbersAndNoCaseSearchesByScalars) {
    // The initializer of kLocale sets the default locale as a side effect and yields true; reading
    // it here ties the test to that setting.
    ASSERT_TRUE(kLocale);
    EXPECT_EQ(paths(sortedFolderListing({entry("/file10"), entry("/Banana"), entry("/file2"), entry("/apple")})),
              (std::vector<std::string>{"/apple", "/Banana", "/file2", "/file10"}));
    // Equal names keep the helper's order (two items with one path text).
    auto twins = sortedFolderListing({entry("/a", Type::file, true), entry("/a", Type::file, false)});
    // Only the deleted flag tells the twins apart. The deleted one went in first, so an unstable
    // sort could swap them.
    EXPECT_TRUE(twins[0].isDeleted);
    EXPECT_EQ(paths(sortedSearchItems({entry("/alpha"), entry("/file9"), entry("/Zeta"), entry("/file10")})),
              (std::vector<std::string>{"/Zeta", "/alpha", "/file10", "/file9"}));
    // Composed and decomposed forms sort as one; the helper's order stays.
    auto forms = sortedSearchItems({entry("/e\u0301", Type::file, true), entry("/f"), entry("/\u00e9")});
    // By its raw code points "e" plus U+0301 would sort before "/f", since 'e' is less than 'f'.
    // Coming after it shows that the comparison uses the composed letter U+00E9, which is greater
    // than 'f'. Both forms then compare equal and stay in input order.
    EXPECT_EQ(paths(forms), (std::vector<std::string>{"/f", "/e\u0301", "/\u00e9"}));
}

TEST(VersionOrders, ARefreshListsEveryLoadedFolderButTheRoot) {
    // One empty listing serves all the entries: the keys alone decide the result, and a folder
    // with no items still counts as loaded.
    auto listing = std::make_shared<const std::vector<VersionControlItem>>();
    EXPECT_TRUE(foldersToRefresh({{"/", listing}}).empty());
    EXPECT_EQ(foldersToRefresh({{"/", listing}, {"/b", listing}, {"/a", listing}}),
              (std::vector<std::string>{"/a", "/b"}));
}

// One model on a scripted helper and a hand-driven clock. The model is declared last, so it is
// destroyed before the helper, clock and store it was given by reference.
struct Browser {
    FakeVersionEndpoint helper;
    runtime::FakeClock clock;
    VersionBrowseStore store;
    std::unique_ptr<VersionBrowserModel> model;

    // True builds the embedded tab, which takes its request through present() and uses the store;
    // false builds a window, which takes it through setRequest().
    explicit Browser(bool embedded = false) {
        ensureApplication();
        model = std::make_unique<VersionBrowserModel>(helper, clock, embedded, store);
        // The root's items are scripted out of order, /z.txt before /gone.txt, so the expected
        // rows also show that the model sorts what the helper sends. Below it lies a chain /a,
        // /a/b, /a/b/d, deep enough for a reveal to need several listings.
        helper.listings.emplace("/", std::vector{folder("/a"), entry("/z.txt", Type::file, false, true, 10),
                                                 entry("/gone.txt", Type::file, true)});
        helper.listings.emplace("/a", std::vector{folder("/a/b"), entry("/a/x.txt")});
        helper.listings.emplace("/a/b", std::vector{entry("/a/b/c.txt", Type::file, true), folder("/a/b/d")});
        // A successful listing with no items, so /a/b/d can be opened without an error and without
        // rows below it.
        helper.listings.emplace("/a/b/d", std::vector<VersionControlItem>{});
    }
    // Runs start-up to its end: the request must be set before appear(), and answerAll() then
    // serves the availability check, the root listing and the listings of a reveal. A test that
    // needs a state in between calls present() and appear() itself and answers step by step.
    void open(std::optional<std::string> focus = {}, std::string volume = "v") {
        VersionControlRequest r{volume, "Data", "/srv/data", std::move(focus)};
        if (model->embedded())
            model->present(r, {});
        else
            model->setRequest(r);
        model->appear();
        helper.answerAll();
    }
    // Moves the clock by the whole debounce, so the search is due when this returns. Its answer
    // stays pending until the test calls answerAll() or takes the call out.
    void typeSearch(const QString& text) {
        model->setSearchText(text);
        clock.advance(VersionBrowserModel::kSearchDebounce);
        pump();
    }
};

TEST(VersionBrowser, AWindowRevealsItsFocusPath) {
    Browser b;
    b.open("/a/b/c.txt");
    EXPECT_EQ(b.model->availability(), SnapshotAvailability::some);
    // The root twice: the first load and the reveal.
    EXPECT_EQ(b.helper.log, (std::vector<std::string>{"snapshots v", "list /", "list /", "list /a", "list /a/b"}));
    // The reveal opens the ancestors of the focus path one after the other. The file itself is
    // selected and never enters the expanded set.
    EXPECT_EQ(b.model->expanded(), (std::set<std::string>{"/", "/a", "/a/b"}));
    EXPECT_EQ(b.model->selection(), "/a/b/c.txt");
    // The flag comes from the listing of /a/b, where c.txt is scripted as deleted.
    EXPECT_TRUE(b.model->selectedItemDeleted());
    EXPECT_EQ(b.model->scrollTarget(), "/a/b/c.txt");
    EXPECT_EQ(rows(*b.model), (std::vector<std::string>{"/a", "  /a/b", "    /a/b/c.txt", "    /a/b/d", "  /a/x.txt",
                                                        "/gone.txt", "/z.txt"}));

    // A folder as focus is opened and listed too.
    Browser f;
    f.open("/a/b/d");
    EXPECT_TRUE(f.model->expanded().contains("/a/b/d"));
    // Five listings: "/" twice, then /a, /a/b and, because the focus is a folder, /a/b/d itself.
    EXPECT_EQ(f.helper.count("list"), 5u);
}

// The selection and the scroll target are set only when the whole chain could be listed, so a
// failure halfway leaves both empty. The verb in the message tells the source: "open" for a
// reveal, "load" for a toggle, "refresh" for a refresh.
TEST(VersionBrowser, ARevealStopsAtAFolderThatCannotBeListed) {
    Browser b;
    b.helper.listings.insert_or_assign("/a", Error{"Test", 5, "Permission denied"});
    b.open("/a/b/c.txt");
    EXPECT_EQ(b.model->browserError(), "Could not open /a: Permission denied");
    EXPECT_FALSE(b.model->selection());
    EXPECT_FALSE(b.model->scrollTarget());
}

// Both cases end in the availability none. Only availabilityError() separates a volume that truly
// has no index from a check that failed.
TEST(VersionBrowser, AvailabilityDecidesWhatShows) {
    Browser none;
    none.helper.indexed = false;
    none.open();
    EXPECT_EQ(none.model->availability(), SnapshotAvailability::none);
    EXPECT_FALSE(none.model->availabilityError());
    // Without an index the root is not even asked for.
    EXPECT_EQ(none.helper.count("list"), 0u);

    Browser failed;
    failed.helper.indexed = Error{"Test", 3, "The helper is not running."};
    failed.open();
    EXPECT_EQ(failed.model->availability(), SnapshotAvailability::none);
    EXPECT_EQ(failed.model->availabilityError(), "The helper is not running.");
}

TEST(VersionBrowser, FoldersLoadOnceAndFailuresStayRetryable) {
    Browser b;
    b.open();
    b.helper.listings.insert_or_assign("/a", Error{"Test", 5, "Permission denied"});
    // Three toggles without an answer in between: open starts the load, close leaves it running,
    // and the second open finds it in flight and must not send another.
    b.model->toggleFolder("/a");
    b.model->toggleFolder("/a");
    b.model->toggleFolder("/a");
    EXPECT_EQ(b.model->loadingPaths(), std::set<std::string>{"/a"});
    // With nothing loaded below it, /a is the first row, so index 0 is the loading folder.
    EXPECT_TRUE(b.model->data(b.model->index(0), VersionBrowserModel::LoadingRole).toBool());
    b.helper.answerAll();
    // The two listings are the root's from start-up and one for /a.
    EXPECT_EQ(b.helper.count("list"), 2u) << "one load of /a while it runs";
    EXPECT_EQ(b.model->browserError(), "Could not load /a: Permission denied");
    EXPECT_TRUE(b.model->loadingPaths().empty());
    // Still open, nothing below; closing and opening fetches again.
    EXPECT_EQ(rows(*b.model), (std::vector<std::string>{"/a", "/gone.txt", "/z.txt"}));
    b.helper.listings.insert_or_assign("/a", std::vector{entry("/a/x.txt")});
    b.model->toggleFolder("/a");
    b.model->toggleFolder("/a");
    b.helper.answerAll();
    // A load that succeeds also removes the message the failed one left.
    EXPECT_FALSE(b.model->browserError());
    EXPECT_EQ(rows(*b.model), (std::vector<std::string>{"/a", "  /a/x.txt", "/gone.txt", "/z.txt"}));
    // A file does not toggle; a collapsed folder keeps its listing.
    b.model->toggleFolder("/z.txt");
    b.model->toggleFolder("/a");
    EXPECT_EQ(rows(*b.model), (std::vector<std::string>{"/a", "/gone.txt", "/z.txt"}));
    b.model->toggleFolder("/a");
    // No call is waiting after the folder is opened again, so its rows came from the kept listing:
    // /a, /a/x.txt, /gone.txt and /z.txt make four.
    EXPECT_TRUE(b.helper.pending.empty());
    EXPECT_EQ(b.model->rowCount(), 4);
}

TEST(VersionBrowser, ARefreshListsEveryLoadedFolderAndReportsTheFirstFailure) {
    Browser b;
    b.open("/a/b/c.txt");
    b.model->toggleFolder("/a/b");  // collapsed, still loaded: listed again
    // Dropping the start-up calls lets the log below show the refresh alone.
    b.helper.log.clear();
    b.helper.listings.insert_or_assign("/a", Error{"Test", 1, "first"});
    b.helper.listings.insert_or_assign("/a/b", Error{"Test", 2, "second"});
    b.helper.listings.insert_or_assign("/", std::vector{folder("/a"), entry("/new.txt")});
    b.model->refreshFromButton();
    b.model->refreshFromButton();  // ignored while one runs
    EXPECT_TRUE(b.model->isRefreshing());
    b.helper.answerAll();
    EXPECT_FALSE(b.model->isRefreshing());
    // The root goes first, then the loaded folders in path order. There is no "snapshots v" here:
    // the button lists again but does not check availability again.
    EXPECT_EQ(b.helper.log, (std::vector<std::string>{"list /", "list /a", "list /a/b"}));
    // Both /a and /a/b fail; the message of the one listed first is kept and the second does not
    // overwrite it.
    EXPECT_EQ(b.model->browserError(), "Could not refresh /a: first");
    // The failed folders keep their listings; the selection keeps its state.
    EXPECT_EQ(rows(*b.model), (std::vector<std::string>{"/a", "  /a/b", "  /a/x.txt", "/new.txt"}));
    EXPECT_TRUE(b.model->selectedItemDeleted());
    // A refresh without failures clears the error.
    b.helper.listings.insert_or_assign("/a", std::vector{entry("/a/x.txt")});
    b.helper.listings.insert_or_assign("/a/b", std::vector<VersionControlItem>{});
    b.model->retry();
    b.helper.answerAll();
    EXPECT_FALSE(b.model->browserError());
}

TEST(VersionBrowser, SelectionTellsWhetherTheItemIsDeleted) {
    Browser b;
    b.open();
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"/gone.txt", true}, {"/z.txt", false}, {"/never/opened.txt", false}, {std::nullopt, false}};
    for (const auto& [path, deleted] : cases) {
        // Each case starts from a deleted selection, so a flag left over from the previous item
        // would show. A path found in no loaded listing reads as not deleted, and so does no
        // selection.
        b.model->select("/gone.txt");
        b.model->select(path);
        EXPECT_EQ(b.model->selectedItemDeleted(), deleted) << path.value_or("none");
    }
}

TEST(VersionBrowser, TheTabKeepsEachVolumesTreeAndAWindowNever) {
    Browser tab(true);
    tab.open();
    tab.model->toggleFolder("/a");
    tab.helper.answerAll();
    tab.model->select("/a/x.txt");
    // The holder is the name under which this tree's mounts are held. Changing the volume gives it
    // up through the signal and takes a new one, so mounts of the old volume can be let go.
    const std::string firstHolder = tab.model->mountHolder();
    std::vector<std::string> released;
    QObject::connect(tab.model.get(), &VersionBrowserModel::mountHolderReleased,
                     [&](const std::string& h) { released.push_back(h); });

    // An equal request and signal change nothing.
    tab.helper.log.clear();
    // Same volume and same signal as in open(), so present() must return without any call to the
    // helper.
    tab.model->present({"v", "Data", "/srv/data", {}}, {});
    EXPECT_TRUE(tab.helper.log.empty());

    // Another volume: the old tree is saved, the new one starts afresh.
    tab.helper.listings.insert_or_assign("/", std::vector{entry("/other.txt")});
    tab.model->present({"w", "Other", "/srv/other", {}}, {});
    tab.helper.answerAll();
    EXPECT_EQ(released, std::vector<std::string>{firstHolder});
    EXPECT_NE(tab.model->mountHolder(), firstHolder);
    EXPECT_FALSE(tab.model->selection());
    EXPECT_EQ(rows(*tab.model), std::vector<std::string>{"/other.txt"});
    // The state is kept under the volume's id and carries the selection and the open folders,
    // which is enough to rebuild the tree from fresh listings.
    auto saved = tab.store.state("v");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->selection, "/a/x.txt");
    EXPECT_EQ(saved->expanded, (std::set<std::string>{"/", "/a"}));

    // Back: restored, scrolled to the selection, "/" and /a listed again.
    tab.helper.listings.insert_or_assign("/", std::vector{folder("/a")});
    tab.helper.log.clear();
    tab.model->present({"v", "Data", "/srv/data", {}}, {});
    tab.helper.answerAll();
    EXPECT_EQ(tab.model->selection(), "/a/x.txt");
    EXPECT_EQ(tab.model->scrollTarget(), "/a/x.txt");
    EXPECT_EQ(tab.helper.log, (std::vector<std::string>{"snapshots v", "list /", "list /a"}));
    EXPECT_EQ(rows(*tab.model), (std::vector<std::string>{"/a", "  /a/b", "  /a/x.txt"}));

    // A new signal re-checks and refreshes; the focus path of a saved volume is not used.
    tab.helper.log.clear();
    // The request is unchanged and only the signal differs from the last call; that alone triggers
    // the check and the refresh.
    tab.model->present({"v", "Data", "/srv/data", {}}, {"snap-1"});
    tab.helper.answerAll();
    EXPECT_EQ(tab.helper.log, (std::vector<std::string>{"snapshots v", "list /", "list /a"}));

    // A window never restores.
    Browser window;
    // The saved state is planted in the window's own store under the same volume id, so the window
    // would find it if it looked.
    window.store.save("v", *saved);
    window.open();
    EXPECT_FALSE(window.model->selection());
    EXPECT_EQ(window.model->expanded(), std::set<std::string>{"/"});
}

TEST(VersionBrowser, AnIndexAppearingLoadsTheTreeWithoutReopening) {
    Browser tab(true);
    // With no index, start-up ends without listings. The changed signal below makes the model
    // check again, and finding an index it loads the root's three items.
    tab.helper.indexed = false;
    tab.open();
    EXPECT_EQ(tab.model->rowCount(), 0);
    tab.helper.indexed = true;
    tab.model->present({"v", "Data", "/srv/data", {}}, {"snap-1"});
    tab.helper.answerAll();
    EXPECT_EQ(tab.model->availability(), SnapshotAvailability::some);
    EXPECT_EQ(tab.model->rowCount(), 3);
}

TEST(VersionBrowser, AnswersForTheVolumeLeftBehindAreDropped) {
    Browser tab(true);
    tab.model->present({"v", "Data", "/srv/data", {}}, {});
    tab.model->appear();
    tab.helper.answerNext();  // snapshots: the root listing is now in flight
    // Takes the root listing of "v" out of the queue, so that answerAll() serves only the calls
    // for "w" and this one can end last.
    auto late = tab.helper.take("list");
    tab.helper.listings.insert_or_assign("/", std::vector{entry("/other.txt")});
    tab.model->present({"w", "Other", "/srv/other", {}}, {});
    tab.helper.answerAll();
    // The late answer belongs to "v" while the model shows "w"; were it accepted, it would replace
    // the rows of the new volume.
    late.answer();
    EXPECT_EQ(rows(*tab.model), std::vector<std::string>{"/other.txt"});
}

TEST(VersionBrowser, SearchWaitsTrimsAndKeepsResultsOnFailure) {
    Browser b;
    b.open();
    // The hits are scripted in reverse order to show that the model sorts them: 'A' (0x41) comes
    // before 'b' (0x62). The key has no spaces, so it is found only if the typed text was trimmed.
    b.helper.searches.emplace("report", SortedSearchResult{{entry("/b/report"), entry("/A/report", Type::file, true)},
                                                           true});
    b.model->setSearchText("  report\n");
    // One millisecond short of the 300 ms debounce nothing may be sent; the next one completes it.
    b.clock.advance(std::chrono::milliseconds(299));
    pump();
    EXPECT_EQ(b.helper.count("search"), 0u);
    b.clock.advance(std::chrono::milliseconds(1));
    pump();
    EXPECT_TRUE(b.model->isSearching());
    b.helper.answerAll();
    ASSERT_TRUE(b.model->searchResults());
    EXPECT_EQ(paths(*b.model->searchResults()), (std::vector<std::string>{"/A/report", "/b/report"}));
    EXPECT_TRUE(b.model->searchHasMore());
    EXPECT_FALSE(b.model->isSearching());
    // A result's selection reads its own deleted flag.
    b.model->select("/A/report");
    EXPECT_TRUE(b.model->selectedItemDeleted());

    // Spaces around the text still search again; the helper's refusal keeps the results.
    const std::string tooLong(256, 'x');
    b.helper.searches.emplace(tooLong, Error{"Tessarune", 22, "The search text is too long."});
    b.typeSearch(QString::fromStdString(tooLong));
    b.helper.answerAll();
    EXPECT_EQ(b.model->browserError(), "Version search failed: The search text is too long.");
    EXPECT_EQ(b.model->searchResults()->size(), 2u);

    // Only spaces: no call, the tree comes back; the selection stays.
    b.helper.log.clear();
    b.typeSearch(" \n ");
    EXPECT_TRUE(b.helper.log.empty());
    // Without results means no value at all, not an empty list: that is what switches the view
    // back to the tree.
    EXPECT_FALSE(b.model->searchResults());
    EXPECT_EQ(b.model->selection(), "/A/report");
}

// A file deleted, then put back and taken by the next snapshot: the refresh
// lists it present in the tree and the shown search asks again, so its hit
// does not keep the old "deleted".
TEST(VersionBrowser, ARefreshSearchesAgainSoAHitNeverStaysStale) {
    Browser b;
    b.open();
    b.helper.searches.emplace("doc5", SortedSearchResult{{entry("/doc5.txt", Type::file, true)}, false});
    b.typeSearch("doc5");
    b.helper.answerAll();
    b.model->select("/doc5.txt");
    ASSERT_TRUE(b.model->selectedItemDeleted());

    // The key exists already, and emplace would keep the old hit.
    b.helper.searches.insert_or_assign("doc5", SortedSearchResult{{entry("/doc5.txt")}, false});
    b.helper.listings.insert_or_assign("/", std::vector{folder("/a"), entry("/doc5.txt")});
    b.helper.log.clear();
    b.model->refreshFromButton();
    b.helper.answerAll();
    // One refresh sends the shown search again exactly once, with no typing and no debounce to
    // wait for.
    EXPECT_EQ(b.helper.count("search"), 1u);
    ASSERT_TRUE(b.model->searchResults());
    ASSERT_EQ(b.model->searchResults()->size(), 1u);
    EXPECT_FALSE(b.model->searchResults()->front().isDeleted);
    EXPECT_FALSE(b.model->selectedItemDeleted());
    EXPECT_FALSE(b.model->isSearching());
}

TEST(VersionBrowser, ACancelledSearchEndingLateLeavesTheNewerOneAlone) {
    Browser b;
    b.open();
    // Neither text is scripted; the fake still answers with a result, which the last check relies
    // on.
    b.typeSearch("old");
    // Holding the first call outside the queue lets it end after the second has started.
    auto old = b.helper.take("search");
    b.typeSearch("new");
    EXPECT_TRUE(old.token->isCancelled());
    EXPECT_TRUE(b.model->isSearching());
    // A cancelled call still ends. Its end must neither clear the searching state, which now
    // belongs to "new", nor publish its results.
    old.answer();  // the old call ends late
    EXPECT_TRUE(b.model->isSearching()) << "the newer search still runs";
    EXPECT_FALSE(b.model->searchResults());
    b.helper.answerAll();
    EXPECT_FALSE(b.model->isSearching());
    EXPECT_TRUE(b.model->searchResults());
}

}  // namespace
}  // namespace tr::app::testing
