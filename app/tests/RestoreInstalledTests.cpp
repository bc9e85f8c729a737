// The restore monitor against the installed helper, through an installed
// gui-class probe: a copy followed to its end and revealed, a job cancelled
// while it copies, a timeline hidden and shown again during a copy, and a
// job the helper never ran.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/RestoreCopyPause.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;

std::string probe() {
    static std::string path = InstalledBuild::shared().addTestClient("gui", TESSARUNE_RESTORE_PROBE);
    return path;
}

struct Rig {
    BtrfsFixture volume;
    InstalledHelper helper;

    Rig() {
        probe();  // installs the client and the folder a copy pause goes to
        fs::create_directories(volume.volume() + "/docs/folder");
        std::ofstream(volume.volume() + "/docs/report.pdf") << "the version";
        for (int i = 0; i < 40; ++i) std::ofstream(volume.volume() + "/docs/folder/f" + std::to_string(i)) << i;
        auto made = helper.runClient({InstalledBuild::shared().prefix() + "/bin/trune", "snapshot",
                                      volume.volume() + "@restore"});
        EXPECT_EQ(made.status, 0) << made.out << made.err;
        std::ofstream(volume.volume() + "/docs/report.pdf") << "edited since";
    }
    CommandResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {probe(), args[0], helper.socketPath(),
                                         InstalledBuild::shared().helperExecutable()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return helper.runClient(argv);
    }
    bool has(const CommandResult& r, const std::string& line) const {
        return r.out.find(line + "\n") != std::string::npos;
    }
};

TEST(RestoreMonitorInstalled, ACopyIsFollowedToItsEndAndRevealedOnce) {
    Rig rig;
    auto r = rig.run({"copy", rig.volume.subvolumeUUID(), "/docs/report.pdf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << rig.helper.log();
    EXPECT_TRUE(rig.has(r, "card=Restore complete")) << r.out;
    EXPECT_TRUE(rig.has(r, "message=Restored a copy next to the original.")) << r.out;
    EXPECT_TRUE(rig.has(r, "card-after=none")) << r.out;
    const auto at = r.out.find("restored=");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string restored = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
    EXPECT_TRUE(rig.has(r, "revealed=" + restored)) << r.out;
    EXPECT_EQ(r.out.find("revealed="), r.out.rfind("revealed=")) << "one reveal";
    std::ifstream copy(restored);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "the version");
}

TEST(RestoreMonitorInstalled, CancelAndAHiddenTimelineDuringASlowedCopy) {
    Rig rig;
    CopyPause pause(100);
    auto cancelled = rig.run({"cancel", rig.volume.subvolumeUUID(), "/docs/folder"});
    ASSERT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err << rig.helper.log();
    EXPECT_TRUE(rig.has(cancelled, "card=Restore cancelled")) << cancelled.out;
    EXPECT_TRUE(rig.has(cancelled, "message=")) << cancelled.out;
    EXPECT_TRUE(rig.has(cancelled, "error=")) << cancelled.out;

    auto shown = rig.run({"hide-show", rig.volume.subvolumeUUID(), "/docs/folder"});
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err << rig.helper.log();
    EXPECT_TRUE(rig.has(shown, "hidden-card-moved=no")) << shown.out;
    EXPECT_TRUE(rig.has(shown, "card=Restore complete")) << shown.out;
    EXPECT_TRUE(rig.has(shown, "message=Restored a copy next to the original.")) << shown.out;
}

// The helper's "Unknown restore job" reaches the monitor as the helper's own
// error, so following ends at once rather than after six reconnect attempts.
TEST(RestoreMonitorInstalled, AJobTheHelperNeverRanClearsTheCard) {
    Rig rig;
    auto r = rig.run({"follow", "6F1D3C9E-2B7A-4E21-9C55-0D4B8A7E1F20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << rig.helper.log();
    EXPECT_TRUE(rig.has(r, "card=none")) << r.out;
    EXPECT_TRUE(rig.has(r, "error=Unknown restore job")) << r.out;
}

}  // namespace
}  // namespace tr::testing
