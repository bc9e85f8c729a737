/*
 * Runs the SafeFS operations against real temporary folders and checks what is left on disk as
 * well as the returned errors, with one test for the UTF-8 decoder. Many tests mount tmpfs, give
 * files to arbitrary uids or set inode flags, so they need root and a file system that supports
 * ACLs and these flags. Small helpers open a folder, list it as a set and lstat a path. The
 * file-size limit, its signal handler and the folder-sync hook are process-wide, so the tests that
 * change them put them back before checking results.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "shared/safefs/SafeFS.hpp"
#include "shared/safefs/Utf8Lossy.hpp"
#include "tests/support/HeldLease.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using tr::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Called with one argument, the unqualified name means this helper; the system call is written
// ::open throughout.
SafeFS::Directory open(const std::string& path) {
    auto d = SafeFS::openDirectory(path);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().description);
    return d.value();
}

// Directory order is unspecified, so listings are compared as sets. The names are the decoded
// ones, in which an invalid byte already appears as U+FFFD.
std::set<std::string> names(const SafeFS::Directory& d) {
    auto list = SafeFS::entries(d);
    EXPECT_TRUE(list.ok());
    return {list->begin(), list->end()};
}

// Uses lstat, so a symbolic link is reported as a link and not as the file it points at.
struct stat statOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

TEST(SafeFSComponent, RefusesEverythingButOneComponent) {
    // The last name needs its explicit length of 3. Built from the literal alone, the string would
    // end at the NUL and become "a", which is a valid component.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("/"), std::string("a\0b", 3)}) {
        auto s = SafeFS::validateComponent(bad);
        ASSERT_FALSE(s.ok()) << bad;
        EXPECT_TRUE(SafeFS::isInvalidComponent(s.error()));
        EXPECT_EQ(s.error().description, "\"" + bad + "\" is not a single path component");
    }
    // Three dots are an ordinary name, unlike one or two, and bytes that are not UTF-8 are
    // accepted because Linux names are plain bytes.
    for (std::string good : {"a", "...", ".hidden", "name with spaces", "\xff\xfe"})
        EXPECT_TRUE(SafeFS::validateComponent(good).ok()) << good;
}

TEST(SafeFSComponent, EveryOperationValidatesBeforeTouchingAnything) {
    TempDir tmp;
    auto dir = open(tmp.path());
    auto isInvalid = [](const Error& e) { return SafeFS::isInvalidComponent(e); };
    EXPECT_TRUE(isInvalid(SafeFS::openChildDirectory("..", dir).error()));
    EXPECT_TRUE(isInvalid(SafeFS::ensureChildDirectory("a/b", dir, 0700, 0, 0).error()));
    EXPECT_TRUE(isInvalid(SafeFS::createChildDirectory("", dir, 0700).error()));
    EXPECT_TRUE(isInvalid(SafeFS::writeFile("x", "..", dir, 0600, 0, 0).error()));
    EXPECT_TRUE(isInvalid(SafeFS::writeFile("x", "sub/file", dir, 0600, 0, 0).error()));
    // lstat answers with an optional and rename with an errno, so a refused name shows up here as
    // no value and as EINVAL instead of an invalid-component error.
    EXPECT_FALSE(SafeFS::lstat("..", dir).has_value());
    EXPECT_EQ(SafeFS::rename("..", dir, "b", dir, 0), EINVAL);
    EXPECT_EQ(SafeFS::rename("a", dir, "x/y", dir, 0), EINVAL);
    // The folder began empty, so an empty listing shows that none of the refused calls created an
    // entry in it.
    EXPECT_TRUE(names(dir).empty());
}

// A walk from a trusted root refuses a symbolic link at whichever level it
// sits, even when the link points at a real directory.
TEST(SafeFSLinks, WalkRefusesALinkAtEveryComponent) {
    const std::vector<std::string> chain{"a", "b", "c", "d"};
    // Each round swaps one folder of the chain for a link. At level 2, a/b/c is removed and
    // replaced by a link to elsewhere/b/c, which is a real directory, so only the link itself can
    // be the cause of the refusal.
    for (size_t level = 0; level < chain.size(); ++level) {
        TempDir tmp;
        fs::create_directories(tmp.path() + "/a/b/c/d");
        fs::create_directories(tmp.path() + "/elsewhere/b/c/d");
        std::string parent = tmp.path();
        for (size_t i = 0; i < level; ++i) parent += "/" + chain[i];
        fs::remove_all(parent + "/" + chain[level]);
        std::string target = tmp.path() + "/elsewhere";
        // Starts at 1 because "elsewhere" takes the place of "a": level 0 links straight to it,
        // level 1 to elsewhere/b.
        for (size_t i = 1; i <= level; ++i) target += "/" + chain[i];
        fs::create_directory_symlink(target, parent + "/" + chain[level]);

        auto current = open(tmp.path());
        for (size_t i = 0; i < chain.size(); ++i) {
            auto next = SafeFS::openChildDirectory(chain[i], current);
            // Folders above the link must open normally, and each one becomes the parent for the
            // next step. The step at the link must fail, and the walk ends there.
            if (i < level) {
                ASSERT_TRUE(next.ok()) << "level " << level << " step " << i;
                current = next.value();
                continue;
            }
            ASSERT_FALSE(next.ok()) << "level " << level;
            EXPECT_EQ(next.error().code, ELOOP);
            EXPECT_EQ(next.error().description,
                      "open directory \"" + chain[i] + "\" failed: Too many levels of symbolic links");
            break;
        }
    }
}

TEST(SafeFSLinks, NonDirectoryChildIsNotADirectory) {
    TempDir tmp;
    tr::testing::writeFile(tmp.file("plain"), "x");
    auto r = SafeFS::openChildDirectory("plain", open(tmp.path()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ENOTDIR);
}

// Covers four starting points: a link to a folder, a plain file, a folder with the wrong mode, and
// nothing at all. The first two are replaced, the third is kept with its content, and all end up
// with the same mode and owner.
TEST(SafeFSDirectories, EnsureChildReplacesNonDirectoriesAndResetsOwnership) {
    TempDir tmp;
    fs::create_directory(tmp.file("outside"));
    tr::testing::writeFile(tmp.file("outside/keep"), "keep");
    fs::create_directory_symlink(tmp.file("outside"), tmp.file("link"));
    tr::testing::writeFile(tmp.file("file"), "data");
    fs::create_directory(tmp.file("existing"));
    tr::testing::writeFile(tmp.file("existing/content"), "c");
    ::chmod(tmp.file("existing").c_str(), 0777);
    auto dir = open(tmp.path());

    struct Case { const char* name; bool keepsContent; };
    for (auto c : {Case{"link", false}, Case{"file", false}, Case{"existing", true}, Case{"new", false}}) {
        auto r = SafeFS::ensureChildDirectory(c.name, dir, 0710, 1234, 5678);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().description;
        auto st = statOf(tmp.file(c.name));
        // statOf does not follow links, so this fails if "link" were still a link to a directory.
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0710u) << c.name;
        EXPECT_EQ(st.st_uid, 1234u) << c.name;
        EXPECT_EQ(st.st_gid, 5678u) << c.name;
        EXPECT_EQ(names(r.value()).empty(), !c.keepsContent) << c.name;
    }
    // The link's target must keep both its file and its owner: the replacement acts on the link
    // alone. The expected uid 0 is that of the root user running the test.
    EXPECT_EQ(tr::testing::readFile(tmp.file("outside/keep")), "keep");
    EXPECT_EQ(statOf(tmp.file("outside")).st_uid, 0u);
}

TEST(SafeFSDirectories, EnsureChildReportsAFailedReplacement) {
    TempDir tmp;
    fs::create_directory(tmp.file("locked"));
    tr::testing::writeFile(tmp.file("locked/file"), "x");
    auto locked = open(tmp.file("locked"));
    // An immutable folder refuses to have entries removed even by root, which makes the
    // replacement of the file inside it fail with EPERM.
    int flags = FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(locked.fd(), FS_IOC_SETFLAGS, &flags), 0);
    auto r = SafeFS::ensureChildDirectory("file", locked, 0700, 0, 0);
    // Cleared before the first fatal assertion, which would return from the test and leave a
    // folder that cannot be deleted.
    flags = 0;
    ::ioctl(locked.fd(), FS_IOC_SETFLAGS, &flags);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EPERM);
    EXPECT_EQ(r.error().description, "replace non-directory at \"file\" failed: Operation not permitted");
}

// Gives the access ACL as one comma-separated line with numeric ids, so the text does not depend
// on the accounts of the machine. An ACL that cannot be read gives an empty string.
std::string aclTextOf(const std::string& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return "";
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return out;
}

// A folder only root and one user may enter: made or repaired in place, and
// never anything that is not plainly root's own folder.
TEST(SafeFSDirectories, ReaderOnlyFolderGrantsOneUserAndRefusesWhatIsNotRootsFolder) {
    TempDir tmp;
    fs::create_directory(tmp.file("outside"));
    fs::create_directory_symlink(tmp.file("outside"), tmp.file("link"));
    tr::testing::writeFile(tmp.file("file"), "data");
    fs::create_directory(tmp.file("someones"));
    // A folder that belongs to another uid must be refused, not taken over.
    ASSERT_EQ(::chown(tmp.file("someones").c_str(), 1234, 1234), 0);
    fs::create_directory(tmp.file("existing"));
    ::chmod(tmp.file("existing").c_str(), 0777);
    // Empty folders of root's with bits the access list does not set.
    for (auto [name, mode] : {std::pair{"setgid", 02775}, std::pair{"sticky", 01777}, std::pair{"setuid", 04755}}) {
        fs::create_directory(tmp.file(name));
        // The mode is set by chmod because folder creation is subject to the umask and does not
        // take these special bits from the caller.
        ASSERT_EQ(::chmod(tmp.file(name).c_str(), mode), 0);
    }
    // A folder of root's that others use: what it holds stays theirs.
    fs::create_directory(tmp.file("shared"));
    ::chmod(tmp.file("shared").c_str(), 0755);
    tr::testing::writeFile(tmp.file("shared") + "/notes", "data");
    fs::create_directory(tmp.file("mounted"));
    ASSERT_EQ(::mount("tmpfs", tmp.file("mounted").c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    // Declared after the temporary folder, so it is destroyed first: the mount is detached before
    // the folder is cleaned up, also when a fatal assertion returns early.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{tmp.file("mounted")};
    auto dir = open(tmp.path());

    struct Case {
        const char* name;
        const char* refusal;  // nullptr: made or repaired
    };
    // The first five names end as the reader's folder, whatever mode bits they had before. The
    // other five must be refused, each with the reason that the expected text starts with.
    for (auto c : {Case{"new", nullptr}, Case{"existing", nullptr}, Case{"setgid", nullptr}, Case{"sticky", nullptr},
                   Case{"setuid", nullptr}, Case{"link", "open directory \"link\""},
                   Case{"file", "open directory \"file\""},
                   Case{"someones", "use directory not owned by root \"someones\""},
                   Case{"shared", "use directory holding another user's entries \"shared\""},
                   Case{"mounted", "use mount point \"mounted\""}}) {
        auto r = SafeFS::ensureReaderOnlyDirectory(c.name, dir, 4242);
        if (c.refusal) {
            ASSERT_FALSE(r.ok()) << c.name;
            // A search pinned to position 0 is a prefix test, so the wording that follows the
            // expected text is left open.
            EXPECT_EQ(r.error().description.rfind(c.refusal, 0), 0u) << r.error().description;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().description;
        auto st = statOf(tmp.file(c.name));
        // With a named user in the ACL, the group bits of the mode show the mask. The mask is r-x,
        // so the mode reads 0750, and the special bits set earlier must be gone.
        EXPECT_EQ(st.st_mode & 07777, 0750u) << c.name;
        EXPECT_EQ(st.st_uid, 0u) << c.name;
        EXPECT_EQ(st.st_gid, 0u) << c.name;
        // The uid is read back from the folder itself, which is how a later call can tell whose
        // folder it is.
        EXPECT_EQ(SafeFS::readerOnlyDirectoryReader(*r), std::optional<uid_t>(4242)) << c.name;
        acl_t acl = ::acl_get_file(tmp.file(c.name).c_str(), ACL_TYPE_ACCESS);
        ASSERT_TRUE(acl);
        char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        EXPECT_STREQ(text, "user::rwx,user:4242:r-x,group::r-x,mask::r-x,other::---") << c.name;
        ::acl_free(text);
        ::acl_free(acl);
    }
    // Refusal must come without side effects: the link is still a link, and owner, modes and ACL
    // are those set up above.
    EXPECT_TRUE(fs::is_symlink(tmp.file("link")));
    EXPECT_EQ(statOf(tmp.file("someones")).st_uid, 1234u);
    EXPECT_EQ(statOf(tmp.file("mounted")).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(tmp.file("shared")).st_mode & 07777, 0755u);
    EXPECT_EQ(aclTextOf(tmp.file("shared")), "user::rwx,group::r-x,other::r-x");
}


// A name freed by one account and taken by a new uid: the old uid's folder
// keeps what it holds from the new reader, and is handed over only empty.
TEST(SafeFSDirectories, ReaderOnlyFolderOfAnotherUidIsHandedOverOnlyWhenEmpty) {
    TempDir tmp;
    auto dir = open(tmp.path());
    // Both folders start out granted to uid 1234; only "holding" then gets an entry, so the entry
    // is the one difference between them.
    for (const char* name : {"holding", "empty"}) ASSERT_TRUE(SafeFS::ensureReaderOnlyDirectory(name, dir, 1234).ok());
    fs::create_directory(tmp.file("holding") + "/v-x@snap-5");
    const std::string old = "user::rwx,user:1234:r-x,group::r-x,mask::r-x,other::---";

    auto taken = SafeFS::ensureReaderOnlyDirectory("holding", dir, 4242);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().description.rfind("use directory holding another user's entries \"holding\"", 0), 0u)
        << taken.error().description;
    // The ACL must be untouched after the refusal, so the check for entries has to come before any
    // change of rights.
    EXPECT_EQ(aclTextOf(tmp.file("holding")), old);
    // Its own reader still uses it, entries and all.
    EXPECT_TRUE(SafeFS::ensureReaderOnlyDirectory("holding", dir, 1234).ok());

    ASSERT_TRUE(SafeFS::ensureReaderOnlyDirectory("empty", dir, 4242).ok());
    // The new uid replaces the old one. An entry for 1234 left beside the one for 4242 would make
    // this text differ.
    EXPECT_EQ(aclTextOf(tmp.file("empty")), "user::rwx,user:4242:r-x,group::r-x,mask::r-x,other::---");
}

// Uninstall removes the folders it made and nothing that merely looks alike.
TEST(SafeFSDirectories, RemovesOnlyEmptyReaderOnlyFoldersOfItsOwnForm) {
    TempDir tmp;
    auto dir = open(tmp.path());
    // All four folders start in the same form. Three are then changed in one respect each: an
    // entry inside, wider rights, or another owner.
    for (const char* name : {"ours", "holding", "widened", "foreign"})
        ASSERT_TRUE(SafeFS::ensureReaderOnlyDirectory(name, dir, 4242).ok());
    fs::create_directory(tmp.file("holding") + "/inner");
    // On a folder with an extended ACL, chmod sets the owner, mask and other entries. Others now
    // have r-x, which the folder's own form does not grant.
    ASSERT_EQ(::chmod(tmp.file("widened").c_str(), 0755), 0);
    ASSERT_EQ(::chown(tmp.file("foreign").c_str(), 1234, 0), 0);
    fs::create_directory(tmp.file("plain"));
    // Has the same mode bits as a reader-only folder but no named user in its ACL, so the mode
    // alone must not be enough to get it removed.
    ASSERT_EQ(::chmod(tmp.file("plain").c_str(), 0750), 0);
    fs::create_directory(tmp.file("target"));
    fs::create_directory_symlink(tmp.file("target"), tmp.file("link"));

    struct Case {
        const char* name;
        bool removed;
    };
    for (auto c : {Case{"ours", true}, Case{"holding", false}, Case{"widened", false}, Case{"foreign", false},
                   Case{"plain", false}, Case{"link", false}, Case{"missing", false}}) {
        // Leaving a folder alone is not an error: the call succeeds and answers false, and the
        // same goes for a name that does not exist.
        auto r = SafeFS::removeEmptyReaderOnlyDirectory(c.name, dir);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().description;
        EXPECT_EQ(*r, c.removed) << c.name;
        // The status is taken without following links, so the link itself must still be there.
        // "missing" is the one case that is neither removed nor present.
        EXPECT_EQ(fs::exists(fs::symlink_status(tmp.file(c.name))), !c.removed && std::string(c.name) != "missing")
            << c.name;
    }
    EXPECT_TRUE(fs::is_directory(tmp.file("target")));
}

TEST(SafeFSDirectories, CreateChildRefusesAnExistingName) {
    TempDir tmp;
    auto dir = open(tmp.path());
    ASSERT_TRUE(SafeFS::createChildDirectory("stage", dir, 0700).ok());
    // Unlike the ensure variant, creation does not accept a folder that is already there, so a
    // caller that succeeds knows the folder is new.
    auto again = SafeFS::createChildDirectory("stage", dir, 0700);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(again.error().description, "create directory \"stage\" failed: File exists");
}

TEST(SafeFSDirectories, CreatingIntermediatesForAUserGivesOnlyTheNewFoldersToThatUser) {
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("home").c_str(), 0755), 0);
    // "home" exists and "a" and "b" do not, so two folders are made and handed to the given owner.
    // "home" itself must stay with root.
    auto made = SafeFS::openCreatingIntermediates(tmp.file("home/a/b"), 0755, nullptr, SafeFS::Owner{4321, 4322});
    ASSERT_TRUE(made.ok()) << made.error().description;
    for (const char* created : {"home/a", "home/a/b"}) {
        EXPECT_EQ(statOf(tmp.file(created)).st_uid, 4321u) << created;
        EXPECT_EQ(statOf(tmp.file(created)).st_gid, 4322u) << created;
        EXPECT_EQ(statOf(tmp.file(created)).st_mode & 07777, 0755u) << created;
    }
    EXPECT_EQ(statOf(tmp.file("home")).st_uid, 0u);
}

TEST(SafeFSDirectories, CreatingIntermediatesAuthorizesTheDeepestExistingAncestor) {
    TempDir tmp;
    std::vector<std::string> authorized;
    // Notes which folder the callback was given by reading the path behind its descriptor.
    // readlink adds no terminating NUL, so the returned length bounds the string.
    auto record = [&](const SafeFS::Directory& d) -> Status {
        char buf[4096];
        auto n = ::readlink(("/proc/self/fd/" + std::to_string(d.fd())).c_str(), buf, sizeof buf);
        authorized.emplace_back(buf, n > 0 ? size_t(n) : 0);
        return {};
    };
    auto deep = SafeFS::openCreatingIntermediates(tmp.file("one/two/three"), 0755, record);
    ASSERT_TRUE(deep.ok()) << deep.error().description;
    // None of one/two/three exists yet, so the temporary folder is the deepest ancestor and the
    // callback runs exactly once, for it.
    EXPECT_EQ(authorized, std::vector<std::string>{tmp.path()});
    EXPECT_TRUE(fs::is_directory(tmp.file("one/two/three")));
    struct stat a{}, b{};
    ::fstat(deep->fd(), &a);
    ::stat(tmp.file("one/two/three").c_str(), &b);
    // Equal inode numbers show that the returned descriptor is the last folder of the path and not
    // one of those passed on the way.
    EXPECT_EQ(a.st_ino, b.st_ino);

    authorized.clear();
    ASSERT_TRUE(SafeFS::openCreatingIntermediates(tmp.file("one/two"), 0755, record).ok());
    // Here the whole path exists, so the callback is asked about the requested folder itself.
    EXPECT_EQ(authorized, std::vector<std::string>{tmp.file("one/two")});

    auto refuse = [](const SafeFS::Directory&) -> Status { return Error{"test", 1, "no"}; };
    auto refused = SafeFS::openCreatingIntermediates(tmp.file("x/y"), 0755, refuse);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description, "no");
    // The refusal must come before the first folder is made; otherwise "x" would be left behind.
    EXPECT_FALSE(fs::exists(tmp.file("x")));

    auto relative = SafeFS::openCreatingIntermediates("no-such-relative/dir", 0755, nullptr);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().code, ENOENT);
    EXPECT_EQ(relative.error().description, "locate \"no-such-relative/dir\" failed: No such file or directory");
}

TEST(SafeFSDirectories, PinParent) {
    TempDir tmp;
    fs::create_directory(tmp.file("a"));
    struct Case { std::string path; std::string name; };
    // A trailing slash is ignored, and the last component need not exist: "a/b" is split although
    // only "a" is there. The root has no last component and is refused below.
    for (auto c : {Case{tmp.file("a/b/"), "b"}, Case{tmp.file("a/b"), "b"}, Case{tmp.file("a"), "a"}}) {
        auto r = SafeFS::pinParent(c.path);
        ASSERT_TRUE(r.ok()) << c.path;
        EXPECT_EQ(r->second, c.name);
    }
    auto root = SafeFS::pinParent("/");
    ASSERT_FALSE(root.ok());
    EXPECT_TRUE(SafeFS::isInvalidComponent(root.error()));
    // Without a slash the parent part is empty, and it is not taken to mean the working directory,
    // hence the empty name in the message.
    auto single = SafeFS::pinParent("lonely");
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().code, ENOENT);
    EXPECT_EQ(single.error().description, "open directory \"\" failed: No such file or directory");
}

TEST(SafeFSDirectories, EntriesListFromTheStartEveryTime) {
    TempDir tmp;
    auto dir = open(tmp.path());
    EXPECT_TRUE(names(dir).empty());
    tr::testing::writeFile(tmp.file(".hidden"), "");
    // The byte FF cannot occur in UTF-8, so this name tells the two listings apart: the decoded
    // one shows U+FFFD, the raw one returns the byte.
    tr::testing::writeFile(tmp.file("bad\xff"), "");
    std::set<std::string> want{".hidden", "bad\xEF\xBF\xBD"};
    EXPECT_EQ(names(dir), want);
    // The second listing uses the same descriptor. The read position belongs to the open
    // directory, so a listing that did not go back to the start would come back empty.
    EXPECT_EQ(names(dir), want);
    auto raw = SafeFS::rawEntries(dir);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(std::set<std::string>(raw->begin(), raw->end()), (std::set<std::string>{".hidden", "bad\xff"}));
}

TEST(SafeFSDirectories, RemoveChildNeverFollowsLinks) {
    TempDir tmp;
    fs::create_directories(tmp.file("target/inner"));
    tr::testing::writeFile(tmp.file("target/inner/f"), "keep");
    fs::create_directories(tmp.file("tree/a/b"));
    tr::testing::writeFile(tmp.file("tree/a/b/file"), "x");
    // A name that is not UTF-8 must be deleted by its bytes; going through the decoded name would
    // miss it and leave the tree non-empty.
    tr::testing::writeFile(tmp.file("tree/a/undecodable\xfe"), "x");
    fs::create_directory_symlink(tmp.file("target"), tmp.file("tree/a/link"));
    auto dir = open(tmp.path());
    SafeFS::removeChild("tree", dir);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("tree"))));
    // The tree held a link to this folder. The link goes with the tree, while the file behind it
    // must survive.
    EXPECT_EQ(tr::testing::readFile(tmp.file("target/inner/f")), "keep");
    SafeFS::removeChild("missing", dir);
    // Would name the parent of the temporary folder, so it has to be rejected before anything is
    // removed.
    SafeFS::removeChild("..", dir);
    EXPECT_TRUE(fs::exists(tmp.path()));
}

// A mount below the tree, or the child itself mounted on: removeChild
// removes what lies around it and leaves the mount's contents alone.
TEST(SafeFSDirectories, RemoveChildStopsAtAMount) {
    for (const char* mounted : {"tree/a/mnt", "tree"}) {
        SCOPED_TRACE(mounted);
        TempDir tmp;
        fs::create_directories(tmp.file("tree/a/mnt"));
        tr::testing::writeFile(tmp.file("tree/a/file"), "x");
        ASSERT_EQ(::mount("tmpfs", tmp.file(mounted).c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        // Destroyed at the end of each round and before the temporary folder, since it is declared
        // later.
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{tmp.file(mounted)};
        // When "tree" itself is mounted on, the folders made above are hidden and have to be made
        // again inside the mount. In the other case they exist and this changes nothing.
        fs::create_directories(tmp.file("tree/a/mnt"));
        tr::testing::writeFile(tmp.file("tree/a/mnt/inside"), "mounted");
        auto dir = open(tmp.path());
        SafeFS::removeChild("tree", dir);
        EXPECT_TRUE(fs::exists(tmp.file("tree/a/mnt/inside")));
        // With the mount on "tree" the file lies hidden beneath it and would look absent either
        // way, so the check makes sense only for the inner mount.
        if (std::string(mounted) != "tree") {
            EXPECT_FALSE(fs::exists(tmp.file("tree/a/file")));
        }
    }
}

TEST(SafeFSDirectories, RemoveTreeReportsAndStopsAtAMount) {
    TempDir tmp;
    fs::create_directories(tmp.file("target"));
    tr::testing::writeFile(tmp.file("target/f"), "keep");
    fs::create_directories(tmp.file("tree/a/mnt"));
    tr::testing::writeFile(tmp.file("tree/a/file"), "x");
    fs::create_directory_symlink(tmp.file("target"), tmp.file("tree/a/link"));
    ASSERT_EQ(::mount("tmpfs", tmp.file("tree/a/mnt").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    tr::testing::writeFile(tmp.file("tree/a/mnt/inside"), "mounted");
    auto dir = open(tmp.path());

    auto removed = SafeFS::removeTree("tree", dir);
    ASSERT_FALSE(removed);
    // Unlike removeChild, this call reports its outcome; a mount in the way is given as EXDEV.
    EXPECT_EQ(removed.error().code, EXDEV) << removed.error().description;
    EXPECT_EQ(tr::testing::readFile(tmp.file("tree/a/mnt/inside")), "mounted");
    EXPECT_EQ(tr::testing::readFile(tmp.file("target/f")), "keep");
    // With the mount gone, the same call must finish the job, whatever the first attempt had
    // already removed.
    ASSERT_EQ(::umount2(tmp.file("tree/a/mnt").c_str(), MNT_DETACH), 0);

    EXPECT_TRUE(SafeFS::removeTree("tree", dir));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("tree"))));
    EXPECT_EQ(tr::testing::readFile(tmp.file("target/f")), "keep");
    // A name that does not exist counts as success, as there is nothing left to remove, while an
    // invalid name is still an error.
    EXPECT_TRUE(SafeFS::removeTree("missing", dir));
    EXPECT_FALSE(SafeFS::removeTree("..", dir));
}

TEST(SafeFSWrite, ReplacesFilesAndLinksAtomically) {
    TempDir tmp;
    fs::create_directory(tmp.file("elsewhere"));
    tr::testing::writeFile(tmp.file("elsewhere/victim"), "original");
    fs::create_symlink(tmp.file("elsewhere/victim"), tmp.file("link"));
    tr::testing::writeFile(tmp.file("existing"), "old content");
    auto dir = open(tmp.path());

    struct Case { const char* name; std::string data; mode_t mode; };
    // Covers a link, an existing file and two new names, with contents from 0 bytes to 3 MiB, so
    // that the empty write and one too large for a small buffer are both tried.
    for (auto c : {Case{"link", "new", 0640}, Case{"existing", "replaced", 0600}, Case{"empty", "", 0604},
                   Case{"large", std::string(3 << 20, 'z'), 0644}}) {
        // The inode of the entry itself, or 0 where there is none. An old file still exists while
        // its replacement is being written, so the two cannot share a number.
        auto inode = fs::exists(fs::symlink_status(tmp.file(c.name))) ? statOf(tmp.file(c.name)).st_ino : 0;
        auto s = SafeFS::writeFile(c.data, c.name, dir, c.mode, 4321, 8765);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().description;
        auto st = statOf(tmp.file(c.name));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_NE(st.st_ino, inode) << c.name << " was written in place";
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 8765u);
        EXPECT_EQ(tr::testing::readFile(tmp.file(c.name)), c.data) << c.name;
    }
    EXPECT_EQ(tr::testing::readFile(tmp.file("elsewhere/victim")), "original");
    // An exact listing also shows that no temporary file was left beside the targets.
    EXPECT_EQ(names(dir), (std::set<std::string>{"elsewhere", "link", "existing", "empty", "large"}));
}

TEST(SafeFSWrite, ReadersSeeOneWholeFile) {
    TempDir tmp;
    auto dir = open(tmp.path());
    // The two versions differ in both length and content: 262144 bytes of "a" and 131072 of "b". A
    // mixture or a cut file therefore equals neither.
    const std::string a(256 << 10, 'a'), b(128 << 10, 'b');
    ASSERT_TRUE(SafeFS::writeFile(a, "shared", dir, 0644, 0, 0).ok());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Alternates the versions, starting with the shorter one, so each of the 100 writes
        // replaces a file of the other size while the main thread keeps reading.
        for (int i = 0; i < 100; ++i) (void)SafeFS::writeFile(i % 2 ? a : b, "shared", dir, 0644, 0, 0);
        done = true;
    });
    while (!done) {
        auto seen = tr::testing::readFile(tmp.file("shared"));
        ASSERT_TRUE(seen == a || seen == b) << "torn file of " << seen.size() << " bytes";
    }
    writer.join();
}

TEST(SafeFSWrite, AFailedWriteLeavesTheTargetAndNoTemporary) {
    TempDir tmp;
    auto dir = open(tmp.path());
    ASSERT_TRUE(SafeFS::writeFile("before", "target", dir, 0644, 0, 0).ok());
    // A file-size limit makes write() fail with EFBIG part-way.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back.
    // SIGXFSZ is ignored because its default action would end the process.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto s = SafeFS::writeFile(std::string(1 << 20, 'x'), "target", dir, 0644, 0, 0);
    auto streamed = SafeFS::writeFileStreaming("target", dir, 0644, 0, 0, [](SafeFS::Sink& sink) -> Status {
        // Would produce 4 MiB in 64 pieces, but stops once the sink has failed. The producer still
        // returns success, so the error must come from the sink and not from the producer.
        for (int i = 0; i < 64 && !sink.failed(); ++i) sink.append(std::string(64 << 10, 'y'));
        return {};
    });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    for (auto* r : {&s, &streamed}) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().code, EFBIG);
        EXPECT_EQ(r->error().description, "write \"target\" failed: File too large");
    }
    // The write failed before the rename, so the old content stays and the partial temporary file
    // is gone.
    EXPECT_EQ(tr::testing::readFile(tmp.file("target")), "before");
    EXPECT_EQ(names(dir), std::set<std::string>{"target"});
}

// Once the rename is done the file is replaced: a failing sync of its folder
// afterwards is a success with a warning, never a failed write (whose caller
// would retry or report data as lost).
TEST(SafeFSWrite, AFailedFolderSyncAfterTheRenameIsASuccessWithAWarning) {
    TempDir tmp;
    auto dir = open(tmp.path());
    ASSERT_TRUE(SafeFS::writeFile("before", "target", dir, 0644, 0, 0).ok());
    // Replaces the folder sync for the whole process with one that fails with EIO, until it is
    // reset with a null pointer below.
    SafeFS::setDirectorySyncForTesting([](int) {
        errno = EIO;
        return -1;
    });
    std::optional<std::string> warning, streamedWarning;
    auto s = SafeFS::writeFile("after", "target", dir, 0644, 0, 0, &warning);
    auto streamed = SafeFS::writeFileStreaming(
        "other", dir, 0644, 0, 0, [](SafeFS::Sink& sink) -> Status {
            sink.append("streamed");
            return {};
        },
        &streamedWarning);
    // Passes no place for the warning: the failed sync must still count as success when nobody
    // asks about it.
    auto unobserved = SafeFS::writeFile("third", "third", dir, 0644, 0, 0);
    SafeFS::setDirectorySyncForTesting(nullptr);
    EXPECT_TRUE(s.ok()) << s.error().description;
    EXPECT_TRUE(streamed.ok());
    EXPECT_TRUE(unobserved.ok());
    EXPECT_EQ(warning, "target was replaced, but syncing its folder failed: Input/output error");
    EXPECT_EQ(streamedWarning, "other was replaced, but syncing its folder failed: Input/output error");
    EXPECT_EQ(tr::testing::readFile(tmp.file("target")), "after");
    EXPECT_EQ(tr::testing::readFile(tmp.file("other")), "streamed");
    EXPECT_EQ(names(dir), (std::set<std::string>{"target", "other", "third"}));
}

// A cache file, and a state file whose change a crash may undo, are replaced
// like any other, minus the folder sync a durable write pays for.
TEST(SafeFSWrite, WritesThatMayRevertOnCrashDoNotSyncTheFolder) {
    using Writer = Status (*)(std::string_view, std::string_view, const SafeFS::Directory&, mode_t, uid_t, gid_t);
    const std::vector<std::pair<const char*, Writer>> writers = {
        {"cache file", &SafeFS::writeCacheFile},
        {"file without folder sync", &SafeFS::writeFileWithoutFolderSync},
    };
    // Both writers go through the same steps in a fresh folder: one valid write, one refused name,
    // then a durable write for comparison.
    for (const auto& [what, write] : writers) {
        SCOPED_TRACE(what);
        TempDir tmp;
        auto dir = open(tmp.path());
        ASSERT_TRUE(SafeFS::writeFile("before", "cache", dir, 0644, 0, 0).ok());
        // The hook captures nothing, so it counts in a static. That outlives a round, which is why
        // it is set to zero again for each writer.
        static std::atomic<int> syncs{0};
        syncs = 0;
        SafeFS::setDirectorySyncForTesting([](int) {
            ++syncs;
            return 0;
        });
        auto s = write("after", "cache", dir, 0600, 0, 0);
        auto refused = write("x", "../cache", dir, 0600, 0, 0);
        // Takes the count of the writes so far and resets it, so the durable write below is
        // counted alone and must give exactly 1.
        const int cacheSyncs = syncs.exchange(0);
        auto durable = SafeFS::writeFile("kept", "state", dir, 0600, 0, 0);
        SafeFS::setDirectorySyncForTesting(nullptr);
        ASSERT_TRUE(s.ok()) << s.error().description;
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(cacheSyncs, 0);
        EXPECT_TRUE(durable.ok());
        EXPECT_EQ(syncs.load(), 1);
        EXPECT_EQ(tr::testing::readFile(tmp.file("cache")), "after");
        struct stat st {};
        ASSERT_EQ(::stat(tmp.file("cache").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(names(dir), (std::set<std::string>{"cache", "state"}));
    }
}

TEST(SafeFSWrite, StreamingProducerFailureAbortsTheWrite) {
    TempDir tmp;
    auto dir = open(tmp.path());
    auto ok = SafeFS::writeFileStreaming("out", dir, 0600, 0, 0, [](SafeFS::Sink& sink) -> Status {
        for (int i = 0; i < 1000; ++i) sink.append(std::to_string(i) + "\n");
        return {};
    });
    ASSERT_TRUE(ok.ok());
    auto content = tr::testing::readFile(tmp.file("out"));
    // The numbers 0 to 999, each with a newline, make 3890 bytes in 1000 small pieces; the start
    // shows that they arrive in order.
    EXPECT_EQ(content.substr(0, 4), "0\n1\n");
    auto failed = SafeFS::writeFileStreaming("out", dir, 0600, 0, 0, [](SafeFS::Sink& sink) -> Status {
        sink.append("partial");
        // The producer fails after handing over some data. Its error must come back unchanged, and
        // the earlier content of "out" must stay, since the partial data never reaches that name.
        return Error{"producer", 7, "encoder gave up"};
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description, "encoder gave up");
    EXPECT_EQ(tr::testing::readFile(tmp.file("out")), content);
    EXPECT_EQ(names(dir), std::set<std::string>{"out"});
}

TEST(SafeFSWrite, ADirectoryTargetFailsTheCommit) {
    TempDir tmp;
    fs::create_directories(tmp.file("dir/inner"));
    auto s = SafeFS::writeFile("x", "dir", open(tmp.path()), 0644, 0, 0);
    ASSERT_FALSE(s.ok());
    // A file cannot be renamed over a directory, so the failure shows only at the last step. The
    // first 20 characters are compared and the system's reason is left open.
    EXPECT_EQ(s.error().description.substr(0, 20), "commit \"dir\" failed:");
    EXPECT_EQ(names(open(tmp.path())), std::set<std::string>{"dir"});
}

TEST(SafeFSRename, PassesLinuxFlagsThrough) {
    TempDir tmp;
    tr::testing::writeFile(tmp.file("a"), "A");
    tr::testing::writeFile(tmp.file("b"), "B");
    fs::create_directory(tmp.file("sub"));
    auto dir = open(tmp.path());
    auto sub = open(tmp.file("sub"));
    EXPECT_EQ(SafeFS::rename("a", dir, "b", dir, SafeFS::kRenameExclusive), EEXIST);
    // The result is an errno or nothing, and nothing means success. After the swap "a" holds "B",
    // which is why the file moved into "sub" below reads "B".
    EXPECT_EQ(SafeFS::rename("a", dir, "b", dir, SafeFS::kRenameSwap), std::nullopt);
    EXPECT_EQ(tr::testing::readFile(tmp.file("a")), "B");
    EXPECT_EQ(SafeFS::rename("a", dir, "moved", sub, 0), std::nullopt);
    EXPECT_EQ(tr::testing::readFile(tmp.file("sub/moved")), "B");
    EXPECT_EQ(SafeFS::rename("gone", dir, "x", dir, 0), ENOENT);
}

namespace {

// Reads the ACL through a descriptor. Without the numeric option, ids that have an account are
// printed by name, which does no harm when two texts from the same machine are compared.
std::string aclText(int fd) {
    acl_t acl = ::acl_get_fd(fd);
    if (!acl) return {};
    char* text = ::acl_to_any_text(acl, nullptr, ',', 0);
    std::string out = text ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return out;
}

}  // namespace

TEST(SafeFSMetadata, CopiesModeOwnerTimesXattrsAclAndFlags) {
    TempDir tmp;
    for (auto kind : {"file", "directory"}) {
        SCOPED_TRACE(kind);
        std::string src = tmp.file(std::string("src-") + kind), dst = tmp.file(std::string("dst-") + kind);
        if (std::string(kind) == "file") {
            tr::testing::writeFile(src, "s");
            tr::testing::writeFile(dst, "d");
        } else {
            fs::create_directory(src);
            fs::create_directory(dst);
        }
        UniqueFd from(::open(src.c_str(), O_RDONLY | O_CLOEXEC)), to(::open(dst.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(from && to);
        ASSERT_EQ(::fsetxattr(from.get(), "user.colour", "blue", 4, 0), 0);
        ASSERT_EQ(::fsetxattr(from.get(), "user.empty", "", 0, 0), 0);
        // An attribute found only on the destination. It must survive, as checked below: the copy
        // adds and overwrites attributes but does not remove others.
        ASSERT_EQ(::fsetxattr(to.get(), "user.only-on-destination", "x", 1, 0), 0);
        acl_t acl = ::acl_from_text("u::rwx,u:4242:r-x,g::r--,m::r-x,o::---");
        ASSERT_NE(acl, nullptr);
        ASSERT_EQ(::acl_set_fd(from.get(), acl), 0);
        ::acl_free(acl);
        ASSERT_EQ(::fchown(from.get(), 1111, 2222), 0);
        // Comes after the change of owner, because chown drops the set-user-ID bit from a regular
        // file. Setting the mode earlier would lose the 04000 checked below.
        ASSERT_EQ(::fchmod(from.get(), 04750), 0);
        // The two times differ in seconds and nanoseconds, so swapped or rounded values would be
        // noticed. They are set after the changes above.
        const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
        ASSERT_EQ(::futimens(from.get(), times), 0);
        int flags = FS_NODUMP_FL;
        ASSERT_EQ(::ioctl(from.get(), FS_IOC_SETFLAGS, &flags), 0);

        auto s = SafeFS::copyMetadata(from.get(), to.get());
        ASSERT_TRUE(s.ok()) << s.error().description;

        struct stat st{};
        ::fstat(to.get(), &st);
        EXPECT_EQ(st.st_mode & 07777, 04750u);
        EXPECT_EQ(st.st_uid, 1111u);
        EXPECT_EQ(st.st_gid, 2222u);
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
        EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
        char value[16];
        EXPECT_EQ(::fgetxattr(to.get(), "user.colour", value, sizeof value), 4);
        EXPECT_EQ(std::string(value, 4), "blue");
        // The call returns the length of the value, so 0 means present and empty, while a missing
        // attribute would give -1.
        EXPECT_EQ(::fgetxattr(to.get(), "user.empty", value, sizeof value), 0);
        EXPECT_EQ(::fgetxattr(to.get(), "user.only-on-destination", value, sizeof value), 1);
        EXPECT_EQ(aclText(to.get()), aclText(from.get()));
        EXPECT_NE(aclText(to.get()).find("user:4242:r-x"), std::string::npos) << aclText(to.get());
        int copied = 0;
        ASSERT_EQ(::ioctl(to.get(), FS_IOC_GETFLAGS, &copied), 0);
        // Tests the single bit, since the file system may set other flags of its own on either
        // inode.
        EXPECT_TRUE(copied & FS_NODUMP_FL);
    }
}

// A folder's default ACL decides what its new entries inherit; a restored
// folder that lost it would hand out other rights than the original.
TEST(SafeFSMetadata, CopiesAFoldersDefaultAcl) {
    TempDir tmp;
    const std::string src = tmp.file("src"), dst = tmp.file("dst");
    fs::create_directory(src);
    fs::create_directory(dst);
    acl_t acl = ::acl_from_text("u::rwx,u:4242:r-x,g::r-x,m::r-x,o::---");
    ASSERT_NE(acl, nullptr);
    // The default ACL is stored apart from the access ACL, so copying mode and access rights alone
    // would not carry it over.
    ASSERT_EQ(::acl_set_file(src.c_str(), ACL_TYPE_DEFAULT, acl), 0);
    ::acl_free(acl);
    UniqueFd from(::open(src.c_str(), O_RDONLY | O_CLOEXEC)), to(::open(dst.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(from && to);
    auto s = SafeFS::copyMetadata(from.get(), to.get());
    ASSERT_TRUE(s.ok()) << s.error().description;
    acl_t copied = ::acl_get_file(dst.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(copied, nullptr);
    char* text = ::acl_to_text(copied, nullptr);
    EXPECT_NE(std::string(text).find("user:4242:r-x"), std::string::npos) << text;
    ::acl_free(text);
    ::acl_free(copied);
    // A new file in the copy inherits it.
    tr::testing::writeFile(dst + "/new", "n");
    acl_t inherited = ::acl_get_file((dst + "/new").c_str(), ACL_TYPE_ACCESS);
    char* inheritedText = ::acl_to_text(inherited, nullptr);
    // The file is created without execute permission, so its mask may narrow what the entry
    // grants. The inherited entry for 4242 is still listed as r-x, and that is what is looked for.
    EXPECT_NE(std::string(inheritedText).find("user:4242:r-x"), std::string::npos) << inheritedText;
    ::acl_free(inheritedText);
    ::acl_free(inherited);
}

TEST(SafeFSMetadata, PlainSourceLeavesDestinationFlagsAndNeedsNoAcl) {
    TempDir tmp;
    tr::testing::writeFile(tmp.file("src"), "s");
    tr::testing::writeFile(tmp.file("dst"), "d");
    UniqueFd from(::open(tmp.file("src").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(tmp.file("dst").c_str(), O_RDONLY | O_CLOEXEC));
    ::fchmod(from.get(), 0604);
    // Set on the destination only. The source has no such flag, and the copy must not take this to
    // mean that the flag should be cleared.
    int flags = FS_NODUMP_FL;
    ASSERT_EQ(::ioctl(to.get(), FS_IOC_SETFLAGS, &flags), 0);
    ASSERT_TRUE(SafeFS::copyMetadata(from.get(), to.get()).ok());
    EXPECT_EQ(statOf(tmp.file("dst")).st_mode & 07777, 0604u);
    // Zero means that the file has only the three basic entries, so copying from a source without
    // an extended ACL must not create one.
    EXPECT_EQ(::acl_extended_fd(to.get()), 0);
    int after = 0;
    ::ioctl(to.get(), FS_IOC_GETFLAGS, &after);
    EXPECT_TRUE(after & FS_NODUMP_FL);
}

TEST(SafeFSMetadata, FailuresNameTheStep) {
    TempDir tmp;
    tr::testing::writeFile(tmp.file("src"), "s");
    UniqueFd from(::open(tmp.file("src").c_str(), O_RDONLY | O_CLOEXEC));
    // Gives the copy one attribute to write, so it reaches the step that a pipe cannot carry out
    // and the message can name that attribute.
    ASSERT_EQ(::fsetxattr(from.get(), "user.k", "v", 1, 0), 0);
    // A pipe holds no extended attributes.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    auto s = SafeFS::copyMetadata(from.get(), writeEnd.get());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().description.rfind("write extended attribute user.k to \"destination\" failed: ", 0), 0u)
        << s.error().description;
    // A descriptor of -1 fails at the first read, so the message must blame the source and not a
    // later step.
    auto closed = SafeFS::copyMetadata(-1, from.get());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().description, "read metadata of \"source\" failed: Bad file descriptor");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case { std::string in, out; };
    // ED A0 80 would encode a surrogate: A0 is not allowed after ED, so all three bytes are
    // replaced singly. E2 82 is a valid start cut short and becomes one mark. The literal is split
    // before "b" because a hex escape would take the letter as another digit.
    for (auto c : {Case{"plain", "plain"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"}, Case{"a\xFF" "b", "a\uFFFD" "b"},
                   Case{"\xE2\x82", "\uFFFD"}, Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                   Case{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, Case{"\xC0\xAF", "\uFFFD\uFFFD"}}) {
        EXPECT_EQ(decodeUTF8Lossy(c.in), c.out);
        // No input contains U+FFFD itself or needs repair while staying equal, so a string is
        // valid exactly when decoding leaves it unchanged.
        EXPECT_EQ(isValidUTF8(c.in), c.in == c.out);
    }
}

// A confined walk from a held folder stays below it, follows no link on the
// way and crosses no mount, whatever the path says.
TEST(SafeFSResolved, ConfinedWalkRefusesEscapesLinksAndMounts) {
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.file("root/dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.file("root/mnt").c_str(), 0755), 0);
    tr::testing::writeFile(tmp.file("root/dir/file"), "x");
    tr::testing::writeFile(tmp.file("outside"), "secret");
    ASSERT_EQ(::symlink("/", tmp.file("root/l").c_str()), 0);
    // Points at a file in the same folder, so following it would not leave the root. It must be
    // refused all the same, because the rule is about links and not only about escapes.
    ASSERT_EQ(::symlink("file", tmp.file("root/dir/lf").c_str()), 0);
    ASSERT_EQ(::mount("tmpfs", tmp.file("root/mnt").c_str(), "tmpfs", 0, nullptr), 0);
    tr::testing::writeFile(tmp.file("root/mnt/m"), "m");
    auto root = open(tmp.file("root"));
    struct Case {
        const char* path;
        int flags;
        int error;  // 0: opens
    };
    // Leaving the root, an absolute path and crossing a mount all give EXDEV, while a link gives
    // ELOOP wherever it stands in the path. The empty path opens the held folder itself.
    const Case cases[] = {
        {"dir/file", O_RDONLY, 0},
        {"dir", O_RDONLY | O_DIRECTORY, 0},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"../outside", O_RDONLY, EXDEV},
        {"dir/../../outside", O_RDONLY, EXDEV},
        {"/etc/passwd", O_RDONLY, EXDEV},
        {"l/etc/passwd", O_RDONLY, ELOOP},
        {"l", O_RDONLY | O_DIRECTORY, ELOOP},
        {"dir/lf", O_RDONLY, ELOOP},
        {"mnt/m", O_RDONLY, EXDEV},
        {"dir/missing", O_RDONLY, ENOENT},
    };
    for (const auto& c : cases) {
        auto fd = SafeFS::openResolved(root, c.path, c.flags, SafeFS::kResolveConfined);
        if (c.error == 0) {
            EXPECT_TRUE(fd.ok()) << c.path << ": " << (fd.ok() ? "" : fd.error().description);
        } else {
            ASSERT_FALSE(fd.ok()) << c.path;
            // The domain is checked as well, because the code can be compared with an errno only
            // when the error is a POSIX failure.
            EXPECT_TRUE(SafeFS::isPOSIXFailure(fd.error())) << c.path;
            EXPECT_EQ(fd.error().code, c.error) << c.path;
        }
    }
    // The last component is itself a link to a directory, so this shows that the rule also covers
    // the end of an absolute path.
    auto fromRoot = SafeFS::openDirectoryResolved(tmp.file("root/l"), SafeFS::kResolveNoSymlinks);
    ASSERT_FALSE(fromRoot.ok());
    EXPECT_EQ(fromRoot.error().code, ELOOP);
    EXPECT_TRUE(SafeFS::openDirectoryResolved(tmp.file("root/dir"), SafeFS::kResolveNoSymlinks).ok());
    ASSERT_EQ(::umount2(tmp.file("root/mnt").c_str(), MNT_DETACH), 0);
}

// A lease refuses an O_NONBLOCK open with EAGAIN until its holder gives it
// up or the break time runs out: that answer comes back at once, and is
// asked again only a bounded number of times where a rename could have
// raced the walk (through "..").
TEST(SafeFSResolved, AnOpenALeaseRefusesIsAnsweredAtOnce) {
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.file("root/dir").c_str(), 0755), 0);
    tr::testing::writeFile(tmp.file("root/dir/file"), "x");
    auto root = open(tmp.file("root"));
    tr::testing::HeldLease lease(tmp.file("root/dir/file"));
    ASSERT_TRUE(lease.held());
    // Both paths name the same leased file. The second goes through "..", where EAGAIN can also
    // mean a race with a rename and is tried again, so this path shows that the retries come to an
    // end.
    for (const char* path : {"dir/file", "dir/../dir/file"}) {
        auto fd = SafeFS::openResolved(root, path, O_RDONLY | O_NONBLOCK, SafeFS::kResolveConfined);
        ASSERT_FALSE(fd.ok()) << path;
        EXPECT_EQ(fd.error().code, EWOULDBLOCK) << path;
    }
}

TEST(SafeFSMetadata, ClearingSetIDKeepsTheOtherBitsAndDropsFileCapabilities) {
    TempDir tmp;
    tr::testing::writeFile(tmp.file("from"), "x");
    tr::testing::writeFile(tmp.file("to"), "");
    // Sets the set-user-ID, set-group-ID and sticky bits on top of 0755. Clearing the two set-ID
    // bits must leave 01755, so the sticky bit stays.
    ASSERT_EQ(::chmod(tmp.file("from").c_str(), 07755), 0);
    // A capability attribute of version 2 granting nothing; its presence is what counts.
    const unsigned char cap[20] = {0, 0, 0, 2};
    // Setting this attribute needs privilege and support from the file system, so a failure is
    // noted and the check below is skipped instead of failing the test.
    const bool hasCap = ::setxattr(tmp.file("from").c_str(), "security.capability", cap, sizeof cap, 0) == 0;
    UniqueFd from(::open(tmp.file("from").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(tmp.file("to").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(SafeFS::copyMetadata(from.get(), to.get(), SafeFS::MetadataOptions{.clearSetID = true}).ok());
    EXPECT_EQ(statOf(tmp.file("to")).st_mode & 07777, 01755u);
    if (hasCap) {
        EXPECT_LT(::getxattr(tmp.file("to").c_str(), "security.capability", nullptr, 0), 0);
    }
    // The same copy with default options brings the set-ID bits back, which shows that their loss
    // above came from the option.
    ASSERT_TRUE(SafeFS::copyMetadata(from.get(), to.get()).ok());
    EXPECT_EQ(statOf(tmp.file("to")).st_mode & 07777, 07755u);
}
