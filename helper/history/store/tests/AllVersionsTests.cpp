// Questions over every indexed state: union, search, dead versions, deleted
// files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"

namespace tr::history::testing {
namespace {

using SnapshotIndex::Entry;
using Store = SnapshotHistoryStore;

class AllVersionsTest : public HistoryStoreTest {
public:
    template <class Body>
    auto read(Body&& body) {
        return store_->withConsistentRead(nullptr, [&](sqlite3* c) { return body(*store_, c); });
    }
    static std::vector<std::string> described(const std::vector<Store::HistoryItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(fmt::format("{}:{}{}", i.entry.path, i.entry.size, i.isDeleted ? " deleted" : ""));
        return out;
    }
    // A caller who sees all but "/secret", a tree refused whole.
    static Store::SearchFilter secretRefused() {
        return {.keep =
                    [](const std::vector<Store::HistoryItem>& batch) {
                        std::vector<bool> keep;
                        for (const auto& item : batch) keep.push_back(!item.entry.path.starts_with("/secret/"));
                        return keep;
                    },
                .mostRows = 20000,
                .hiddenTrees = []() -> std::vector<std::string> { return {"/secret"}; }};
    }
    Store::SearchResult search(std::string_view q, int64_t limit = 100) {
        return read([&](Store& s, sqlite3* c) { return s.searchAllVersions(c, kVolume, q, limit, nullptr); });
    }
};

TEST_F(AllVersionsTest, TheUnionOfAFolderHoldsEveryItemItEverHad) {
    auto& store = open();
    indexState(store, kVolume, 10, {folder("/"), folder("/a"), file("/a/b", 1), file("/a/b/c"), file("/ab"), file("/a/gone", 4)});
    indexState(store, kVolume, 20, {folder("/"), folder("/a"), file("/a/b", 2), file("/a/b/c"), file("/ab"), file("/a/gone", 5)});
    indexState(store, kVolume, 30, {folder("/"), folder("/a"), file("/a/b", 3), file("/a/b/c"), file("/ab")});
    struct Case {
        const char* folder;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"/", {"/a:0", "/ab:1"}},
        {"/a", {"/a/b:3", "/a/gone:5 deleted"}},
        {"/a/", {}},
        {"/missing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto items = described(read([&](Store& s, sqlite3* conn) { return s.unionChildren(conn, upper(kVolume), c.folder); }));
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, c.items);
    }
}

TEST_F(AllVersionsTest, SearchRanksWholeNamesThenPrefixesThenTheRest) {
    auto& store = open();
    // The newest state of each comes last, so that age alone would put the
    // order the other way round.
    indexState(store, kVolume, 10, {file("/Äpfel.txt"), file("/report")});
    indexState(store, kVolume, 20, {file("/Äpfel.txt"), file("/report"), file("/Äpfel.txt.old"), file("/reports")});
    indexState(store, kVolume, 30,
               {file("/Äpfel.txt"), file("/report"), file("/Äpfel.txt.old"), file("/reports"), file("/old Äpfel.txt"),
                file("/my report")});
    indexState(store, kVolume, 40,
               {file("/Äpfel.txt"), file("/Äpfel.txt.old"), file("/reports"), file("/old Äpfel.txt"), file("/my report")});
    struct Case {
        const char* query;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        // SQLite folds A-Z only: the non-ASCII capital must not be folded
        // here either, or the exact name ranks with the others.
        {"Äpfel.txt", {"/Äpfel.txt:1", "/Äpfel.txt.old:1", "/old Äpfel.txt:1"}},
        {"äpfel.txt", {}},
        // A deletion keeps the rank of the name it had.
        {"REPORT", {"/report:1 deleted", "/reports:1", "/my report:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(described(search(c.query).items), c.items);
    }
}

TEST_F(AllVersionsTest, SearchTreatsItsQueryAsPlainText) {
    auto& store = open();
    indexState(store, kVolume, 10,
               {file("/50%.txt"), file("/500.txt"), file("/a_b"), file("/aXb"), file("/back\\slash"), file("/backslash"),
                file("/it's"), file("/ctl\x01"), file("/say \"hi\" twice")});
    struct Case {
        const char* query;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"50%", {"/50%.txt:1"}},
        {"a_b", {"/a_b:1"}},
        {"\\", {"/back\\slash:1"}},
        {"'", {"/it's:1"}},
        {"\x01", {"/ctl\x01:1"}},
        {"AXB", {"/aXb:1"}},
        {"\"hi\"", {"/say \"hi\" twice:1"}},
        {"y \"H", {"/say \"hi\" twice:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(described(search(c.query).items), c.items);
    }
}

// A long query is read through its rare trigrams only when some of its
// trigrams are common, and through two when none is rare: every name
// holding the query is still found, with quotes and a query whose rare
// tile is its overlapping last one.
TEST_F(AllVersionsTest, LongQueriesWithCommonTrigramsFindEveryHolder) {
    auto& store = open();
    std::vector<Entry> entries;
    for (int i = 0; i < 300; ++i) entries.push_back(file(fmt::format("/draft-report-{:03}.txt", i)));
    // Every tile of "draft-report", in another order.
    for (int i = 0; i < 20; ++i) entries.push_back(file(fmt::format("/report-draft-{:02}.md", i)));
    entries.push_back(file("/old \"report\"-7.txt"));
    indexState(store, kVolume, 10, entries);
    struct Case {
        const char* query;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        // "rep" and "ort" are in 300 names; "-12" in ten.
        {"report-12", {"/draft-report-120.txt:1", "/draft-report-121.txt:1", "/draft-report-122.txt:1",
                       "/draft-report-123.txt:1", "/draft-report-124.txt:1", "/draft-report-125.txt:1",
                       "/draft-report-126.txt:1", "/draft-report-127.txt:1", "/draft-report-128.txt:1",
                       "/draft-report-129.txt:1"}},
        // Tiles "rep", "ort", "-29", then the overlapping "299".
        {"report-2999", {}},
        {"report-299.", {"/draft-report-299.txt:1"}},
        {"\"report\"-7", {"/old \"report\"-7.txt:1"}},
        // Every tile common: the read keeps the sparsest two, and the names
        // holding every tile but not the query stay out.
        {"draft-report", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto items = described(search(c.query, 1000).items);
        if (std::string(c.query) == "draft-report") {
            EXPECT_EQ(items.size(), 300u);
            continue;
        }
        EXPECT_EQ(items, c.items);
    }
}

// No tile of "abc-def" is rare, so the two sparsest are read: "-de" and
// "def". They share the answers and names that hold both apart
// ("zdef-dex"), a few or several hundred; the ranks' tests keep the
// answers only. Each case has a database of its own.
TEST_F(AllVersionsTest, LongQueriesWithOnlyCommonTrigramsReadTheTwoSparsest) {
    struct Group {
        const char* pattern;  // a name with its number
        int count;
    };
    struct Case {
        const char* what;
        std::vector<Group> groups;
        std::vector<std::string> items;
    };
    const std::vector<std::string> answers{"/abc-def0:1", "/abc-def1:1", "/abc-def2:1"};
    const Case cases[] = {
        {"sharing few names",
         {{"/abc{:03}", 300}, {"/x-dex{:03}", 280}, {"/ydef{:03}", 280}, {"/zdef-dex{:02}", 10}, {"/abc-def{}", 3}},
         answers},
        {"sharing hundreds",
         {{"/abc{:03}", 900}, {"/zdef-dex{:03}", 600}, {"/abc-def{}", 3}, {"/xabc-def", 1}},
         {"/abc-def0:1", "/abc-def1:1", "/abc-def2:1", "/xabc-def:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath() + suffix);
        auto& store = open();
        std::vector<Entry> entries;
        for (const auto& g : c.groups)
            for (int i = 0; i < g.count; ++i) entries.push_back(file(fmt::format(fmt::runtime(g.pattern), i)));
        indexState(store, kVolume, 10, entries);
        EXPECT_EQ(described(search("abc-def", 1000).items), c.items);
    }
}

TEST_F(AllVersionsTest, SearchLimitsAndCancellation) {
    auto& store = open();
    std::vector<Entry> entries;
    for (int i = 0; i < 2001; ++i) entries.push_back(file(fmt::format("/hit{:04}", i)));
    indexState(store, kVolume, 10, std::vector<Entry>(entries.begin(), entries.end() - 1));
    auto exact = search("hit", 2000);
    EXPECT_EQ(exact.items.size(), 2000u);
    EXPECT_FALSE(exact.hasMore);
    indexState(store, kVolume, 20, entries);
    auto more = search("hit", 2000);
    EXPECT_EQ(more.items.size(), 2000u);
    EXPECT_TRUE(more.hasMore);

    for (int64_t limit : {int64_t{0}, int64_t{-5}, int64_t{1} << 31}) {
        SCOPED_TRACE(limit);
        EXPECT_THROW(search("hit", limit), HistoryStoreError);
        EXPECT_THROW(read([&](Store& s, sqlite3* c) { return s.deletedFiles(c, kVolume, limit); }), HistoryStoreError);
    }

    // The probe stops the statement: the cancellation error, never a store error.
    bool cancelled = false;
    int probes = 0;
    auto isCancelled = [&] { return cancelled || ++probes > 3; };
    EXPECT_THROW(store.withConsistentRead(isCancelled,
                                          [&](sqlite3* c) {
                                              cancelled = true;
                                              return store.searchAllVersions(c, kVolume, "hit", 2000, isCancelled);
                                          }),
                 HistoryQueryCancelled);
}

// A filtered search's filter may read the history itself: that read joins
// the search's, so it does not wait while every other reader is taken. What
// the filter throws ends the search.
TEST_F(AllVersionsTest, AFilteredSearchsFilterReadsInsideTheSearchAndMayEndIt) {
    auto& store = open();
    std::vector<Entry> entries;
    for (int i = 0; i < 300; ++i) entries.push_back(file(fmt::format("/hit{:04}", i)));
    indexState(store, kVolume, 10, entries);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding = 0;
    std::vector<std::future<void>> others;
    for (int i = 0; i < Store::kReadPoolSize - 1; ++i)
        others.push_back(std::async(std::launch::async, [&] {
            store.withConsistentRead(nullptr, [&](sqlite3*) {
                ++holding;
                released.wait();
            });
        }));
    while (holding < Store::kReadPoolSize - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int row = 0;
    sqlite3* searching = nullptr;
    const Store::SearchFilter everyThird{
        .keep =
            [&](const std::vector<Store::HistoryItem>& batch) {
                sqlite3* asked = store.withConsistentRead(nullptr, [&](sqlite3* c) {
                    (void)store.headFolderInodes(c, kVolume, {"/"});
                    return c;
                });
                EXPECT_EQ(asked, searching);
                std::vector<bool> keep;
                for (size_t i = 0; i < batch.size(); ++i) keep.push_back(row++ % 3 == 0);
                return keep;
            },
        .mostRows = 1000};
    auto search = std::async(std::launch::async, [&] {
        return read([&](Store& s, sqlite3* c) {
            searching = c;
            return s.searchAllVersions(c, kVolume, "hit", 50, nullptr, &everyThird);
        });
    });
    const bool answered = search.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered) << "the filter's read waited for a connection";
    const auto found = search.get();
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(fmt::format("/hit{:04}:1", 3 * i));
    EXPECT_EQ(described(found.items), expected);
    EXPECT_TRUE(found.hasMore);
    for (auto& other : others) other.get();

    const Store::SearchFilter failing{
        .keep = [](const std::vector<Store::HistoryItem>&) -> std::vector<bool> {
            throw HistoryStoreError(Error{.domain = "test", .code = 7, .description = "judging failed"});
        },
        .mostRows = 1000};
    try {
        read([&](Store& s, sqlite3* c) { return s.searchAllVersions(c, kVolume, "hit", 50, nullptr, &failing); });
        ADD_FAILURE() << "the search answered";
    } catch (const HistoryStoreError& e) {
        EXPECT_EQ(e.error().code, 7);
    }
    EXPECT_EQ(idleReadConnections(), static_cast<size_t>(Store::kReadPoolSize));
}

// The folders a state held that are gone since, the outermost of each
// tree: a folder whose own entry changed (its time) is still itself, and
// taking it for gone hid the folders gone below it; one replaced by another
// folder (a new inode) is gone, and so are the old one's folders below it,
// each the outermost of its own tree, where the head holds a folder again
// (at once or later): leaving them out left their trees judged row by row.
TEST_F(AllVersionsTest, TheFoldersAStateLostAreTheOutermostGoneOnes) {
    auto& store = open();
    auto touched = folder("/kept", 21);
    touched.mtimeNS = 2000;
    const std::vector<Entry> first{folder("/"),           folder("/kept", 21),       folder("/kept/gone", 22),
                                   folder("/kept/gone/in", 23), folder("/kept/stays", 24), folder("/replaced", 25),
                                   folder("/replaced/old", 28), folder("/replaced/old/in", 29),
                                   folder("/back", 40),   folder("/back/old", 41),   folder("/back/old/in", 42),
                                   folder("/whole", 26),  folder("/whole/in", 27),   file("/whole/in/f")};
    indexState(store, kVolume, 10, first);
    indexState(store, kVolume, 20,
               {folder("/"), touched, folder("/kept/stays", 24), folder("/replaced", 35), file("/late")});
    indexState(store, kVolume, 30,
               {folder("/"), touched, folder("/kept/stays", 24), folder("/replaced", 35), folder("/back", 50)});
    struct Case {
        uint64_t since;
        size_t atMost;
        std::optional<std::vector<std::string>> folders;
    };
    const Case cases[] = {
        {10, 100,
         std::vector<std::string>{"/back", "/back/old", "/kept/gone", "/replaced", "/replaced/old", "/whole"}},
        {20, 100, std::vector<std::string>{}},
        // A gone folder's tree counts once: the folders below "/whole" and
        // "/kept/gone" went with them and are not read. Counting them, a
        // deletion of more folders than the bound left every tree of the
        // state to the per-row rule, its first hidden name paying its judge.
        {10, 6, std::vector<std::string>{"/back", "/back/old", "/kept/gone", "/replaced", "/replaced/old", "/whole"}},
        // More than asked for: none, the caller judges row by row.
        {10, 5, std::nullopt},
        {10, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("since {}, at most {}", c.since, c.atMost));
        EXPECT_EQ(read([&](Store& s, sqlite3* conn) {
                      return s.foldersChangedAwaySince(conn, kVolume, c.since, c.atMost);
                  }),
                  c.folders);
    }
}

// The spans after which a tree's folders are judged by another snapshot:
// those where a folder below it changed away (deleted, replaced). A file
// written in it, or a folder's own time or mode, ends no folder, and
// counting them left a tree written to every hour undecided; nor does a
// folder beside it whose name begins like its own. Past the rows one asking
// may read, any row below it counts.
TEST_F(AllVersionsTest, OnlyAFolderChangedAwayBelowATreeEndsASpanOfItsJudge) {
    auto& store = open();
    auto touched = folder("/t", 21);
    touched.mtimeNS = 2000;
    auto modeChanged = folder("/t/b", 24, 21);
    modeChanged.metaBits = 8;
    const Entry root = folder("/"), beside = folder("/t-x", 30);
    indexState(store, kVolume, 10,
               {root, folder("/t", 21), folder("/t/a", 22, 21), file("/t/a/f", 1, 23, 22), folder("/t/b", 24, 21),
                beside, folder("/t-x/g", 31, 30)});
    indexState(store, kVolume, 20,
               {root, touched, folder("/t/a", 22, 21), file("/t/a/f", 2, 23, 22), modeChanged, beside});
    indexState(store, kVolume, 30, {root, touched, modeChanged, beside});
    indexState(store, kVolume, 40, {root, touched, folder("/t/b", 25, 21), beside});
    indexState(store, kVolume, 50, {root, touched, folder("/t/b", 25, 21), file("/t/new", 1, 50, 21), beside});
    std::vector<Entry> many{root, touched, folder("/t/b", 25, 21), beside};
    for (size_t i = 0; i <= Store::kChangedAwayRowsAtMost; ++i)
        many.push_back(file(fmt::format("/t/f{:06}", i), 1, 100 + i, 21));
    indexState(store, kVolume, 60, many);
    const auto changedAway = [&](const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
        return read(
            [&](Store& s, sqlite3* c) { return s.folderChangedAwayBelowIn(c, kVolume, "/t", spans, 1024, 8); });
    };
    // A file written, the tree's time, a folder's mode, a folder beside it
    // deleted; a folder below deleted; one replaced; a file added; more
    // rows than are read.
    EXPECT_EQ(changedAway({{10, 20}, {20, 30}, {30, 40}, {40, 50}, {50, 0}}),
              (std::vector<bool>{false, true, true, false, true}));
    // Spans of several XIDs, and more changed spans than asked for.
    EXPECT_EQ(changedAway({{10, 20}, {20, 50}}), (std::vector<bool>{false, true}));
    EXPECT_EQ(read([&](Store& s, sqlite3* c) {
                  return s.folderChangedAwayBelowIn(c, kVolume, "/t", {{20, 30}, {30, 40}}, 1024, 1);
              }),
              std::nullopt);
}

// A span with no change ends at its own end: the span's bound was a filter,
// not a bound of the seek, so each quiet span of each tree read every row of
// the next change elsewhere (a whole deletion's), and a tree's judges cost
// what the volume's largest change held.
TEST_F(AllVersionsTest, AQuietSpanReadsNoRowOfTheNextChange) {
    auto& store = open();
    const Entry root = folder("/"), tree = folder("/t", 21), inside = folder("/t/a", 22, 21);
    std::vector<Entry> full{root, tree, inside, folder("/big", 30)};
    constexpr size_t kRowsOfTheNextChange = 5000;
    for (size_t i = 0; i < kRowsOfTheNextChange; ++i)
        full.push_back(file(fmt::format("/big/f{:05}", i), 1, 100 + i, 30));
    indexState(store, kVolume, 10, full);
    indexState(store, kVolume, 20, full);
    indexState(store, kVolume, 30, {root, tree, inside});
    // SQLite's virtual-machine steps, counted by a progress handler called at each.
    const auto stepsOf = [&](const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
        return read([&](Store& s, sqlite3* c) {
            (void)s.folderChangedAwayBelowIn(c, kVolume, "/t", spans, 1024, 8);  // the statements prepared
            uint64_t steps = 0;
            sqlite3_progress_handler(
                c, 1, [](void* count) { return ++*static_cast<uint64_t*>(count), 0; }, &steps);
            const auto changed = s.folderChangedAwayBelowIn(c, kVolume, "/t", spans, 1024, 8);
            sqlite3_progress_handler(c, 0, nullptr, nullptr);
            EXPECT_EQ(changed, std::vector<bool>(spans.size(), false));
            return steps;
        });
    };
    // Each quiet span is a seek or two, not a walk of the 5,000 rows at 30.
    EXPECT_LT(stepsOf({{10, 20}}), 500u);
    EXPECT_LT(stepsOf({{10, 20}, {10, 20}, {10, 20}}), 1500u);
}

// Rows come a folder at a time: a first batch that fell in a hidden folder
// kept almost nothing, and the next batch, sized by that share, read on far
// past the rows the answer needed.
TEST_F(AllVersionsTest, AFilteredSearchReadsLittlePastAHiddenRun) {
    auto& store = open();
    std::vector<Entry> entries{folder("/"), folder("/closed"), folder("/open")};
    for (int i = 0; i < 200; ++i) entries.push_back(file(fmt::format("/closed/hit{:04}", i)));
    for (int i = 0; i < 2000; ++i) entries.push_back(file(fmt::format("/open/hit{:04}", i)));
    indexState(store, kVolume, 10, entries);
    size_t judged = 0;
    const Store::SearchFilter openOnly{
        .keep =
            [&](const std::vector<Store::HistoryItem>& batch) {
                judged += batch.size();
                std::vector<bool> keep;
                for (const auto& item : batch) keep.push_back(item.entry.path.starts_with("/open/"));
                return keep;
            },
        .mostRows = 100000};
    const auto found =
        read([&](Store& s, sqlite3* c) { return s.searchAllVersions(c, kVolume, "hit", 50, nullptr, &openOnly); });
    ASSERT_EQ(found.items.size(), 50u);
    EXPECT_EQ(found.items.front().entry.path, "/open/hit0000");
    EXPECT_TRUE(found.hasMore);
    // The hidden run and the limit plus one, read at most twice over.
    EXPECT_LE(judged, 2u * (200 + 51));
}

// A tree the caller cannot enter, once learnt, is passed without judging its
// rows, and the path walk seeks past it; a tree whose name has a case twin
// is not sought past (the twin's rows lie among its own in that order), and
// a row that is not at the head (a deleted file's) is judged on its own.
TEST_F(AllVersionsTest, AFilteredSearchPassesAHiddenTreeUnjudged) {
    auto& store = open();
    std::vector<Entry> entries{folder("/"),         folder("/Closed", 20), folder("/Closed/sub", 21),
                               folder("/Twin", 22), folder("/twin", 23),   folder("/z", 24)};
    for (int i = 0; i < 400; ++i) entries.push_back(file(fmt::format("/Closed/hit{:04}", i)));
    for (int i = 0; i < 100; ++i) entries.push_back(file(fmt::format("/Closed/sub/hit{:04}", i)));
    for (int i = 0; i < 50; ++i) {
        entries.push_back(file(fmt::format("/Twin/hit{:04}", i)));
        entries.push_back(file(fmt::format("/twin/hit{:04}", i)));
        entries.push_back(file(fmt::format("/z/hit{:04}", i)));
    }
    indexState(store, kVolume, 10, entries);
    entries.push_back(file("/Closed/sub/gone-hit"));
    indexState(store, kVolume, 20, entries);
    entries.pop_back();
    indexState(store, kVolume, 30, entries);

    // Hidden: what the head holds below /Closed and /Twin; the deleted file
    // below /Closed is seen (as a snapshot that held its folder open would).
    const auto visible = [](const Store::HistoryItem& item) {
        const std::string& path = item.entry.path;
        if (path.starts_with("/Twin/")) return false;
        return !path.starts_with("/Closed/") || item.isDeleted;
    };
    struct Restore {
        ~Restore() { setSearchPathWalk(SearchPathWalk::estimated); }
    } restore;
    for (const auto walk : {SearchPathWalk::always, SearchPathWalk::never}) {
        setSearchPathWalk(walk);
        SCOPED_TRACE(walk == SearchPathWalk::always ? "in path order" : "by name");
        std::vector<std::string> judged, decided;
        const Store::SearchFilter filter{
            .keep =
                [&](const std::vector<Store::HistoryItem>& batch) {
                    std::vector<bool> keep;
                    for (const auto& item : batch) {
                        judged.push_back(item.entry.path);
                        keep.push_back(visible(item));
                    }
                    return keep;
                },
            .mostRows = 100000,
            .closedFolders = [&]() -> std::vector<std::string> {
                if (judged.empty()) return {};
                return {"/Closed", "/Twin"};
            },
            .hidesTree =
                [&](const std::string& folder) {
                    decided.push_back(folder);
                    return true;
                }};
        // The first batch, the limit plus one, falls in /Closed.
        const auto found =
            read([&](Store& s, sqlite3* c) { return s.searchAllVersions(c, kVolume, "hit", 150, nullptr, &filter); });
        Store::SearchResult want;
        for (const auto& item : search("hit", 5000).items)
            if (visible(item)) want.items.push_back(item);
        ASSERT_EQ(want.items.size(), 101u);
        EXPECT_EQ(described(found.items), described(want.items));
        EXPECT_FALSE(found.hasMore);
        const auto judgedBelow = [&](std::string_view folder) {
            return std::count_if(judged.begin(), judged.end(), [&](const std::string& p) { return p.starts_with(folder); });
        };
        if (walk == SearchPathWalk::always) {
            // The first batch fell in /Closed; after it, each tree was
            // decided once and none of its rows at the head was judged.
            EXPECT_EQ(decided, (std::vector<std::string>{"/Closed", "/Twin"}));
            EXPECT_EQ(judgedBelow("/Closed/"), 151 + 1);
            EXPECT_EQ(judgedBelow("/Twin/"), 0);
        } else {
            // Rows read by name are read already: no tree is decided for them.
            EXPECT_TRUE(decided.empty());
        }
        EXPECT_EQ(judgedBelow("/twin/"), 50);
    }
}

// Trees the caller can pass in no version (a gone folder closed in every
// snapshot that held it) are refused whole: their rows, deleted ones too,
// are never judged, so a name with hundreds of copies there costs the
// filter what a name found nowhere costs. A tree learned while the search
// reads is refused from then on; the path walk seeks past such a tree, or
// passes it row by row where a case twin's rows lie among its own.
TEST_F(AllVersionsTest, AFilteredSearchNeverJudgesTheRowsOfTreesRefusedWhole) {
    auto& store = open();
    std::vector<Entry> entries{folder("/"), folder("/secret", 20), folder("/SECRET", 21), folder("/gone", 22),
                               folder("/open", 23)};
    for (int i = 0; i < 300; ++i) {
        entries.push_back(folder(fmt::format("/secret/d{}", i), 1000 + i));
        entries.push_back(file(fmt::format("/secret/d{}/file-{}-5.txt", i, i)));
        entries.push_back(folder(fmt::format("/gone/d{}", i), 2000 + i));
        entries.push_back(file(fmt::format("/gone/d{}/file-{}-5.txt", i, i)));
    }
    for (int k = 0; k < 4; ++k) entries.push_back(file(fmt::format("/open/c{}-5.txt", k)));
    entries.push_back(file("/SECRET/twin-5.txt"));
    indexState(store, kVolume, 10, entries);
    indexState(store, kVolume, 20, entries);
    std::erase_if(entries, [](const Entry& e) { return e.path.starts_with("/secret") || e.path.starts_with("/gone"); });
    indexState(store, kVolume, 30, entries);

    const auto visible = [](std::string_view path) {
        return !path.starts_with("/secret/") && !path.starts_with("/gone/");
    };
    Store::SearchResult want;
    for (const auto& item : search("-5.txt", 5000).items)
        if (visible(item.entry.path)) want.items.push_back(item);
    ASSERT_EQ(want.items.size(), 5u);
    struct Restore {
        ~Restore() { setSearchPathWalk(SearchPathWalk::estimated); }
    } restore;
    for (const auto walk : {SearchPathWalk::always, SearchPathWalk::never})
        for (const bool learnedLater : {false, true}) {
            setSearchPathWalk(walk);
            SCOPED_TRACE(fmt::format("{}, /gone {}", walk == SearchPathWalk::always ? "in path order" : "by name",
                                     learnedLater ? "learned while reading" : "known before"));
            std::vector<std::string> judged;
            int asked = 0;
            const Store::SearchFilter filter{
                .keep =
                    [&](const std::vector<Store::HistoryItem>& batch) {
                        std::vector<bool> keep;
                        for (const auto& item : batch) {
                            judged.push_back(item.entry.path);
                            keep.push_back(visible(item.entry.path));
                        }
                        return keep;
                    },
                .mostRows = 100000,
                .hiddenTrees = [&]() -> std::vector<std::string> {
                    if (asked++ == 0) return learnedLater ? std::vector<std::string>{"/secret"}
                                                          : std::vector<std::string>{"/secret", "/gone"};
                    return learnedLater && asked == 2 ? std::vector<std::string>{"/gone"} : std::vector<std::string>{};
                }};
            const auto found = read(
                [&](Store& s, sqlite3* c) { return s.searchAllVersions(c, kVolume, "-5.txt", 10, nullptr, &filter); });
            EXPECT_EQ(described(found.items), described(want.items));
            EXPECT_FALSE(found.hasMore);
            const auto judgedBelow = [&](std::string_view tree) {
                return std::count_if(judged.begin(), judged.end(),
                                     [&](const std::string& p) { return p.starts_with(tree); });
            };
            EXPECT_EQ(judgedBelow("/secret/"), 0);
            // Learned at the first judging: at most that batch (the limit
            // plus one, beside the five seen) was judged before.
            EXPECT_LE(judgedBelow("/gone/"), learnedLater ? 11 - 5 : 0);
        }
}

// A tree refused whole costs a read in path order one seek, whatever it
// holds: its copies of a name, gone with it (change rows) as well as in the
// baseline, cost the read of 2,000 copies what 100 cost. Counted as the
// instructions SQLite runs for the read.
TEST_F(AllVersionsTest, AFilteredSearchReadsAsMuchForAnyCountOfCopiesInATreeRefusedWhole) {
    auto& store = open();
    struct Volume {
        std::string uuid;
        int copies, visible;
    };
    const Volume volumes[] = {{"0f3c2a9e-5b1d-4c7a-9e2f-000000000001", 100, 0},
                              {"0f3c2a9e-5b1d-4c7a-9e2f-000000000002", 2000, 0},
                              {"0f3c2a9e-5b1d-4c7a-9e2f-000000000003", 100, 4},
                              {"0f3c2a9e-5b1d-4c7a-9e2f-000000000004", 2000, 4}};
    for (const auto& v : volumes) {
        std::vector<Entry> entries{folder("/"), folder("/open", 21), file("/open/notes.txt"), folder("/secret", 20)};
        for (int i = 0; i < v.copies; ++i) {
            entries.push_back(folder(fmt::format("/secret/d{}", i), 1000 + i));
            for (int n = 4; n <= 6; ++n) entries.push_back(file(fmt::format("/secret/d{}/file-{}-{}.txt", i, i, n)));
        }
        for (int k = 0; k < v.visible; ++k) entries.push_back(file(fmt::format("/open/c{}/file-v-5.txt", k)));
        indexState(store, v.uuid.c_str(), 10, entries);
        indexState(store, v.uuid.c_str(), 20, entries);
        std::erase_if(entries, [](const Entry& e) { return e.path.starts_with("/secret"); });
        indexState(store, v.uuid.c_str(), 30, entries);
    }
    struct Restore {
        ~Restore() { setNameCandidatesDisabled(false); }
    } restore;
    const Store::SearchFilter filter = secretRefused();
    // The instructions of the search, and its paths.
    const auto searched = [&](const Volume& v) {
        uint64_t tens = 0;
        const auto found = read([&](Store& s, sqlite3* c) {
            sqlite3_progress_handler(
                c, 10, [](void* count) { return ++*static_cast<uint64_t*>(count), 0; }, &tens);
            auto result = s.searchAllVersions(c, v.uuid, "-5.txt", 10, nullptr, &filter);
            sqlite3_progress_handler(c, 0, nullptr, nullptr);
            return result;
        });
        std::vector<std::string> paths;
        for (const auto& item : found.items) paths.push_back(item.entry.path);
        std::sort(paths.begin(), paths.end());
        return std::pair{tens * 10, paths};
    };
    // The names of 2,000 copies are past the mark above which a rank is read
    // in path order, in both volumes: the names are the store's.
    for (const bool candidates : {true, false}) {
        setNameCandidatesDisabled(!candidates);
        for (size_t few = 0; few < std::size(volumes); few += 2) {
            const Volume &small = volumes[few], &large = volumes[few + 1];
            SCOPED_TRACE(fmt::format("{}, {} visible", candidates ? "names by trigrams" : "every name tested",
                                     small.visible));
            std::vector<std::string> visible;
            for (int k = 0; k < small.visible; ++k) visible.push_back(fmt::format("/open/c{}/file-v-5.txt", k));
            const auto [smallWork, smallPaths] = searched(small);
            const auto [largeWork, largePaths] = searched(large);
            EXPECT_EQ(smallPaths, visible);
            EXPECT_EQ(largePaths, visible);
            EXPECT_LE(largeWork, smallWork + smallWork / 2) << smallWork << " instructions for 100 copies";
        }
    }
}

// A store of the build before, whose change path index held no name, gains
// the name when opened, keeps its rows and answers every search as before.
TEST_F(AllVersionsTest, AChangePathIndexWithoutNamesIsMadeAgainAndAnswersAlike) {
    auto& store = open();
    std::vector<Entry> entries{folder("/"), folder("/open", 21), folder("/secret", 20), file("/open/gone-5.txt")};
    for (int i = 0; i < 60; ++i) {
        entries.push_back(folder(fmt::format("/secret/d{}", i), 1000 + i));
        entries.push_back(file(fmt::format("/secret/d{}/file-{}-5.txt", i, i)));
        entries.push_back(file(fmt::format("/open/f{}-5.txt", i), 1, 3000 + i));
    }
    indexState(store, kVolume, 10, entries);
    indexState(store, kVolume, 20, entries);
    std::erase_if(entries,
                  [](const Entry& e) { return e.path.starts_with("/secret") || e.path == "/open/gone-5.txt"; });
    entries.push_back(file("/open/new-5.txt", 4));
    indexState(store, kVolume, 30, entries);
    struct Restore {
        ~Restore() { setSearchPathWalk(SearchPathWalk::estimated); }
    } restore;
    const Store::SearchFilter filter = secretRefused();
    const auto answers = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto walk : {SearchPathWalk::always, SearchPathWalk::never, SearchPathWalk::estimated})
            for (const char* query : {"-5.txt", "gone", "d1"}) {
                setSearchPathWalk(walk);
                out.push_back(described(search(query, 1000).items));
                out.push_back(described(read([&](Store& s, sqlite3* c) {
                                            return s.searchAllVersions(c, kVolume, query, 1000, nullptr, &filter);
                                        }).items));
            }
        return out;
    };
    const auto before = answers();
    const std::string rows = scalar("SELECT count(*) FROM changes");
    ASSERT_NE(rows, "0");
    store_.reset();
    makeDatabase(dbPath(),
                 "DROP INDEX changes_path_idx; CREATE INDEX changes_path_idx ON changes(volume_uuid, path, xid);");

    open();
    EXPECT_EQ(scalar("SELECT sql FROM sqlite_master WHERE name='changes_path_idx'"),
              "CREATE INDEX changes_path_idx ON changes(volume_uuid, path, xid, name)");
    EXPECT_EQ(scalar("SELECT count(*) FROM changes"), rows);
    EXPECT_EQ(answers(), before);
}

TEST_F(AllVersionsTest, DeadVersionsAreTheLargestRetiredContentPerPath) {
    auto& store = open();
    Entry meta = file("/meta", 8, 30);
    Entry metaChanged = meta;
    metaChanged.metaBits = 99;
    indexState(store, kVolume, 1, {file("/f", 10, 20), meta, file("/gone", 7, 31), file("/empty", 0, 32)});
    indexState(store, kVolume, 5, {file("/f", 30, 20), meta, file("/gone", 7, 31), file("/empty", 3, 32)});
    indexState(store, kVolume, 9, {file("/f", 20, 20), metaChanged, file("/empty", 3, 32)});
    const auto dead = read([&](Store& s, sqlite3* c) { return s.deadVersions(c, kVolume); });
    EXPECT_EQ(dead, (std::vector<Store::DeadVersion>{{"/f", 30, true, 9}, {"/gone", 7, false, 9}}));
}

TEST_F(AllVersionsTest, DeadVersionsRefuseAHistoryTooLargeForOnePass) {
    auto& store = open();
    indexState(store, kVolume, 1, {file("/a")});
    // 500,000 paths that each retired a version, and one more.
    sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<500000) "
                    "INSERT INTO changes(volume_uuid,xid,path,before_type,before_inode,before_size,before_mtime_ns,name) "
                    "SELECT '{}',2,printf('/p%07d',i),1,i,5,1,'p' FROM n",
                    kVolume));
    try {
        read([&](Store& s, sqlite3* c) { return s.deadVersions(c, kVolume); });
        ADD_FAILURE() << "answered";
    } catch (const HistoryStoreError& e) {
        EXPECT_EQ(e.error().code, 12);
        EXPECT_EQ(e.error().description, "The change history is too large to analyze in one pass");
    }
    sql(fmt::format("DELETE FROM changes WHERE path='/p0500000' AND volume_uuid='{}'", kVolume));
    EXPECT_EQ(read([&](Store& s, sqlite3* c) { return s.deadVersions(c, kVolume); }).size(), 500000u);
}

TEST_F(AllVersionsTest, DeletedFilesListTheNewestDeletionOfFilesAbsentAtTheHead) {
    auto& store = open();
    const std::vector<std::vector<Entry>> states = {
        {file("/twice", 1), folder("/dir"), file("/back", 4), file("/old", 6)},
        {file("/twice", 1), folder("/dir"), file("/back", 4)},             // 2: /old deleted
        {folder("/dir"), file("/back", 4)},                                // 3: /twice deleted
        {file("/twice", 2)},                                               // 5: /twice back, /dir and /back deleted
        {file("/back", 9)},                                                // 8: /twice deleted again, /back back
    };
    const uint64_t xids[] = {1, 2, 3, 5, 8};
    for (size_t i = 0; i < states.size(); ++i) indexState(store, kVolume, xids[i], states[i]);
    const auto files = read([&](Store& s, sqlite3* c) { return s.deletedFiles(c, kVolume, 10); });
    EXPECT_EQ(files, (std::vector<Store::DeletedFile>{{"/twice", 2, 8}, {"/old", 6, 2}}));
    EXPECT_EQ(read([&](Store& s, sqlite3* c) { return s.deletedFiles(c, kVolume, 1); }).size(), 1u);
}

}  // namespace
}  // namespace tr::history::testing

namespace tr::history::testing {
namespace {

TEST_F(AllVersionsTest, NamesWrittenBeforeTheNameIndexAreFoundAfterReopening) {
    auto& store = open();
    indexState(store, kVolume, 10, {file("/quarterly"), file("/other")});
    indexState(store, kVolume, 20, {file("/other"), file("/quarters")});
    sql("DROP TABLE history_names_trigram; DROP TABLE history_names;");
    store_.reset();
    open();
    EXPECT_EQ(scalar("SELECT count(*) FROM history_names"), "3");
    EXPECT_EQ(described(search("QUART").items), (std::vector<std::string>{"/quarters:1", "/quarterly:1 deleted"}));

    // A database from before the folded-name index gains it on opening.
    sql("DROP INDEX history_names_folded_idx");
    store_.reset();
    open();
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name='history_names_folded_idx'"), "1");
    EXPECT_EQ(described(search("QUART").items), (std::vector<std::string>{"/quarters:1", "/quarterly:1 deleted"}));
}

}  // namespace
}  // namespace tr::history::testing
