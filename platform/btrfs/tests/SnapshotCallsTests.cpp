#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/btrfs/SnapshotCalls.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/BtrfsFixture.hpp"

using namespace tr;
using namespace tr::testing;
using namespace tr::platform;

namespace {

struct Record {
    std::string name;
    int64_t sec = 0, nsec = 0;
    uint64_t fileID = 0;
    uint32_t returned = 0;
};

AttrList listAttrs() {
    AttrList a;
    a.bitmapcount = kAttrBitMapCount;
    a.commonattr = kAttrCmnReturnedAttrs | kAttrCmnFileID | kAttrCmnCrTime | kAttrCmnName;
    return a;
}

template <class T>
T at(const std::vector<uint8_t>& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Reads every record through repeated calls, as the listing does.
std::vector<Record> listAll(int fd, size_t bufSize = 65536) {
    std::vector<Record> out;
    auto attrs = listAttrs();
    for (;;) {
        std::vector<uint8_t> buf(bufSize);
        int n = fs_snapshot_list(fd, &attrs, buf.data(), buf.size(), 0);
        if (n < 0) ADD_FAILURE() << "fs_snapshot_list: " << std::strerror(errno);
        if (n <= 0) return out;
        size_t off = 0;
        for (int i = 0; i < n; ++i) {
            Record r;
            uint32_t len = at<uint32_t>(buf, off);
            r.returned = at<uint32_t>(buf, off + 4);
            int32_t nameOff = at<int32_t>(buf, off + 24);
            uint32_t nameLen = at<uint32_t>(buf, off + 28);
            r.sec = at<int64_t>(buf, off + 32);
            r.nsec = at<int64_t>(buf, off + 40);
            r.fileID = at<uint64_t>(buf, off + 48);
            r.name = std::string(reinterpret_cast<const char*>(buf.data() + off + 24 + nameOff), nameLen - 1);
            out.push_back(r);
            off += len;
        }
    }
}

UniqueFd openRoot(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::vector<std::string> names(const std::vector<Record>& rs) {
    std::vector<std::string> n;
    for (auto& r : rs) n.push_back(r.name);
    return n;
}

}  // namespace

TEST(SnapshotCalls, CreateListsOwnSnapshotsInXIDOrderWithTheirFacts) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    ASSERT_TRUE(fd);
    EXPECT_EQ(listAll(fd.get()).size(), 0u);

    for (const char* n : {"b-first", "a-second", "c-third"}) ASSERT_EQ(fs_snapshot_create(fd.get(), n, 0), 0) << n;

    // The store is a root-only subvolume at the volume root.
    struct stat st {};
    ASSERT_EQ(::stat((fx.volume() + "/.tessarune-snapshots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_ino, btrfs::kSubvolumeRootInode);

    auto fresh = openRoot(fx.volume());
    auto rs = listAll(fresh.get());
    ASSERT_EQ(names(rs), (std::vector<std::string>{"b-first", "a-second", "c-third"}));
    for (size_t i = 0; i < rs.size(); ++i) {
        EXPECT_EQ(rs[i].returned, listAttrs().commonattr);
        EXPECT_GE(rs[i].nsec, 0);
        EXPECT_LE(rs[i].nsec, 999999999);
        if (i > 0) {
            EXPECT_GT(rs[i].fileID, rs[i - 1].fileID);
        }
        btrfs::SubvolumeFacts f;
        auto snapPath = fx.volume() + "/.tessarune-snapshots/" + rs[i].name;
        auto sfd = openRoot(snapPath);
        ASSERT_EQ(btrfs::subvolumeFacts(sfd.get(), 0, f), 0);
        EXPECT_TRUE(f.readOnly);
        EXPECT_EQ(rs[i].fileID, btrfs::makeXID(f.otransid, f.id));
        EXPECT_EQ(rs[i].sec, f.otime.tv_sec);
    }

    // Later snapshots do not contain earlier ones: the store is its own subvolume.
    EXPECT_TRUE(std::filesystem::is_empty(fx.volume() + "/.tessarune-snapshots/c-third/.tessarune-snapshots"));
}

// One enumeration per open file description, served in batches of any size:
// every snapshot exactly once, in XID order, whatever happens to the volume
// between two batches; a new open starts afresh.
TEST(SnapshotCalls, ListContinuesOverBatchSizesAndSnapshotCounts) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    // Names of one length, so that a buffer of k records holds exactly k.
    auto nameOf = [](int i) {
        std::string digits = std::to_string(i);
        return "s" + std::string(4 - digits.size(), '0') + digits;
    };
    std::vector<std::string> made;
    int next = 0;
    auto makeUpTo = [&](size_t count) {
        while (made.size() < count) {
            made.push_back(nameOf(next++));
            ASSERT_EQ(fs_snapshot_create(fd.get(), made.back().c_str(), 0), 0);
        }
    };
    const size_t record = 64;  // 56 fixed bytes + "sNNNN" + NUL, padded to 8
    struct Case {
        size_t snapshots;
        size_t recordsPerBatch;
    } cases[] = {{0, 1}, {1, 1}, {3, 1}, {3, 2}, {3, 3}, {3, 100}, {40, 1}, {40, 7}, {40, 1000}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.snapshots) + " snapshots, " + std::to_string(c.recordsPerBatch) + " per batch");
        makeUpTo(c.snapshots);
        auto reader = openRoot(fx.volume());
        EXPECT_EQ(names(listAll(reader.get(), c.recordsPerBatch * record)), made);
        // The end stays the end on the same description; a new open starts again.
        EXPECT_EQ(listAll(reader.get(), c.recordsPerBatch * record).size(), 0u);
        auto again = openRoot(fx.volume());
        EXPECT_EQ(names(listAll(again.get(), c.recordsPerBatch * record)), made);
    }

    // A snapshot deleted and one created between two batches of one
    // enumeration: it goes on from the moment it began, so no snapshot is
    // skipped or repeated (re-enumerating from the index would skip s0002).
    auto attrs = listAttrs();
    auto reader = openRoot(fx.volume());
    std::vector<uint8_t> buf(2 * record);
    ASSERT_EQ(fs_snapshot_list(reader.get(), &attrs, buf.data(), buf.size(), 0), 2);
    ASSERT_EQ(fs_snapshot_delete(fd.get(), nameOf(0).c_str(), 0), 0);
    made.erase(made.begin());
    makeUpTo(40);  // one more, s0040
    auto rest = names(listAll(reader.get(), 2 * record));
    ASSERT_EQ(rest.size(), 38u);
    EXPECT_EQ(rest.front(), nameOf(2));
    EXPECT_EQ(rest.back(), nameOf(39));  // not s0040: it came later
    // A new open sees the volume as it is now.
    auto fresh = openRoot(fx.volume());
    EXPECT_EQ(names(listAll(fresh.get(), 2 * record)), made);

    // Many listings at once push the oldest enumeration out; its reader
    // goes on after the last snapshot it was served, not at its old index
    // in a new enumeration (which would skip the third snapshot here).
    auto second = openRoot(fx.volume());
    ASSERT_EQ(fs_snapshot_list(second.get(), &attrs, buf.data(), buf.size(), 0), 2);
    std::vector<UniqueFd> others;
    for (int i = 0; i < 12; ++i) {
        others.push_back(openRoot(fx.volume()));
        ASSERT_EQ(fs_snapshot_list(others.back().get(), &attrs, buf.data(), buf.size(), 0), 2);
    }
    ASSERT_EQ(fs_snapshot_delete(fd.get(), made.front().c_str(), 0), 0);  // served already
    made.erase(made.begin());
    EXPECT_EQ(names(listAll(second.get(), 2 * record)), std::vector<std::string>(made.begin() + 1, made.end()));

    // Not even one record fits: ERANGE, and the failed call consumed nothing.
    auto tiny = openRoot(fx.volume());
    std::vector<uint8_t> small(record - 8);
    errno = 0;
    EXPECT_EQ(fs_snapshot_list(tiny.get(), &attrs, small.data(), small.size(), 0), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(names(listAll(tiny.get())), made);

    AttrList bad = attrs;
    bad.bitmapcount = 4;
    EXPECT_EQ(fs_snapshot_list(fd.get(), &bad, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SnapshotCalls, CreateRefusesTakenAndUnsafeNames) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    ASSERT_EQ(fs_snapshot_create(fd.get(), "snap", 0), 0);
    struct Case {
        std::string name;
        int err;
    } cases[] = {{"snap", EEXIST}, {".", EINVAL}, {"..", EINVAL}, {"a/b", EINVAL}, {"", EINVAL}, {":x", EINVAL}, {"bad\xff", EINVAL},
                 {std::string(256, 'x'), ENAMETOOLONG}};
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(fs_snapshot_create(fd.get(), c.name.c_str(), 0), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // A store that someone else planted is not used.
    BtrfsFixture other;
    std::filesystem::create_directory(other.volume() + "/.tessarune-snapshots");
    auto ofd = openRoot(other.volume());
    EXPECT_EQ(fs_snapshot_create(ofd.get(), "x", 0), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(SnapshotCalls, ForeignSnapshotsAreFoundByParentWithUniqueNames) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    ASSERT_EQ(fs_snapshot_create(fd.get(), "mine", 0), 0);
    runChecked({"mkdir", "-p", fx.topLevel() + "/snaps"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/snaps/daily"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/mine"});
    // Writable snapshots and snapshots of other subvolumes are not the volume's.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", fx.volume(), fx.topLevel() + "/rw-copy"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.topLevel(), fx.topLevel() + "/of-top"});
    // Paths that could not map one-to-one onto names are left out.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/snaps:daily"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/bad\xff"});

    auto rs = listAll(fd.get());
    EXPECT_EQ(names(rs), (std::vector<std::string>{"mine", "snaps:daily", ":mine"}));

    // A new name is refused when any listed snapshot carries it, and only
    // then: names without ":" are looked up straight under the top level.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/top"});
    for (auto [name, taken] : {std::pair{"top", true}, {"snaps:daily", true}, {"rw-copy", false}, {"of-top", false}}) {
        errno = 0;
        EXPECT_EQ(fs_snapshot_create(fd.get(), name, 0), taken ? -1 : 0) << name;
        if (taken) {
            EXPECT_EQ(errno, EEXIST) << name;
        }
    }
    for (const char* name : {"top", "rw-copy", "of-top"}) EXPECT_EQ(fs_snapshot_delete(fd.get(), name, 0), 0) << name;

    // Foreign snapshots are deleted by their listed name.
    EXPECT_EQ(fs_snapshot_delete(fd.get(), "snaps:daily", 0), 0);
    EXPECT_FALSE(std::filesystem::exists(fx.topLevel() + "/snaps/daily/."));
}

// Foreign names that every action would refuse (over 240 bytes, control
// characters) are not listed; the bounds themselves are.
TEST(SnapshotCalls, ForeignNamesThatNoActionAcceptsAreLeftOut) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    runChecked({"mkdir", "-p", fx.topLevel() + "/deep"});
    struct Case {
        std::string path;  // from the top level
        bool listed;
    } cases[] = {
        {std::string(240, 'a'), true},
        {std::string(241, 'b'), false},
        {"deep/" + std::string(235, 'c'), true},   // "deep:" + 235 = 240
        {"deep/" + std::string(236, 'd'), false},  // 241 once "/" is ":"
        {"tab\there", false},
        {"new\nline", false},
        {std::string("soh\x01"), false},
        {"del\x7f", true},  // no action refuses DEL
    };
    std::vector<std::string> expected;
    for (auto& c : cases) {
        runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/" + c.path});
        std::string name = c.path;
        std::replace(name.begin(), name.end(), '/', ':');
        if (c.listed) expected.push_back(name);
    }
    EXPECT_EQ(names(listAll(fd.get())), expected);
    // Nor can an action reach them by name.
    EXPECT_EQ(fs_snapshot_delete(fd.get(), std::string(241, 'b').c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Deletion finds own snapshots in the store by name; what sits in the store
// without being listed there must not stand in for the snapshot the listing
// names.
TEST(SnapshotCalls, DeletionActsOnTheSnapshotTheListingNames) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    ASSERT_EQ(fs_snapshot_create(fd.get(), "own", 0), 0);
    const std::string store = fx.volume() + "/.tessarune-snapshots";
    // Not snapshots of this volume: a writable subvolume, and a snapshot of
    // another subvolume, both in the store under names that foreign
    // snapshots of the volume carry.
    runChecked({"btrfs", "-q", "subvolume", "create", store + "/plain"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/plain"});
    auto other = fx.mountSubvolume("other");
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", other, store + "/elsewhere"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/elsewhere"});
    ASSERT_EQ(names(listAll(fd.get())), (std::vector<std::string>{"own", "plain", "elsewhere"}));

    for (const char* name : {"plain", "elsewhere", "own"}) {
        EXPECT_EQ(fs_snapshot_delete(fd.get(), name, 0), 0) << name;
        errno = 0;
        EXPECT_EQ(fs_snapshot_delete(fd.get(), name, 0), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
    EXPECT_TRUE(listAll(fd.get()).empty());
    EXPECT_TRUE(std::filesystem::exists(store + "/plain/."));
    EXPECT_TRUE(std::filesystem::exists(store + "/elsewhere/."));
    EXPECT_FALSE(std::filesystem::exists(fx.topLevel() + "/plain/."));
}

// A second user's view of a mounted snapshot: a copy of the mount,
// read-only from the start, that outlives the mount it was copied from and
// keeps the snapshot from deletion while it stays.
TEST(SnapshotCalls, AViewCopiesAMountedSnapshotAndKeepsItBusy) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    writeFile(fx.volume() + "/file", "v1");
    ASSERT_EQ(fs_snapshot_create(fd.get(), "s1", 0), 0);
    ASSERT_EQ(fs_snapshot_create(fd.get(), "s2", 0), 0);
    writeFile(fx.volume() + "/file", "v2");
    const auto first = fx.directory() + "/first";
    const auto view = fx.directory() + "/view";
    std::filesystem::create_directory(first);
    std::filesystem::create_directory(view);

    // Nothing to copy while the snapshot is not mounted.
    EXPECT_EQ(fs_snapshot_mount_view(fd.get(), view.c_str(), "s1"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(MountTable::isMountPoint(view));

    ASSERT_EQ(fs_snapshot_mount(fd.get(), first.c_str(), "s1", kMntReadOnly), 0) << std::strerror(errno);
    ASSERT_EQ(fs_snapshot_mount_view(fd.get(), view.c_str(), "s1"), 0) << std::strerror(errno);
    EXPECT_EQ(readFile(view + "/file"), "v1");
    auto entry = MountTable::entryAt(view);
    ASSERT_TRUE(entry);
    for (const char* o : {"ro", "nosuid", "nodev"}) EXPECT_TRUE(hasMountOption(entry->mountOptions, o)) << o;
    EXPECT_EQ(entry->btrfsSubvolumeID(), MountTable::entryAt(first)->btrfsSubvolumeID());

    ASSERT_EQ(unmount(first.c_str(), 0), 0);
    EXPECT_EQ(readFile(view + "/file"), "v1");
    EXPECT_EQ(fs_snapshot_delete(fd.get(), "s1", 0), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(unmount(view.c_str(), 0), 0);
    EXPECT_EQ(fs_snapshot_delete(fd.get(), "s1", 0), 0);
}

TEST(SnapshotCalls, MountIsReadOnlyAndBusySnapshotsAreRefused) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    writeFile(fx.volume() + "/file", "v1");
    ASSERT_EQ(fs_snapshot_create(fd.get(), "s1", 0), 0);
    writeFile(fx.volume() + "/file", "v2");

    auto dir = fx.directory() + "/m1";
    auto dir2 = fx.directory() + "/m2";
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(dir2);
    ASSERT_EQ(fs_snapshot_mount(fd.get(), dir.c_str(), "s1", kMntReadOnly | kMntNoSUID | kMntNoDev), 0)
        << std::strerror(errno);
    EXPECT_EQ(readFile(dir + "/file"), "v1");
    auto opts = runChecked({"findmnt", "-n", "-o", "OPTIONS", dir});
    opts.pop_back();
    for (const char* o : {"ro", "nosuid", "nodev"}) EXPECT_TRUE(hasMountOption(opts, o)) << opts;

    EXPECT_EQ(fs_snapshot_mount(fd.get(), dir2.c_str(), "s1", kMntReadOnly), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(fs_snapshot_delete(fd.get(), "s1", 0), -1);
    EXPECT_EQ(errno, EBUSY);

    // A busy mount needs the forced (detaching) unmount.
    {
        UniqueFd inside(::open((dir + "/file").c_str(), O_RDONLY | O_CLOEXEC));
        ::chdir(dir.c_str());
        EXPECT_EQ(unmount(dir.c_str(), 0), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(unmount(dir.c_str(), kMntForce), 0);
        ::chdir("/");
    }
    EXPECT_FALSE(MountTable::isMountPoint(dir));
    // A look into the mount that ends within the wait (a watcher of the mount
    // table learning what a new mount is) is no use of it.
    ASSERT_EQ(fs_snapshot_mount(fd.get(), dir.c_str(), "s1", kMntReadOnly), 0) << std::strerror(errno);
    {
        UniqueFd look(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(look);
        std::thread ends([&look] {
            std::this_thread::sleep_for(kBriefUseWait / 5);
            look.reset();
        });
        EXPECT_EQ(unmount(dir.c_str(), 0), 0) << std::strerror(errno);
        ends.join();
    }
    EXPECT_FALSE(MountTable::isMountPoint(dir));
    EXPECT_EQ(unmount(dir.c_str(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(unmount((dir + "-missing").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(fs_snapshot_delete(fd.get(), "s1", 0), 0);
    EXPECT_EQ(listAll(fd.get()).size(), 0u);
    for (const char* n : {"s1", ".", ".."}) {
        EXPECT_EQ(fs_snapshot_delete(fd.get(), n, 0), -1);
        EXPECT_EQ(errno, std::string(n) == "s1" ? ENOENT : EINVAL);
        EXPECT_EQ(fs_snapshot_mount(fd.get(), dir.c_str(), n, kMntReadOnly), -1);
    }
}
