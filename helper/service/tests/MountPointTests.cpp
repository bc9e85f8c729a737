/*
 * Exercises how a mountpoint path is resolved, vetted, held, created and given an owner, using
 * real directories, links and mounts below a temporary directory. The fixture makes that directory
 * the root the path checks see, and each test builds its paths under it. Several tests chown to
 * other ids or mount a tmpfs, so the expectations hold only when the process runs as root.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "helper/service/ServiceMountPoints.hpp"
#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::service {
namespace {

class MountPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the root moved here, the /media and /mnt that the checks accept are the ones inside
        // the temporary directory, not the machine's own.
        paths::setRootForTesting(dir.path());
        ::mkdir((dir.path() + "/media").c_str(), 0755);
        ::mkdir((dir.path() + "/mnt").c_str(), 0755);
        ::mkdir((dir.path() + "/etc").c_str(), 0755);
    }
    // The root setting is not part of the fixture object. It is reset here, before dir is
    // destroyed, so that no later test inherits a root that belonged to this one.
    void TearDown() override { paths::setRootForTesting(""); }
    testing::TempDir dir;
    // Plain concatenation: p must begin with a slash.
    std::string at(const std::string& p) const { return dir.path() + p; }
};

TEST_F(MountPointTest, ResolvesLinksOfThePathOrOfItsParent) {
    ASSERT_EQ(::symlink(at("/mnt").c_str(), at("/link").c_str()), 0);
    // An existing path is resolved whole. When only the last name is missing, the parent is
    // resolved and the name put back, so /link/new becomes /mnt/new. With the parent missing too,
    // the path comes back as given.
    EXPECT_EQ(resolvedMountpointPath(at("/link")), at("/mnt"));
    EXPECT_EQ(resolvedMountpointPath(at("/link/new")), at("/mnt/new"));
    EXPECT_EQ(resolvedMountpointPath(at("/missing/new")), at("/missing/new"));
}

TEST_F(MountPointTest, OwnerFallsBackToTheParentForMissingOrRootOwnedPaths) {
    ::mkdir(at("/mnt/user").c_str(), 0755);
    ::chown(at("/mnt/user").c_str(), 1234, 567);
    ::mkdir(at("/mnt/user/rootdir").c_str(), 0755);
    ::mkdir(at("/mnt/user/owned").c_str(), 0755);
    ::chown(at("/mnt/user/owned").c_str(), 42, 43);
    // rootdir was made by root and missing does not exist, so both take 1234:567 from /mnt/user,
    // while owned keeps its 42:43. The lookup goes up one level only: /nowhere/missing has no
    // parent to ask and yields no owner.
    struct Case {
        std::string path;
        std::optional<MountpointOwner> owner;
    } cases[] = {
        {at("/mnt/user/rootdir"), MountpointOwner{1234, 567}},
        {at("/mnt/user/missing"), MountpointOwner{1234, 567}},
        {at("/mnt/user/owned"), MountpointOwner{42, 43}},
        {at("/mnt"), MountpointOwner{0, 0}},
        {at("/nowhere/missing"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mountpointOwner(c.path), c.owner) << c.path;
}

TEST_F(MountPointTest, TargetsMustNotTakeOverSystemPaths) {
    ::mkdir(at("/mnt/empty").c_str(), 0755);
    ::mkdir(at("/mnt/full").c_str(), 0755);
    testing::writeFile(at("/mnt/full/file"), "x");
    testing::writeFile(at("/mnt/plain"), "x");
    ASSERT_EQ(::symlink(at("/etc").c_str(), at("/mnt/escape").c_str()), 0);
    // A new name directly under /mnt or /media is accepted, but /mnt itself is not, and an
    // existing target must be an empty directory.
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {at("/mnt/empty"), true},
        {at("/mnt/new"), true},
        {at("/media/new"), true},
        {at("/mnt/full"), false},
        {at("/mnt/plain"), false},
        {at("/mnt/escape"), false},  // resolves to /etc
        {at("/etc"), false},
        {at("/mnt"), false},
        {at("/etc/new"), false},
    };
    for (const auto& c : cases) {
        auto refusal = refuseMountpointTarget(c.path, 0);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.path;
        // An accepted path has no refusal to read a code from.
        if (refusal) {
            EXPECT_EQ(refusal->code, 1004);
        }
    }
}

TEST_F(MountPointTest, AHeldTargetIsCheckedThroughItsDescriptor) {
    ::mkdir(at("/mnt/empty").c_str(), 0755);
    ::mkdir(at("/mnt/full").c_str(), 0755);
    testing::writeFile(at("/mnt/full/file"), "x");
    testing::writeFile(at("/mnt/plain"), "x");
    ::mkdir(at("/mnt/mounted").c_str(), 0755);
    // The fresh tmpfs is empty, so this case can be refused only for being a mount, not for its
    // contents.
    ASSERT_EQ(::mount("tmpfs", at("/mnt/mounted").c_str(), "tmpfs", 0, nullptr), 0);
    // Declared after the mount has succeeded, and run even when an ASSERT leaves the test early.
    // MNT_DETACH lets the unmount go through while something still holds the mount.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{at("/mnt/mounted")};
    struct Case {
        std::string path;
        std::string refusal;  // "" when accepted
    } cases[] = {
        {at("/mnt/empty"), ""},
        {at("/mnt/full"), "is not an empty directory"},
        {at("/mnt/plain"), "exists and is not a directory"},
        {at("/mnt/mounted"), "already has a volume mounted on it"},
        {at("/etc"), "must lie under /media, /mnt or your home folder"},
    };
    for (const auto& c : cases) {
        auto target = openMountpointTarget(c.path, 0);
        if (c.refusal.empty()) {
            // ASSERT rather than EXPECT, because the next line dereferences the target.
            ASSERT_TRUE(target.ok()) << c.path << ": " << target.error().description;
            EXPECT_EQ(target->path(), c.path);
        } else {
            ASSERT_FALSE(target.ok()) << c.path;
            EXPECT_EQ(target.error().code, 1004);
            EXPECT_EQ(target.error().description, "Mountpoint \"" + c.path + "\" " + c.refusal + ".");
        }
    }
}

// The folder's owner swaps it for a link to a root-owned folder between the
// check and the mount: the mount still lands on the folder that was checked,
// and the link's target is neither covered nor chowned.
TEST_F(MountPointTest, ALinkSwappedInAfterTheCheckDoesNotRedirectTheMount) {
    ::mkdir(at("/mnt/user").c_str(), 0755);
    ::chown(at("/mnt/user").c_str(), 1234, 567);
    ::mkdir(at("/mnt/user/target").c_str(), 0755);
    ::mkdir(at("/etc/victim").c_str(), 0755);
    testing::writeFile(at("/etc/victim/keep"), "x");

    auto target = openMountpointTarget(at("/mnt/user/target"), 1234);
    ASSERT_TRUE(target.ok()) << target.error().description;
    // Between the check and the mount.
    ASSERT_EQ(::rename(at("/mnt/user/target").c_str(), at("/mnt/user/moved").c_str()), 0);
    // From here the checked path leads to /etc/victim, so a mount by that name would follow the
    // link and cover the keep file.
    ASSERT_EQ(::symlink(at("/etc/victim").c_str(), at("/mnt/user/target").c_str()), 0);

    // As our diskutil mounts: mount(2) on the argument it is given.
    ASSERT_EQ(::mount("tmpfs", target->mountArgument().c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    // The checked directory now bears the name moved, so the mount has to be removed there.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{at("/mnt/user/moved")};
    EXPECT_TRUE(MountTable::isMountPoint(at("/mnt/user/moved")));
    EXPECT_FALSE(MountTable::isMountPoint(at("/etc/victim")));
    EXPECT_EQ(testing::readFile(at("/etc/victim/keep")), "x");
    // The chown goes through a descriptor too: the link is refused, the
    // victim keeps its owner.
    EXPECT_FALSE(adoptMountpointOwnership(MountpointOwner{1234, 567}, at("/mnt/user/target"), std::nullopt));
    struct stat st {};
    ASSERT_EQ(::stat(at("/etc/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(MountPointTest, CreatesAMissingDirectoryForItsOwner) {
    ASSERT_TRUE(createMountpointDirectory(at("/mnt/data"), MountpointOwner{1234, 567}).ok());
    struct stat st {};
    ASSERT_EQ(::stat(at("/mnt/data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0755 with
    // none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 567u);
    // An existing entry is left alone.
    ::chown(at("/mnt/data").c_str(), 0, 0);
    // Success is reported for an existing directory too, but the owner passed in is ignored: 99 is
    // asked for and 0 stays.
    ASSERT_TRUE(createMountpointDirectory(at("/mnt/data"), MountpointOwner{99, 99}).ok());
    ASSERT_EQ(::stat(at("/mnt/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(MountPointTest, OwnershipIsNotAdoptedByAPlainDirectory) {
    ::mkdir(at("/mnt/plain").c_str(), 0755);
    EXPECT_FALSE(adoptMountpointOwnership(MountpointOwner{1234, 567}, at("/mnt/plain"), std::nullopt));
    // The directory already belongs to 0:0, yet the answer is still false: a matching owner does
    // not count as adoption when nothing is mounted there.
    EXPECT_FALSE(adoptMountpointOwnership(MountpointOwner{0, 0}, at("/mnt/plain"), std::nullopt));
    struct stat st {};
    ASSERT_EQ(::stat(at("/mnt/plain").c_str(), &st), 0);
    // Shows that the refused call for 1234 changed nothing before it returned.
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace tr::service
