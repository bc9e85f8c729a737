/*
 * Checks the functions that split, join and mount index paths, treating them as byte strings with
 * "/" as the only separator. One table drives the three splitting functions and also joins the
 * parts again; the other two cover joining and placing a path under a mount point.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/rules/IndexPaths.hpp"

namespace tr::IndexPaths {
namespace {

// folder and level differ only where the parent is the root: folder is then "/" and level is
// empty. For "/a/b" both are "/a".
struct Split {
    std::string path;
    std::string folder;  // parentFolder
    std::string level;   // parentLevel
    std::string name;    // lastComponent
};

// Names may hold any byte but "/": none of them may be taken for a separator.
const Split kSplits[] = {
    {"/", "/", "", ""},
    {"/a", "/", "", "a"},
    {"/a/b", "/a", "/a", "b"},
    {"/a/b/c", "/a/b", "/a/b", "c"},
    {"/\xff\xfe/line\nbreak", "/\xff\xfe", "/\xff\xfe", "line\nbreak"},
    {"/back\\slash/ /..", "/back\\slash/ ", "/back\\slash/ ", ".."},
    {"/caf\xc3\xa9", "/", "", "caf\xc3\xa9"},
    // A bare name lies in the root.
    {"b", "/", "", "b"},
};

TEST(IndexPaths, SplitsAPathIntoItsFolderLevelAndName) {
    for (const auto& c : kSplits) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parentFolder(c.path), c.folder);
        EXPECT_EQ(parentLevel(c.path), c.level);
        EXPECT_EQ(lastComponent(c.path), c.name);
        // The root has no name to join, and the bare name "b" would come back as "/b", so neither
        // can make the round trip.
        if (c.path.starts_with('/') && c.path != "/") {
            EXPECT_EQ(childPath(c.folder, c.name), c.path);
        }
    }
}

TEST(IndexPaths, JoinsANameOnlyOnceSeparated) {
    // A folder of "/" and an empty one must both give a single slash before the name.
    const struct {
        std::string folder, name, path;
    } cases[] = {
        {"/", "a", "/a"},
        {"", "a", "/a"},
        {"/a", "b", "/a/b"},
        {"/a/b", "\xff\n", "/a/b/\xff\n"},
        {"/", "..", "/.."},
    };
    for (const auto& c : cases) EXPECT_EQ(childPath(c.folder, c.name), c.path) << c.folder << " + " << c.name;
}

TEST(IndexPaths, PlacesAPathUnderItsMountPoint) {
    const struct {
        std::string mountPoint, path, live;
    } cases[] = {
        {"/", "/a/b", "/a/b"},
        {"/", "/", "/"},
        {"/mnt/v", "/a", "/mnt/v/a"},
        {"/mnt/v", "/", "/mnt/v/"},
    };
    // Below a mount point other than "/" the path is simply appended, so the root of the volume
    // keeps its slash: "/mnt/v/".
    for (const auto& c : cases) EXPECT_EQ(livePath(c.mountPoint, c.path), c.live) << c.mountPoint << " + " << c.path;
}

}  // namespace
}  // namespace tr::IndexPaths
