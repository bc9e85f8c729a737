/*
 * Tries the snapshot mount recognisers on a real Btrfs volume, using the btrfs and mount commands.
 * It sets up a read-only snapshot and a plain subvolume, mounts both read-only, and asks about
 * each path. Then it looks up a mount's source from its path and the path from that source.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "shared/protocol/TessaruneXPC.hpp"
#include "tests/support/BtrfsFixture.hpp"

using namespace tr;
using namespace tr::testing;
namespace X = tr::TessaruneXPC;

// A read-only snapshot mounted read-only is a snapshot mount; the writable
// volume, a folder inside the snapshot, and a read-only mount of a plain
// subvolume are not.
TEST(SnapshotMountRecognisers, ReadOnlySnapshotMountsOnBtrfs) {
    BtrfsFixture fx;
    const std::string snap = fx.topLevel() + "/snap1";
    runChecked({"btrfs", "subvolume", "snapshot", "-r", fx.volume(), snap});
    runChecked({"btrfs", "subvolume", "create", fx.topLevel() + "/plain"});
    const std::string snapMount = fx.directory() + "/snapmount";
    const std::string plainMount = fx.directory() + "/plainmount";
    std::filesystem::create_directories(snapMount + "");
    std::filesystem::create_directories(plainMount);
    // Both mounts use the same device and the same ro option, so only the subvolume behind them
    // can tell the snapshot from the plain one.
    runChecked({"mount", "-o", "ro,subvol=/snap1", fx.loopDevice(), snapMount});
    runChecked({"mount", "-o", "ro,subvol=/plain", fx.loopDevice(), plainMount});
    // An ordinary folder on the mounted volume, not a mount point itself, so both answers must be
    // false.
    std::filesystem::create_directories(fx.volume() + "/dir");

    struct Case {
        std::string path;
        bool mounted, snapshot;
    } cases[] = {
        {snapMount, true, true},
        {snapMount + "/", false, false},  // compared character for character
        {fx.volume(), true, false},
        {fx.volume() + "/dir", false, false},
        {plainMount, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(X::isMountedSnapshotPath(c.path), c.mounted) << c.path;
        EXPECT_EQ(X::isAPFSSnapshotMount(c.path), c.snapshot) << c.path;
        // The file system name is matched regardless of case here, and a name other than Btrfs
        // rules out even a real snapshot mount.
        EXPECT_EQ(X::isSnapshotMount(c.path, "BTRFS"), c.snapshot) << c.path;
        EXPECT_FALSE(X::isSnapshotMount(c.path, "ext4")) << c.path;
    }

    // Unlike the recognisers above, this lookup accepts a trailing slash.
    auto source = X::mountedSnapshotSource(snapMount + "/");
    ASSERT_TRUE(source);
    EXPECT_EQ(*source, fx.loopDevice() + "[/snap1]");
    EXPECT_EQ(X::mountPointForSnapshotSource(*source), snapMount);
    EXPECT_EQ(X::mountPointForSnapshotSource(fx.loopDevice() + "[/nothing]"), std::nullopt);
    EXPECT_EQ(X::mountedSnapshotSource(fx.directory() + "/no/such"), std::nullopt);

    fx.forget(plainMount);
    fx.forget(snapMount);
}
