#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/HomeDirectories.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

using namespace tr;
using namespace tr::testing;
namespace fs = std::filesystem;

namespace {

class HomeDirectoriesTest : public ::testing::Test {
protected:
    TempDir root{"tessarune-homes"};
    std::string realRoot;

    void SetUp() override {
        realRoot = fs::canonical(root.path()).string();
        paths::setRootForTesting(realRoot);
        HomeDirectories::resetCacheForTesting();
        fs::create_directories(realRoot + "/etc");
        for (auto d : {"/home/ann", "/home/bob", "/home/cat", "/data/dan", "/var/empty", "/home/eve"})
            fs::create_directories(realRoot + d);
        writeFile(realRoot + "/home/file", "not a folder");
        fs::create_directory_symlink(realRoot + "/data/dan", realRoot + "/home/dan");
        fs::create_directory_symlink(realRoot + "/var/empty", realRoot + "/home/empty");
    }
    void TearDown() override {
        paths::setRootForTesting("");
        HomeDirectories::resetCacheForTesting();
    }
    void writePasswd(const std::string& text) { writeFile(realRoot + "/etc/passwd", text); }
    std::string mountOf(const std::string& path) { return MountTable::entryHolding(path)->mountPoint; }
};

TEST_F(HomeDirectoriesTest, LocalAccountsFromThePasswdFile) {
    writePasswd(
        "root:x:0:0:root:/root:/bin/bash\n"
        "# a comment\n"
        "svc:x:999:999::/home/eve:/usr/sbin/nologin\n"
        "nobody:x:65534:65534:nobody:/home/eve:/usr/sbin/nologin\n"
        "minus2:x:4294967294:1::/home/eve:/bin/sh\n"
        "zed:x:1005:1005::/home/./bob/:/bin/bash\n"        // standardised
        "ann:x:1000:1000:Ann:/home/ann:/bin/bash\n"
        "annalias:x:1007:1000::/home/ann:/bin/bash\n"      // shares ann's home: dropped
        "dan:x:1001:1001::/home/dan:/bin/bash\n"           // a link: reported under its target
        "gone:x:1002:1002::/home/missing:/bin/bash\n"      // does not exist
        "plain:x:1003:1003::/home/file:/bin/bash\n"        // a regular file
        "none:x:1004:1004::/nonexistent:/bin/bash\n"       // rejected
        "void:x:1006:1006::/home/empty:/bin/bash\n"        // resolves to a rejected home
        "rel:x:1008:1008::home/cat:/bin/bash\n"            // not absolute
        "bad line without fields\n"
        "cat:x:1009:1009::/home/cat:/bin/bash");           // no final newline
    auto homes = HomeDirectories::enumerateHomes();
    struct Expected {
        uint32_t uid;
        const char* name;
        std::string path;
    } expected[] = {
        {1001, "dan", realRoot + "/data/dan"},
        {1000, "ann", realRoot + "/home/ann"},
        {1005, "zed", realRoot + "/home/bob"},
        {1009, "cat", realRoot + "/home/cat"},
    };
    ASSERT_EQ(homes.size(), std::size(expected));
    for (size_t i = 0; i < homes.size(); ++i) {
        EXPECT_EQ(homes[i].uid, expected[i].uid);
        EXPECT_EQ(homes[i].username, expected[i].name);
        EXPECT_EQ(homes[i].path, expected[i].path);
        EXPECT_EQ(homes[i].mountPoint, mountOf(expected[i].path));
        EXPECT_EQ(homes[i].relativePath, HomeDirectories::relativePath(expected[i].path, homes[i].mountPoint));
    }
    auto mount = mountOf(realRoot);
    auto absolute = HomeDirectories::absolutePaths(mount, Date{0});
    ASSERT_EQ(absolute.size(), 4u);
    EXPECT_EQ(absolute[0], realRoot + "/data/dan");
    EXPECT_TRUE(HomeDirectories::relativePaths("/no/such/mount", Date{0}).empty());
    if (mount == "/") {
        EXPECT_EQ(HomeDirectories::relativePaths("/System/Volumes/Data", Date{0}).size(), 4u);
    }
}

// Accounts of a directory service are not in the passwd file; their homes
// must be hidden from other users all the same.
TEST_F(HomeDirectoriesTest, HomesOutsideThePasswdFileCount) {
    writePasswd("ann:x:1000:1000::/home/ann:/bin/sh\n");
    // A folder under /home owned by a uid that no file names.
    fs::create_directories(realRoot + "/home/ldapuser");
    ASSERT_EQ(::chown((realRoot + "/home/ldapuser").c_str(), 4321, 4321), 0);
    // An account only the system's account database knows (here a real
    // local account, read through getpwent as a directory-service one would
    // be); its folder is root's, so only the database can name its owner.
    TemporaryAccount account;
    struct passwd* pw = ::getpwuid(account.uid());
    ASSERT_NE(pw, nullptr);
    const std::string home = realRoot + pw->pw_dir;
    fs::create_directories(home);

    auto homes = HomeDirectories::enumerateHomes();
    auto find = [&](const std::string& path) -> const HomeDirectory* {
        for (const auto& h : homes)
            if (h.path == path) return &h;
        return nullptr;
    };
    ASSERT_NE(find(realRoot + "/home/ann"), nullptr);
    EXPECT_EQ(find(realRoot + "/home/ann")->uid, 1000u);  // the file's account, not the folder's owner
    auto* ldap = find(realRoot + "/home/ldapuser");
    ASSERT_NE(ldap, nullptr);
    EXPECT_EQ(ldap->uid, 4321u);
    EXPECT_EQ(ldap->username, "4321");
    auto* known = find(home);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->uid, account.uid());
    EXPECT_EQ(known->username, account.name());
    // Folders of system accounts (root's here) are not homes of people.
    EXPECT_EQ(find(realRoot + "/home/bob"), nullptr);
}

TEST_F(HomeDirectoriesTest, CacheLastsSixtySeconds) {
    writePasswd("ann:x:1000:1000::/home/ann:/bin/sh\n");
    EXPECT_EQ(HomeDirectories::all(Date{100}).size(), 1u);
    writePasswd("ann:x:1000:1000::/home/ann:/bin/sh\nbob:x:1001:1001::/home/bob:/bin/sh\n");
    EXPECT_EQ(HomeDirectories::all(Date{159.9}).size(), 1u);
    EXPECT_EQ(HomeDirectories::all(Date{160}).size(), 2u);
    fs::remove(realRoot + "/etc/passwd");
    EXPECT_EQ(HomeDirectories::all(Date{220}).size(), 0u);  // an unreadable file is an empty list, cached too
}

TEST(HomeDirectoryPaths, RelativePathAndNormalizedMount) {
    struct Case {
        const char* path;
        const char* mount;
        const char* relative;
    } cases[] = {
        {"/home/ann", "/", "/home/ann"},
        {"/home", "/home", "/"},
        {"/home/ann/x", "/home", "/ann/x"},
        {"/media/Abc/x", "/media/Ab", "/media/Abc/x"},
        {"/elsewhere", "/home", "/elsewhere"},
    };
    for (const auto& c : cases) EXPECT_EQ(HomeDirectories::relativePath(c.path, c.mount), c.relative) << c.path;
    EXPECT_EQ(HomeDirectories::normalizedMount("/"), HomeDirectories::normalizedMount("/System/Volumes/Data"));
    EXPECT_EQ(HomeDirectories::normalizedMount("/home"), "/home");
}

}  // namespace
