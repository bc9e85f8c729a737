/*
 * Checks contentVersion() against real file systems, since its answer depends on where the kernel
 * has placed a file's data. A Btrfs volume is created once and shared by the tests, which
 * therefore use different file names. writeData() decides whether data has reached the disk, and
 * changeTimeNS() supplies the value expected when the extents give no answer. The tests mount file
 * systems and so need the privilege to do that.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "shared/rules/SnapshotIndex.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::SnapshotIndex {
namespace {

using tr::testing::BtrfsFixture;
using tr::testing::runChecked;

// With `sync` false the data may still wait in the page cache without a place on disk, which is
// the state the "dirty" case needs.
void writeData(const std::string& path, const std::string& data, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    if (sync) {
        ASSERT_EQ(::fsync(fd), 0);
    }
    ::close(fd);
}

// lstat, so that a symbolic link would report its own change time and not its target's.
int64_t changeTimeNS(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

class ContentVersionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fs_ = std::make_unique<BtrfsFixture>(); }
    static void TearDownTestSuite() { fs_.reset(); }
    static std::string vol(const std::string& name) { return fs_->volume() + "/" + name; }
    static inline std::unique_ptr<BtrfsFixture> fs_;
};

TEST_F(ContentVersionTest, UnknownGivesZero) {
    writeData(vol("empty"), "", true);
    // The link's target has data on disk, so following the link would give something other than 0.
    writeData(vol("target"), std::string(70000, 'x'), true);
    ASSERT_EQ(::symlink("target", vol("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(vol("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(vol("dir").c_str(), 0755), 0);
    for (const char* name : {"missing", "empty", "link", "fifo", "dir"}) EXPECT_EQ(contentVersion(vol(name), 0), 0) << name;
    // A fallback is returned untouched, whatever the path.
    EXPECT_EQ(contentVersion(vol("missing"), 77), 77);
    // The largest unsigned 32-bit value must come back as 4294967295, not sign-extended to -1.
    EXPECT_EQ(contentVersion(vol("target"), 0xFFFFFFFFu), int64_t(0xFFFFFFFFu));
}

TEST_F(ContentVersionTest, FollowsTheExtentsOfTheData) {
    const std::string path = vol("data");
    writeData(path, std::string(300000, 'a'), true);
    const int64_t v = contentVersion(path, 0);
    EXPECT_NE(v, 0);
    // Differing from the change time shows that the version came from the extents and not from the
    // fallback.
    EXPECT_NE(v, changeTimeNS(path));
    EXPECT_EQ(contentVersion(path, 0), v);

    // Untouched data keeps its version in a snapshot and in a reflinked copy,
    // which share the extents.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fs_->volume(), fs_->topLevel() + "/snap"});
    EXPECT_EQ(contentVersion(fs_->topLevel() + "/snap/data", 0), v);
    runChecked({"cp", "--reflink=always", path, vol("clone")});
    EXPECT_EQ(contentVersion(vol("clone"), 0), v);

    // Rewritten data gets new extents and a new version; metadata alone does not.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(contentVersion(path, 0), v);
    writeData(path, std::string(300000, 'b'), true);
    EXPECT_NE(contentVersion(path, 0), v);
    // The snapshot still holds the old extents, so rewriting the live file must not change its
    // version.
    EXPECT_EQ(contentVersion(fs_->topLevel() + "/snap/data", 0), v);
}

TEST_F(ContentVersionTest, ChangeTimeWhereExtentsSayNothing) {
    // Data stored inline in the metadata, and data not yet written out,
    // have no stable device position.
    writeData(vol("small"), "tiny", true);
    EXPECT_EQ(contentVersion(vol("small"), 0), changeTimeNS(vol("small")));
    writeData(vol("dirty"), std::string(200000, 'd'), false);
    EXPECT_EQ(contentVersion(vol("dirty"), 0), changeTimeNS(vol("dirty")));

    // A file system without an extent map.
    tr::testing::TempDir dir;
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4m"), 0);
    const std::string onTmpfs = dir.file("f");
    writeData(onTmpfs, std::string(50000, 't'), true);
    // Both values are read while the file system is still mounted; afterwards the path no longer
    // leads to the file.
    const int64_t v = contentVersion(onTmpfs, 0);
    const int64_t ctime = changeTimeNS(onTmpfs);
    ::umount2(dir.path().c_str(), MNT_DETACH);
    EXPECT_EQ(v, ctime);
}

}  // namespace
}  // namespace tr::SnapshotIndex
