// Under Xvfb, end to end: the setup assistant walked by an installed gui
// client against the installed helper on a btrfs fixture. The full walk
// turns automatic snapshots on for the fixture volume and Done stores its
// schedule, keeping what else it held; the repair walk has three pages.
// Screenshots of every page of both walks land in <build>/test-artifacts/app/.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::app {
namespace {

std::string value(const std::string& out, const std::string& key) {
    auto at = out.find(key + "=");
    if (at == std::string::npos) return {};
    auto end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST(AssistantGui, WalkBothWalksAndStoreTheChosenSchedule) {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    const std::string probe = tr::testing::InstalledBuild::shared().addTestClient("gui", TESSARUNE_ASSISTANT_PROBE);
    const std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    const std::string artifacts = build + "/test-artifacts/app";
    auto r = tr::testing::run({"env", "TESSARUNE_ROOT=" + helper.root(), "QT_QPA_PLATFORM=xcb", probe,
                               helper.socketPath(), tr::testing::InstalledBuild::shared().helperExecutable(),
                               fixture.loopName(), fixture.subvolumeUUID(), helper.root(), artifacts,
                               build + "/platform/diskutil/diskutil", tr::testing::InstalledBuild::shared().prefix()});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(value(r.out, "full-pages"), "5") << r.out;
    EXPECT_EQ(value(r.out, "switch-before"), "0") << r.out;  // stored off, seeded off
    // On, with the weekly snapshots it had and monthly raised to one.
    EXPECT_EQ(value(r.out, "schedule-after"), "enabled:1 weekly:1 monthly:1") << r.out;
    EXPECT_EQ(value(r.out, "repair-pages"), "3") << r.out;
    for (const char* shot :
         {"assistant-full-1-welcome.png", "assistant-full-2-helper.png", "assistant-full-3-access.png",
          "assistant-full-4-extension.png", "assistant-full-5-all-set.png", "assistant-full-5-all-set-on.png",
          "assistant-repair-1-helper.png", "assistant-repair-2-access.png", "assistant-repair-3-extension.png"}) {
        struct stat st {};
        EXPECT_EQ(::stat((artifacts + "/" + shot).c_str(), &st), 0) << shot;
        EXPECT_GT(st.st_size, 0) << shot;
    }
}

}  // namespace
}  // namespace tr::app
