// trune diff from the installed tool through the installed helper, on a
// volume with one change of every kind between two snapshots.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;

const std::string kDiffVolume = "diffvol" + std::to_string(::getpid());

BtrfsFixture::Options diffVolumeOptions() {
    BtrfsFixture::Options o;
    o.subvolume = kDiffVolume;
    return o;
}

struct DiffTrune {
    BtrfsFixture volume{diffVolumeOptions()};
    InstalledHelper helper;

    CommandResult operator()(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt) {
        args.insert(args.begin(), InstalledBuild::shared().prefix() + "/bin/trune");
        return helper.runClient(args, user);
    }
    // The snapshot's full name, from the one line "<volume>@<name>".
    std::string take(const std::string& label) {
        auto r = (*this)({"snapshot", kDiffVolume + "@" + label});
        EXPECT_EQ(r.status, 0) << r.err << helper.log();
        auto line = r.out.substr(0, r.out.find('\n'));
        return line.substr(line.find('@') + 1);
    }
    std::string at(const std::string& relative) const { return volume.volume() + "/" + relative; }
    void write(const std::string& relative, const std::string& content) {
        fs::create_directories(fs::path(at(relative)).parent_path());
        writeFile(at(relative), content);
    }
};

#define EXPECT_RUN(result, status_, out_, err_)                          \
    do {                                                                 \
        auto r_ = (result);                                              \
        EXPECT_EQ(r_.status, status_) << r_.out << r_.err;               \
        EXPECT_EQ(r_.out, out_);                                         \
        EXPECT_EQ(r_.err, err_);                                         \
    } while (0)

TEST(InstalledDiff, EveryFormatBothOrdersFullScanAndPerUser) {
    TemporaryAccount account;
    DiffTrune trune;
    // The account must reach the volume, and its artifact folder below the helper's root.
    makeReachableByOthers(trune.volume.volume(), trune.volume.directory());
    ::chmod(trune.helper.root().c_str(), 0755);
    trune.write("docs/mod.txt", "one");
    trune.write("deleted.txt", "x");
    trune.write("old.txt", "moves");
    trune.write("rep", "a file, then a folder");
    fs::create_directories(trune.at("closed"));
    ::chmod(trune.at("closed").c_str(), 0700);
    const std::string a = trune.take("a");
    trune.write("docs/mod.txt", "one, and more");
    trune.write("added.txt", "new");
    fs::remove(trune.at("deleted.txt"));
    fs::rename(trune.at("old.txt"), trune.at("docs/new.txt"));
    fs::remove(trune.at("rep"));
    fs::create_directories(trune.at("rep"));
    trune.write("closed/secret.txt", "hidden from the account");
    const std::string b = trune.take("b");
    const std::string c = trune.take("c");  // nothing changed since b

    const std::string A = kDiffVolume + "@" + a, B = kDiffVolume + "@" + b, C = kDiffVolume + "@" + c;
    const std::string summary = "\n# +2 added, -1 deleted, ~1 modified, \u21BB1 replaced, \u21921 moved\n";
    const std::string unified = "--- " + a + "\n+++ " + b + "\n@@ -1,4 +1,5 @@\n"
                                "+/added.txt\n"
                                "+/closed/secret.txt\n"
                                "-/deleted.txt\n"
                                "-/docs/mod.txt\n+/docs/mod.txt\n"
                                "-/old.txt\n+/docs/new.txt\n"
                                "-/rep\n+/rep\n";
    // Standard error is a pipe here: no spinner and no progress line.
    EXPECT_RUN(trune({"diff", A, B}), 0, unified, summary);
    EXPECT_RUN(trune({"diff", B, A}), 0, unified, summary);
    EXPECT_RUN(trune({"diff", "--full", B, A}), 0, unified, summary);
    EXPECT_NE(trune.helper.log().find(", FULL SCAN)"), std::string::npos);
    EXPECT_RUN(trune({"diff", "--format=zfs", A, B}), 0,
               "+  /added.txt\n+  /closed/secret.txt\n-  /deleted.txt\nM  /docs/mod.txt\n"
               "R  /old.txt -> /docs/new.txt\nX  /rep\n",
               "");
    EXPECT_RUN(trune({"diff", "--format=tree", A, B}), 0,
               "+ added.txt\nclosed/\n  + secret.txt\n- deleted.txt\ndocs/\n  M mod.txt\n  R new.txt\nX rep\n", "");
    for (const char* format : {"--format=zfs", "--format=tree"})
        EXPECT_RUN(trune({"diff", format, B, C}), 0, "", "# no differences\n");
    EXPECT_RUN(trune({"diff", B, C}), 0, "--- " + b + "\n+++ " + c + "\n", "\n# No filesystem differences\n");

    // The account cannot read the closed folder, so its change is not theirs
    // to see. /var/lib is searchable by everyone on a real system.
    ::chmod(trune.helper.under("/var/lib").c_str(), 0755);
    EXPECT_RUN(trune({"diff", "--format=zfs", A, B}, account.uid()), 0,
               "+  /added.txt\n-  /deleted.txt\nM  /docs/mod.txt\nR  /old.txt -> /docs/new.txt\nX  /rep\n", "");
    // The newer first: root's lines less the hidden one.
    auto roots = trune({"diff", "--format=zfs", B, A});
    ASSERT_EQ(roots.status, 0) << roots.err;
    std::string shown;
    std::istringstream lines(roots.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("/closed/") == std::string::npos) shown += line + "\n";
    EXPECT_NE(shown, roots.out);
    EXPECT_RUN(trune({"diff", "--format=zfs", B, A}, account.uid()), 0, shown, "");
}

TEST(InstalledDiff, OnATerminalTheIndexProgressShows) {
    DiffTrune trune;
    trune.write("kept.txt", "x");
    const std::string a = trune.take("a");
    trune.write("added.txt", "y");
    const std::string b = trune.take("b");
    const std::string command =
        InstalledBuild::shared().prefix() + "/bin/trune diff --full " + kDiffVolume + "@" + a + " " + kDiffVolume + "@" + b;
    // script gives the command a terminal for both outputs.
    auto r = trune.helper.runClient({"/usr/bin/script", "-qfec", command, "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The scan's pushes from the helper end with a finished progress line
    // (the spinner may not get to draw before the first push arrives).
    EXPECT_NE(r.out.find("\r\x1b[KIndexing\u2026 done\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("+/added.txt"), std::string::npos) << r.out;
}

TEST(InstalledDiff, UsageAndHelperErrors) {
    DiffTrune trune;
    const std::string a = trune.take("a");
    const std::string A = kDiffVolume + "@" + a;
    EXPECT_RUN(trune({"diff", A}), 64, "", "diff: <volume>@<a> <volume>@<b> [--format=unified|zfs|tree] required\n");
    EXPECT_RUN(trune({"diff", "--format=ZFS", A, A}), 64, "", "diff: --format must be unified|zfs|tree\n");
    EXPECT_RUN(trune({"diff", A, kDiffVolume + "@nosuch"}), 1, "", "error: One or both snapshots not found on this volume\n");
    EXPECT_RUN(trune({"diff", A, A}), 1, "", "error: Refusing to diff a snapshot with itself\n");
}

}  // namespace
}  // namespace tr::testing
