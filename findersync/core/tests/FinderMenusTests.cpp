/*
 * Checks which menu items a selection or a folder background gets, and that the README quotes
 * their titles. Every menu is built from the fixture's RootTable, which observes /media/Backup but
 * not the mounted /media/Other, so both outcomes come from the same table. The action names are
 * checked apart from it, by converting each to text and back.
 */
#include <gtest/gtest.h>

#include <regex>

#include "findersync/core/FinderMenus.hpp"
#include "findersync/core/tests/FakeResolver.hpp"
#include "tests/support/SourceTree.hpp"

namespace tr::findersync {
namespace {

using testing::FakeFileSystem;
using testing::makeRoot;

struct MenuFixture : ::testing::Test {
    // The resolver reads the mounts of `fs` at each call, so setting them here, after `table` was
    // built, still takes effect.
    MenuFixture() {
        fs.mounts = {"/", "/media/Backup", "/media/Other"};
        table.replace({{"/media/Backup", makeRoot("/media/Backup", "B")}});
    }
    // Must stay declared before `table`: members are initialised in this order, and the table's
    // resolver holds a pointer to this object.
    FakeFileSystem fs;
    RootTable table{fs.resolver()};
};

TEST_F(MenuFixture, ItemMenu) {
    using Items = std::vector<FinderMenuItem>;
    struct Case {
        const char* name;
        std::vector<std::string> selected;
        // None means no menu at all, which is not the same as a menu with an empty list.
        std::optional<Items> items;
    } cases[] = {
        {"one eligible file", {"/media/Backup/a"},
         Items{{kRestoreTitle, FinderAction::restoreVersion}, {kSnapshotTitle, FinderAction::createSnapshots}}},
        {"two eligible files", {"/media/Backup/a", "/media/Backup/b"},
         Items{{kSnapshotTitle, FinderAction::createSnapshots}}},
        {"one of two off the observed roots", {"/media/Backup/a", "/media/Other/b"}, std::nullopt},
        {"the volume root itself", {"/media/Backup"}, std::nullopt},
        {"nothing selected", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto menu = itemMenu(table, c.selected);
        // Stops here on a mismatch, since the lines below dereference both sides.
        ASSERT_EQ(menu.has_value(), c.items.has_value());
        if (!menu) continue;
        EXPECT_EQ(menu->title, "Tessarune");
        EXPECT_EQ(menu->items, *c.items);
    }
}

TEST_F(MenuFixture, BackgroundMenu) {
    const std::vector<FinderMenuItem> enabled = {{kBrowseTitle, FinderAction::browseHistory},
                                                 {kSnapshotTitle, FinderAction::createFolderSnapshot}};
    // Without an observed folder the items stay in the menu but carry no action, and a further
    // line gives the reason.
    const std::vector<FinderMenuItem> disabled = {
        {kBrowseTitle, std::nullopt}, {kSnapshotTitle, std::nullopt}, {kUnavailableTitle, std::nullopt}};
    struct Case {
        const char* name;
        std::optional<std::string> folder;
        std::vector<FinderMenuItem> items;
    } cases[] = {
        {"the observed volume's root enables both", "/media/Backup", enabled},
        {"a folder on it", "/media/Backup/a", enabled},
        {"a folder of an unobserved volume", "/media/Other/x", disabled},
        {"no folder", std::nullopt, disabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The volume root counts here, although itemMenu offers nothing for the same path when it
        // is selected as an item.
        auto menu = backgroundMenu(table, c.folder);
        EXPECT_EQ(menu.items, c.items);
        EXPECT_EQ(menu.tip, kMenuTip);
    }
    // One character, not three dots.
    EXPECT_EQ(std::string(kBrowseTitle).substr(std::string(kBrowseTitle).size() - 3), "\xE2\x80\xA6");
}

// The README's sentence on the menus quotes their titles in order: the
// submenu, a file's items, then the folder background's.
TEST_F(MenuFixture, TheReadmeQuotesTheMenusAsTheyAre) {
    const std::string readme = tr::testing::readmeProse();
    std::smatch sentence;
    // The match ends at the first full stop, so no quoted title may contain one; the browse
    // title's single ellipsis character is what keeps it from ending the match early.
    ASSERT_TRUE(std::regex_search(readme, sentence, std::regex(R"(right-click files for [^.]*\.)"))) << readme;
    const std::string text = sentence[0].str();
    std::vector<std::string> quoted;
    // The longer raw string delimiter is needed because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain one.
    const std::regex quote(R"re("([^"]+)")re");
    for (std::sregex_iterator m(text.begin(), text.end(), quote), end; m != end; ++m) quoted.push_back((*m)[1]);
    const auto files = itemMenu(table, {"/media/Backup/a"});
    const auto background = backgroundMenu(table, "/media/Backup");
    ASSERT_TRUE(files);
    // Five titles in all: the submenu, restore and snapshot for a file, then browse and snapshot
    // for the background. The snapshot title is therefore expected twice.
    std::vector<std::string> titles = {kMenuTitle};
    for (const auto& item : files->items) titles.push_back(item.title);
    for (const auto& item : background.items) titles.push_back(item.title);
    EXPECT_EQ(quoted, titles) << text;
}

TEST(FinderActionNames, RoundTrip) {
    for (auto a : {FinderAction::restoreVersion, FinderAction::createSnapshots, FinderAction::browseHistory,
                   FinderAction::createFolderSnapshot})
        EXPECT_EQ(actionFromName(actionName(a)), a);
    EXPECT_FALSE(actionFromName("snapshot"));
}

}  // namespace
}  // namespace tr::findersync
