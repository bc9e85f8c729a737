/*
 * Checks where the product's files are placed, how the user's home is chosen, and that a symbolic
 * link's target is read whole or not at all. The path tests change state shared by the whole
 * process, the root override and HOME, and put it back at their end so that later tests see the
 * usual values. The link test works on a real link in a temporary folder of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shared/core/Paths.hpp"
#include "shared/core/ReadLink.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;

TEST(Paths, EveryLocationLivesUnderTheRoot) {
    // The trailing slash is deliberate: the expected paths have a single slash after tr-root, so
    // the root's own slash must not be doubled.
    paths::setRootForTesting("/tmp/tr-root/");
    struct Case { std::string got; const char* want; };
    for (auto c : std::vector<Case>{
             {paths::stateDirectory(), "/tmp/tr-root/var/lib/com.brambleoak.Tessarune"},
             {paths::supportDirectory(), "/tmp/tr-root/var/lib/Tessarune"},
             {paths::diffCacheDirectory(), "/tmp/tr-root/var/lib/Tessarune/diff-cache"},
             {paths::helperLogFile(), "/tmp/tr-root/var/log/com.brambleoak.tessarune.helper.log"},
             {paths::helperMountsDirectory(), "/tmp/tr-root/run/com.brambleoak.tessarune/mounts"},
             {paths::userMountsDirectory(), "/tmp/tr-root/media"},
             {paths::commandLinkDirectory(), "/tmp/tr-root/usr/local/bin"},
             {paths::helperSocket(), "/tmp/tr-root/run/com.brambleoak.tessarune.helper.sock"},
             {paths::fstab(), "/tmp/tr-root/etc/fstab"},
             {paths::usersDirectory(), "/tmp/tr-root/home"}}) {
        EXPECT_EQ(c.got, c.want);
    }
    // An empty root brings back the plain system paths; without this, later tests in the process
    // would still get paths under /tmp/tr-root.
    paths::setRootForTesting("");
    EXPECT_EQ(paths::stateDirectory(), "/var/lib/com.brambleoak.Tessarune");
}

// A target that fills the buffer may have been cut: refused, never returned
// shortened; one byte less is read whole.
TEST(ReadLink, ATargetThatFillsTheBufferIsRefusedNotCut) {
    tr::testing::TempDir dir;
    const std::string target(20, 'x');
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    std::string out = "untouched";
    EXPECT_EQ(readLinkAt(AT_FDCWD, dir.file("link").c_str(), out, target.size()), ENAMETOOLONG);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(readLinkAt(AT_FDCWD, dir.file("link").c_str(), out, target.size() + 1), 0);
    EXPECT_EQ(out, target);
    EXPECT_EQ(readLinkAt(AT_FDCWD, dir.file("missing").c_str(), out), ENOENT);
}

// Only an absolute $HOME counts; otherwise the account's home, so a relative
// or empty value never puts user data under the working folder.
TEST(Paths, CurrentUserHomeTakesAnAbsoluteHomeElseTheAccounts) {
    const char* saved = std::getenv("HOME");
    const std::string original = saved ? saved : "";
    ::setenv("HOME", "/srv/someone", 1);
    EXPECT_EQ(paths::currentUserHome(), "/srv/someone");
    ::unsetenv("HOME");
    // With HOME unset this is the account's own home, the answer each unusable value below must
    // also give.
    const std::string account = paths::currentUserHome();
    EXPECT_EQ(account.front(), '/');
    for (const char* value : {"", "relative/home", "~"}) {
        ::setenv("HOME", value, 1);
        EXPECT_EQ(paths::currentUserHome(), account) << '"' << value << '"';
    }
    // An unset HOME is removed again, not left behind as an empty string.
    if (saved) ::setenv("HOME", original.c_str(), 1);
    else ::unsetenv("HOME");
}
