/*
 * Feeds hand-written mountinfo text, and a few real tmpfs mounts, to the code that parses the
 * mount table and decides which snapshot mounts may be acted on. The parsing tests come first,
 * because the later ones build their tables with MountTable::parse and then ask
 * ProductSnapshotMounts or SnapshotMountRecord for a verdict on them. Tests that mount for real
 * skip themselves when mounting fails. The record tests write JSON files into a temporary
 * directory, and the last one also points the record code at a mount table of its own, a
 * process-wide setting it has to put back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;

TEST(MountTable, ParsesEscapesOptionalFieldsAndSubvolumes) {
    // Six lines go in and four entries come out: "garbage line" has no fields to read, and the
    // line with id 43 has "x" where the major number belongs. Bad lines are dropped one by one
    // without failing the parse, so indexes 0 to 3 below are mount ids 22, 40, 41 and 42.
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
    // The table writes a space as the octal escape \040; the doubled backslash above is only C++
    // quoting. The optional fields before the lone "-" vary in number (two here, one or none in
    // the other lines), so the file system type has to be found from the separator and not by a
    // fixed column.
    EXPECT_EQ(entries[1].mountPoint, "/media/My Vol@snap-5");
    EXPECT_EQ(entries[1].root, "/vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026");
    EXPECT_EQ(entries[1].fsType, "btrfs");
    EXPECT_TRUE(entries[1].isReadOnly());
    EXPECT_EQ(entries[1].btrfsSubvolumeID(), 258u);
    // The root is added in brackets when a mount shows only part of its file system. Entry 41 has
    // root "/", so its source below stays the bare device.
    EXPECT_EQ(entries[1].qualifiedSource(), "/dev/loop0[/vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026]");
    EXPECT_FALSE(entries[2].isReadOnly());
    EXPECT_EQ(entries[2].qualifiedSource(), "/dev/loop0");
    EXPECT_EQ(entries[2].btrfsSubvolumeID(), 5u);
    // An ext4 line carries no subvolid, and that gives no value at all rather than 0.
    EXPECT_EQ(entries[0].btrfsSubvolumeID(), std::nullopt);
    EXPECT_EQ(entries[3].major, 8u);
    EXPECT_EQ(entries[3].minor, 1u);
    EXPECT_TRUE(entries[3].isReadOnly());
}

TEST(MountTable, OptionLists) {
    // Each row is put to both functions. `has` is true only for a bare flag, so "subvolid=256"
    // does not count as having "subvolid"; `value` is set only for a key followed by "=", so the
    // bare "ro" has none.
    struct Case {
        const char* options;
        const char* key;
        bool has;
        // Nothing means the key has no value in the list, which differs from the empty text that
        // "subvol=" yields.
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
    // Both lookups are asserted before use, since reading through an empty optional is undefined.
    ASSERT_TRUE(byFd.has_value());
    ASSERT_TRUE(byPath.has_value());
    EXPECT_EQ(byFd->mountID, byPath->mountID);
    EXPECT_EQ(byFd->mountPoint, "/");
    EXPECT_TRUE(MountTable::isMountPoint("/"));
    // A path that does not exist answers plain false, so callers need not check for existence
    // first.
    EXPECT_FALSE(MountTable::isMountPoint("/no/such/path"));
}

// A mount put at once where one was unmounted may get the table's id of the
// one gone; its unique id tells them apart.
TEST(MountTable, AMountInTheSamePlaceHasAUniqueIDOfItsOwn) {
    tr::testing::TempDir dir("tessarune-mount-ids");
    // A tmpfs needs no device behind it, which makes it the simplest real mount to create and
    // remove here. A failed mount skips the test, so an ordinary user's run does not count as a
    // failure.
    if (::mount("none", dir.path().c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "mounting needs root";
    auto first = MountTable::entryAt(dir.path());
    ASSERT_TRUE(first);
    const auto firstID = MountTable::uniqueIDOf(*first);
    // GTEST_SKIP returns from the test at once, so the tmpfs has to be unmounted before it;
    // otherwise it would stay behind on the temporary directory.
    if (!firstID) {
        ::umount(dir.path().c_str());
        GTEST_SKIP() << "the kernel gives no unique mount ids";
    }
    EXPECT_EQ(MountTable::isStillMounted(*firstID), true);
    ASSERT_EQ(::umount(dir.path().c_str()), 0);
    EXPECT_EQ(MountTable::isStillMounted(*firstID), false);
    // `first` is now a stale copy of a table line. Asking for its unique id must give nothing, or
    // a caller could tie an old entry to whatever mount came later. The id taken earlier stays
    // usable for the question above.
    EXPECT_FALSE(MountTable::uniqueIDOf(*first)) << "an entry no longer mounted";

    // Same path, same type and no delay: this is the situation in which the ordinary mount id is
    // most likely to be handed out again.
    ASSERT_EQ(::mount("none", dir.path().c_str(), "tmpfs", 0, nullptr), 0);
    auto second = MountTable::entryAt(dir.path());
    ASSERT_TRUE(second);
    const auto secondID = MountTable::uniqueIDOf(*second);
    // Checked apart from the comparison below, because an empty optional would also differ from
    // firstID and let that line pass for the wrong reason.
    EXPECT_TRUE(secondID);
    EXPECT_NE(secondID, firstID);
    // The path is a mount point again, yet the first mount still counts as gone: the answer
    // follows the unique id and not the place.
    EXPECT_EQ(MountTable::isStillMounted(*firstID), false);
    ASSERT_EQ(::umount(dir.path().c_str()), 0);
}

#include "shared/mounts/ProductSnapshotMounts.hpp"

// A mount, a remount and an unmount are each seen at the next ask. (Other
// tests mount too, in the same namespace: an ask may also see theirs, so
// none is expected to answer "unchanged".)
TEST(MountTable, EveryChangeIsSeenAtTheNextAsk) {
    MountTableChanges changes;
    // The first ask has nothing earlier to compare with and answers "changed", so a caller that
    // loads the table on a change also loads it the first time.
    EXPECT_TRUE(changes.changedSinceLastAsked());
    tr::testing::TempDir dir("tessarune-mount-changes");
    if (::mount("none", dir.path().c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    EXPECT_TRUE(changes.changedSinceLastAsked());
    // A remount adds and removes no line; it only turns the options of the existing one to
    // read-only. Source and type may be null because MS_REMOUNT acts on the mount already at the
    // path.
    ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_TRUE(changes.changedSinceLastAsked());
    ASSERT_EQ(::umount(dir.path().c_str()), 0);
    EXPECT_TRUE(changes.changedSinceLastAsked());

    // When the table cannot be opened, the answer is "changed" both times. A failure is not
    // remembered as a known state, so a caller is never told that an old reading still holds.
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
    // Several refused paths lead to, or closely resemble, a mount that is accepted.
    // "/r/media/../media/V-a@snap-5" would resolve to the first row's mount, but paths are judged
    // as written. "/r/mediaX/V-a@snap-5" shows that the mount root has to match as a whole path
    // component and not as a text prefix.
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
        // refusal() returns nothing when the path is accepted and otherwise the reason as text,
        // hence the negation in the check below.
        auto why = ProductSnapshotMounts::refusal(c.path, "/r/media", table);
        EXPECT_EQ(!why.has_value(), c.accepted) << c.path << ": " << why.value_or("accepted");
        // The reason must quote the path it refuses, so that a message read on its own still tells
        // which mount was meant.
        if (why) {
            EXPECT_NE(why->find(c.path), std::string::npos) << *why;
        }
    }
    // The listing has to agree with refusal(): the same three paths accepted above, in this order,
    // and nothing else from the table.
    EXPECT_EQ(ProductSnapshotMounts::list("/r/media", table),
              (std::vector<std::string>{"/r/media/V-a@snap-5", "/r/media/V-a@snap-6", "/r/media/alice/V-a@snap-10"}));
}


// The store test a shell script applies to mountinfo's root field as well.
TEST(ProductSnapshotMounts, AStoreSnapshotIsARootDirectlyInASnapshotStore) {
    struct Case {
        std::string root, options, type;
        bool store;
    };
    // This test is wider than refusal(): "any-name" passes without the product's prefix. What
    // counts is that the root is exactly one component below a directory named
    // ".tessarune-snapshots". The store itself, something deeper inside a snapshot, and a
    // directory whose name merely ends that way all fail, as do ".." components, writable mounts
    // and other file systems.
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
        // Only root, options and type vary; the rest of the line is fixed, so a differing verdict
        // can come from nothing else.
        const auto table = MountTable::parse("40 22 0:45 " + c.root + " /media/v@snap-1 " + c.options + " - " + c.type +
                                             " /dev/loop0 rw,subvolid=258\n");
        // front() on an empty vector is undefined, so a row that did not parse must stop the test
        // here.
        ASSERT_EQ(table.size(), 1u) << c.root;
        EXPECT_EQ(ProductSnapshotMounts::showsStoreSnapshot(table.front()), c.store) << c.root;
    }
}

// A record entry counts only while the very mount it names is at its
// path: whatever another program mounted there since, or over it, is not
// the helper's.
TEST(SnapshotMountRecord, AnEntryIsLiveOnlyWhileItsMountIsTheOneAtItsPath) {
    // Matches `ours` below field by field: mount id 40, device 0:45 and subvolume 261 at the same
    // path.
    const SnapshotMountRecord::Entry entry{"/r/media/Data-0F0E@snap-15728901", 40, 0, 45, 261, std::nullopt};
    const std::string ours = "40 22 0:45 /.othertool-snaps/snap-1 /r/media/Data-0F0E@snap-15728901 ro,nosuid - btrfs "
                             "/dev/loop0 rw,subvolid=261\n";
    struct Case {
        const char* name;
        std::string table;
        bool live;
    };
    // Starting from `ours`, the refused rows change what the entry relies on: the id (41), the
    // subvolume (262), the device (0:46) or the read-only flag. In the last row the recorded line
    // is still present and unchanged, but mount 52 follows it at the same path, so an unmount of
    // that path would hit the newer one.
    const std::vector<Case> cases = {
        {"the mount it names", ours, true},
        {"nothing mounted there", "", false},
        {"another mount there since", "41 22 0:45 /.othertool-snaps/snap-1 /r/media/Data-0F0E@snap-15728901 ro - "
                                      "btrfs /dev/loop0 rw,subvolid=261\n", false},
        {"another subvolume under the same id", "40 22 0:45 /other/snap-2 /r/media/Data-0F0E@snap-15728901 ro - "
                                                "btrfs /dev/loop0 rw,subvolid=262\n", false},
        {"another file system under the same id", "40 22 0:46 /.othertool-snaps/snap-1 /r/media/Data-0F0E@snap-15728901 "
                                                  "ro - btrfs /dev/loop1 rw,subvolid=261\n", false},
        {"writable", "40 22 0:45 /.othertool-snaps/snap-1 /r/media/Data-0F0E@snap-15728901 rw - btrfs /dev/loop0 "
                     "rw,subvolid=261\n", false},
        {"covered by a later mount", ours + "52 40 0:50 / /r/media/Data-0F0E@snap-15728901 ro - fuse.other other ro\n",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SnapshotMountRecord::isLive(entry, MountTable::parse(c.table)), c.live) << c.name;
}

// Root unmounts what the record names: a file anyone but root could have
// written, or a link, is no record.
TEST(SnapshotMountRecord, OnlyAFileOnlyRootMayWriteIsRead) {
    tr::testing::TempDir dir{"mount-record"};
    // Three entries, of which one is usable: the second has a relative path and the third lacks
    // its ids. Bad entries are left out singly, which is why the first case below expects 1.
    const std::string text = R"({"mounts":[{"path":"/media/a@snap-1","mountID":40,"major":0,"minor":45,)"
                             R"("subvolumeID":1},{"path":"relative@snap-2","mountID":41,"major":0,"minor":45,)"
                             R"("subvolumeID":2},{"path":"/media/b@snap-3"}]})";
    const std::string file = dir.file("snapshot-mounts.json");
    std::ofstream(file) << text;
    // Such a file is no record, and no record is not "none": it is an error.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<size_t> entries;  // nothing: an error
    };
    // The cases share one file and build on each other, so their order matters. The third gives
    // the file to another user after restoring mode 0644, and the fourth hands it back to root
    // before emptying it, so each refusal has a single cause.
    const std::vector<Case> cases = {
        {"root's, 0644 (the entries that parse)", [&] { ::chmod(file.c_str(), 0644); }, 1},
        {"writable by its group", [&] { ::chmod(file.c_str(), 0664); }, std::nullopt},
        {"another user's", [&] { ::chmod(file.c_str(), 0644), (void)!::chown(file.c_str(), 65534, 65534); }, std::nullopt},
        {"cut short", [&] { (void)!::chown(file.c_str(), 0, 0), ::truncate(file.c_str(), 0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        c.make();
        auto read = SnapshotMountRecord::read(file);
        EXPECT_EQ(read.ok(), c.entries.has_value()) << c.name;
        if (read && c.entries) {
            EXPECT_EQ(read->size(), *c.entries) << c.name;
        }
    }
    const std::string real = dir.file("elsewhere.json"), link = dir.file("link.json");
    std::ofstream(real) << text;
    ::chmod(real.c_str(), 0644);
    // The target is a record that reads well on its own, as the next check shows, so the refusal
    // after it can only be due to the link.
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(SnapshotMountRecord::read(real).valueOr(std::vector<SnapshotMountRecord::Entry>{}).size(), 1u);
    EXPECT_FALSE(SnapshotMountRecord::read(link).ok()) << "a link";
    // A missing file succeeds with no entries, while the file cut to zero bytes above is an error:
    // the first means nothing was recorded, the second that a record was lost.
    auto missing = SnapshotMountRecord::read(dir.file("missing.json"));
    ASSERT_TRUE(missing.ok()) << "no file: nothing was recorded";
    EXPECT_TRUE(missing->empty());
}

// An unmount drops its own entry; the others leave only when the mount
// table shows their mount gone. A table that cannot be read shows nothing:
// the record must not be emptied by it.
TEST(SnapshotMountRecord, AnUnmountKeepsTheOtherEntriesUnlessTheTableShowsThemGone) {
    tr::testing::TempDir dir{"mount-record-prune"};
    const std::string table = dir.file("mountinfo");
    const std::string stays = "40 22 0:45 /.othertool-snaps/snap-1 /r/media/a@snap-1 ro - btrfs /dev/loop0 "
                              "rw,subvolid=261\n";
    struct Case {
        const char* name;
        std::optional<std::string> table;  // none: it cannot be read
        std::vector<std::string> left;
    };
    // An empty table is a readable one that lists no mounts, so the other entry goes. With no
    // table file at all, nothing is known and the entry stays.
    const std::vector<Case> cases = {
        {"the other mount still there", stays, {"/r/media/a@snap-1"}},
        {"the other mount gone", std::string(""), {}},
        {"the table unreadable", std::nullopt, {"/r/media/a@snap-1"}},
    };
    // The table path is a setting of the process, not of this test. A destructor resets it on
    // every way out, including the early return of a failed ASSERT, so later tests do not read
    // this test's table.
    struct Reset {
        ~Reset() { SnapshotMountRecord::setMountTableForTesting(""); }
    } reset;
    for (const auto& c : cases) {
        // A file of its own each: the process holds what it read of one.
        const std::string record = dir.file(std::string("snapshot-mounts-") + std::to_string(&c - cases.data()) + ".json");
        std::ofstream(record) << R"({"mounts":[{"path":"/r/media/a@snap-1","mountID":40,"major":0,"minor":45,)"
                                 R"("subvolumeID":261},{"path":"/r/media/b@snap-2","mountID":41,"major":0,)"
                                 R"("minor":45,"subvolumeID":262}]})";
        ::chmod(record.c_str(), 0644);
        ::unlink(table.c_str());
        // The unlink above removes the previous case's table. Without it the third case would find
        // the second's empty file and look like "the other mount gone". The temporary stream is
        // closed at the end of the statement, so the text is on disk before it is read.
        if (c.table) std::ofstream(table) << *c.table;
        SnapshotMountRecord::setMountTableForTesting(table);
        // The entry for b@snap-2 must go in all three cases, even with the table unreadable: the
        // caller states that it was unmounted, and no table is needed to confirm it.
        ASSERT_TRUE(SnapshotMountRecord::noteUnmounted("/r/media/b@snap-2", record).ok()) << c.name;
        std::vector<std::string> left;
        for (const auto& e : SnapshotMountRecord::read(record).valueOr(std::vector<SnapshotMountRecord::Entry>{}))
            left.push_back(e.path);
        EXPECT_EQ(left, c.left) << c.name;
    }
}
