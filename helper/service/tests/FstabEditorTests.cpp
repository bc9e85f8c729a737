/*
 * Checks the code that writes, recognises and upgrades this program's lines in an fstab file, and
 * the editor that applies those changes to a file on disk. A line is owned through the volume tag
 * among its mount options, and everything else in the file belongs to the administrator. The
 * editor tests work on a file in a temporary directory: they write its content, make one edit, and
 * compare the whole file byte for byte. A hook that runs just before the commit plays another
 * party changing the file meanwhile.
 */
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "helper/service/FstabEditor.hpp"
#include "shared/core/Uuid.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::service {
namespace {

constexpr const char* kVolume = "0A1B2C3D-0000-4000-8000-000000000001";
constexpr const char* kOther = "0A1B2C3D-0000-4000-8000-000000000002";
// Both volumes share this file system, as subvolumes do, so the UUID= field cannot tell their
// lines apart; only the tag can.
constexpr const char* kFileSystem = "11111111-2222-4333-8444-555555555555";

FstabEntry entry(const std::string& volume, const std::string& mountpoint) {
    return {kFileSystem, mountpoint, "/data", volume};
}

// Expected file contents are built with the same formatter the editor's entries go through; the
// exact text is pinned once, in the first test below.
std::string lineOf(const std::string& volume, const std::string& mountpoint) {
    return fstabLine(entry(volume, mountpoint));
}

TEST(FstabLine, CarriesTheVolumeTagAndSafeOptions) {
    EXPECT_EQ(lineOf(kVolume, "/mnt/data"),
              std::string("UUID=") + kFileSystem +
                  "\t/mnt/data\tbtrfs\trw,subvol=/data,nosuid,nodev,nofail,x-systemd.device-timeout=10s,"
                  "x-tessarune.volume=" + kVolume + "\t0\t0\n");
    // A subvolume path with a blank is escaped the way mount(8) reads it.
    FstabEntry spaced{kFileSystem, "/mnt/x", "/my data", kVolume};
    // fstab fields end at a blank, so the blank is written as its octal code: 32 is 040. The comma
    // in the search shows that the path ends there and the next option follows.
    EXPECT_NE(fstabLine(spaced).find("subvol=/my\\040data,"), std::string::npos);
}

// The lower-case case shows that the tag is compared without regard to case. A commented-out line
// does not belong, even with the right tag.
TEST(FstabLine, BelongsOnlyByTagNeverByFileSystemUUID) {
    struct Case {
        std::string line;
        bool belongs;
    } cases[] = {
        {lineOf(kVolume, "/mnt/a"), true},
        {"  \t" + lineOf(kVolume, "/mnt/a"), true},  // indented
        {"UUID=x /mnt/a btrfs rw,x-tessarune.volume=" + toLower(kVolume) + " 0 0", true},
        {lineOf(kOther, "/mnt/b"), false},
        // Same file system UUID, another subvolume and the root line: untouched.
        {std::string("UUID=") + kFileSystem + "\t/\tbtrfs\tdefaults,subvol=/@\t0\t1", false},
        {std::string("UUID=") + kVolume + "\t/mnt/a\tbtrfs\trw\t0\t0", false},
        {"# " + lineOf(kVolume, "/mnt/a"), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fstabLineBelongsTo(c.line, kVolume), c.belongs) << c.line;
}

// Lines written before "nofail" was: a missing disk would stop the boot.
TEST(FstabLine, OurEarlierLinesGainTheBootSafeOptions) {
    // The missing options go directly before the tag, wherever it stands: with the tag first and
    // "ro" after it, they land at the front. An option already present is not repeated.
    const std::string tag = std::string("x-tessarune.volume=") + kOther;
    struct Case {
        std::string line, expected;
    } cases[] = {
        {"UUID=f\t/mnt/a\tbtrfs\trw,subvol=/a,nosuid,nodev," + tag + "\t0\t0",
         "UUID=f\t/mnt/a\tbtrfs\trw,subvol=/a,nosuid,nodev,nofail,x-systemd.device-timeout=10s," + tag + "\t0\t0"},
        {"UUID=f /mnt/a btrfs " + tag + ",ro 0 0",
         "UUID=f /mnt/a btrfs nofail,x-systemd.device-timeout=10s," + tag + ",ro 0 0"},
        {"UUID=f /mnt/a btrfs nofail," + tag + " 0 0",
         "UUID=f /mnt/a btrfs nofail,x-systemd.device-timeout=10s," + tag + " 0 0"},
        // Already safe, someone else's line, a comment: untouched.
        {lineOf(kOther, "/mnt/b").substr(0, lineOf(kOther, "/mnt/b").size() - 1), ""},
        {std::string("UUID=") + kFileSystem + "\t/\tbtrfs\tdefaults,subvol=/@\t0\t1", ""},
        {"# UUID=f /mnt/a btrfs " + tag + " 0 0", ""},
        {"UUID=f /mnt/a", ""},
    };
    // An empty `expected` means the line must come back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(fstabLineWithBootSafeOptions(c.line), c.expected.empty() ? c.line : c.expected) << c.line;
}

class FstabEditorTest : public ::testing::Test {
protected:
    // The order of these members matters: each is initialised from the one above it, and the
    // directory is destroyed last.
    testing::TempDir dir;
    std::string path = dir.file("fstab");
    FstabEditor editor{path};
};

TEST_F(FstabEditorTest, CreatesAMissingFileWithRootOwnership) {
    ASSERT_TRUE(editor.setEntry(entry(kVolume, "/mnt/a")).ok());
    EXPECT_EQ(testing::readFile(path), lineOf(kVolume, "/mnt/a"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

// A mount point with spaces: written escaped, so mount(8) and the editor
// itself read back the same path.
TEST_F(FstabEditorTest, AMountPointWithSpacesReadsBackWhole) {
    // Each round replaces the line of the round before, as the volume is the same, so the first
    // line read below is the one just written.
    for (const std::string mountpoint : {"/media/My Disk", "/media/ two  spaces ", "/media/back\\slash"}) {
        SCOPED_TRACE(mountpoint);
        ASSERT_TRUE(editor.setEntry(entry(kVolume, mountpoint)).ok());
        EXPECT_EQ(editor.mountpoint(kVolume), mountpoint);
        // The C library's own parser is the second reader, independent of the editor's; endmntent
        // closes the table however the round ends.
        std::unique_ptr<FILE, int (*)(FILE*)> table(::setmntent(path.c_str(), "r"), ::endmntent);
        ASSERT_TRUE(table);
        struct mntent* line = ::getmntent(table.get());
        ASSERT_TRUE(line);
        EXPECT_EQ(std::string(line->mnt_dir), mountpoint);
        EXPECT_EQ(std::string(line->mnt_type), "btrfs");
    }
}

TEST_F(FstabEditorTest, RemovingFromAMissingFileCreatesNothing) {
    // Having nothing to remove counts as success.
    ASSERT_TRUE(editor.removeEntries(kVolume).ok());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(editor.mountpoint(kVolume), std::nullopt);
}

TEST_F(FstabEditorTest, AnEditUpgradesOurEarlierLinesOnly) {
    const std::string root = std::string("UUID=") + kFileSystem + "\t/\tbtrfs\tdefaults,subvol=/@\t0\t1\n";
    const std::string old = std::string("UUID=") + kFileSystem + "\t/mnt/other\tbtrfs\trw,subvol=/o,nosuid,nodev,"
                            "x-tessarune.volume=" + kOther + "\t0\t0\n";
    testing::writeFile(path, root + old);
    ASSERT_TRUE(editor.setEntry(entry(kVolume, "/mnt/new")).ok());
    // The root line stays as it was, the other volume's older line gains the two options although
    // the edit was not about it, and the new entry goes last.
    EXPECT_EQ(testing::readFile(path), root +
                                           std::string("UUID=") + kFileSystem +
                                           "\t/mnt/other\tbtrfs\trw,subvol=/o,nosuid,nodev,nofail,"
                                           "x-systemd.device-timeout=10s,x-tessarune.volume=" + kOther + "\t0\t0\n" +
                                           lineOf(kVolume, "/mnt/new"));
}

TEST_F(FstabEditorTest, KeepsEveryOtherLineAndReplacesOnlyTheVolumes) {
    const std::string other = lineOf(kOther, "/mnt/other");
    const std::string root = std::string("UUID=") + kFileSystem + "\t/\tbtrfs\tdefaults,subvol=/@\t0\t1\n";
    const std::string lower = "uuid=ignored /mnt/old btrfs rw,x-tessarune.volume=" + toLower(kVolume) + " 0 0\n";
    // The volume has two lines here, one with its tag in lower case, among empty lines at the
    // start, in the middle and at the end.
    testing::writeFile(path, "\n\n# comment\n" + root + lineOf(kVolume, "/mnt/first") + "\n" + other + "  \t\n" + lower +
                                 "\n\n");
    ::chmod(path.c_str(), 0640);
    ::chown(path.c_str(), 0, 4);

    ASSERT_TRUE(editor.setEntry(entry(kVolume, "/mnt/new")).ok());
    // Both of the volume's lines give way to one at the end. Empty lines at either end of the file
    // are gone, but the one in the middle stays, and so does the line of blanks and a tab.
    EXPECT_EQ(testing::readFile(path),
              "# comment\n" + root + "\n" + other + "  \t\n" + lineOf(kVolume, "/mnt/new"));
    EXPECT_EQ(editor.mountpoint(kVolume), "/mnt/new");
    EXPECT_EQ(editor.mountpoint(kOther), "/mnt/other");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The edit keeps the mode and group the file had; 0644 is only for a file it creates.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, 4u);

    ASSERT_TRUE(editor.removeEntries(kVolume).ok());
    // Removal leaves the remaining lines exactly as the edit before left them.
    EXPECT_EQ(testing::readFile(path), "# comment\n" + root + "\n" + other + "  \t\n");
    EXPECT_EQ(editor.mountpoint(kVolume), std::nullopt);
}

TEST_F(FstabEditorTest, ALineWithoutAMountPointAnswersNone) {
    testing::writeFile(path, std::string("# x-tessarune.volume=") + kVolume + "\n");
    EXPECT_EQ(editor.mountpoint(kVolume), std::nullopt);
}

TEST_F(FstabEditorTest, AnEditByAnotherPartyBeforeTheCommitWins) {
    testing::writeFile(path, "# admin\n");
    // The hook runs after the editor has taken in "# admin" and before it commits, so the file no
    // longer matches what the edit was based on.
    editor.setBeforeCommitHookForTesting([&] { testing::writeFile(path, "# admin edited this meanwhile\n"); });
    auto result = editor.setEntry(entry(kVolume, "/mnt/a"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, 1099);
    EXPECT_EQ(result.error().description,
              "/etc/fstab changed before Tessarune could commit; no administrator entries were overwritten");
    EXPECT_EQ(testing::readFile(path), "# admin edited this meanwhile\n");
    // No temporary file is left behind.
    EXPECT_EQ(testing::runChecked({"sh", "-c", "ls -A " + dir.path() + " | grep -c tessarune-fstab || true"}), "0\n");
}

TEST_F(FstabEditorTest, AFileThatAppearsBeforeTheCommitWins) {
    // Here the editor started from a missing file, so one that turns up before the commit counts
    // as a change too.
    editor.setBeforeCommitHookForTesting([&] { testing::writeFile(path, "# appeared\n"); });
    ASSERT_FALSE(editor.setEntry(entry(kVolume, "/mnt/a")).ok());
    EXPECT_EQ(testing::readFile(path), "# appeared\n");
}

TEST(WriteAll, WritesEverythingThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string payload(40000, 'x');
    // The payload is larger than the buffer, so it takes at least ten reads: 40000 / 4096 is just
    // under 9.8.
    std::thread reader([&] {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
        EXPECT_EQ(got.size(), payload.size());
    });
    EXPECT_TRUE(writeAll(fds[1], payload).ok());
    ::close(fds[1]);
    // The write end must be closed before this: until then read() waits for more instead of
    // returning 0, and the join would never end.
    reader.join();
    ::close(fds[0]);
}

}  // namespace
}  // namespace tr::service
