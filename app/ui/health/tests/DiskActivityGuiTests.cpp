// Under Xvfb, end to end: the activity card of the btrfs fixture's volume
// while 64 MiB are written, its SMART facts from the installed helper's
// smartctl (a logging stand-in under the helper's root), and the Disk Health
// window a double-click opens. Screenshots land in <build>/test-artifacts/app/.
#include <gtest/gtest.h>

#include "app/ui/tests/ProbeOutput.hpp"

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/FakeSmartctl.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::app {
namespace {

using testing::probeLine;

TEST(DiskActivityGui, CardCountsTheWritesAndOpensTheWindowOfItsDisk) {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    tr::testing::installFakeSmartctl(helper.root());
    const std::string probe =
        tr::testing::InstalledBuild::shared().addTestClient("gui", TESSARUNE_DISK_ACTIVITY_PROBE);
    auto id = tr::testing::runChecked({"btrfs", "inspect-internal", "rootid", fixture.volume()});
    id = id.substr(0, id.find('\n'));
    const std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    auto r = tr::testing::run({"env", "QT_QPA_PLATFORM=xcb", probe, helper.socketPath(),
                               tr::testing::InstalledBuild::shared().helperExecutable(),
                               fixture.loopName() + "s" + id, fixture.volume(), build + "/test-artifacts/app"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(probeLine(r.out, "disks"), fixture.loopName()) << r.out;
    EXPECT_GE(std::stoull("0" + probeLine(r.out, "totalWrite")), 64ull << 20) << r.out;
    EXPECT_GT(std::stoull("0" + probeLine(r.out, "writeRate")), 0ull) << r.out;
    EXPECT_EQ(probeLine(r.out, "health"), "97%") << r.out << helper.log();
    EXPECT_EQ(probeLine(r.out, "temperature"), "36 °C") << r.out;
    EXPECT_EQ(probeLine(r.out, "window"), "opened") << r.out;
    EXPECT_EQ(probeLine(r.out, "device"), "/dev/" + fixture.loopName()) << r.out;
}

}  // namespace
}  // namespace tr::app
