#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/platform/XdgLoginItem.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(XdgLoginItem, EntryFollowsRegistrationAndHiddenFlag) {
    tr::testing::TempDir dir("app-autostart");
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
    ASSERT_TRUE(item.registerItem());
    EXPECT_TRUE(item.isEnabled());

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(item.isEnabled());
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
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(read(victim), "keep");
    EXPECT_TRUE(item.isEnabled());
}

}  // namespace
}  // namespace tr::app
