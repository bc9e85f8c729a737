// Under Xvfb, end to end: the setup assistant walked by an installed gui
// client against the installed helper on a btrfs fixture. The full walk
// turns automatic snapshots on for the fixture volume and Done stores its
// schedule, keeping what else it held; the repair walk has three pages.
// Screenshots of every page of both walks land in <build>/test-artifacts/app/.
// A first start: once the licence is accepted the assistant (by itself when
// the set-up is not ready, else from its menu item) shows the helper
// running, access granted, the extension registering and a switch per
// volume; "Check for Updates…" starts nothing. Done with every switch off
// deletes no snapshot.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/ui/tests/ProbeOutput.hpp"

#include <thread>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::app {
namespace {

using testing::probeLine;

// The installed assistant probe's output against `helper` on `fixture`.
tr::testing::CommandResult runProbe(const tr::testing::BtrfsFixture& fixture, const tr::testing::InstalledHelper& helper,
                                    const std::vector<std::string>& extra = {}) {
    const std::string probe = tr::testing::InstalledBuild::shared().addTestClient("gui", TESSARUNE_ASSISTANT_PROBE);
    const std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    std::vector<std::string> argv = {"env", "TESSARUNE_ROOT=" + helper.root(), "QT_QPA_PLATFORM=xcb", probe,
                                     helper.socketPath(), tr::testing::InstalledBuild::shared().helperExecutable(),
                                     fixture.loopName(), fixture.subvolumeUUID(), helper.root(),
                                     build + "/test-artifacts/app", build + "/platform/diskutil/diskutil",
                                     tr::testing::InstalledBuild::shared().prefix()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tr::testing::run(argv);
}

void expectShots(const std::vector<std::string>& shots) {
    const std::string artifacts = std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/test-artifacts/app";
    for (const auto& shot : shots) {
        struct stat st {};
        EXPECT_EQ(::stat((artifacts + "/" + shot).c_str(), &st), 0) << shot;
        EXPECT_GT(st.st_size, 0) << shot;
    }
}

TEST(AssistantGui, WalkBothWalksAndStoreTheChosenSchedule) {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    auto r = runProbe(fixture, helper);
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(probeLine(r.out, "full-pages"), "5") << r.out;
    EXPECT_EQ(probeLine(r.out, "switch-before"), "0") << r.out;  // stored off, seeded off
    // On, with the weekly snapshots it had and monthly raised to one.
    EXPECT_EQ(probeLine(r.out, "schedule-after"), "enabled:1 weekly:1 monthly:1") << r.out;
    EXPECT_EQ(probeLine(r.out, "repair-pages"), "3") << r.out;
    expectShots({"assistant-full-1-welcome.png", "assistant-full-2-helper.png", "assistant-full-3-access.png",
                 "assistant-full-4-extension.png", "assistant-full-5-all-set.png", "assistant-full-5-all-set-on.png",
                 "assistant-repair-1-helper.png", "assistant-repair-2-access.png", "assistant-repair-3-extension.png"});
}

TEST(AssistantGui, FirstStartShowsTheAssistantOnceTheLicenceIsAccepted) {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    auto r = runProbe(fixture, helper, {"first-start"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(probeLine(r.out, "first-licence-accepted"), "1") << r.out;
    // A set-up that is ready when the licence is accepted brings no
    // assistant by itself; one that is not ready does.
    EXPECT_EQ(probeLine(r.out, "first-assistant-by-itself") == "1", probeLine(r.out, "first-setup-ready") == "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "first-access"), "Granted") << r.out;
    EXPECT_EQ(probeLine(r.out, "first-extension"), "Registering\u2026") << r.out;
    // One switch per listed volume of the fixture's device.
    EXPECT_NE(probeLine(r.out, "first-volumes"), "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "first-switches"), probeLine(r.out, "first-volumes")) << r.out;
    EXPECT_EQ(probeLine(r.out, "first-helper"), "Helper running") << r.out;
    EXPECT_EQ(probeLine(r.out, "first-update-check"), "0") << r.out;
    expectShots({"first-start-1-licence.png", "first-start-2-welcome.png", "first-start-3-helper.png",
                 "first-start-4-access.png", "first-start-5-extension.png", "first-start-6-all-set.png"});
}

// Done writes a policy for a volume left off too; on a small volume the
// scheduler must then delete none of its manual snapshots.
TEST(AssistantGui, DoneWithEverySwitchOffKeepsTheManualSnapshots) {
    using namespace std::chrono_literals;
    tr::testing::ServiceHarness h{tr::testing::BtrfsFixture({.imageBytes = 1ull << 30}),
                                  tr::testing::InstalledHelper()};
    h.awaitTick();  // the start's own, before there is anything to prune
    h.createManualSnapshots(4);
    auto r = runProbe(h.volume, h.helper, {"done-all-off"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << h.helper.log();
    EXPECT_NE(probeLine(r.out, "switches"), "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "switches-on"), "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "on-after"), "0") << r.out;
    // Each start brings a tick within seconds; its pruning runs after the push.
    for (int tick = 0; tick < 2; ++tick) {
        h.helper.stop();
        h.helper.start();
        h.awaitTick();
        std::this_thread::sleep_for(20s);
    }
    EXPECT_EQ(h.manualSnapshotCount(), 4u) << h.helper.log();
}

}  // namespace
}  // namespace tr::app
