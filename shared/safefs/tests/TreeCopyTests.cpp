/*
 * Checks that a copy made by an ordinary user fails without keepCallerAsOwner and succeeds with
 * it. The test needs root to build a source tree with root's file and attributes, then forks a
 * child that drops to another user and calls copyTree. The child reports only through its exit
 * status, so the parent waits for it before looking at the target.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "shared/core/Cancellation.hpp"
#include "shared/safefs/TreeCopy.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using tr::testing::TempDir;

namespace {

constexpr uid_t kNobody = 65534;

class Counting final : public TreeCopyProgress {
public:
    bool cancelRequested() const override { return false; }
    void addCopied(int64_t items, int64_t) override { copied += items; }
    int64_t copied = 0;
};

// A size of zero asks only for the value's length, so an empty value counts as present and any
// error as absent.
bool hasAttribute(const std::string& path, const char* name) { return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0; }

// A copy made by the user's own process: root's files and attributes only a
// privileged process may write must not fail it, and the copy is the user's.
TEST(TreeCopyAsCaller, AnUnprivilegedCopyKeepsTheCallerAsOwnerOnlyWhenAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    struct Case {
        bool keepCallerAsOwner;
        bool copies;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.keepCallerAsOwner);
        TempDir source, target;
        ASSERT_EQ(::chmod(source.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(source.file("tree").c_str(), 0755), 0);
        tr::testing::writeFile(source.file("tree/file"), "bytes");
        // Set outright, because the umask may narrow the mode at creation and the copy's mode is
        // compared with 0644 below.
        ASSERT_EQ(::chmod(source.file("tree/file").c_str(), 0644), 0);
        ASSERT_EQ(::setxattr(source.file("tree/file").c_str(), "user.kept", "u", 1, 0), 0);
        // May be refused even to root, depending on privileges and file system; the last check
        // then drops out.
        const bool trusted = ::setxattr(source.file("tree/file").c_str(), "trusted.left", "t", 1, 0) == 0;
        ASSERT_EQ(::chown(target.path().c_str(), kNobody, kNobody), 0);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Groups go first: once the user id is given up, the process may no longer change
            // them. Statuses 3 and 4 keep a failed set-up apart from the 1 that the refused case
            // expects.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(3);
            auto from = SafeFS::openDirectory(source.path());
            auto into = SafeFS::openDirectory(target.path());
            if (!from || !into) ::_exit(4);
            // A full copy counts two items, the folder and its one file.
            Counting progress;
            auto s = copyTree(*from, "tree", *into, "copy", progress,
                              SafeFS::MetadataOptions{.keepCallerAsOwner = c.keepCallerAsOwner});
            ::_exit(s.ok() && progress.copied == 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.copies ? 0 : 1);
        if (!c.copies) continue;
        struct stat st {};
        ASSERT_EQ(::lstat(target.file("copy/file").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(tr::testing::readFile(target.file("copy/file")), "bytes");
        EXPECT_TRUE(hasAttribute(target.file("copy/file"), "user.kept"));
        if (trusted) {
            EXPECT_FALSE(hasAttribute(target.file("copy/file"), "trusted.left"));
        }
    }
}

}  // namespace
