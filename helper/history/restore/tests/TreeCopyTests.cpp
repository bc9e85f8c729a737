/*
 * Runs the restore's tree copy on real files, from a source folder into a staging folder where the
 * result is named "item", and compares what arrives with what was there. Each test fills the
 * source, calls the fixture's copy, then inspects the result by lstat, content or attributes.
 * Progress and cancellation go through one job per test, whose counters add up over repeated
 * copies. The tests give files to other owners, so they need root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <string>

#include <gtest/gtest.h>

#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/history/restore/TreeCopy.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::history;
using tr::testing::TempDir;
using tr::testing::readFile;
using tr::testing::writeFile;

namespace {

struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Reads a link's target as raw bytes. readlink adds no terminator, so the buffer is cut to the
// returned length, or to nothing when the call fails.
std::string linkTarget(const std::string& path) {
    std::string buffer(8192, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    EXPECT_GE(n, 0) << path;
    buffer.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buffer;
}

class TreeCopy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(source.file("tree").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(target.file("staging").c_str(), 0700), 0);
    }

    // Opens both folders anew for each call and always writes to the name "item", so a second copy
    // in one test must first remove the earlier result. Without an owner, items keep the owners
    // they have in the source.
    Status copy(const std::string& name, const TreeCopyHooks& hooks = {},
                std::optional<SafeFS::Owner> owner = std::nullopt) {
        auto from = SafeFS::openDirectory(source.path());
        auto into = SafeFS::openDirectory(target.file("staging"));
        EXPECT_TRUE(from.ok() && into.ok());
        return copyRestoreTree(*from, name, *into, "item", job, hooks, owner);
    }
    std::string item(const std::string& below = "") const { return target.file("staging/item") + below; }

    TempDir source, target;
    // Declared before the reference below, which is bound to the object it points to; members are
    // initialised in declaration order.
    std::unique_ptr<RestoreJob> jobPtr = std::make_unique<RestoreJob>("JOB", RestoreRequest{});
    RestoreJob& job = *jobPtr;
};

TEST_F(TreeCopy, FolderWithFilesAndALinkCountsEveryItemAndTheFileBytes) {
    for (bool clone : {true, false}) {
        SCOPED_TRACE(clone ? "clone offered" : "clone disabled");
        SafeFS::setCloneDisabledForTesting(!clone);
        writeFile(source.file("tree/a"), std::string(10, 'a'));
        writeFile(source.file("tree/b"), std::string(20, 'b'));
        ASSERT_EQ(::symlink("a", source.file("tree/l").c_str()), 0);
        // The job still holds the first pass's counts. Taking off its 4 items and 30 bytes lets
        // both passes expect the same totals: the folder, two files and the link make 4, and 10 +
        // 20 bytes make 30, the link adding none.
        if (!clone) job.addCopied(-4, -30);
        ::system(("rm -rf " + item()).c_str());
        ASSERT_TRUE(copy("tree").ok());
        const auto status = job.status();
        EXPECT_EQ(status.filesCopied, 4);
        EXPECT_EQ(status.bytesCopied, 30);
        EXPECT_EQ(readFile(item("/a")), std::string(10, 'a'));
        EXPECT_EQ(readFile(item("/b")), std::string(20, 'b'));
        EXPECT_EQ(linkTarget(item("/l")), "a");
        EXPECT_EQ(lstatOf(item()).st_mode & 07777, 0755u);
        ::unlink(source.file("tree/l").c_str());
    }
    // The switch is static and the last pass left cloning disabled, which would carry over into
    // later tests in this process.
    SafeFS::setCloneDisabledForTesting(false);
}

TEST_F(TreeCopy, SetIDBitsAreClearedOnEveryItemAndOwnersKept) {
    writeFile(source.file("tree/tool"), "#!/bin/sh\n");
    ASSERT_EQ(::chown(source.file("tree/tool").c_str(), 0, 0), 0);
    // The mode is set after the owner because chown clears the set-ID bits of an executable file.
    ASSERT_EQ(::chmod(source.file("tree/tool").c_str(), 06755), 0);
    writeFile(source.file("tree/theirs"), "x");
    ASSERT_EQ(::chown(source.file("tree/theirs").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(source.file("tree/theirs").c_str(), 04750), 0);
    ASSERT_EQ(::mkdir(source.file("tree/shared").c_str(), 0775), 0);
    // mkdir applies the umask and does not take the set-group-ID bit from its mode, so the mode is
    // set separately.
    ASSERT_EQ(::chmod(source.file("tree/shared").c_str(), 02775), 0);

    ASSERT_TRUE(copy("tree").ok());
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // Only the set-ID bits go and the permissions stay: 06755 becomes 0755, 04750 becomes 0750 and
    // 02775 becomes 0775.
    for (const Case& c : {Case{"/tool", 0755, 0, 0}, Case{"/theirs", 0750, 4321, 4322}, Case{"/shared", 0775, 0, 0}}) {
        const auto st = lstatOf(item(c.name));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(st.st_uid, c.uid) << c.name;
        EXPECT_EQ(st.st_gid, c.gid) << c.name;
    }
}

// A copy made for a user who may not give files away: every item is that
// user's, whoever owned it in the snapshot.
TEST_F(TreeCopy, ACopyForAUserBelongsToThatUser) {
    writeFile(source.file("tree/theirs"), "x");
    ASSERT_EQ(::chown(source.file("tree/theirs").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::mkdir(source.file("tree/roots").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("theirs", source.file("tree/link").c_str()), 0);
    // lchown changes the link itself, where chown would follow it to "theirs". The check below
    // uses lstat for the same reason.
    ASSERT_EQ(::lchown(source.file("tree/link").c_str(), 4321, 4322), 0);

    ASSERT_TRUE(copy("tree", {}, SafeFS::Owner{1234, 1235}).ok());
    // The empty name stands for the copied top folder.
    for (const char* name : {"", "/theirs", "/roots", "/link"}) {
        const auto st = lstatOf(item(name));
        EXPECT_EQ(st.st_uid, 1234u) << name;
        EXPECT_EQ(st.st_gid, 1235u) << name;
    }
}

TEST_F(TreeCopy, LinkTargetsArriveByteExact) {
    // The differing last byte shows up a target cut short by even one byte. Neither target in this
    // test exists, so the copy must also manage without following links.
    const std::string longTarget = std::string(1999, 'x') + "y";  // 2,000 bytes
    const std::string notUTF8 = "caf\xe9/\xff\xfe-name";
    ASSERT_EQ(::symlink(longTarget.c_str(), source.file("tree/long").c_str()), 0);
    ASSERT_EQ(::symlink(notUTF8.c_str(), source.file("tree/bytes").c_str()), 0);
    ASSERT_TRUE(copy("tree").ok());
    EXPECT_EQ(linkTarget(item("/long")), longTarget);
    EXPECT_EQ(linkTarget(item("/bytes")), notUTF8);
}

TEST_F(TreeCopy, NamesThatAreNotUTF8AreCopiedUnderTheirOwnBytes) {
    const std::string name = "r\xe9sum\xe9";
    writeFile(source.file("tree/" + name), "cv");
    ASSERT_TRUE(copy("tree").ok());
    EXPECT_EQ(readFile(item("/" + name)), "cv");
}

TEST_F(TreeCopy, ExtendedAttributesAndAccessListsAreKept) {
    writeFile(source.file("tree/f"), "data");
    ASSERT_EQ(::setxattr(source.file("tree/f").c_str(), "user.colour", "blue", 4, 0), 0);
    // An entry for a named user requires a mask entry, without which the list is invalid and
    // cannot be set.
    acl_t acl = acl_from_text("u::rw-,u:4321:r--,g::r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file(source.file("tree/f").c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);

    ASSERT_TRUE(copy("tree").ok());
    // The attribute is stored as 4 bytes without a terminator; the zeroed buffer supplies one for
    // the string comparison.
    char value[16] = {};
    ASSERT_EQ(::getxattr(item("/f").c_str(), "user.colour", value, sizeof value), 4);
    EXPECT_STREQ(value, "blue");
    acl_t copied = acl_get_file(item("/f").c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(copied, nullptr);
    // With no options set, an id that has an account is printed by name, so the text searched for
    // relies on 4321 having none. The returned text must be released with acl_free.
    char* text = acl_to_any_text(copied, nullptr, ',', 0);
    EXPECT_NE(std::string(text).find("user:4321:r--"), std::string::npos) << text;
    acl_free(text);
    acl_free(copied);
}

TEST_F(TreeCopy, SpecialFilesFailTheCopy) {
    ASSERT_EQ(::mkdir(source.file("tree/sub").c_str(), 0755), 0);
    // The pipe lies one folder down, so the failure has to come up through the recursion. The
    // message gives only its last name, not the path.
    ASSERT_EQ(::mkfifo(source.file("tree/sub/pipe").c_str(), 0644), 0);
    auto s = copy("tree");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().description, "pipe is a special file and cannot be restored");
    EXPECT_EQ(s.error().code, 20);
}

TEST_F(TreeCopy, ASingleFileOrLinkIsAnItemOfItsOwn) {
    writeFile(source.file("one"), "12345");
    ASSERT_TRUE(copy("one").ok());
    EXPECT_EQ(readFile(item()), "12345");
    EXPECT_EQ(job.status().filesCopied, 1);
    EXPECT_EQ(job.status().bytesCopied, 5);
}

TEST_F(TreeCopy, AMissingSourceIsReported) {
    auto s = copy("gone");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().description, "Source disappeared during restore: gone");
}

TEST_F(TreeCopy, CancellationStopsBeforeTheNextItemAndKeepsWhatWasCopied) {
    for (int i = 0; i < 5; ++i) writeFile(source.file("tree/f" + std::to_string(i)), "x");
    int items = 0;
    // The hook runs for the folder first, then for one file, and the third call asks for the
    // cancel. That item is no longer copied, so one finished file is counted, whichever the
    // directory order puts first.
    auto s = copy("tree", {.beforeItem = [&] {
                      if (++items == 3) job.requestCancel();
                  }});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(isRestoreCancelled(s.error()));
    EXPECT_EQ(job.status().filesCopied, 1);  // one file; the folder counts only once complete
    struct stat st {};
    // The partial result stays in place: the copy does not clean up after a cancel.
    EXPECT_EQ(::lstat(item().c_str(), &st), 0);
}

TEST_F(TreeCopy, ACancellationBeforeTheFirstItemWritesNothing) {
    job.requestCancel();
    auto s = copy("tree");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(isRestoreCancelled(s.error()));
    struct stat st {};
    // Not even the top folder may have been created.
    EXPECT_NE(::lstat(item().c_str(), &st), 0);
}

}  // namespace
