// Comparisons of one folder between two indexed states, and of two live
// folders scanned through their descriptors, on a real volume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "helper/history/manager/tests/ComparisonTestSupport.hpp"

namespace tr::history::testing {
namespace {

namespace fs = std::filesystem;
using SnapshotIndex::ComparisonMode;

// "<kind>:<path>[<old path]" of each row; folders too unless `filesOnly`.
std::set<std::string> described(const DiffResult& result, bool filesOnly = false) {
    // A set drops row order and folds equal rows into one, so an expectation checks which changes
    // were found, not how often or in what sequence. A rename of /old to /new reads
    // "moved:/new</old".
    std::set<std::string> out;
    for (const auto& row : result.rows)
        if (!filesOnly || row.type != DiffResult::EntryType::directory)
            out.insert(std::string(rawValue(row.kind)) + ":" + row.path + (row.oldPath ? "<" + *row.oldPath : ""));
    return out;
}

// The folder is moved out of the result, so the caller owns it. The path must name an existing
// folder that is reached without a symlink.
SafeFS::Directory opened(const std::string& path) {
    auto folder = SafeFS::openDirectoryResolved(path, SafeFS::kResolveNoSymlinks);
    EXPECT_TRUE(folder.ok()) << path;
    return std::move(*folder);
}

class LocalAndSubtreeComparisonTest : public ComparisonTest {
public:
    // Snapshots lie inside the volume they capture, so this path and the live one are reached
    // through the same mount.
    std::string snapshotFolder(const SnapshotRecord& s) { return fx.volume() + "/.tessarune-snapshots/" + s.name; }
    // Mounting needs root rights. The check is an EXPECT because a fatal gtest assertion can't be
    // used in a function that returns a value.
    std::string tmpfs() {
        const std::string dir = root_.path() + "/tmpfs";
        fs::create_directories(dir);
        EXPECT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        return dir;
    }
};

// Three states feed the table: s1 to s2 changes only file contents, in two sibling folders, while
// s2 to s3 renames a file inside one of them and changes that folder's mode. Rows carry paths
// relative to the compared folder, so the folder itself appears as "/".
TEST_F(LocalAndSubtreeComparisonTest, SubtreeComparisonReadsOnlyTheFolder) {
    write("Users/a/f", "one");
    write("Users/a/old", "moves");
    // "/Users/ab/g" begins with the string "/Users/a", so a plain prefix test would wrongly count
    // it as being below that folder.
    write("Users/ab/g", "one");
    auto s1 = snapshot("s1");
    // In place: neither folder's own entry changes.
    write("Users/a/f", "one, longer");
    write("Users/ab/g", "one, longer");
    auto s2 = snapshot("s2");
    // The rename keeps the inode, which lets the deletion of old and the addition of new be told
    // as one move.
    fs::rename(at("Users/a/old"), at("Users/a/new"));
    ::chmod(at("Users/a").c_str(), 0700);
    auto s3 = snapshot("s3");
    index({s1, s2, s3});

    struct Case {
        const char* name;
        std::string volumeUUID;
        const char* folder;
        uint64_t xidA, xidB;
        std::set<std::string> rows;
    };
    // No state of this volume is indexed. The case that uses it still expects success with no
    // rows, so equal XIDs must be answered without needing the volume.
    const std::string other = "00000000-0000-4000-8000-000000000000";
    const Case cases[] = {
        {"a sibling that shares the first letters is not below", volume.uuid, "/Users/a", s1.xid, s2.xid,
         {"modified:/f"}},
        {"the XIDs are put in order", volume.uuid, "/Users/a", s2.xid, s1.xid, {"modified:/f"}},
        {"a rename inside and the folder's own entry", volume.uuid, "/Users/a", s2.xid, s3.xid,
         {"moved:/new</old", "modified:/"}},
        {"a trailing slash", volume.uuid, "/Users/a/", s1.xid, s2.xid, {"modified:/f"}},
        {"a trailing dot", volume.uuid, "/Users/a/.", s1.xid, s2.xid, {"modified:/f"}},
        {"doubled slashes and an inner dot", volume.uuid, "//Users/./a//", s2.xid, s3.xid,
         {"moved:/new</old", "modified:/"}},
        {"the whole volume", volume.uuid, "/", s1.xid, s2.xid, {"modified:/Users/a/f", "modified:/Users/ab/g"}},
        {"the whole volume as \"/.\"", volume.uuid, "/.", s1.xid, s2.xid,
         {"modified:/Users/a/f", "modified:/Users/ab/g"}},
        {"a folder without changes", volume.uuid, "/Users/ab", s2.xid, s3.xid, {}},
        {"equal XIDs, even of an unknown volume", other, "/Users/a", 7, 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each spelling of a folder must give the same rows as its plain form: "//Users/./a//" has
        // to find what "/Users/a" finds.
        auto result = manager->compareSubtree(c.volumeUUID, c.folder, c.xidA, c.xidB);
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(described(*result), c.rows);
        EXPECT_EQ(result->volumeUUID, c.volumeUUID);
        // The result reports the lower XID as A even when the caller passed the later state first,
        // as the second case does with s2 and s1.
        EXPECT_EQ(result->xidA, std::min(c.xidA, c.xidB));
        EXPECT_EQ(result->xidB, std::max(c.xidA, c.xidB));
        EXPECT_FALSE(result->truncated);
        EXPECT_TRUE(result->treeEntries.empty());
    }
}

// A caller who sees part of the volume gets, from the rows judged as they
// are read, what the whole comparison filtered afterwards would give: a move
// with a hidden side goes whole, and a hidden hard link still keeps a shown
// deletion and addition of its inode from pairing into a move.
TEST_F(LocalAndSubtreeComparisonTest, SubtreeComparisonJudgedAsReadEqualsTheWholeFiltered) {
    write("shown/stays", "s");
    write("shown/to-hidden", "m");
    write("shown/renamed", "r");
    write("shown/linked", "l");
    write("hidden/to-shown", "m");
    write("hidden/gone", "g");
    // The inode now has two names, one shown and one hidden. In s2 it has only shown/linked-now,
    // so two deletions face one addition and no single pair can be called a move. Judging away
    // hidden/link before pairing would leave one of each and wrongly yield
    // "moved:/shown/linked-now</shown/linked".
    ASSERT_EQ(::link(at("shown/linked").c_str(), at("hidden/link").c_str()), 0);
    auto s1 = snapshot("s1");
    write("shown/stays", "s, longer");
    // These two renames cross the border in opposite directions. Neither may leave a trace, not
    // even a lone deletion or addition on the shown side, since that would differ from dropping
    // the whole move.
    fs::rename(at("shown/to-hidden"), at("hidden/from-shown"));
    fs::rename(at("hidden/to-shown"), at("shown/from-hidden"));
    fs::rename(at("shown/renamed"), at("shown/renamed-now"));
    fs::rename(at("shown/linked"), at("shown/linked-now"));
    fs::remove(at("hidden/link"));
    fs::remove(at("hidden/gone"));
    auto s2 = snapshot("s2");
    index({s1, s2});

    // The slash in the prefix keeps a sibling such as "/hidden-not" visible, while the equality
    // covers the folder's own entry.
    auto hidden = [](std::string_view path) { return path == "/hidden" || path.starts_with("/hidden/"); };
    std::vector<std::string> judged;
    // The judge gets paths in batches and answers with one flag per path, in the same order.
    const SnapshotHistoryManager::PathsShown shown = [&](const std::vector<std::string_view>& paths) {
        std::vector<bool> out;
        for (auto p : paths) {
            // Copied into a string, because the views need not stay valid after the call.
            judged.emplace_back(p);
            out.push_back(!hidden(p));
        }
        return Result<std::vector<bool>>(std::move(out));
    };
    // The whole comparison, then its rows with a hidden path dropped.
    auto whole = manager->compareSubtree(volume.uuid, "/", s1.xid, s2.xid);
    ASSERT_TRUE(whole) << whole.error().description;
    std::set<std::string> expected;
    for (const auto& row : whole->rows)
        if (!hidden(row.path) && !(row.oldPath && hidden(*row.oldPath)))
            expected.insert(std::string(rawValue(row.kind)) + ":" + row.path +
                            (row.oldPath ? "<" + *row.oldPath : ""));
    // Written out by hand, since `expected` is derived from the comparison under test and would
    // share its mistakes. Folder rows are left to `expected` alone.
    const std::set<std::string> files = {"modified:/shown/stays", "moved:/shown/renamed-now</shown/renamed",
                                         "deleted:/shown/linked", "added:/shown/linked-now"};
    auto judgedAsRead = manager->compareSubtree(volume.uuid, "/", s1.xid, s2.xid, shown);
    ASSERT_TRUE(judgedAsRead) << judgedAsRead.error().description;
    EXPECT_EQ(described(*judgedAsRead), expected);
    EXPECT_EQ(described(*judgedAsRead, true), files);
    EXPECT_FALSE(judgedAsRead->truncated);
    EXPECT_FALSE(judged.empty());

    // A judge that fails fails the comparison.
    const SnapshotHistoryManager::PathsShown failing = [](const std::vector<std::string_view>&) {
        return Result<std::vector<bool>>(Error{kTessaruneErrorDomain, 1040, "the disk stopped responding"});
    };
    // The judge's own error must come back unchanged, in place of a partial result.
    auto refused = manager->compareSubtree(volume.uuid, "/", s1.xid, s2.xid, failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, "the disk stopped responding");
}

// On btrfs each subvolume, and so each snapshot, has its own device number. The mode must
// therefore come from the file system beneath both folders, and sharing one isn't enough: two
// folders of one tmpfs still count as independent trees.
TEST_F(LocalAndSubtreeComparisonTest, SameFileSystemIsToldByTheMountsSuperBlock) {
    write("live/x", "x");
    write("other/y", "y");
    auto s1 = snapshot("s1");
    auto mounted = manager->mountSnapshotForReading(volume, s1.name, s1.xid);
    ASSERT_TRUE(mounted) << mounted.error().description;
    const std::string scratch = tmpfs();
    fs::create_directories(scratch + "/one");
    fs::create_directories(scratch + "/two");
    struct stat live {}, inSnapshot {};
    ASSERT_EQ(::stat(at("live").c_str(), &live), 0);
    ASSERT_EQ(::stat((snapshotFolder(s1) + "/live").c_str(), &inSnapshot), 0);
    // What a device-number test would have called two file systems.
    ASSERT_NE(live.st_dev, inSnapshot.st_dev);

    struct Case {
        const char* name;
        std::string a, b;
        ComparisonMode mode;
    } cases[] = {
        {"a snapshot folder and its live folder", snapshotFolder(s1) + "/live", at("live"),
         ComparisonMode::copyOnWriteTrees},
        {"a snapshot mount and its live folder", mounted->path + "/live", at("live"), ComparisonMode::copyOnWriteTrees},
        {"two folders of one volume", at("live"), at("other"), ComparisonMode::copyOnWriteTrees},
        {"tmpfs against btrfs", scratch + "/one", at("live"), ComparisonMode::independentTrees},
        {"two folders of one tmpfs", scratch + "/one", scratch + "/two", ComparisonMode::independentTrees},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SnapshotHistoryManager::localComparisonMode(opened(c.a), opened(c.b)), c.mode);
    }
    // Released only after the loop, because the second case opens a folder below this mount.
    manager->releaseReadMount(*mounted);
}

TEST_F(LocalAndSubtreeComparisonTest, LocalComparisonScansTheOpenedFolders) {
    // Beyond the inline size, so the file has extents of its own.
    const std::string before(16384, 'a'), after(16384, 'b');
    write("tree/same-size", before);
    write("tree/gone", "g");
    write("tree/sub/kept", "k");
    ::sync();
    auto s1 = snapshot("s1");
    struct stat old {};
    // The times are read before the rewrite, as they must be put back afterwards.
    ASSERT_EQ(::stat(at("tree/same-size").c_str(), &old), 0);
    // Rewritten with the same size and the old time: only the content
    // version tells, which two trees of one file system compare.
    write("tree/same-size", after);
    ::sync();
    // Size and modification time now match the snapshot's again. The change time does not, since
    // utimensat itself moves it.
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("tree/same-size").c_str(), times, 0), 0);
    fs::remove(at("tree/gone"));
    write("tree/sub/new", "n");
    const std::string scratch = tmpfs();
    // A copy with the snapshot's names, sizes and times, but other extents.
    fs::copy(snapshotFolder(s1) + "/tree", scratch + "/tree", fs::copy_options::recursive);
    // Setting an entry's times leaves its parent's modification time alone, so the order of the
    // walk doesn't matter. The top folder isn't visited, but its row would be a folder row, which
    // the checks below leave out.
    for (const auto& item : fs::recursive_directory_iterator(scratch + "/tree")) {
        struct stat source {};
        // Cutting the scratch prefix leaves a path with its leading slash, such as
        // "/tree/sub/kept", ready to append to the snapshot's folder.
        const std::string relative = item.path().string().substr(scratch.size());
        ASSERT_EQ(::lstat((snapshotFolder(s1) + relative).c_str(), &source), 0);
        const struct timespec copied[2] = {source.st_atim, source.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, item.path().c_str(), copied, AT_SYMLINK_NOFOLLOW), 0);
    }

    // The copy holds the old 'a' bytes while the live same-size holds 'b', yet size and time
    // agree, so the second case expects no row for it.
    struct Case {
        const char* name;
        std::string a;
        std::set<std::string> rows;
    } cases[] = {
        {"a snapshot's folder against the live one", snapshotFolder(s1) + "/tree",
         {"deleted:/gone", "added:/sub/new", "modified:/same-size"}},
        // Other extents, yet no row: versions of two file systems never count.
        {"a copy on tmpfs against the live one", scratch + "/tree", {"deleted:/gone", "added:/sub/new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = manager->compareLocalPaths({opened(c.a), c.a}, {opened(at("tree")), at("tree")}, false,
                                                 std::nullopt);
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(described(*result, true), c.rows);
        // Live folders have no indexed volume or states, so the result carries this fixed name and
        // zero XIDs.
        EXPECT_EQ(result->volumeUUID, "local");
        EXPECT_EQ(result->xidA, 0u);
        EXPECT_EQ(result->xidB, 0u);
    }

    // Exclusions come from the volume holding A, and path rules match with
    // the subtree's components in front: "/tree/sub" is skipped on both sides.
    manager->setProviders({.exclusionRules = [this](const std::string& mountPoint) {
        // A lies in a snapshot folder, but the rules are asked for by the mount point of the
        // volume around it.
        EXPECT_EQ(mountPoint, fx.volume());
        return std::optional<ExclusionRules>(ExclusionRules({"/tree/sub"}, {}, {}));
    }});
    // "a" and "b" are not usable paths, so the scan has to go through the opened folders. With
    // "/tree" in front, the scanned "/sub/new" is matched as "/tree/sub/new" and falls under the
    // rule; without it the added row would remain.
    auto excluded = manager->compareLocalPaths({opened(snapshotFolder(s1) + "/tree"), "a"},
                                               {opened(at("tree")), "b"}, true, "/tree");
    ASSERT_TRUE(excluded) << excluded.error().description;
    EXPECT_EQ(described(*excluded, true), (std::set<std::string>{"deleted:/gone", "modified:/same-size"}));
}

}  // namespace
}  // namespace tr::history::testing
