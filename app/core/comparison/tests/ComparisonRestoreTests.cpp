/*
 * Checks that bringing an item back from a snapshot never costs the user what was already at the
 * destination. Tests build real files in two temporary folders, open a row with
 * `openSnapshotItem`, pass it to `restoreItem` or hand whole rows to `restoreFiles`, then inspect
 * the disk as well as the returned result. The hooks on `CopyProgress` run inside the copy, which
 * lets a test cancel it or swap a name for a link at an exact moment instead of relying on timing.
 * Ownership, mount and immutable-flag cases need root or a file system that supports them, and
 * skip themselves otherwise.
 */
#include "app/core/comparison/ComparisonRestore.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>

#include <QCoreApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include "shared/core/Cancellation.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using tr::testing::readFile;
using tr::testing::TempDir;
using tr::testing::writeFile;

// Looks only at the folder's direct entries and matches the marker anywhere in the name. An empty
// answer for the destination folder is how the tests tell that a restore cleaned up after itself.
std::vector<std::string> temporariesIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.find(".trn-restore-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// A snapshot mount (a plain folder here: the walk is the same) and the
// user's home the copies go to.
class RestoreFixture : public ::testing::Test {
protected:
    // `docs` exists before each test body, so `put` can write straight into it. Any other parent
    // has to be made with `folder` first.
    void SetUp() override { ASSERT_EQ(::mkdir(mount.file("docs").c_str(), 0755), 0); }
    // A row path begins with a slash, so it is appended to the mount's path without a separator.
    void put(const std::string& rowPath, const std::string& bytes) { writeFile(mount.path() + rowPath, bytes); }
    // Makes one level only. A failed ASSERT here returns from this helper, not from the test that
    // called it.
    void folder(const std::string& rowPath) { ASSERT_EQ(::mkdir((mount.path() + rowPath).c_str(), 0755), 0); }
    TempDir mount, home;
};

TEST(RowPaths, OnlyRealAbsoluteNamesAreActedOn) {
    struct Case {
        std::string path;
        bool actionable;
    };
    // The row with a NUL gives its length, 9, because the constructor without one would stop at
    // the NUL and yield the valid path "/docs/a". The two `caf` rows differ in their last
    // character: a valid two-byte UTF-8 letter is accepted, while U+FFFD, which stands in for
    // bytes that could not be decoded, no longer names the real file.
    const std::vector<Case> cases = {
        {"/docs/a.txt", true},
        {"/caf\xC3\xA9", true},
        {"docs/a.txt", false},
        {"/", false},
        {"", false},
        {"/docs//a.txt", false},
        {"/docs/./a.txt", false},
        {"/docs/../etc/passwd", false},
        {"/docs/a.txt/", false},
        {std::string("/docs/a\0b", 9), false},
        {"/docs/caf\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isActionableRowPath(c.path), c.actionable);
    }
    EXPECT_EQ(cannotOpenFromSnapshotText("docs/x"),
              QStringLiteral("Tessarune cannot open \u201Cdocs/x\u201D from the snapshot."));
}

TEST_F(RestoreFixture, PlacingNeverLosesTheItemItWouldReplace) {
    // Each row runs in the order `snapshot`, `existing`, `duringCopy`, the restore, `check`. The
    // two sides are functions rather than data because the folders are emptied between rows.
    struct Case {
        const char* name;
        std::function<void()> snapshot;   // builds the snapshot's side
        std::string rowPath;
        std::function<void()> existing;   // builds the user's side
        bool replace;
        // Installs hooks on the progress object before the copy starts. A null function means the
        // copy runs undisturbed.
        std::function<void(CopyProgress&)> duringCopy;
        std::optional<int64_t> errorCode;  // nullopt: placed
        std::function<void()> check;
    };
    // Declared ahead of the table because its lambdas capture both variables by reference.
    const std::string dest = home.file("item");
    int items = 0;
    // In the last row the link's target holds the byte 0xFF, which is not valid UTF-8, so a detour
    // through decoded text would change it and the comparison would fail.
    const std::vector<Case> cases = {
        {"a new name",
         [&] { put("/docs/a.txt", "restored"); }, "/docs/a.txt", [] {}, false, nullptr, std::nullopt,
         [&] { EXPECT_EQ(readFile(dest), "restored"); }},
        {"a folder exchanged for the file the user chose to replace",
         [&] {
             // The user's side is a plain file, so being able to read `inner` below the
             // destination afterwards proves that a folder took the file's place.
             folder("/docs/f");
             put("/docs/f/inner", "inside");
         },
         "/docs/f", [&] { writeFile(dest, "old"); }, true, nullptr, std::nullopt,
         [&] { EXPECT_EQ(readFile(dest + "/inner"), "inside"); }},
        // The copy fails half-way (a special file inside): the user's folder
        // stays whole instead of being removed first.
        {"a failing copy",
         [&] {
             folder("/docs/f");
             put("/docs/f/first", "1");
             // A FIFO is neither a file, a folder nor a link, and the copy answers it with EINVAL.
             ASSERT_EQ(::mkfifo((mount.path() + "/docs/f/pipe").c_str(), 0644), 0);
         },
         "/docs/f",
         [&] {
             ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
             writeFile(dest + "/keep", "mine");
         },
         true, nullptr, EINVAL, [&] { EXPECT_EQ(readFile(dest + "/keep"), "mine"); }},
        {"a cancelled copy",
         [&] {
             folder("/docs/f");
             for (auto n : {"a", "b", "c"}) put(std::string("/docs/f/") + n, n);
         },
         "/docs/f", [&] { writeFile(dest, "mine"); }, true,
         [&](CopyProgress& p) {
             p.beforeItemHook = [&] {
                 // The hook runs for the folder as well as for its children, four items in all.
                 // Cancelling at the second call therefore stops a copy that has begun and still
                 // has items to go.
                 if (++items == 2) p.cancel();
             };
         },
         1, [&] { EXPECT_EQ(readFile(dest), "mine"); }},
        // A file that appears while a new name is copied is never overwritten.
        {"a name taken meanwhile",
         [&] { put("/docs/a.txt", "restored"); }, "/docs/a.txt", [] {}, false,
         [&](CopyProgress& p) { p.beforeItemHook = [&] { writeFile(dest, "theirs"); }; },
         static_cast<int64_t>(ComparisonErrorCode::destinationTaken),
         [&] { EXPECT_EQ(readFile(dest), "theirs"); }},
        {"a link on the way counts as not found",
         [&] {
             // The file does exist behind the link, so a walk that followed `via` would succeed.
             // Only refusing the link gives the not-found error.
             folder("/real");
             put("/real/a.txt", "x");
             ASSERT_EQ(::symlink("real", (mount.path() + "/via").c_str()), 0);
         },
         "/via/a.txt", [] {}, false, nullptr, static_cast<int64_t>(ComparisonErrorCode::sourceNotFound),
         [&] { EXPECT_FALSE(std::filesystem::exists(dest)); }},
        {"a link restored as a link with its exact bytes",
         [&] { ASSERT_EQ(::symlink("../\xFF target", (mount.path() + "/docs/l").c_str()), 0); }, "/docs/l",
         [] {}, false, nullptr, std::nullopt,
         [&] { EXPECT_EQ(std::filesystem::read_symlink(dest).string(), "../\xFF target"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share both folders, so what the previous one left is cleared first. Removing a path
        // that does not exist is not an error, and `remove_all` copes with the destination being a
        // file, a folder or a link.
        std::filesystem::remove_all(mount.file("docs"));
        std::filesystem::remove_all(mount.file("real"));
        std::filesystem::remove(mount.file("via"));
        std::filesystem::remove_all(dest);
        ASSERT_EQ(::mkdir(mount.file("docs").c_str(), 0755), 0);
        // The cancelling row counts from zero; a count left over from an earlier row would make
        // its `== 2` miss.
        items = 0;
        c.snapshot();
        c.existing();
        CopyProgress progress;
        if (c.duringCopy) c.duringCopy(progress);
        // Folds both stages into one result, so a row can expect an error without saying whether
        // opening the item or placing it reported it.
        Result<PlacedItem> placed = [&]() -> Result<PlacedItem> {
            auto item = openSnapshotItem(mount.path(), c.rowPath);
            if (!item) return item.takeError();
            return restoreItem(*item, dest, c.replace, progress);
        }();
        if (c.errorCode) {
            ASSERT_FALSE(placed.ok());
            EXPECT_EQ(placed.error().code, *c.errorCode) << placed.error().description;
        } else {
            ASSERT_TRUE(placed.ok()) << placed.error().description;
            EXPECT_EQ(placed->path, dest);
            // Also holds for the row that replaces a file: no leftover means the old item was
            // really removed after the exchange.
            EXPECT_FALSE(placed->leftover.has_value());
        }
        c.check();
        // Checked on success and on failure alike, since both paths must clear the temporary name
        // next to the destination.
        EXPECT_TRUE(temporariesIn(home.path()).empty());
    }
}

TEST_F(RestoreFixture, AFailedCopyOfReadOnlyFoldersLeavesNoTemporary) {
    // The copy keeps a finished subfolder read-only before the copy fails.
    folder("/docs/f");
    folder("/docs/f/a");
    // Written before the mode drops to 0555, after which an ordinary owner could not create a file
    // in the folder. The same lack of write permission is what makes the copied folder hard to
    // clean up: its entry cannot be unlinked until the mode is relaxed.
    put("/docs/f/a/x", "x");
    ASSERT_EQ(::chmod((mount.path() + "/docs/f/a").c_str(), 0555), 0);
    ASSERT_EQ(::mkfifo((mount.path() + "/docs/f/z").c_str(), 0644), 0);
    auto item = openSnapshotItem(mount.path(), "/docs/f");
    ASSERT_TRUE(item.ok());
    CopyProgress progress;
    EXPECT_FALSE(restoreItem(*item, home.file("f"), false, progress).ok());
    EXPECT_TRUE(temporariesIn(home.path()).empty());
    EXPECT_FALSE(std::filesystem::exists(home.file("f")));
}

// Sets or clears the immutable flag, which makes even root's unlink fail.
bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // The write is skipped when the read failed: `flags` would then still be based on 0 and would
    // wipe the other flags.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// Uses `lstat`, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, and a path that cannot be examined gives 0, which matches none of the
// modes the tests expect.
mode_t modeOf(const std::string& path) {
    struct ::stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The replaced item is the user's: when it cannot be removed, the leftover
// the alert names keeps the modes the user gave it.
TEST_F(RestoreFixture, AReplacedItemThatCannotBeRemovedKeepsItsModes) {
    const std::string dest = home.file("item");
    ASSERT_EQ(::mkdir(dest.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((dest + "/sub").c_str(), 0755), 0);
    writeFile(dest + "/sub/locked", "mine");
    if (!setImmutable(dest + "/sub/locked", true)) GTEST_SKIP() << "no immutable flag here (needs root on ext4)";
    // Comes after the possible skip, so a skipped test leaves a tree that is easy to delete. With
    // 0555 the removal has to give `sub` write permission before it can even try `locked`, and
    // that change is what must be undone.
    ASSERT_EQ(::chmod((dest + "/sub").c_str(), 0555), 0);
    put("/docs/a.txt", "restored");
    auto item = openSnapshotItem(mount.path(), "/docs/a.txt");
    ASSERT_TRUE(item.ok());
    CopyProgress progress;
    auto placed = restoreItem(*item, dest, true, progress);
    // Failing to remove the old item does not fail the restore. The new item is in place, and the
    // old one is reported through `leftover`.
    ASSERT_TRUE(placed.ok()) << placed.error().description;
    EXPECT_EQ(readFile(dest), "restored");
    ASSERT_TRUE(placed->leftover.has_value());
    const std::string leftover = *placed->leftover;
    // 0750 and 0555 differ from each other and from the 0755 used elsewhere, so a mode put back on
    // the wrong folder, or not at all, shows up.
    EXPECT_EQ(modeOf(leftover), 0750u);
    EXPECT_EQ(modeOf(leftover + "/sub"), 0555u);
    EXPECT_EQ(readFile(leftover + "/sub/locked"), "mine");
    ::chmod((leftover + "/sub").c_str(), 0755);
    // The file would otherwise resist the clean-up of the temporary folder just as it resisted the
    // restore.
    setImmutable(leftover + "/sub/locked", false);
}

// Root restores into folders other users control: a folder of the replaced
// item swapped for a link after it was looked at never gives the link's
// target a mode, neither while the item is made removable nor when the modes
// come back after a failed removal.
TEST_F(RestoreFixture, AReplacedItemsFolderSwappedForALinkLeavesTheLinksTargetAlone) {
    struct Case {
        const char* name;
        int swapAtCall;     // which look at "sub" the link replaces it at
        bool lockedInside;  // the removal fails, so the modes come back
    };
    const Case cases[] = {
        {"while the item is made removable", 1, false},
        {"while the modes of an item that stays come back", 2, true},
    };
    const std::string dest = home.file("item");
    const std::string moved = home.file("moved");
    put("/docs/a.txt", "restored");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh target for each round, with the unusual mode 0751, so that any mode set through
        // the link is visible.
        TempDir victim;
        ASSERT_EQ(::chmod(victim.path().c_str(), 0751), 0);
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dest + "/sub").c_str(), 0755), 0);
        writeFile(dest + "/sub/locked", "mine");
        // Only the round that needs a failing removal sets the flag. The half-built item is
        // removed before skipping because the skip leaves the whole test.
        if (c.lockedInside && !setImmutable(dest + "/sub/locked", true)) {
            std::filesystem::remove_all(dest);
            GTEST_SKIP() << "no immutable flag here (needs root on ext4)";
        }
        ASSERT_EQ(::chmod((dest + "/sub").c_str(), 0555), 0);
        auto item = openSnapshotItem(mount.path(), "/docs/a.txt");
        ASSERT_TRUE(item.ok());
        CopyProgress progress;
        int looks = 0;
        progress.beforeModeChangeHook = [&](const std::string& name) {
            // `looks` grows only for `sub`, since the first test short-circuits for other names.
            // With `swapAtCall` 2, the first look (made removable) passes untouched and the second
            // (modes coming back) triggers the swap.
            if (name != "sub" || ++looks != c.swapAtCall) return;
            // By now the replaced item has been moved to a temporary name beside the destination,
            // so that name has to be found before `sub` can be reached.
            const auto temporaries = temporariesIn(home.path());
            ASSERT_EQ(temporaries.size(), 1u);
            const std::string sub = home.file(temporaries.front()) + "/sub";
            // The real folder is moved aside, not deleted, so it still exists under another name
            // while the link stands in its place.
            ASSERT_EQ(::rename(sub.c_str(), moved.c_str()), 0);
            ASSERT_EQ(::symlink(victim.path().c_str(), sub.c_str()), 0);
        };
        auto placed = restoreItem(*item, dest, true, progress);
        ASSERT_TRUE(placed.ok()) << placed.error().description;
        EXPECT_EQ(readFile(dest), "restored");
        // Proves that the swap took place; without it the unchanged mode of `victim` would mean
        // nothing.
        EXPECT_EQ(looks, c.swapAtCall);
        EXPECT_EQ(modeOf(victim.path()), 0751u);
        EXPECT_EQ(placed->leftover.has_value(), c.lockedInside);
        // The locked file travelled with the renamed folder, so its flag is cleared under `moved`
        // and not under the leftover.
        if (c.lockedInside) setImmutable(moved + "/locked", false);
        ::chmod(moved.c_str(), 0755);
        std::filesystem::remove_all(moved);
        if (placed->leftover) std::filesystem::remove_all(*placed->leftover);
        std::filesystem::remove(dest);
    }
}

// A user may own a folder whose owner bits deny reading: its rights still
// come back, through a descriptor of the folder itself, and it is removed.
// When the folder cannot be opened once its mode changed (no descriptor
// left), the mode goes back at once: nothing recorded it to restore later.
TEST_F(RestoreFixture, AUsersReplacedFolderTheOwnerMayNotReadIsStillRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives the files to another user";
    const uid_t user = 65534;
    const gid_t group = 65534;
    struct Case {
        const char* name;
        bool noDescriptorAfterTheModeChange;
    };
    const Case cases[] = {{"removed", false}, {"no descriptor once the mode changed", true}};
    put("/docs/a.txt", "restored");
    // The child restores as another user, so that user must be able to enter the snapshot folders
    // and read the file.
    for (const auto& p : {mount.path(), mount.path() + "/docs"}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((mount.path() + "/docs/a.txt").c_str(), 0644), 0);
    const std::string dest = home.file("item");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dest + "/secret").c_str(), 0700), 0);
        writeFile(dest + "/secret/f", "mine");
        // The home folder changes hands too, because the child creates its temporary and renames
        // items there.
        for (const auto& p : {home.path(), dest, dest + "/secret", dest + "/secret/f"})
            ASSERT_EQ(::chown(p.c_str(), user, group), 0);
        // 0300 lets the owner enter the folder and delete from it but not list it, so its entries
        // cannot be found until the read bit is added.
        ASSERT_EQ(::chmod((dest + "/secret").c_str(), 0300), 0);
        // Giving up root cannot be undone, so it happens in a child process. The parent stays root
        // to check the result and clean up.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The user id goes last: once it has changed, the process may no longer change its
            // groups. The child leaves through `_exit`, so no destructor or exit handler of the
            // test program runs a second time there.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(2);
            auto item = openSnapshotItem(mount.path(), "/docs/a.txt");
            if (!item) ::_exit(3);
            CopyProgress progress;
            struct ::rlimit open {};
            ::getrlimit(RLIMIT_NOFILE, &open);
            // The hook fires just before the mode of `secret` changes. From then on a soft limit
            // of 0 makes each new open fail, while descriptors already open keep working.
            if (c.noDescriptorAfterTheModeChange)
                progress.beforeModeChangeHook = [open](const std::string& name) {
                    if (name != "secret") return;
                    struct ::rlimit none = open;
                    // Only the soft limit drops. The hard limit stays, so the child can raise it
                    // again after the restore.
                    none.rlim_cur = 0;
                    ::setrlimit(RLIMIT_NOFILE, &none);
                };
            auto placed = restoreItem(*item, dest, true, progress);
            ::setrlimit(RLIMIT_NOFILE, &open);
            ::_exit(!placed ? 4 : placed->leftover ? 5 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(readFile(dest), "restored");
        if (!c.noDescriptorAfterTheModeChange) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no such user here, 4: not placed, 5: the replaced item stayed";
            EXPECT_TRUE(temporariesIn(home.path()).empty());
        } else {
            // The item is placed even so: exit code 5 means success with a leftover, as opposed to
            // 4 for a failed restore.
            EXPECT_EQ(WEXITSTATUS(status), 5) << "the replaced item stays when nothing can be opened";
            const auto left = temporariesIn(home.path());
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(modeOf(home.file(left.front()) + "/secret"), 0300u);
            std::filesystem::remove_all(home.file(left.front()));
        }
        std::filesystem::remove_all(dest);
    }
}

// Run as root (a new user's first try), a restore keeps the snapshot's owner,
// group and mode as `cp -a` does; the setuid bit never travels.
TEST_F(RestoreFixture, ARestoreByRootKeepsTheSnapshotsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give files away";
    put("/docs/theirs.txt", "theirs");
    const std::string source = mount.path() + "/docs/theirs.txt";
    // Ids other than root's, and different from each other, so a copy that kept the restoring
    // user's ids or mixed up the two would be noticed.
    ASSERT_EQ(::chown(source.c_str(), 4321, 4322), 0);
    // Set after the owner, because Linux clears the setuid bit when a file changes hands. The
    // source has 04640 and the copy must have 0640.
    ASSERT_EQ(::chmod(source.c_str(), 04640), 0);
    auto item = openSnapshotItem(mount.path(), "/docs/theirs.txt");
    ASSERT_TRUE(item.ok());
    CopyProgress progress;
    const std::string dest = home.file("theirs.txt");
    auto placed = restoreItem(*item, dest, false, progress);
    ASSERT_TRUE(placed.ok()) << placed.error().description;
    struct ::stat st {};
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Work handed to a worker that has not started yet.
class HeldOffloader final : public Offloader {
public:
    // Only stores the work. The test calls it by hand, which fixes the moment at which the copy
    // starts.
    void run(std::function<void()> work) override { held.push_back(std::move(work)); }
    std::deque<std::function<void()>> held;
};

TEST_F(RestoreFixture, TheCopyRunsOnTheWorkerAndCancelLeavesTheExistingItem) {
    // `QCoreApplication` keeps a reference to `argc` and uses `argv`, so both must outlive `app`.
    int argc = 1;
    char name[] = "tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    folder("/docs/f");
    put("/docs/f/a", "a");
    writeFile(home.file("f"), "mine");
    auto item = openSnapshotItem(mount.path(), "/docs/f");
    ASSERT_TRUE(item.ok());

    HeldOffloader worker;
    std::optional<Result<PlacedItem>> outcome;
    // The item and the destination are copied into the work because it runs after this call has
    // returned. `outcome` is captured by reference and stays empty until the result is delivered.
    auto progress = startCopy<Result<PlacedItem>>(
        worker, &app,
        [item = *item, dest = home.file("f")](CopyProgress& p) { return restoreItem(item, dest, true, p); },
        [&](Result<PlacedItem> r) { outcome = std::move(r); });
    // Starting returns at once: nothing is copied on the caller's thread.
    ASSERT_EQ(worker.held.size(), 1u);
    EXPECT_EQ(readFile(home.file("f")), "mine");
    EXPECT_TRUE(temporariesIn(home.path()).empty());

    // Cancelled while the work is still queued, so the copy has to notice a request made before it
    // began.
    progress->cancel();
    worker.held.front()();
    // Nothing else here turns the event loop, so a result posted to `app` arrives during this
    // call.
    QCoreApplication::processEvents();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    // The domain tells a cancellation apart from a real failure.
    EXPECT_EQ(outcome->error().domain, kCancellationErrorDomain);
    EXPECT_EQ(readFile(home.file("f")), "mine");
    EXPECT_TRUE(temporariesIn(home.path()).empty());
}

TEST_F(RestoreFixture, SeveralFilesStandEachByItselfAndAreSummed) {
    // The notice groups digits by the default locale, and the expected "1,234" needs the English
    // form. The default applies to the whole process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    put("/docs/ok.txt", "ok");
    put("/docs/taken.txt", "new");
    writeFile(home.file("taken.txt"), "theirs");
    // A row's second member is either the mount to read from or the error that kept it from being
    // mounted; the latter's description goes into the alert unchanged. One row succeeds and six
    // fail, each for its own reason, and no failure stops the rows after it.
    std::vector<FileToRestore> rows = {
        {"/docs/ok.txt", mount.path()},
        {"/docs/taken.txt", mount.path()},
        {"/docs/gone.txt", mount.path()},
        {"/docs/unmounted.txt", Error{"Tessarune", 4, "Folder is unavailable in both snapshots."}},
        {"/docs/caf\xEF\xBF\xBD", mount.path()},
        {"/docs/gone2.txt", mount.path()},
        {"/docs/gone3.txt", mount.path()},
    };
    CopyProgress progress;
    const auto outcome = restoreFiles(rows, home.path(), progress);
    EXPECT_EQ(outcome.restored, 1);
    EXPECT_EQ(readFile(home.file("ok.txt")), "ok");
    EXPECT_EQ(readFile(home.file("taken.txt")), "theirs");
    EXPECT_EQ(severalFilesNotice(outcome, home.path()),
              QString::fromStdString("Restored 1 file to " + home.path()));
    const std::string m = mount.path();
    // Failures are listed in row order and cut after five: 6 - 5 gives the "1 more", which is
    // `gone3.txt`.
    EXPECT_EQ(severalFilesAlert(outcome).toStdString(),
              "1 restored; 6 could not be restored.\n\n"
              "/docs/taken.txt: A file already exists at the restore destination\n"
              "/docs/gone.txt: Source file not found at " + m + "/docs/gone.txt.\n"
              "/docs/unmounted.txt: Folder is unavailable in both snapshots.\n"
              "/docs/caf\xEF\xBF\xBD: Tessarune cannot open \u201C/docs/caf\xEF\xBF\xBD\u201D from the snapshot.\n"
              "/docs/gone2.txt: Source file not found at " + m + "/docs/gone2.txt.\n"
              "\u2026and 1 more.");
    EXPECT_TRUE(temporariesIn(home.path()).empty());

    struct Case {
        int64_t restored;
        const char* notice;
    };
    // Covers the remaining forms of the notice: nothing for zero, the plural, and the thousands
    // separator. With no failures recorded, the alert text stays empty.
    for (const Case c : {Case{0, ""}, Case{2, "Restored 2 files to /f"}, Case{1234, "Restored 1,234 files to /f"}}) {
        SeveralFilesOutcome counted;
        counted.restored = c.restored;
        EXPECT_EQ(severalFilesNotice(counted, "/f").toStdString(), c.notice);
        EXPECT_TRUE(severalFilesAlert(counted).isEmpty());
    }
}

// The folder the files go to is held from the first file to the last: swapped
// for a link between two files, it never sends the rest to the link's target.
TEST_F(RestoreFixture, SeveralFilesStayInTheFolderHeldWhenItIsSwappedForALink) {
    folder("/docs/f");
    put("/docs/f/x", "x");
    put("/docs/b", "b");
    const std::string drop = home.file("drop"), moved = home.file("moved");
    ASSERT_EQ(::mkdir(drop.c_str(), 0755), 0);
    TempDir victim;
    CopyProgress progress;
    int items = 0;
    // The last item of the first row: it is placed, then the next row begins.
    progress.beforeItemHook = [&] {
        if (++items != 2) return;
        ASSERT_EQ(::rename(drop.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(victim.path().c_str(), drop.c_str()), 0);
    };
    const auto outcome = restoreFiles({{"/docs/f", mount.path()}, {"/docs/b", mount.path()}}, drop, progress);
    // `f`, `x` and `b` make three items. Reaching the third shows that the second row was still
    // copied after the swap.
    EXPECT_EQ(items, 3);
    EXPECT_EQ(outcome.restored, 2);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_TRUE(std::filesystem::is_empty(victim.path()));
    // Both rows landed in the folder under its new name, so placing them did not look up `drop` by
    // path again.
    EXPECT_EQ(readFile(moved + "/f/x"), "x");
    EXPECT_EQ(readFile(moved + "/b"), "b");
}

// A folder on the way to the destination that is a link fails the restore
// (ELOOP) and leaves the link's target as it was, also when the user chose
// to replace what is there.
TEST_F(RestoreFixture, ADestinationReachedThroughALinkIsRefused) {
    put("/docs/a.txt", "restored");
    TempDir victim;
    writeFile(victim.file("a.txt"), "theirs");
    ASSERT_EQ(::symlink(victim.path().c_str(), home.file("via").c_str()), 0);
    auto item = openSnapshotItem(mount.path(), "/docs/a.txt");
    ASSERT_TRUE(item.ok());
    // The new name aims at `b.txt`, which the link's target lacks, and replacing aims at its
    // existing `a.txt`. Both must be refused before anything is created there.
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "a new name");
        CopyProgress progress;
        auto placed = restoreItem(*item, home.file("via") + (replace ? "/a.txt" : "/b.txt"), replace, progress);
        ASSERT_FALSE(placed.ok());
        EXPECT_EQ(placed.error().code, ELOOP) << placed.error().description;
        EXPECT_EQ(readFile(victim.file("a.txt")), "theirs");
        EXPECT_FALSE(std::filesystem::exists(victim.file("b.txt")));
        EXPECT_TRUE(temporariesIn(victim.path()).empty());
    }
    CopyProgress progress;
    // Here the link is the destination folder itself. `restoreFiles` reports the refusal as a
    // failure of the row and not as an error of its own.
    const auto outcome = restoreFiles({{"/docs/a.txt", mount.path()}}, home.file("via"), progress);
    EXPECT_EQ(outcome.restored, 0);
    EXPECT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(readFile(victim.file("a.txt")), "theirs");
}

// What the panel answered: the links in its folders resolved once, the last
// name kept as chosen; another user's link is not followed (it could have
// been swapped in while the panel was open), so the copy refuses the path.
TEST_F(RestoreFixture, AChoiceThroughALinkResolvesToTheRealFolder) {
    ASSERT_EQ(::mkdir(home.file("real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real", home.file("via").c_str()), 0);
    // `elsewhere` does not exist, so following this last name could not give the expected
    // `real/name`.
    ASSERT_EQ(::symlink("elsewhere", home.file("real/name").c_str()), 0);
    ASSERT_EQ(::symlink("real", home.file("theirs").c_str()), 0);
    ASSERT_EQ(::lchown(home.file("theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink("../via/", home.file("real/up").c_str()), 0);
    // The temporary folder's own path may contain links, so the expected results start from its
    // canonical form. `realpath` allocates the string, which is copied and then freed.
    const char* realHome = ::realpath(home.path().c_str(), nullptr);
    ASSERT_NE(realHome, nullptr);
    const std::string real = std::string(realHome) + "/real";
    std::free(const_cast<char*>(realHome));
    struct Case {
        std::string chosen;
        bool isFolder;
        std::string resolved;
    };
    // For `via/up/new.txt`, `via` leads to `real`, `up` points to `../via/` and so back to `real`,
    // and `new.txt` is added at the end. With `isFolder` true the last name is resolved as well.
    // Choices that run into a missing folder or another user's link come back exactly as given.
    const Case cases[] = {
        {home.file("via"), true, real},
        {home.file("via/new.txt"), false, real + "/new.txt"},
        {home.file("via/name"), false, real + "/name"},  // a link as the last name is the item replaced
        {home.file("gone/x"), false, home.file("gone/x")},
        {home.file("theirs"), true, home.file("theirs")},
        {home.file("theirs/new.txt"), false, home.file("theirs/new.txt")},
        {home.file("via/up/new.txt"), false, real + "/new.txt"},  // a relative link through another
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(resolvedChoice(c.chosen, c.isFolder), c.resolved);
    }
}

// The link that is checked is the link that is read: a user who owns the
// folder holding root's link may swap in their own between the two, and the
// choice still resolves to where root's link pointed.
TEST_F(RestoreFixture, ALinkSwappedAfterItsOwnerWasCheckedIsNotTheOneFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives a link to another user";
    ASSERT_EQ(::mkdir(home.file("real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("theirs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("shared").c_str(), 0755), 0);
    // The other user owns the folder but not the link inside it, which root created, so that link
    // may be followed while its holder is free to replace it.
    ASSERT_EQ(::chown(home.file("shared").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(home.file("real").c_str(), home.file("shared/docs").c_str()), 0);
    int swaps = 0;
    const auto resolved = resolvedChoice(home.file("shared/docs/new.txt"), false, [&](const std::string& link) {
        // `swaps++` is reached only for this link and lets just the first call through. The final
        // count of 1 therefore also shows that the link was looked at once.
        if (link != home.file("shared/docs") || swaps++) return;
        ASSERT_EQ(::unlink(link.c_str()), 0);
        ASSERT_EQ(::symlink(home.file("theirs").c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    });
    EXPECT_EQ(swaps, 1);
    // `new.txt` does not exist yet, so only its folder is made canonical and the name is appended.
    EXPECT_EQ(resolved, std::filesystem::weakly_canonical(home.file("real")).string() + "/new.txt");
}

// A replaced folder holding a mount: the removal stops at the mount, and the
// mounted file system's folders never get the owner's rights on the way.
TEST_F(RestoreFixture, AReplacedFolderHoldingAMountLeavesTheMountsFoldersAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts";
    TempDir outside;
    // `inner` lacks the owner's write bit, so a removal that walked into the mount would want to
    // change its mode.
    ASSERT_EQ(::mkdir(outside.file("inner").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(outside.path().c_str(), 0751), 0);
    writeFile(outside.file("kept"), "kept");
    const std::string dest = home.file("item");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dest + "/mnt").c_str(), 0755), 0);
    tr::testing::runChecked({"mount", "--bind", outside.path(), dest + "/mnt"});
    // Detaches the mount on each way out of the test, failed assertions included. It is declared
    // after `outside` and so runs before that folder, and later the fixture's, is cleaned up.
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (!at.empty()) tr::testing::run({"umount", "-l", at});
        }
    } unmount{dest + "/mnt"};
    put("/docs/a.txt", "restored");
    auto item = openSnapshotItem(mount.path(), "/docs/a.txt");
    ASSERT_TRUE(item.ok());
    CopyProgress progress;
    std::vector<std::string> changed;
    auto modesKept = [&] { return modeOf(outside.path()) == 0751u && modeOf(outside.file("inner")) == 0555u; };
    // The modes are compared at each change as well as at the end, so one that was altered and
    // later put back could still be caught.
    progress.beforeModeChangeHook = [&](const std::string& name) {
        changed.push_back(name);
        EXPECT_TRUE(modesKept()) << "before the mode of " << name << " changed";
    };
    auto placed = restoreItem(*item, dest, true, progress);
    ASSERT_TRUE(placed.ok()) << placed.error().description;
    EXPECT_EQ(readFile(dest), "restored");
    ASSERT_TRUE(placed->leftover.has_value()) << "the mount stays, so the replaced folder does";
    // The mount moved along with the replaced folder when that was renamed, so the guard has to
    // unmount it at its new place.
    unmount.at = *placed->leftover + "/mnt";
    EXPECT_EQ(std::count(changed.begin(), changed.end(), "mnt"), 0);
    EXPECT_EQ(std::count(changed.begin(), changed.end(), "inner"), 0);
    EXPECT_TRUE(modesKept());
    EXPECT_EQ(readFile(outside.file("kept")), "kept");
}

TEST_F(RestoreFixture, CancellingSeveralFilesKeepsThosePlacedAndReportsNothingElse) {
    for (auto n : {"a", "b", "c"}) put(std::string("/docs/") + n, n);
    CopyProgress progress;
    int items = 0;
    progress.beforeItemHook = [&] {
        // Each row is a single file, so the second call belongs to `b`: `a` is already placed, `b`
        // is stopped and `c` is not begun. Neither of those two counts as a failure.
        if (++items == 2) progress.cancel();
    };
    const auto outcome =
        restoreFiles({{"/docs/a", mount.path()}, {"/docs/b", mount.path()}, {"/docs/c", mount.path()}}, home.path(),
                     progress);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.restored, 1);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(readFile(home.file("a")), "a");
    EXPECT_FALSE(std::filesystem::exists(home.file("b")));
    EXPECT_TRUE(temporariesIn(home.path()).empty());
}

}  // namespace
}  // namespace tr::app
