/*
 * Checks the identity tree read from a path: the keys it holds for a missing path, a lone file and
 * a nested folder, and that each listed change below a folder makes a later tree unequal to the
 * earlier one. The tests work on real files in temporary folders, and a tree that can't be read
 * becomes a test failure and an empty tree.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/history/restore/LiveIdentity.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr::history;
using tr::testing::TempDir;
using tr::testing::writeFile;

namespace {

LiveIdentityTree treeOf(const std::string& path) {
    auto tree = liveIdentityTree(path);
    EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.error().description);
    return tree.ok() ? *tree : LiveIdentityTree{};
}

std::vector<std::string> keys(const LiveIdentityTree& tree) {
    std::vector<std::string> k;
    for (const auto& [key, _] : tree) k.push_back(key);
    return k;
}

TEST(LiveIdentityTree, KeysOfMissingFileAndFolder) {
    TempDir dir;
    EXPECT_TRUE(treeOf(dir.file("missing")).empty());
    // A missing path is a success that holds no value, not an error; the arrow reaches through the
    // result to the inner optional.
    EXPECT_FALSE(liveIdentity(dir.file("missing"))->has_value());
    writeFile(dir.file("file"), "x");
    EXPECT_EQ(keys(treeOf(dir.file("file"))), std::vector<std::string>{"/"});

    ASSERT_EQ(::mkdir(dir.file("f").c_str(), 0755), 0);
    writeFile(dir.file("f/a"), "1");
    ASSERT_EQ(::mkdir(dir.file("f/s").c_str(), 0755), 0);
    writeFile(dir.file("f/s/t"), "2");
    ASSERT_EQ(::symlink("/", dir.file("f/link").c_str()), 0);
    const auto tree = treeOf(dir.file("f"));
    EXPECT_EQ(keys(tree), (std::vector<std::string>{"/", "/a", "/link", "/s", "/s/t"}));
    // A link to a folder is recorded as itself and not entered.
    EXPECT_TRUE(S_ISLNK(tree.at("/link").mode));
}

TEST(LiveIdentityTree, EveryKindOfChangeBelowAFolderIsSeen) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
        {"append a byte", [](const std::string& f) { writeFile(f + "/s/t", "22"); }},
        {"touch the time",
         [](const std::string& f) {
             // UTIME_OMIT leaves the access time alone, so only the modification time moves, to
             // 12345 s and 6789 ns after the epoch.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 6789}};
             ::utimensat(AT_FDCWD, (f + "/a").c_str(), times, 0);
         }},
        {"rename an entry", [](const std::string& f) { ::rename((f + "/s/t").c_str(), (f + "/s/u").c_str()); }},
        {"add an entry", [](const std::string& f) { writeFile(f + "/s/new", ""); }},
        {"remove an entry", [](const std::string& f) { ::unlink((f + "/a").c_str()); }},
        {"replace a file with a new one",
         [](const std::string& f) {
             // Holds the same single byte as the old a, so size and content can't give the swap
             // away. Both files exist until the rename, so their inode numbers differ.
             writeFile(f + "/b", "1");
             ::rename((f + "/b").c_str(), (f + "/a").c_str());
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // A new folder for each row, so that no change carries over into the next comparison.
        TempDir dir;
        const std::string f = dir.file("f");
        ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
        writeFile(f + "/a", "1");
        ASSERT_EQ(::mkdir((f + "/s").c_str(), 0755), 0);
        writeFile(f + "/s/t", "2");
        const auto before = treeOf(f);
        change(f);
        EXPECT_NE(treeOf(f), before);
    }
}

}  // namespace
