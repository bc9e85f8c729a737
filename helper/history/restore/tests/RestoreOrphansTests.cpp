/*
 * Checks which paths count as restore staging directories, how the saved list of them is loaded
 * and written, and how such a directory is deleted. The list tests go through a JSON file under a
 * temporary root, while the removal tests work on real directories. Loading drops bad paths singly
 * but gives up a malformed file whole, and removal counts a missing directory as done. Root is
 * needed for the ownership check and for the immutable flag.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "helper/daemon/tests/LogCapture.hpp"
#include "helper/history/restore/RestoreOrphans.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::history;
using tr::daemon::testing::LogCapture;
using tr::testing::TempDir;
using tr::testing::readFile;
using tr::testing::writeFile;

namespace {

TEST(RestoreCleanupPath, OnlyAbsoluteStandardStagingPathsAreValid) {
    struct Case {
        std::string path;
        bool valid;
    };
    // The explicit length of 31 keeps the NUL and the X after it in the string: 29 bytes of path,
    // then those two. Built from the literal alone, it would stop at 29 bytes and no longer test
    // an embedded NUL.
    const Case cases[] = {
        {"/home/ann/.tessarune-restore-6F1C", true},
        {"/home/ann/.tessarune-restore-copy-6F1C", true},
        {"/.tessarune-restore-X", true},
        {"home/ann/.tessarune-restore-X", false},
        {"/home/ann/other", false},
        {"/home/ann/../root/.tessarune-restore-X", false},
        {"/home/./ann/.tessarune-restore-X", false},
        {"/home//ann/.tessarune-restore-X", false},
        {"/home/ann/.tessarune-restore-X/", false},
        {std::string("/home/ann/.tessarune-restore-\0X", 31), false},
        {"/home/\xff/.tessarune-restore-X", false},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidRestoreCleanupPath(c.path), c.valid) << c.path;
}

class RestoreOrphanFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The root must be switched first, because the state directory is then created beneath it.
        paths::setRootForTesting(root.path());
        ASSERT_TRUE(stores::ensurePrivateStateDirectory().ok());
    }
    void TearDown() override { paths::setRootForTesting(""); }
    std::string file() const { return stores::stateFilePath(stores::kRestoreOrphansFile); }

    TempDir root;
};

TEST_F(RestoreOrphanFile, InvalidEntriesAreDroppedWithOneErrorLine) {
    // Five entries, of which the first and last are valid. The others fail for a wrong last name,
    // a ".." component and a relative path, yet the three together log a single line.
    writeFile(file(), R"(["/a/.tessarune-restore-1","/a/not-staging","/a/../b/.tessarune-restore-2",)"
                      R"("rel/.tessarune-restore-3","/b/.tessarune-restore-copy-4"])");
    LogCapture log;
    const auto loaded = loadRestoreOrphanFile();
    EXPECT_EQ(loaded, (std::set<std::string>{"/a/.tessarune-restore-1", "/b/.tessarune-restore-copy-4"}));
    EXPECT_EQ(log.count("restore cleanup registry contained invalid paths; unsafe entries were ignored"), 1u);
}

TEST_F(RestoreOrphanFile, ACorruptOrMissingFileIsAnEmptyRegistry) {
    EXPECT_TRUE(loadRestoreOrphanFile().empty());
    // The last text holds a valid path beside a number. A wrong element type voids the whole list,
    // so that path is not returned either.
    for (const char* corrupt : {"not json", R"({"a":1})", R"(["/a/.tessarune-restore-1", 7])"}) {
        writeFile(file(), corrupt);
        LogCapture log;
        EXPECT_TRUE(loadRestoreOrphanFile().empty()) << corrupt;
        EXPECT_TRUE(log.contains("could not load restore cleanup registry: ")) << corrupt;
        EXPECT_TRUE(log.contains("[ERROR]") || log.contains("ERROR")) << log.text();
    }
}

TEST_F(RestoreOrphanFile, SavedSortedCompactAndPrivate) {
    ASSERT_TRUE(saveRestoreOrphanFile({"/b/.tessarune-restore-2", "/a/.tessarune-restore-1"}).ok());
    EXPECT_EQ(readFile(file()), R"(["/a/.tessarune-restore-1","/b/.tessarune-restore-2"])");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the set-ID and sticky bits, so a stray one
    // would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(loadRestoreOrphanFile().size(), 2u);
}

TEST(RestoreStagingRemoval, RemovesTheTreeAndCountsAMissingOneAsRemoved) {
    TempDir dir;
    const std::string staging = dir.file(".tessarune-restore-A");
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((staging + "/item").c_str(), 0700), 0);
    writeFile(staging + "/item/f", "x");
    EXPECT_TRUE(removeRestoreStaging(staging).ok());
    EXPECT_NE(::access(staging.c_str(), F_OK), 0);
    EXPECT_TRUE(removeRestoreStaging(staging).ok());
    // Here even the parent folder is missing, which still counts as removed.
    EXPECT_TRUE(removeRestoreStaging(dir.file("gone/.tessarune-restore-B")).ok());
}

TEST(RestoreStagingRemoval, AParentThatBecameALinkIsNotFollowed) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0755), 0);
    const std::string victim = dir.file("elsewhere/.tessarune-restore-A");
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    writeFile(victim + "/keep", "x");
    // Through this link the path given below names the victim directory, so a removal that
    // resolved the parent normally would delete its contents.
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("user").c_str()), 0);
    auto s = removeRestoreStaging(dir.file("user/.tessarune-restore-A"));
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(readFile(victim + "/keep"), "x");
}

TEST(RestoreStagingRemoval, AnEntryThatCannotBeRemovedIsAFailure) {
    TempDir dir;
    const std::string staging = dir.file(".tessarune-restore-A");
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    writeFile(staging + "/stuck", "x");
    // Root may unlink a file whatever its mode, so only the immutable flag makes the removal fail
    // here. The file system must support that flag.
    ASSERT_EQ(std::system(("chattr +i '" + staging + "/stuck'").c_str()), 0);
    // A failed expectation does not end the test, so the flag is still cleared on the next line;
    // while it is set, nothing can delete the file.
    EXPECT_FALSE(removeRestoreStaging(staging).ok());
    EXPECT_EQ(std::system(("chattr -i '" + staging + "/stuck'").c_str()), 0);
    EXPECT_TRUE(removeRestoreStaging(staging).ok());
}

}  // namespace
