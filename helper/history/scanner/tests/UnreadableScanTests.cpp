// Unreadable folders and entries, met by a scan that runs as an ordinary
// user: a forked child drops to a temporary account and reports back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "helper/history/scanner/SnapshotScanner.hpp"
#include "helper/log/HelperLog.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::history {
namespace {

namespace fs = std::filesystem;
using tr::testing::TemporaryAccount;
using tr::testing::TempDir;
using tr::testing::writeFile;

// Builds a small tree with one folder that cannot be opened and one that can be listed but not
// searched, then scans it without privileges. The fixture sets the modes, a forked child drops its
// ids and scans, and the result and log come back through two files that the parent parses into
// one record. The tests compare that record with skipping on and off. Dropping the ids needs a
// privileged test process.
struct Report {
    std::vector<std::string> paths;  // sorted
    std::string error;               // description of a failed scan
    std::string log;                 // helper-log lines of the scan
};

// Scans `root` as `account` in a forked child, lines going to the helper
// log (so the levels show), and reads back what the child saw.
Report scanAs(const TemporaryAccount& account, const std::string& root, bool skipUnreadable, bool parallel) {
    TempDir out;
    const std::string result = out.file("result"), log = out.file("log");
    pid_t child = ::fork();
    if (child == 0) {
        // Both files are opened before the ids are dropped: access is checked at open, so the
        // child can still write to them as the other account.
        int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int resultFd = ::open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The order matters: groups go first and the user id last, because a process that has
        // given up its user id may no longer change its groups.
        if (logFd < 0 || resultFd < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(account.primaryGroup(), account.primaryGroup(), account.primaryGroup()) != 0 ||
            ::setresuid(account.uid(), account.uid(), account.uid()) != 0)
            ::_exit(3);
        HelperLog::testing::setOutput(logFd, false);
        ScanOptions options;
        options.skipUnreadable = skipUnreadable;
        options.parallel = parallel;
        auto r = SnapshotScanner::forHelperLog().scan(root, options);
        std::string text;
        if (r.ok()) {
            r->forEachEntry([&](const SnapshotIndex::Entry& e) { text += "E " + e.path + "\n"; });
        } else {
            text = "X " + r.error().domain + " " + std::to_string(r.error().code) + " " + r.error().description + "\n";
        }
        // A short write counts as failure, so a cut-off list cannot pass for a complete one. The
        // child leaves by _exit, so it never returns into the test runner it was forked from.
        const bool written = ::write(resultFd, text.data(), text.size()) == ssize_t(text.size());
        ::_exit(written ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    Report rep;
    std::istringstream in(tr::testing::readFile(result));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("E ", 0) == 0) rep.paths.push_back(line.substr(2));
        if (line.rfind("X ", 0) == 0) rep.error = line.substr(2);
    }
    std::sort(rep.paths.begin(), rep.paths.end());
    if (fs::exists(log)) rep.log = tr::testing::readFile(log);
    return rep;
}

class UnreadableScanTest : public ::testing::Test {
protected:
    // Also called in the middle of a test to put the modes back, so each step must work on a tree
    // that already exists.
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);
        root_ = dir_.file("tree");
        fs::create_directories(root_ + "/open/inner");
        writeFile(root_ + "/open/inner/a", "a");
        fs::create_directories(root_ + "/closed/hidden");
        writeFile(root_ + "/closed/f", "f");
        fs::create_directories(root_ + "/listonly");
        writeFile(root_ + "/listonly/only", "o");
        ::chmod(root_.c_str(), 0755);
        ::chmod((root_ + "/closed").c_str(), 0700);
        ::chmod((root_ + "/listonly").c_str(), 0744);
    }
    TemporaryAccount account_;
    TempDir dir_;
    std::string root_;
};

TEST_F(UnreadableScanTest, SkippedAndCounted) {
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "single");
        const Report r = scanAs(account_, root_, true, parallel);
        ASSERT_EQ(r.error, "");
        // Both folders keep their own entries; nothing inside them is listed.
        EXPECT_EQ(r.paths, (std::vector<std::string>{"/", "/closed", "/listonly", "/open", "/open/inner", "/open/inner/a"}));
        // The closed folder counts once: its file and subfolder cannot even be listed, so they add
        // nothing. The name "only" can be listed but not examined, so it counts as an entry.
        const std::string summary =
            "scanner: bulk enumeration fell back to readdir for 2 directories, 0 dataless (evicted) treated as empty, "
            "1 unreadable directory skipped (first: " + root_ + "/closed), 1 unreadable entry skipped (first: " +
            root_ + "/listonly/only) under " + root_;
        EXPECT_NE(r.log.find("[WARN ]"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(summary), std::string::npos) << r.log;
    }
}

TEST_F(UnreadableScanTest, FailsWithThePOSIXTextWithoutSkipping) {
    struct Case {
        const char* name;
        // With 0755 on this folder only one obstacle is left, so the expected error does not
        // depend on which folder the scan meets first.
        std::string hide;  // the other unreadable folder, made readable
        std::string text;
    };
    const Case cases[] = {
        {"closed folder", "/listonly", "open " + root_ + "/closed: Permission denied"},
        {"folder without search right", "/closed", "lstat " + root_ + "/listonly/only: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod((root_ + c.hide).c_str(), 0755);
        const Report r = scanAs(account_, root_, false, true);
        EXPECT_EQ(r.error, "NSPOSIXErrorDomain 13 " + c.text);
        EXPECT_TRUE(r.paths.empty());
        // Closes the folder opened for this case; otherwise the second case would find both
        // folders readable and no error.
        SetUp();
    }
    // The root itself is never skipped.
    ::chmod(root_.c_str(), 0700);
    const Report r = scanAs(account_, root_, true, false);
    EXPECT_EQ(r.error, "NSPOSIXErrorDomain 13 open " + root_ + ": Permission denied");
}

}  // namespace
}  // namespace tr::history
