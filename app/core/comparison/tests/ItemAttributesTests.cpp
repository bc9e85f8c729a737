/*
 * Builds small directory trees in a temporary directory and checks what inspectSnapshotItem
 * reports for row paths inside them. The first test sets owner, mode and times with system calls,
 * then compares the attributes of a file, a link and a directory, and ends with paths that must
 * yield nothing. It gives a file away with chown and expects root to own a directory it made, so
 * it must run as root. The second test drops its rights in a child process and passes the result
 * back as the exit status.
 */
#include "app/core/comparison/ItemAttributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using tr::testing::TempDir;
using tr::testing::writeFile;

TEST(ItemAttributes, DescribeTheItemItselfFromTheMountRoot) {
    TempDir mount;
    ASSERT_EQ(::mkdir(mount.file("docs").c_str(), 0755), 0);
    writeFile(mount.file("docs/tool"), "12345");
    // An owner and group no account names: their numbers show.
    ASSERT_EQ(::chown(mount.file("docs/tool").c_str(), 54321, 54322), 0);
    // After chown, which clears the set-ID bits.
    ASSERT_EQ(::chmod(mount.file("docs/tool").c_str(), 04755), 0);
    // utimensat takes the access time first and the modification time second. The large nanosecond
    // parts show that fractions are cut, not rounded: 1700000000.999999999 must come back as
    // 1700000000.
    const struct timespec times[2] = {{1700000100, 900000000}, {1700000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, mount.file("docs/tool").c_str(), times, 0), 0);
    ASSERT_EQ(::symlink("tool", mount.file("docs/link").c_str()), 0);
    ASSERT_EQ(::symlink("docs", mount.file("via").c_str()), 0);

    struct Case {
        std::string rowPath;
        std::optional<int64_t> size;
        const char* permissions;
        const char* octal;
        PreviewAccess access;
    };
    // The set-user-ID bit appears in the octal form, 4755, but not in the text, which keeps a
    // plain x for the owner. Only the regular file has a size.
    const std::vector<Case> cases = {
        {"/docs/tool", 5, "-rwxr-xr-x", "4755", PreviewAccess::allowed},
        {"/docs/link", std::nullopt, "lrwxrwxrwx", "0777", PreviewAccess::unsupported},
        {"/docs", std::nullopt, "drwxr-xr-x", "0755", PreviewAccess::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rowPath);
        const auto seen = inspectSnapshotItem(mount.path(), c.rowPath);
        ASSERT_TRUE(seen.attributes.has_value());
        EXPECT_EQ(seen.attributes->sizeBytes, c.size);
        EXPECT_EQ(seen.attributes->permissions, c.permissions);
        EXPECT_EQ(seen.attributes->octal, c.octal);
        EXPECT_EQ(seen.access, c.access);
    }
    const auto tool = *inspectSnapshotItem(mount.path(), "/docs/tool").attributes;
    EXPECT_EQ(tool.owner, "54321");
    EXPECT_EQ(tool.group, "54322");
    EXPECT_EQ(tool.modified, 1700000000);
    EXPECT_EQ(tool.accessed, 1700000100);
    EXPECT_EQ(inspectSnapshotItem(mount.path(), "/docs").attributes->owner, "root");

    // A link on the way, a missing item or a refused row path: nothing.
    for (const std::string bad : {"/via/tool", "/docs/missing", "docs/tool", "/docs/../docs/tool",
                                  "/docs/caf\xEF\xBF\xBD"}) {
        SCOPED_TRACE(bad);
        const auto seen = inspectSnapshotItem(mount.path(), bad);
        EXPECT_FALSE(seen.attributes.has_value());
        EXPECT_EQ(seen.access, PreviewAccess::unavailable);
    }
}

TEST(ItemAttributes, AFileTheUserMayNotReadIsDenied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    TempDir mount;
    // Other users must be able to pass through the directory, so that the denial comes from the
    // file's own 0600.
    ASSERT_EQ(::chmod(mount.path().c_str(), 0755), 0);
    writeFile(mount.file("secret"), "x");
    ASSERT_EQ(::chmod(mount.file("secret").c_str(), 0600), 0);
    // Dropping all three user IDs cannot be undone, so a child does it and the test process stays
    // root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Status 3 tells a failed switch from a wrong result, which is 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const auto seen = inspectSnapshotItem(mount.path(), "/secret");
        ::_exit(seen.attributes && seen.access == PreviewAccess::denied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tr::app
