/*
 * Checks how a path becomes an item context: links are resolved, the mount holding the result is
 * found, and that mount must be an observed root. The first tests use the fake file system, where
 * mounts and links are plain data. The last uses a real link in a temporary folder and the table's
 * default resolver.
 */
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "findersync/core/ItemContext.hpp"
#include "findersync/core/tests/FakeResolver.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::findersync {
namespace {

using testing::FakeFileSystem;
using testing::makeRoot;

struct ContextCase {
    const char* name;
    std::string path;
    // The two fields below are compared only when this has a value, so cases without a context
    // leave them empty.
    std::optional<std::string> relative;  // none: no context
    std::string uuid = "";
    std::string resolved = "";
};

TEST(ItemContext, ResolvesItemsAgainstTheObservedRoots) {
    FakeFileSystem fs;
    fs.mounts = {"/", "/media/Backup", "/media/Backup/nested", "/media/Other"};
    // The link lies under the "/" root and its target on Backup, so the UUID shows which of the
    // two paths was looked up.
    fs.links = {{"/home/u/link.txt", "/media/Backup/a/target.txt"}};
    RootTable table(fs.resolver());
    // The nested mount and /media/Other are left out on purpose: a path there belongs to its own
    // mount, and must not fall back to an observed root above it. For /media/Backup/nested/x the
    // longest mount is /media/Backup/nested, hence no context.
    table.replace({{"/", makeRoot("/", "SYS", true)}, {"/media/Backup", makeRoot("/media/Backup", "B")}});

    const ContextCase cases[] = {
        {"volume root", "/media/Backup", std::nullopt},
        {"file below a volume root keeps its leading slash", "/media/Backup/a/b.txt", "/a/b.txt", "B",
         "/media/Backup/a/b.txt"},
        {"the root folder itself", "/", std::nullopt},
        {"under the / root: the whole path", "/home/u/f", "/home/u/f", "SYS", "/home/u/f"},
        {"a link resolves to its target first", "/home/u/link.txt", "/a/target.txt", "B",
         "/media/Backup/a/target.txt"},
        {"a nested mount wins over its parent root", "/media/Backup/nested/x", std::nullopt},
        {"an unobserved volume", "/media/Other/x", std::nullopt},
        {"a path that does not resolve", "/media/Backup/missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = table.itemContext(c.path);
        ASSERT_EQ(context.has_value(), c.relative.has_value());
        if (!context) continue;
        EXPECT_EQ(context->relativePath, *c.relative);
        EXPECT_EQ(context->root.volumeUUID, c.uuid);
        EXPECT_EQ(context->resolvedPath, c.resolved);
    }
}

TEST(ItemContext, NothingBeforeTheFirstRefresh) {
    FakeFileSystem fs;
    fs.mounts = {"/", "/media/Backup"};
    RootTable table(fs.resolver());
    EXPECT_FALSE(table.itemContext("/media/Backup/a"));
    EXPECT_FALSE(table.root("/media/Backup"));
    table.replace({{"/media/Backup", makeRoot("/media/Backup", "B")}});
    EXPECT_TRUE(table.itemContext("/media/Backup/a"));
    // The root lookup accepts the volume root that has no item context.
    ASSERT_TRUE(table.root("/media/Backup"));
    EXPECT_EQ(table.root("/media/Backup")->volumeUUID, "B");
}

TEST(ItemContext, SystemResolverFollowsALinkToItsMount) {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char folder[] = "/tmp/itemctx-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string dir = folder;
    // One check covers both calls: a failed open gives -1, and closing that fails too.
    ASSERT_EQ(::close(::open((dir + "/target").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
    char real[PATH_MAX];
    // The expected path is resolved as well, since the temporary folder may itself be reached
    // through a link.
    ASSERT_TRUE(::realpath((dir + "/target").c_str(), real));
    // Which mount holds the folder depends on the machine, "/" or a separate /tmp, so it is looked
    // up.
    auto mount = MountTable::entryHolding(real);
    ASSERT_TRUE(mount);

    RootTable table;
    table.replace({{mount->mountPoint, makeRoot(mount->mountPoint, "T", mount->mountPoint == "/")}});
    auto context = table.itemContext(dir + "/link");
    ::unlink((dir + "/link").c_str());
    ::unlink((dir + "/target").c_str());
    ::rmdir(folder);
    // Checked after the clean-up, because a failed ASSERT returns from the test at once and would
    // leave the folder behind.
    ASSERT_TRUE(context);
    EXPECT_EQ(context->resolvedPath, real);
    EXPECT_EQ(context->relativePath.front(), '/');
    // Holds for either mount: with /tmp mounted apart, /tmp/itemctx-ab12cd/target gives
    // /itemctx-ab12cd/target, and under "/" the whole path.
    EXPECT_TRUE(std::string(real).ends_with(context->relativePath));
}

}  // namespace
}  // namespace tr::findersync
