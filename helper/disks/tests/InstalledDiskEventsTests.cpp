// Disk events and pinned mounts through the installed helper.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/Ext4Fixture.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Searches the whole log at each try, so a line written before the call counts as well. The text
// must therefore be specific enough not to match an earlier event.
bool waitForLog(const InstalledHelper& helper, const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (helper.log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string subvolumeID(const std::string& path) {
    auto out = runChecked({"btrfs", "inspect-internal", "rootid", path});
    return out.substr(0, out.find('\n'));
}

TEST(InstalledDiskEvents, VolumesThatComeAndGoAreLogged) {
    ServiceHarness h;
    const std::string path = h.volume.mountSubvolume("other");
    // Worked out while the subvolume is mounted, because btrfs is asked through its path; the line
    // for its going needs the same name later.
    const std::string bsd = h.volume.loopName() + "s" + subvolumeID(path);
    EXPECT_TRUE(waitForLog(h.helper, "File-manager root inventory invalidated: disk-appeared " + bsd + " " + path + " btrfs",
                           10s))
        << h.helper.log();
    h.volume.forget(path);
    EXPECT_TRUE(waitForLog(h.helper,
                           "File-manager root inventory invalidated: disk-disappeared " + bsd + " " + path + " btrfs", 10s))
        << h.helper.log();
}

// A loop device detached on scope exit.
struct BareLoopDevice {
    // Members are destroyed after the destructor's body, so the folder with the image is still
    // there when the device is detached.
    TempDir dir;
    std::string device;
    BareLoopDevice() {
        const std::string image = dir.file("bare.img");
        runChecked({"truncate", "-s", "16M", image});
        device = runChecked({"losetup", "-f", "--show", image});
        device = device.substr(0, device.find('\n'));
    }
    // The status is not looked at, so a failed detach does not fail the test.
    ~BareLoopDevice() { run({"losetup", "-d", device}); }
};

// An idle machine must not grow the helper log: connections are not logged
// without debug on, and disks and mounts that cannot hold snapshots (a loop
// device with no volume, an ext4 mount) leave no line.
TEST(InstalledDiskEvents, OnlyVolumesThatCanHoldSnapshotsAndNoConnectionsAreLogged) {
    ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{.debugLog = false})};
    // Real connections, so that finding no line about a client further down says something.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.answered(h.call("protocolVersionWithReply:", json::array())));
    BareLoopDevice bare;
    const std::string bareName = bare.device.substr(bare.device.rfind('/') + 1);
    Ext4Fixture plain("trquiet");
    // Events are handled in order: once this volume's line is there, the
    // others were handled before it.
    const std::string path = h.volume.mountSubvolume("quiet");
    const std::string bsd = h.volume.loopName() + "s" + subvolumeID(path);
    ASSERT_TRUE(waitForLog(h.helper, "disk-appeared " + bsd + " " + path + " btrfs", 10s)) << h.helper.log();
    // One copy, taken after the awaited line, so the three absences are judged on the same text.
    const std::string log = h.helper.log();
    EXPECT_EQ(log.find("classified as client"), std::string::npos) << log;
    // The space after the name keeps loop1 from matching a line about loop12 or loop1s257.
    EXPECT_EQ(log.find("disk-appeared " + bareName + " "), std::string::npos) << log;
    EXPECT_EQ(log.find(plain.mountPoint()), std::string::npos) << log;
}

TEST(InstalledDiskEvents, APinnedMountCannotBeUnmountedUntilUnpinned) {
    ServiceHarness h;
    MountSweep sweep;
    auto made = h.call("createSnapshotOnVolume:label:reply:", {h.volumeUUID(), "pinned"});
    ASSERT_TRUE(h.answered(made));
    auto listed = dataJSON(h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:",
                                  {h.volumeUUID(), false, false})[0]);
    ASSERT_EQ(listed.size(), 1u);
    // The reply is an array with the mount's path first and the error second, null on success. The
    // pin call answers likewise with its token first, while the unpin call's reply has the error
    // as its first element.
    auto mounted = h.call("mountSnapshotWithName:onVolume:xid:reply:",
                          {listed[0]["name"], h.volumeUUID(), listed[0]["xid"]});
    ASSERT_TRUE(mounted[1].is_null()) << mounted.dump();
    const std::string path = mounted[0];
    sweep.paths.push_back(path);

    auto pin = h.call("pinSnapshotMountsWithPaths:reason:token:reply:", {json::array({path}), "window", nullptr});
    ASSERT_TRUE(pin[1].is_null()) << pin.dump();
    auto busy = run({"umount", path});
    // umount exits with 32 for failures of several kinds, so the text is checked too: it must be
    // the pin that keeps the mount busy.
    EXPECT_EQ(busy.status, 32) << busy.err;
    EXPECT_NE(busy.err.find("target is busy"), std::string::npos) << busy.err;

    // The array is spelled out because a braced list of one JSON value may be taken as that value
    // itself.
    auto unpinned = h.call("unpinSnapshotMountsWithToken:reply:", json::array({pin[0]}));
    ASSERT_TRUE(unpinned[0].is_null()) << unpinned.dump();
    // The same command as before the unpin now succeeds, so the pin was what held the mount.
    auto done = run({"umount", path});
    EXPECT_EQ(done.status, 0) << done.err;

    // Its own snapshot mount caused no appeared line; its unmount a
    // disappeared one.
    const std::string ours = h.volume.loopName() + "s";
    // Waiting for the later event first gives the absence below its meaning: events are handled in
    // order, so a line for the mount's appearance would already be in the log. The prefix has no
    // subvolume id and matches any subvolume of this loop device.
    EXPECT_TRUE(waitForLog(h.helper, "disk-disappeared " + ours, 10s)) << h.helper.log();
    EXPECT_EQ(h.helper.log().find("disk-appeared " + ours), std::string::npos) << h.helper.log();
}

}  // namespace
}  // namespace tr::testing
