// The comparison tree: nodes, totals, name order, the path hash, flattening.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "app/core/comparison/DiffTree.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"

namespace tr::app {
namespace {

using namespace testing;

// Goes through an unfiltered presentation, so each row given reaches the tree.
std::shared_ptr<const DiffTree> treeOf(std::vector<DiffResult::Row> rows) {
    return DiffTree::build(present(prepared(std::move(rows))), "Data");
}

// A missing path is recorded as a failure and the root returned in its place, so that node() is
// not called with kNone and the test can go on.
DiffTree::Node at(const DiffTree& t, std::string_view path) {
    const uint32_t i = t.find(path);
    EXPECT_NE(i, DiffTree::kNone) << path;
    return t.node(i == DiffTree::kNone ? DiffTree::kRoot : i);
}

// The path must be in the tree; unlike at(), this does not check what find() returned.
std::vector<std::string> childNames(const DiffTree& t, std::string_view path) {
    std::vector<std::string> out;
    const uint32_t i = t.find(path);
    for (uint32_t c = 0; c < t.node(i).childCount; ++c) out.emplace_back(t.node(t.child(i, c)).name());
    return out;
}

TEST(DiffTree, NoRowsGiveTheRootAlone) {
    // "/", "" and "///" contain no name, so they all stand for the root and add neither a node nor
    // a change.
    for (auto rows : {std::vector<DiffResult::Row>{}, std::vector<DiffResult::Row>{row("/"), row(""), row("///")}}) {
        auto t = treeOf(rows);
        ASSERT_EQ(t->size(), 1u);
        EXPECT_EQ(t->node(DiffTree::kRoot).path(), "/");
        EXPECT_EQ(t->displayName(DiffTree::kRoot), "Data");
        EXPECT_EQ(t->node(DiffTree::kRoot).changeCount, 0);
        EXPECT_EQ(t->node(DiffTree::kRoot).changedFileSize, 0);
        EXPECT_EQ(t->node(DiffTree::kRoot).childCount, 0u);
    }
}

TEST(DiffTree, SizesAndCountsAddUpTheFilesBelowAFolder) {
    // Used to show that totals stop at the largest value: max plus 1 under /big must stay max and
    // not wrap to a negative number.
    const int64_t max = std::numeric_limits<int64_t>::max();
    auto t = treeOf({
        row("/a", Kind::modified, Type::directory, 5, 7),
        row("/a/b.txt", Kind::added, Type::file, std::nullopt, 100),
        row("/d/del", Kind::deleted, Type::file, 10, 99),
        row("/d/mod", Kind::modified, Type::file, 30, std::nullopt),
        row("/d/none", Kind::modified, Type::file),
        row("/d/neg", Kind::added, Type::file, std::nullopt, -4),
        row("/d/link", Kind::added, Type::symlink, std::nullopt, 50),
        row("/big/x", Kind::added, Type::file, std::nullopt, max),
        row("/big/y", Kind::added, Type::file, std::nullopt, 1),
        row("/dup", Kind::added, Type::file, std::nullopt, 1),
        row("/dup", Kind::modified, Type::file, 1, 8),
        row("//odd///path/", Kind::added, Type::file, std::nullopt, 2),
    });
    struct Case {
        const char* path;
        int64_t size, total, changes;
    };
    // A deleted file counts its old size (10, not 99), and a modified one without a new size falls
    // back to the old (30), so /d totals 40. Negative sizes, missing sizes and the symlink's 50
    // count as 0. Folders have no size of their own, but a folder's own row counts as a change: /a
    // has 2, itself and b.txt. Repeated and trailing slashes are dropped, giving /odd/path.
    const Case cases[] = {
        {"/a", 0, 100, 2},      {"/a/b.txt", 100, 100, 1}, {"/d", 0, 40, 5},
        {"/d/del", 10, 10, 1},  {"/d/mod", 30, 30, 1},     {"/d/none", 0, 0, 1},
        {"/d/neg", 0, 0, 1},    {"/d/link", 0, 0, 1},      {"/big", 0, max, 2},
        {"/dup", 8, 8, 1},      {"/odd/path", 2, 2, 1},    {"/odd", 0, 2, 1},
    };
    for (const auto& c : cases) {
        // at() returns a copy, which this const reference keeps alive for the loop body.
        const auto& n = at(*t, c.path);
        EXPECT_EQ(n.fileSize, c.size) << c.path;
        EXPECT_EQ(n.changedFileSize, c.total) << c.path;
        EXPECT_EQ(n.changeCount, c.changes) << c.path;
    }
    // Twelve rows, but the two for /dup count as one change: 2 + 5 + 2 + 1 + 1 = 11.
    EXPECT_EQ(t->node(DiffTree::kRoot).changeCount, 11);
    EXPECT_EQ(t->node(DiffTree::kRoot).changedFileSize, max);
    // The later of two rows at one path wins.
    EXPECT_EQ(t->row(t->find("/dup"))->kind, Kind::modified);
    // Ancestors only: a folder without a row.
    EXPECT_EQ(t->row(t->find("/d")), nullptr);
    // No row says what /d is; having something below it makes it a directory.
    EXPECT_EQ(at(*t, "/d").type, Type::directory);
    EXPECT_EQ(at(*t, "/d/link").type, Type::symlink);
}

TEST(DiffTree, ChildrenInFileNameOrder) {
    auto t = treeOf({row("/b"), row("/A"), row("/a10"), row("/a2"), row("/x/file10"), row("/x/file2"),
                     row("/x/banana"), row("/x/Apple")});
    // Names ignore case and compare digit runs as numbers, so a2 comes before a10. The path order
    // used for selections differs here, placing /a/10 before /a/9.
    EXPECT_EQ(childNames(*t, "/"), (std::vector<std::string>{"A", "a2", "a10", "b", "x"}));
    EXPECT_EQ(childNames(*t, "/x"), (std::vector<std::string>{"Apple", "banana", "file2", "file10"}));
}

TEST(DiffTree, NamesThatDifferOnlyInNormalisationStayTwoNodes) {
    // The same visible name, once with a single code point for the accented letter and once with a
    // combining accent. Nodes are told apart by their bytes, because a file system may hold both.
    auto t = treeOf({row("/caf\xC3\xA9/a"), row("/cafe\xCC\x81/b")});
    EXPECT_EQ(t->node(DiffTree::kRoot).childCount, 2u);
    EXPECT_NE(t->find("/caf\xC3\xA9"), t->find("/cafe\xCC\x81"));
    // Row b lies under the other spelling, so finding it here would mean the two folders had been
    // merged.
    EXPECT_EQ(t->find("/caf\xC3\xA9/b"), DiffTree::kNone);
}

TEST(DiffTree, TheHashFindsWhatAWalkFinds) {
    auto t = treeOf({row("/a/b/c"), row("/a/b/d"), row("/a/e"), row("/f"), row("/a/b/c/g"), row("/z/y/x")});
    // Compares full paths node by node without using find(), which makes it an independent check.
    // It is a std::function because the lambda has to call itself.
    std::function<uint32_t(uint32_t, std::string_view)> walk = [&](uint32_t i, std::string_view id) -> uint32_t {
        if (t->node(i).path() == id) return i;
        for (uint32_t c = 0; c < t->node(i).childCount; ++c)
            if (auto hit = walk(t->child(i, c), id); hit != DiffTree::kNone) return hit;
        return DiffTree::kNone;
    };
    // The list mixes nodes with rows, ancestor-only folders such as /z/y, and misses. "a" and
    // "/a/" are misses because a lookup takes the path exactly as stored, although building the
    // tree tidies slashes.
    for (const char* id : {"/", "/a", "/a/b", "/a/b/c", "/a/b/c/g", "/a/b/d", "/a/e", "/f", "/z/y", "/z/y/x", "/q", "a",
                           "/a/"})
        EXPECT_EQ(t->find(id), walk(DiffTree::kRoot, id)) << id;
    // Every node's parent lists it at its position.
    for (uint32_t i = 1; i < t->size(); ++i)
        EXPECT_EQ(t->child(t->node(i).parent, t->node(i).position), i);
}

TEST(DiffTree, FlattenDescendsOnlyIntoExpandedFolders) {
    auto t = treeOf({row("/a/b/c"), row("/d")});
    auto paths = [&](const std::set<std::string, std::less<>>& expanded) {
        std::vector<std::pair<std::string, int>> out;
        for (auto [i, depth] : t->flatten(expanded)) out.emplace_back(std::string(t->node(i).path()), depth);
        return out;
    };
    using V = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(paths({}), (V{{"/", 0}}));
    EXPECT_EQ(paths({"/"}), (V{{"/", 0}, {"/a", 1}, {"/d", 1}}));
    EXPECT_EQ(paths({"/", "/a", "/a/b"}), (V{{"/", 0}, {"/a", 1}, {"/a/b", 2}, {"/a/b/c", 3}, {"/d", 1}}));
    // /a is expanded but the root is closed, so the walk does not get as far as /a.
    EXPECT_EQ(paths({"/a"}), (V{{"/", 0}}));
}

TEST(DiffTree, ACancelledBuildGivesNothing) {
    std::atomic<bool> cancelled{true};
    // The presentation is made without the flag, so only the build is cancelled; it returns null
    // and no partial tree.
    EXPECT_EQ(DiffTree::build(present(prepared({row("/a")})), "Data", &cancelled), nullptr);
}

}  // namespace
}  // namespace tr::app
