/*
 * Checks the file layer under the stores: creating and hardening the private state directory,
 * replacing files, and reading them with missing kept apart from unreadable. Each test works in
 * its own temporary root and judges the outcome by lstat facts, so a link is seen as a link and
 * not as its target. Several tests put a symbolic link where a file or the directory belongs and
 * check that its target stays untouched. The owner checks need root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/stores/StateFiles.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"

using namespace tr::stores;
using namespace tr::stores::testing;
using tr::testing::readFile;
using tr::testing::writeFile;

namespace {

class StateFilesTest : public StateRootTest {};

TEST_F(StateFilesTest, HardeningCreatesTheDirectoryAndResetsModesAndOwners) {
    // The root is still empty here, so this first call has to create the directory as well as set
    // its mode.
    hardenStateDirectory();
    auto dir = factsOf(stateDir());
    ASSERT_TRUE(dir.isDirectory);
    EXPECT_EQ(dir.mode, 0700u);
    EXPECT_EQ(dir.uid, 0u);

    // An older installation left wide modes and a foreign owner behind.
    struct Case { std::string name; bool isDirectory; };
    // The names that hardening must cover: files end at 0600 and directories at 0700, both owned
    // by 0:0.
    const Case cases[] = {{"schedules.json", false}, {"settings.json", false}, {"email.json", false},
                          {".foreign-protection-migrated", false}, {"snapshot-names.json", false},
                          {"history.sqlite3", false}, {"history.sqlite3-wal", false}, {"history.sqlite3-shm", false},
                          {"snapshot-xids", true}, {"snapshot-sizes", true}};
    ::chmod(stateDir().c_str(), 0755);
    // Every entry is made too open and given to 65534. The modes are set by chmod after creation,
    // because the umask could narrow those given at creation.
    for (const auto& c : cases) {
        if (c.isDirectory) {
            ::mkdir(statePath(c.name).c_str(), 0755);
            writeFile(statePath(c.name) + "/cache-entry", "x");
            ::chmod((statePath(c.name) + "/cache-entry").c_str(), 0644);
        } else {
            writeFile(statePath(c.name), "{}");
            ::chmod(statePath(c.name).c_str(), 0644);
        }
        ::chown(statePath(c.name).c_str(), 65534, 65534);
    }
    hardenStateDirectory();
    EXPECT_EQ(factsOf(stateDir()).mode, 0700u);
    for (const auto& c : cases) {
        auto f = factsOf(statePath(c.name));
        EXPECT_EQ(f.mode, c.isDirectory ? 0700u : 0600u) << c.name;
        EXPECT_EQ(f.uid, 0u) << c.name;
        EXPECT_EQ(f.gid, 0u) << c.name;
        if (c.isDirectory) {
            // Files inside the cache folders are tightened too, not just the folders themselves.
            EXPECT_EQ(factsOf(statePath(c.name) + "/cache-entry").mode, 0600u) << c.name;
        }
    }
}

TEST_F(StateFilesTest, HardeningLeavesUnknownFilesAndLinksAlone) {
    hardenStateDirectory();
    writeFile(root_.file("outside"), "x");
    ::chmod(root_.file("outside").c_str(), 0644);
    // The link has a name that hardening handles, but leads out of the state directory. A plain
    // chmod would follow it and change the outside file from 0644 to 0600.
    ASSERT_EQ(::symlink(root_.file("outside").c_str(), statePath("settings.json").c_str()), 0);
    // A name not on the list keeps its mode, even inside the state directory.
    writeFile(statePath("unrelated"), "x");
    ::chmod(statePath("unrelated").c_str(), 0644);
    hardenStateDirectory();
    EXPECT_EQ(factsOf(root_.file("outside")).mode, 0644u);
    EXPECT_EQ(factsOf(statePath("unrelated")).mode, 0644u);
}

TEST_F(StateFilesTest, WriteReplacesAtomicallyAsPrivateFile) {
    ASSERT_TRUE(ensurePrivateStateDirectory().ok());
    ASSERT_TRUE(writeStateFile("schedules.json", "{\"a\":1}").ok());
    // The second content is shorter than the first, so any bytes left over from the old file would
    // show up in the read below.
    ASSERT_TRUE(writeStateFile("schedules.json", "{}").ok());
    EXPECT_EQ(readFile(statePath("schedules.json")), "{}");
    auto f = factsOf(statePath("schedules.json"));
    EXPECT_EQ(f.mode, 0600u);
    EXPECT_EQ(f.uid, 0u);
    EXPECT_EQ(f.gid, 0u);
    // No temporary file is left behind.
    auto listing = tr::testing::runChecked({"ls", "-A", stateDir()});
    // The -A option lists dot files as well, so a hidden temporary file would also be noticed.
    EXPECT_EQ(listing, "schedules.json\n");
}

TEST_F(StateFilesTest, WriteIsPrivateEvenUnderAWideUmask) {
    ASSERT_TRUE(ensurePrivateStateDirectory().ok());
    // With a umask of 0, nothing but the writer itself keeps the file private. The umask belongs
    // to the whole process, so it is restored before the assertion, which could leave the test
    // early.
    mode_t old = ::umask(0);
    auto s = writeStateFile("email.json", "secret");
    ::umask(old);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(factsOf(statePath("email.json")).mode, 0600u);
}

TEST_F(StateFilesTest, WriteReplacesALinkInsteadOfWritingThroughIt) {
    ASSERT_TRUE(ensurePrivateStateDirectory().ok());
    writeFile(root_.file("victim"), "keep");
    // Opening this path for writing would follow the link and overwrite the victim; replacing the
    // directory entry removes the link instead.
    ASSERT_EQ(::symlink(root_.file("victim").c_str(), statePath("settings.json").c_str()), 0);
    ASSERT_TRUE(writeStateFile("settings.json", "{}").ok());
    EXPECT_EQ(readFile(root_.file("victim")), "keep");
    EXPECT_FALSE(factsOf(statePath("settings.json")).isLink);
    EXPECT_EQ(readFile(statePath("settings.json")), "{}");
}

TEST_F(StateFilesTest, WriteWithoutTheDirectoryFailsWithThePOSIXReason) {
    // The state directory has not been created: writeStateFile does not make it, so callers must
    // ensure it first.
    auto s = writeStateFile("schedules.json", "{}");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, ENOENT);
    EXPECT_NE(s.error().description.find("open directory"), std::string::npos) << s.error().description;
}

TEST_F(StateFilesTest, EnsureReplacesALinkInPlaceOfTheDirectory) {
    ::mkdir(root_.file("var").c_str(), 0755);
    ::mkdir(root_.file("var/lib").c_str(), 0755);
    ::mkdir(root_.file("elsewhere").c_str(), 0755);
    ASSERT_EQ(::symlink(root_.file("elsewhere").c_str(), stateDir().c_str()), 0);
    ASSERT_TRUE(ensurePrivateStateDirectory().ok());
    // The mode was applied to the new directory and not through the link to the one it pointed to.
    EXPECT_EQ(factsOf(root_.file("elsewhere")).mode, 0755u);
    auto dir = factsOf(stateDir());
    EXPECT_TRUE(dir.isDirectory);
    EXPECT_EQ(dir.mode, 0700u);
}

TEST_F(StateFilesTest, CacheWriterCreatesItsPrivateFolder) {
    const std::string path = statePath("snapshot-xids") + "/ABC.json";
    // Neither the state directory nor the folder inside it exists yet; one call creates both as
    // 0700.
    ASSERT_TRUE(writeFileCreatingPrivateDirectory("[1,2]", path).ok());
    EXPECT_EQ(readFile(path), "[1,2]");
    EXPECT_EQ(factsOf(stateDir()).mode, 0700u);
    EXPECT_EQ(factsOf(statePath("snapshot-xids")).mode, 0700u);
    EXPECT_EQ(factsOf(path).mode, 0600u);
    // A second write must accept the existing folder and replace the file.
    ASSERT_TRUE(writeFileCreatingPrivateDirectory("[3]", path).ok());
    EXPECT_EQ(readFile(path), "[3]");
}

TEST_F(StateFilesTest, ReadTellsMissingFromUnreadable) {
    // Even the state directory is absent here, and that still counts as missing rather than
    // failed.
    EXPECT_EQ(readStateFile("settings.json").outcome, FileRead::Outcome::missing);
    putStateFile("settings.json", "{}");
    auto r = readStateFile("settings.json");
    EXPECT_EQ(r.outcome, FileRead::Outcome::read);
    EXPECT_EQ(r.data, "{}");
    ::mkdir(statePath("schedules.json").c_str(), 0700);  // a directory cannot be read as a file
    // The difference matters to callers: the schedule store starts from defaults when its file is
    // missing, but degrades when it cannot be read.
    EXPECT_EQ(readStateFile("schedules.json").outcome, FileRead::Outcome::failed);
}

}  // namespace
