// The presentation of a result: ignored-path rules, kind filter, search,
// counts and generation; and the orderings a selection is restored in.
#include <gtest/gtest.h>

#include "app/core/comparison/DiffPresentation.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"

namespace tr::app {
namespace {

using namespace testing;

struct RuleCase {
    const char* path;
    uint8_t rules;  // what the path meets
};

TEST(IgnoredPaths, EachRuleMatchesItsTextWithItsSlashAndCase) {
    // The near misses mark the edges of each rule. A trash name with a dash needs digits alone
    // after it, so "/.Trash-1000" matches while "/.Trash-", "/.Trash-abc" and "/.Trash-12x" do
    // not. "/.Trashes-old/x" matches but "/a/.Trashcan" does not. ".DS_Store" without its leading
    // slash meets no rule. The result is a bit mask, so "/.Trash/.DS_Store" must carry two bits.
    const RuleCase cases[] = {
        {"/.Spotlight-V100/Store", ignoreSpotlightRule},
        {"/.spotlight-v100/Store", 0},
        {"/a/.Trash", ignoreTrashesRule},
        {"/a/.Trash/b", ignoreTrashesRule},
        {"/a/.Trashcan", 0},
        {"/.Trashes", ignoreTrashesRule},
        {"/.Trashes-old/x", ignoreTrashesRule},
        {"/home/ann/.local/share/Trash", ignoreTrashesRule},
        {"/home/ann/.local/share/Trash/files/a", ignoreTrashesRule},
        {"/home/ann/.local/share/Trashy", 0},
        {"/.Trash-1000", ignoreTrashesRule},
        {"/media/usb/.Trash-1000/x", ignoreTrashesRule},
        {"/.Trash-0/info/a.trashinfo", ignoreTrashesRule},
        {"/.Trash-abc/x", 0},
        {"/.Trash-/x", 0},
        {"/.Trash-12x", 0},
        {"/.fseventsd/0001", ignoreFSEventsRule},
        {"/a/.DS_Store", ignoreDSStoreRule},
        {"/a/.DS_Store.bak", 0},
        {"/a/.ds_store", 0},
        {".DS_Store", 0},
        {"/.DocumentRevisions-V100/x", ignoreDocRevisionsRule},
        {"/.Trash/.DS_Store", ignoreTrashesRule | ignoreDSStoreRule},
    };
    for (const auto& c : cases) EXPECT_EQ(ignoreRulesMatching(c.path), c.rules) << c.path;
}

TEST(Presentation, CountsWhatTheRulesLetThroughAndShowsWhatKindsAndSearchKeep) {
    // Of these six rows, "/a/.DS_Store" and "/.Trash-1000/f" fall to the default rules, which
    // leaves four. The one modified row is the one in the trash, so the modified count below is 0
    // while totalChanges still reports 6.
    auto p = prepared({row("/a/x.txt", Kind::added), row("/a/.DS_Store", Kind::added), row("/b/y", Kind::deleted),
                       row("/c/Z.TXT", Kind::moved, Type::file, 1, 1, "/old/q"), row("/.Trash-1000/f", Kind::modified),
                       row("/d", Kind::replaced, Type::directory)});
    DiffFilterKey key;  // every rule on, every kind shown
    auto all = present(p, key);
    EXPECT_EQ(shownPaths(all), (std::vector<std::string>{"/a/x.txt", "/b/y", "/c/Z.TXT", "/d"}));
    EXPECT_EQ(all.added, 1);
    EXPECT_EQ(all.deleted, 1);
    EXPECT_EQ(all.modified, 0);
    EXPECT_EQ(all.moved, 1);
    EXPECT_EQ(all.replaced, 1);
    EXPECT_EQ(all.visibleTotal, 4);
    EXPECT_EQ(all.hiddenByIgnore, 2);
    EXPECT_EQ(all.totalChanges, 6);

    struct Case {
        const char* search;
        KindSet kinds;
        std::vector<std::string> shown;
    };
    // Built up from none, so that a single kind is on.
    KindSet addedOnly = KindSet::none();
    addedOnly.set(Kind::added, true);
    const Case cases[] = {
        {"txt", KindSet::all(), {"/a/x.txt", "/c/Z.TXT"}},
        {"TXT", KindSet::all(), {"/a/x.txt", "/c/Z.TXT"}},
        {"old/q", KindSet::all(), {"/c/Z.TXT"}},  // the old path of a move
        {"a/", KindSet::all(), {"/a/x.txt"}},
        {"x.*", KindSet::all(), {}},              // never a pattern
        {"", addedOnly, {"/a/x.txt"}},
        {"", KindSet::none(), {}},
        {" ", KindSet::all(), {}},                // no trimming here
    };
    // One key serves all cases; search and kinds are both overwritten each time, so nothing
    // carries over from the case before.
    for (const auto& c : cases) {
        key.search = c.search;
        key.kinds = c.kinds;
        auto shown = present(p, key);
        EXPECT_EQ(shownPaths(shown), c.shown) << "search '" << c.search << "'";
        // Counts follow the rules alone.
        EXPECT_EQ(shown.visibleTotal, 4);
        // Still 2 when the kinds or the search leave no row to show, because hidden means hidden
        // by a rule.
        EXPECT_EQ(shown.hiddenByIgnore, 2);
    }

    // With the rules off, the .DS_Store and trash rows are visible too and the two totals meet at
    // 6.
    auto none = present(p, showAll());
    EXPECT_EQ(none.hiddenByIgnore, 0);
    EXPECT_EQ(none.visibleTotal, none.totalChanges);
}

TEST(Presentation, SearchFoldsCaseBeyondAscii) {
    auto p = prepared({row("/Über/ÉTÉ.txt"), row("/\xEF\xBF\xBD/bad")});
    DiffFilterKey key = showAll();
    // The path has capital letters outside ASCII, so folding only A to Z would miss it.
    key.search = "über/été";
    EXPECT_EQ(shownPaths(present(p, key)), std::vector<std::string>{"/Über/ÉTÉ.txt"});
    key.search = "\xEF\xBF\xBD";  // a name that was not UTF-8 is found as its replacement text
    EXPECT_EQ(shownPaths(present(p, key)), std::vector<std::string>{"/\xEF\xBF\xBD/bad"});
}

TEST(Presentation, GenerationIsTheKeysHashAndFollowsEveryField) {
    // An empty result still yields a real presentation with a non-zero generation. Zero belongs to
    // a default-constructed one, which is how a window that has not filtered yet can be told
    // apart.
    auto p = prepared({});
    DiffFilterKey key;
    auto empty = present(p, key);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.generation, key.hash());
    EXPECT_NE(empty.generation, 0u);
    EXPECT_EQ(DiffPresentation{}.generation, 0u);

    // Entry 0 stays equal to the base key, so the loop starts at 1; each later entry changes one
    // field.
    std::vector<DiffFilterKey> keys(8, key);
    keys[1].resultCount = 3;
    keys[2].xidA = 9;
    keys[3].xidB = 9;
    keys[4].search = "a";
    keys[5].kinds.set(Kind::moved, false);
    keys[6].ignoreTrashes = false;
    keys[7].ignoreDocRevisions = false;
    for (size_t i = 1; i < keys.size(); ++i) {
        EXPECT_NE(keys[i], key) << i;
        EXPECT_NE(keys[i].hash(), key.hash()) << i;
    }
    // A copy must hash alike, since equal keys are what lets a repeated pass be skipped.
    EXPECT_EQ(DiffFilterKey(key).hash(), key.hash());
}

TEST(Presentation, ACancelledPassPublishesNothing) {
    std::vector<DiffResult::Row> rows;
    for (int i = 0; i < 10000; ++i) rows.push_back(row("/f" + std::to_string(i)));
    auto p = prepared(std::move(rows));
    // Set before the pass begins, so the answer must be an empty optional and not a shortened
    // list. The second call uses the same prepared result with the flag cleared and must give all
    // 10000 rows, so a cancelled pass leaves nothing behind in it.
    std::atomic<bool> cancelled{true};
    EXPECT_FALSE(makePresentation(p, showAll(), &cancelled).has_value());
    cancelled = false;
    EXPECT_EQ(makePresentation(p, showAll(), &cancelled)->rows.size(), 10000u);
}

TEST(SelectionOrder, FilesOnlyInDisplayPathOrder) {
    // Precomposed and decomposed é are equal in path order and keep their order.
    auto p = prepared({row("/a/9"), row("/a/10"), row("/B/x"), row("/a/x", Kind::modified, Type::directory),
                       row("/l", Kind::added, Type::symlink), row("/caf\xC3\xA9"), row("/cafe\xCC\x81")});
    const auto& r = p->result();
    // Rows 3 and 4, a directory and a symlink, drop out. Capitals sort before small letters and
    // digits compare one by one, giving /B/x (2), /a/10 (1), /a/9 (0). Row 6 is passed ahead of
    // row 5 on purpose: the two are equal in this order, so a stable sort keeps 6, 5 where a tie
    // broken by index would give 5, 6.
    EXPECT_EQ(filesInPathOrder(r, {0, 1, 2, 3, 4, 6, 5}), (std::vector<uint32_t>{2, 1, 0, 6, 5}));
    // Only row 0 is a file; the directory and the symlink are not counted.
    EXPECT_EQ(selectedFileCount(r, {0, 3, 4}), 1u);
    EXPECT_TRUE(filesInPathOrder(r, {4}).empty());
}

}  // namespace
}  // namespace tr::app
