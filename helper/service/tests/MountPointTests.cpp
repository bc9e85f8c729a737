#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/service/ServiceMountPoints.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::service {
namespace {

class MountPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths::setRootForTesting(dir.path());
        ::mkdir((dir.path() + "/media").c_str(), 0755);
        ::mkdir((dir.path() + "/mnt").c_str(), 0755);
        ::mkdir((dir.path() + "/etc").c_str(), 0755);
    }
    void TearDown() override { paths::setRootForTesting(""); }
    testing::TempDir dir;
    std::string at(const std::string& p) const { return dir.path() + p; }
};

TEST_F(MountPointTest, ResolvesLinksOfThePathOrOfItsParent) {
    ASSERT_EQ(::symlink(at("/mnt").c_str(), at("/link").c_str()), 0);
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
        if (refusal) {
            EXPECT_EQ(refusal->code, 1004);
        }
    }
}

TEST_F(MountPointTest, CreatesAMissingDirectoryForItsOwner) {
    ASSERT_TRUE(createMountpointDirectory(at("/mnt/data"), MountpointOwner{1234, 567}).ok());
    struct stat st {};
    ASSERT_EQ(::stat(at("/mnt/data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 567u);
    // An existing entry is left alone.
    ::chown(at("/mnt/data").c_str(), 0, 0);
    ASSERT_TRUE(createMountpointDirectory(at("/mnt/data"), MountpointOwner{99, 99}).ok());
    ASSERT_EQ(::stat(at("/mnt/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(MountPointTest, OwnershipIsNotAdoptedByAPlainDirectory) {
    ::mkdir(at("/mnt/plain").c_str(), 0755);
    EXPECT_FALSE(adoptMountpointOwnership(MountpointOwner{1234, 567}, at("/mnt/plain"), std::nullopt));
    EXPECT_FALSE(adoptMountpointOwnership(MountpointOwner{0, 0}, at("/mnt/plain"), std::nullopt));
    struct stat st {};
    ASSERT_EQ(::stat(at("/mnt/plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace tr::service
