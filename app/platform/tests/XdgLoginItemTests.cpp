/*
 * Tests XdgLoginItem, which starts the application at login through a desktop entry in an
 * autostart folder. Registering writes the entry, isEnabled() reads it back, and unregistering
 * deletes it, along with the folder if the item created it. A marker file in the folder carries
 * that last fact from registering to unregistering. Each test has its own temporary directory, so
 * the user's real settings stay untouched.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/platform/XdgLoginItem.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

// A file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(XdgLoginItem, EntryFollowsRegistrationAndHiddenFlag) {
    tr::testing::TempDir dir("app-autostart");
    // Neither "config" nor "autostart" exists yet, so registering has to make both.
    const std::string folder = dir.path() + "/config/autostart";
    const std::string file = folder + "/com.brambleoak.tessarune.desktop";
    XdgLoginItem item(folder, "/opt/Tessarune/bin/Tessarune");
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.registerItem());
    EXPECT_TRUE(item.isEnabled());
    EXPECT_NE(read(file).find("Exec=\"/opt/Tessarune/bin/Tessarune\"\n"), std::string::npos);
    ASSERT_TRUE(item.registerItem());  // twice is fine

    // The desktop turned it off in its own settings.
    std::ofstream(file, std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(item.isEnabled());
    // Registering again has to drop the Hidden line; stopping because an entry is already there
    // would leave the item off.
    ASSERT_TRUE(item.registerItem());
    EXPECT_TRUE(item.isEnabled());

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(item.isEnabled());
    // Unregistering succeeds without an entry, so callers need not check first.
    EXPECT_TRUE(item.unregisterItem());  // nothing to remove
}

TEST(XdgLoginItem, NeverWritesThroughALink) {
    tr::testing::TempDir dir("app-autostart-link");
    const std::string folder = dir.path() + "/autostart";
    ::mkdir(folder.c_str(), 0700);
    const std::string victim = dir.path() + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), (folder + "/com.brambleoak.tessarune.desktop").c_str()), 0);
    XdgLoginItem item(folder, "/opt/Tessarune/bin/Tessarune");
    EXPECT_FALSE(item.isEnabled());  // a link is not our entry
    // Registering puts an entry of its own in place of the link. Writing through the link would
    // have overwritten "keep" in the victim file.
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(read(victim), "keep");
    EXPECT_TRUE(item.isEnabled());
}

// The folder goes with the entry only when the item made it and nothing else
// is in it.
TEST(XdgLoginItem, RemovesOnlyTheEmptyFolderItMade) {
    tr::testing::TempDir dir("app-autostart-made");
    // Only the first row loses its folder. In the second, the other program's entry keeps it; in
    // the third, the folder was there before, so it is not the item's to delete.
    struct Case {
        const char* what;
        bool existed;
        const char* otherEntry;
        bool folderStays;
    } cases[] = {
        {"made by the item, empty", false, nullptr, false},
        {"made by the item, another entry added", false, "other.desktop", true},
        {"there before, empty", true, nullptr, true},
    };
    for (const auto& c : cases) {
        const std::string folder = dir.path() + "/" + c.what + "/autostart";
        if (c.existed) {
            ::mkdir((dir.path() + "/" + c.what).c_str(), 0700);
            ::mkdir(folder.c_str(), 0755);
        }
        XdgLoginItem item(folder, "/opt/Tessarune/bin/Tessarune");
        ASSERT_TRUE(item.registerItem()) << c.what;
        // By now the folder exists in all rows, so this call must not take it for one that was
        // there before the item.
        ASSERT_TRUE(item.registerItem()) << c.what;  // a second time marks nothing new
        if (c.otherEntry) std::ofstream(folder + "/" + c.otherEntry) << "[Desktop Entry]\n";
        ASSERT_TRUE(item.unregisterItem()) << c.what;
        struct stat st {};
        EXPECT_EQ(::stat(folder.c_str(), &st) == 0, c.folderStays) << c.what;
        // The marker is gone even where the folder stays, so nothing of the item is left behind.
        EXPECT_NE(::access((folder + "/" + XdgLoginItem::kMadeMarkerName).c_str(), F_OK), 0) << c.what;
    }
}

}  // namespace
}  // namespace tr::app
