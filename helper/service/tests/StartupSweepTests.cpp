// What an earlier run of the helper left behind is gone once a new helper
// has started: stale indexing mounts, the volumes' leftover temporary
// folders and interrupted atomic writes in the helper's own folders.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::testing {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isMountPoint(const std::string& path) {
    return run({"mountpoint", "-q", path}).status == 0;
}

TEST(HelperStart, SweepsWhatAnEarlierRunLeftBehind) {
    BtrfsFixture volume;
    InstalledHelper helper({.start = false});
    const std::string mounts = helper.under("/run/com.brambleoak.tessarune/mounts");
    const std::string stale = mounts + "/.index-stale";
    std::filesystem::create_directories(stale);
    std::filesystem::create_directories(mounts + "/.index-empty");
    // A read-only snapshot mounted where an indexing run would have.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", volume.volume(), volume.topLevel() + "/stale-snap"});
    runChecked({"mount", "-o", "ro,nosuid,nodev,subvol=stale-snap", volume.loopDevice(), stale});
    struct Unmount {
        std::string path;
        ~Unmount() {
            if (run({"mountpoint", "-q", path}).status == 0) run({"umount", "-l", path});
        }
    } unmount{stale};

    const std::string leftover = volume.volume() + "/.tessarune-tmp";
    std::filesystem::create_directories(leftover + "/leftover");
    writeFile(leftover + "/leftover/f", "x");

    const std::string state = helper.under("/var/lib/com.brambleoak.Tessarune");
    const std::string support = helper.under("/var/lib/Tessarune");
    std::filesystem::create_directories(state + "/snapshot-sizes");
    std::filesystem::create_directories(support + "/logs");
    const std::vector<std::string> pending = {state + "/.trn-4242-17", state + "/snapshot-sizes/.trn-1-2",
                                              support + "/logs/.trn-99-123456789"};
    // Only regular files with exactly our pattern are ours.
    const std::vector<std::string> kept = {state + "/.trn-notours", state + "/.trn-12-", state + "/x.trn-1-2",
                                           support + "/.trn-1-2-3"};
    for (const auto& p : pending) writeFile(p, "half");
    for (const auto& p : kept) writeFile(p, "keep");
    std::filesystem::create_directory(state + "/.trn-5-6");  // a folder, not one of our files

    helper.start();
    // Removed before the helper reported ready.
    EXPECT_FALSE(isMountPoint(stale));
    EXPECT_FALSE(exists(stale));
    EXPECT_FALSE(exists(mounts + "/.index-empty"));
    for (const auto& p : pending) EXPECT_FALSE(exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(exists(p)) << p;
    EXPECT_TRUE(exists(state + "/.trn-5-6"));
    EXPECT_NE(helper.log().find("removed the leftover temporary file " + state + "/.trn-4242-17"), std::string::npos)
        << helper.log();
    // The volumes' temporary folders go on a background queue after the
    // start. Every helper on the machine sweeps every mounted volume, and
    // other tests' helpers may start meanwhile: only this helper's log line
    // shows that its start-up did the work. When another one was quicker,
    // start again with a fresh folder.
    const std::string removedLine = "removed the leftover temporary folder " + leftover;
    bool sweptByThisHelper = false;
    for (int attempt = 0; attempt < 5 && !sweptByThisHelper; ++attempt) {
        if (attempt > 0) {
            helper.stop();
            std::filesystem::create_directories(leftover + "/leftover");
            helper.start();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (exists(leftover) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (exists(leftover)) break;
        // The line follows the removal at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sweptByThisHelper = helper.log().find(removedLine) != std::string::npos;
    }
    EXPECT_FALSE(exists(leftover)) << helper.log();
    EXPECT_TRUE(sweptByThisHelper) << helper.log();
}

}  // namespace
}  // namespace tr::testing
