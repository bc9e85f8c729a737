#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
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

TEST(SnapshotCalls, ListContinuesOnTheSameDescriptionAndReportsERANGE) {
    BtrfsFixture fx;
    auto fd = openRoot(fx.volume());
    for (const char* n : {"one", "two", "three"}) ASSERT_EQ(fs_snapshot_create(fd.get(), n, 0), 0);

    auto small = openRoot(fx.volume());
    // 64 bytes hold exactly one record with a short name.
    EXPECT_EQ(names(listAll(small.get(), 64)), (std::vector<std::string>{"one", "two", "three"}));

    auto tiny = openRoot(fx.volume());
    auto attrs = listAttrs();
    std::vector<uint8_t> buf(32);
    errno = 0;
    EXPECT_EQ(fs_snapshot_list(tiny.get(), &attrs, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(errno, ERANGE);
    // The failed call consumed nothing.
    EXPECT_EQ(listAll(tiny.get()).size(), 3u);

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

    // Foreign snapshots are deleted by their listed name.
    EXPECT_EQ(fs_snapshot_delete(fd.get(), "snaps:daily", 0), 0);
    EXPECT_FALSE(std::filesystem::exists(fx.topLevel() + "/snaps/daily/."));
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
