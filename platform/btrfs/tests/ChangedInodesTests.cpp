/*
 * Runs changedInodesSince and inodePaths on a real btrfs volume. A snapshot's creation transaction
 * serves as the lower bound, a later snapshot is searched for inodes changed after it, and each
 * inode found is turned into its paths. Comparing whole sets catches a missed inode as well as a
 * surplus one. Failures inside the helpers are recorded by EXPECT, so the calling test carries on
 * after them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/btrfs/ChangedInodes.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"

using namespace tr;
using namespace tr::testing;

namespace {

UniqueFd openFolder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Takes a read-only snapshot of the volume; answers its creation transaction.
uint64_t snapshot(const BtrfsFixture& fx, const std::string& name) {
    const std::string path = fx.topLevel() + "/" + name;
    // The snapshot lands under the top level, outside the volume, so taking it adds no entry to
    // the volume's own root folder.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), path});
    UniqueFd fd = openFolder(path);
    btrfs::SubvolumeFacts facts;
    EXPECT_EQ(btrfs::subvolumeFacts(fd.get(), 0, facts), 0);
    return facts.otransid;
}

// The paths of the inodes changed in snapshot `name` since `since`;
// folders end in "/" ("/" itself for the root).
std::set<std::string> changedPaths(const BtrfsFixture& fx, const std::string& name, uint64_t since) {
    UniqueFd fd = openFolder(fx.topLevel() + "/" + name);
    std::vector<btrfs::ChangedInode> changed;
    EXPECT_EQ(btrfs::changedInodesSince(fd.get(), since, changed), 0);
    std::set<std::string> out;
    for (const auto& c : changed) {
        // 256 is the root inode of every subvolume. It has no name inside its own tree, so it gets
        // "/" here instead of a path lookup.
        if (c.inode == 256) {
            EXPECT_TRUE(c.isDirectory);
            out.insert("/");
            continue;
        }
        std::vector<std::string> paths;
        EXPECT_EQ(btrfs::inodePaths(fd.get(), c.inode, paths), 0);
        // A hard-linked inode adds one entry per name: /a/linked comes out together with /b/link2.
        for (auto& p : paths) out.insert(c.isDirectory ? p + "/" : p);
    }
    return out;
}

}  // namespace

// Enough unchanged files that changed leaves also carry unchanged items:
// those must be told apart by their own transaction.
TEST(ChangedInodes, FindsWhatChangedSinceASnapshotAndNothingElse) {
    BtrfsFixture fx;
    const std::string v = fx.volume();
    for (const char* d : {"/a", "/b", "/quiet"}) ::mkdir((v + d).c_str(), 0755);
    for (int i = 0; i < 400; ++i) writeFile(v + "/quiet/f" + std::to_string(i), "same " + std::to_string(i));
    for (const char* f : {"/a/content", "/a/mode", "/a/moved", "/a/gone", "/a/linked", "/b/kept"})
        writeFile(v + f, "first");
    const uint64_t first = snapshot(fx, "s1");
    // The bound is exclusive: what was written up to the snapshot's own transaction counts as old.
    EXPECT_TRUE(changedPaths(fx, "s1", first).empty());

    writeFile(v + "/a/content", "second, longer");
    ASSERT_EQ(::chmod((v + "/a/mode").c_str(), 0600), 0);
    ASSERT_EQ(::rename((v + "/a/moved").c_str(), (v + "/b/moved").c_str()), 0);
    // A deleted file has no inode left in s2, so only its folder /a/ can show the change.
    ASSERT_EQ(::unlink((v + "/a/gone").c_str()), 0);
    ASSERT_EQ(::link((v + "/a/linked").c_str(), (v + "/b/link2").c_str()), 0);
    writeFile(v + "/quiet/f7", "changed");
    ::mkdir((v + "/new").c_str(), 0755);
    writeFile(v + "/new/file", "x");
    snapshot(fx, "s2");

    // "/quiet" itself is untouched: only a file in it changed.
    EXPECT_EQ(changedPaths(fx, "s2", first),
              (std::set<std::string>{"/", "/a/", "/b/", "/a/content", "/a/mode", "/b/moved", "/a/linked",
                                     "/b/link2", "/quiet/f7", "/new/", "/new/file"}));
    // Nothing after the newest transaction.
    const uint64_t third = snapshot(fx, "s3");
    EXPECT_TRUE(changedPaths(fx, "s3", third).empty());
}

TEST(ChangedInodes, RefusesWhatIsNotASubvolumeTree) {
    std::vector<btrfs::ChangedInode> changed;
    EXPECT_NE(btrfs::changedInodesSince(-1, 0, changed), 0);
    std::vector<std::string> paths;
    // 257 is a plausible inode number, just past the root's 256, which leaves the descriptor as
    // the reason to fail.
    EXPECT_NE(btrfs::inodePaths(-1, 257, paths), 0);
    UniqueFd tmp = openFolder("/tmp");
    EXPECT_NE(btrfs::changedInodesSince(tmp.get(), 0, changed), 0);
}
