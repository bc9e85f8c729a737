#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;

TEST(MountTable, ParsesEscapesOptionalFieldsAndSubvolumes) {
    const char* text =
        "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026 /media/My\\040Vol@snap-5 "
        "ro,nosuid,nodev shared:7 master:2 - btrfs /dev/loop0 rw,space_cache=v2,subvolid=258,subvol=/x\n"
        "garbage line\n"
        "43 22 x:1 / /bad-device rw - ext4 /dev/sdb rw\n"
        "41 22 0:46 / /mnt/top rw - btrfs /dev/loop0 rw,subvolid=5,subvol=/\n"
        "42 41 8:1 / /boot ro,nosuid - ext4 /dev/sda1 rw\n";
    auto entries = MountTable::parse(text);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].mountID, 40u);
    EXPECT_EQ(entries[1].parentID, 22u);
    EXPECT_EQ(entries[1].mountPoint, "/media/My Vol@snap-5");
    EXPECT_EQ(entries[1].root, "/vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026");
    EXPECT_EQ(entries[1].fsType, "btrfs");
    EXPECT_TRUE(entries[1].isReadOnly());
    EXPECT_EQ(entries[1].btrfsSubvolumeID(), 258u);
    EXPECT_EQ(entries[1].qualifiedSource(), "/dev/loop0[/vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026]");
    EXPECT_FALSE(entries[2].isReadOnly());
    EXPECT_EQ(entries[2].qualifiedSource(), "/dev/loop0");
    EXPECT_EQ(entries[2].btrfsSubvolumeID(), 5u);
    EXPECT_EQ(entries[0].btrfsSubvolumeID(), std::nullopt);
    EXPECT_EQ(entries[3].major, 8u);
    EXPECT_EQ(entries[3].minor, 1u);
    EXPECT_TRUE(entries[3].isReadOnly());
}

TEST(MountTable, OptionLists) {
    struct Case {
        const char* options;
        const char* key;
        bool has;
        std::optional<std::string> value;
    } cases[] = {
        {"rw,ro,nosuid", "ro", true, std::nullopt},
        {"rw,nosuid", "ro", false, std::nullopt},
        {"rw,subvolid=256,subvol=/vol", "subvolid", false, "256"},
        {"rw,subvolid=256,subvol=/vol", "subvol", false, "/vol"},  // not a prefix of "subvolid="
        {"subvol=", "subvol", false, ""},  // an empty value
        {"", "ro", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasMountOption(c.options, c.key), c.has) << c.options << " " << c.key;
        EXPECT_EQ(mountOptionValue(c.options, c.key), c.value) << c.options << " " << c.key;
    }
}

// The descriptor's mount (from fdinfo) and the path's mount (from statx) are
// the same table entry.
TEST(MountTable, DescriptorAndPathFindTheSameMount) {
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto byFd = MountTable::entryOfDescriptor(fd.get());
    auto byPath = MountTable::entryHolding("/");
    ASSERT_TRUE(byFd.has_value());
    ASSERT_TRUE(byPath.has_value());
    EXPECT_EQ(byFd->mountID, byPath->mountID);
    EXPECT_EQ(byFd->mountPoint, "/");
    EXPECT_TRUE(MountTable::isMountPoint("/"));
    EXPECT_FALSE(MountTable::isMountPoint("/no/such/path"));
}

#include "shared/mounts/ProductSnapshotMounts.hpp"

// A mount, a remount and an unmount are each seen at the next ask. (Other
// tests mount too, in the same namespace: an ask may also see theirs, so
// none is expected to answer "unchanged".)
TEST(MountTable, EveryChangeIsSeenAtTheNextAsk) {
    MountTableChanges changes;
    EXPECT_TRUE(changes.changedSinceLastAsked());
    tr::testing::TempDir dir("tessarune-mount-changes");
    if (::mount("none", dir.path().c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    EXPECT_TRUE(changes.changedSinceLastAsked());
    ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_TRUE(changes.changedSinceLastAsked());
    ASSERT_EQ(::umount(dir.path().c_str()), 0);
    EXPECT_TRUE(changes.changedSinceLastAsked());

    MountTableChanges unreadable("/nonexistent/mountinfo");
    EXPECT_TRUE(unreadable.changedSinceLastAsked());
    EXPECT_TRUE(unreadable.changedSinceLastAsked());
}

TEST(ProductSnapshotMounts, RefusesAllButReadOnlySnapshotMountsOfTheProduct) {
    const auto table = MountTable::parse(
        "40 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026-01-01T00-00-00Z /r/media/V-a@snap-5 "
        "ro,nosuid,nodev - btrfs /dev/loop0 rw,subvolid=258\n"
        "41 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.b /r/media/V-a@snap-6 "
        "ro,nosuid,nodev - btrfs /dev/loop0 rw,subvolid=259\n"
        "42 22 0:45 /snaps/other-tool-1 /r/media/V-a@snap-7 ro - btrfs /dev/loop0 rw,subvolid=260\n"
        "43 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.c /r/media/V-a@snap-8 "
        "rw - btrfs /dev/loop0 rw,subvolid=261\n"
        "44 22 0:45 /vol/com.brambleoak.Tessarune.d /r/media/V-a@snap-9 ro - btrfs /dev/loop0 rw,subvolid=262\n"
        "45 22 8:1 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.e /r/media/E@snap-1 ro - ext4 /dev/sda1 ro\n"
        "46 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.f /r/media/plain ro - btrfs /dev/loop0 rw\n"
        "47 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.g /r/elsewhere/V@snap-3 ro - btrfs "
        "/dev/loop0 rw\n"
        "48 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune. /r/media/V@snap-4 ro - btrfs /dev/loop0 rw\n"
        "49 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.h /r/media/alice/V-a@snap-10 ro - btrfs "
        "/dev/loop0 rw\n"
        "50 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.i /r/media/a/b/V-a@snap-11 ro - btrfs "
        "/dev/loop0 rw\n");
    struct Case {
        std::string path;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"/r/media/V-a@snap-5", true},
        {"/r/media/V-a@snap-6", true},
        {"r/media/V-a@snap-5", false},            // relative
        {"", false},
        {"/r/media/../media/V-a@snap-5", false},  // ".."
        {"/r/media/./V-a@snap-5", false},
        {"/r/media/V-a@snap-7", false},           // another tool's snapshot
        {"/r/media/V-a@snap-8", false},           // writable
        {"/r/media/V-a@snap-9", false},           // not in the snapshot store
        {"/r/media/E@snap-1", false},             // not btrfs
        {"/r/media/plain", false},                // no mount marker
        {"/r/elsewhere/V@snap-3", false},         // outside the mount root
        {"/r/media/V@snap-4", false},             // the prefix alone
        {"/r/media/V-a@snap-99", false},          // not a mount point
        {"/r/media", false},
        {"/r/media/", false},
        {"/r/media/sub/V-a@snap-5", false},
        {"/r/media/alice/V-a@snap-10", true},     // a user's own folder
        {"/r/media/a/b/V-a@snap-11", false},      // deeper than a user's folder
        {"/r/media/.x/V-a@snap-10", false},
        {"/r/mediaX/V-a@snap-5", false},
    };
    for (const auto& c : cases) {
        auto why = ProductSnapshotMounts::refusal(c.path, "/r/media", table);
        EXPECT_EQ(!why.has_value(), c.accepted) << c.path << ": " << why.value_or("accepted");
        if (why) EXPECT_NE(why->find(c.path), std::string::npos) << *why;
    }
    EXPECT_EQ(ProductSnapshotMounts::list("/r/media", table),
              (std::vector<std::string>{"/r/media/V-a@snap-5", "/r/media/V-a@snap-6", "/r/media/alice/V-a@snap-10"}));
}


// The store test a shell script applies to mountinfo's root field as well.
TEST(ProductSnapshotMounts, AStoreSnapshotIsARootDirectlyInASnapshotStore) {
    struct Case {
        std::string root, options, type;
        bool store;
    };
    const std::vector<Case> cases = {
        {"/.tessarune-snapshots/com.brambleoak.Tessarune.a", "ro", "btrfs", true},
        {"/data/@home/.tessarune-snapshots/any-name", "ro,nosuid", "btrfs", true},
        {"/data/.tessarune-snapshots/with\\040space", "ro", "btrfs", true},
        {"/othertool/snap-1", "ro", "btrfs", false},
        {"/.tessarune-snapshots", "ro", "btrfs", false},
        {"/data/.tessarune-snapshots/a/inside", "ro", "btrfs", false},
        {"/data/x.tessarune-snapshots/a", "ro", "btrfs", false},
        {"/data/.tessarune-snapshots/..", "ro", "btrfs", false},
        {"/data/../.tessarune-snapshots/a", "ro", "btrfs", false},
        {"/.tessarune-snapshots/a", "rw", "btrfs", false},
        {"/.tessarune-snapshots/a", "ro", "ext4", false},
    };
    for (const auto& c : cases) {
        const auto table = MountTable::parse("40 22 0:45 " + c.root + " /media/v@snap-1 " + c.options + " - " + c.type +
                                             " /dev/loop0 rw,subvolid=258\n");
        ASSERT_EQ(table.size(), 1u) << c.root;
        EXPECT_EQ(ProductSnapshotMounts::showsStoreSnapshot(table.front()), c.store) << c.root;
    }
}

// What the uninstall asks the helper about beyond the product's own mounts:
// the helper's form "<name>@snap-<xid>" whose xid gives the mounted subvolume.
TEST(ProductSnapshotMounts, NamedSnapshotMountsAreThoseWhoseNameGivesTheirSubvolume) {
    // 15728901 = 15 << 20 | 261; 1048837 = 1 << 20 | 261.
    const auto table = MountTable::parse(
        "40 22 0:45 /.othertool-snaps/snap-1 /r/media/Data-0F0E@snap-15728901 ro,nosuid - btrfs /dev/loop0 "
        "rw,subvolid=261\n"
        "41 22 0:45 /.othertool-snaps/snap-1 /r/media/alice/Data@snap-1048837 ro - btrfs /dev/loop0 rw,subvolid=261\n"
        "42 22 0:45 /.othertool-snaps/snap-2 /r/media/lookalike@snap-15728901 ro - btrfs /dev/loop0 rw,subvolid=262\n"
        "43 22 0:45 /othertool/snap-1 /r/media/othertool@snap-1 ro - btrfs /dev/loop0 rw,subvolid=263\n"
        "44 22 0:45 /.othertool-snaps/snap-1 /r/media/Writable@snap-261 rw - btrfs /dev/loop0 rw,subvolid=261\n"
        "45 22 8:1 / /r/media/Ext@snap-261 ro - ext4 /dev/sda1 ro\n"
        "46 22 0:45 /vol/.tessarune-snapshots/com.brambleoak.Tessarune.a /r/media/V@snap-264 ro - btrfs /dev/loop0 "
        "rw,subvolid=264\n"
        "47 22 0:45 /.othertool-snaps/snap-1 /r/media/a/b/Data@snap-261 ro - btrfs /dev/loop0 rw,subvolid=261\n"
        "48 22 0:45 /.othertool-snaps/snap-1 /r/elsewhere/Data@snap-261 ro - btrfs /dev/loop0 rw,subvolid=261\n"
        "49 22 0:45 /.othertool-snaps/snap-1 /r/media/@snap-261 ro - btrfs /dev/loop0 rw,subvolid=261\n"
        "50 22 0:45 /.othertool-snaps/snap-1 /r/media/Data@snap-261x ro - btrfs /dev/loop0 rw,subvolid=261\n"
        "51 22 0:45 /.othertool-snaps/snap-1 /r/media/Data@snap-99999999999999999999 ro - btrfs /dev/loop0 "
        "rw,subvolid=261\n"
        "52 22 0:45 /.othertool-snaps/snap-1 /r/media/Covered@snap-261 ro - btrfs /dev/loop0 rw,subvolid=261\n"
        "53 52 0:45 /.othertool-snaps/snap-2 /r/media/Covered@snap-261 ro - btrfs /dev/loop0 rw,subvolid=262\n"
        "54 22 0:45 /.othertool-snaps/snap-1 /r/media/NoId@snap-261 ro - btrfs /dev/loop0 rw\n");
    EXPECT_EQ(ProductSnapshotMounts::namedSnapshotMounts("/r/media", table),
              (std::vector<std::string>{"/r/media/Data-0F0E@snap-15728901", "/r/media/alice/Data@snap-1048837"}))
        << "left out: a look-alike whose subvolume is not its name's (42), another tool's own name (43), a writable "
           "mount (44), not btrfs (45), a store snapshot (46, the product's own list), too deep (47), outside the "
           "mount root (48), no name (49), no number (50, 51), one covered by a later mount (52), no subvolume id (54)";
}
