// Restores through the version timeline against the installed helper, by an
// installed gui-class probe: a copy placed beside the original and revealed,
// replacements with and without a safety snapshot, a job cancelled from its
// card and one followed across a tab switch, a job the helper never ran, and
// what a user who is no administrator can restore and drag out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/RestoreCopyPause.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;

std::string probe() {
    static std::string path = InstalledBuild::shared().addTestClient("gui", TESSARUNE_RESTORE_PROBE);
    return path;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A volume whose snapshot is indexed; the report edited since.
struct Rig {
    BtrfsFixture volume;
    InstalledHelper helper;
    std::string mount = volume.volume();

    Rig() {
        probe();  // installs the client and the folder a copy pause goes to
        fs::create_directories(mount + "/docs/folder");
        std::ofstream(mount + "/docs/report.pdf") << "the version";
        for (int i = 0; i < 40; ++i) std::ofstream(mount + "/docs/folder/f" + std::to_string(i)) << i;
        // A sticky folder shared by everyone, with a file that only root may replace.
        fs::create_directories(mount + "/shared");
        ::chmod((mount + "/shared").c_str(), 01777);
        std::ofstream(mount + "/shared/roots.txt") << "root's";
        ::chmod((mount + "/shared/roots.txt").c_str(), 0666);
        auto prepared = run({"prepare", volume.subvolumeUUID()});
        EXPECT_EQ(prepared.status, 0) << prepared.out << prepared.err << helper.log();
        std::ofstream(mount + "/docs/report.pdf") << "edited since";
    }
    CommandResult run(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt) {
        std::vector<std::string> argv = {"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", probe(), args[0],
                                         helper.socketPath(), InstalledBuild::shared().helperExecutable()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return helper.runClient(argv, user);
    }
    CommandResult pane(const std::string& action, const std::string& path, std::optional<uid_t> user = std::nullopt,
                       const std::string& folder = {}) {
        std::vector<std::string> args = {action, volume.subvolumeUUID(), mount, path};
        if (!folder.empty()) args.push_back(folder);
        return run(args, user);
    }
    bool has(const CommandResult& r, const std::string& line) const {
        return r.out.find(line + "\n") != std::string::npos;
    }
};

TEST(RestoreMonitorInstalled, ACopyIsPlacedBesideTheOriginalAndRevealedOnce) {
    Rig rig;
    auto r = rig.pane("copy", "/docs/report.pdf");
    ASSERT_EQ(r.status, 0) << r.out << r.err << rig.helper.log();
    EXPECT_TRUE(rig.has(r, "card=Restore complete")) << r.out;
    EXPECT_TRUE(rig.has(r, "message=Restored a copy next to the original.")) << r.out;
    EXPECT_TRUE(rig.has(r, "card-after=none")) << r.out;
    const std::string restored = outputField(r.out, "restored");
    EXPECT_TRUE(std::regex_match(restored, std::regex(rig.mount + R"(/docs/report \(from \d{4}-\d\d-\d\d \d\d\.\d\d\)\.pdf)")))
        << restored;
    EXPECT_TRUE(rig.has(r, "revealed-item=" + restored)) << r.out;
    EXPECT_EQ(r.out.find("revealed-item="), r.out.rfind("revealed-item=")) << "one reveal";
    EXPECT_EQ(contentOf(restored), "the version");
    EXPECT_EQ(contentOf(rig.mount + "/docs/report.pdf"), "edited since");
}

// Without a snapshot first: a safety snapshot, once indexed, would be the
// newest version of the file.
TEST(RestoreMonitorInstalled, ReplacingWithAndWithoutASafetySnapshot) {
    Rig rig;
    auto bare = rig.pane("replace-bare", "/docs/report.pdf");
    ASSERT_EQ(bare.status, 0) << bare.out << bare.err << rig.helper.log();
    EXPECT_TRUE(rig.has(bare, "message=Original replaced with the selected version.")) << bare.out;
    EXPECT_TRUE(rig.has(bare, "error=")) << bare.out;
    EXPECT_FALSE(rig.has(bare, "revealed-item=")) << "a replace reveals nothing";
    EXPECT_EQ(contentOf(rig.mount + "/docs/report.pdf"), "the version");
    const std::string one = outputField(bare.out, "snapshots");
    EXPECT_EQ(one.find(' '), one.size() - 1) << "no new snapshot: " << one;

    std::ofstream(rig.mount + "/docs/report.pdf") << "edited again";
    auto safe = rig.pane("replace-safe", "/docs/report.pdf");
    ASSERT_EQ(safe.status, 0) << safe.out << safe.err << rig.helper.log();
    EXPECT_TRUE(rig.has(safe, "message=Original replaced with the selected version.")) << safe.out;
    EXPECT_EQ(contentOf(rig.mount + "/docs/report.pdf"), "the version");
    EXPECT_NE(outputField(safe.out, "snapshots").find("PreRestore"), std::string::npos) << safe.out;
}

TEST(RestoreMonitorInstalled, CancelAndAHiddenTimelineDuringASlowedCopy) {
    Rig rig;
    CopyPause pause(100);
    auto cancelled = rig.pane("cancel", "/docs/folder");
    ASSERT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err << rig.helper.log();
    EXPECT_TRUE(rig.has(cancelled, "card=Restore cancelled")) << cancelled.out;
    EXPECT_TRUE(rig.has(cancelled, "message=")) << cancelled.out;
    EXPECT_TRUE(rig.has(cancelled, "error=")) << cancelled.out;

    auto shown = rig.pane("hide-show", "/docs/folder");
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err << rig.helper.log();
    EXPECT_TRUE(rig.has(shown, "hidden-card-moved=no")) << shown.out;
    EXPECT_TRUE(rig.has(shown, "card=Restore complete")) << shown.out;
    EXPECT_TRUE(rig.has(shown, "message=Restored a copy next to the original.")) << shown.out;
}

// The helper's "Unknown restore job" reaches the monitor as the helper's own
// error, so following ends at once rather than after six reconnect attempts.
TEST(RestoreMonitorInstalled, AJobTheHelperNeverRanClearsTheCard) {
    Rig rig;
    auto r = rig.run({"follow", "6F1D3C9E-2B7A-4E21-9C55-0D4B8A7E1F20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << rig.helper.log();
    EXPECT_TRUE(rig.has(r, "card=none")) << r.out;
    EXPECT_TRUE(rig.has(r, "error=Unknown restore job")) << r.out;
}

// A user who is no administrator: root's file in a sticky folder stays as it
// is, and a dragged-out version is the user's own copy.
TEST(RestoreMonitorInstalled, AnotherUserReplacesNothingOfRootsAndDragsOutACopyOfTheirOwn) {
    Rig rig;
    TemporaryAccount account;
    ::chmod(rig.helper.root().c_str(), 0755);  // the socket below it
    makeReachableByOthers(rig.volume.volume(), rig.volume.directory());
    ::chmod((rig.mount + "/docs").c_str(), 0755);
    ::chmod((rig.mount + "/docs/report.pdf").c_str(), 0644);
    std::ofstream(rig.mount + "/shared/roots.txt") << "root's, edited";

    auto refused = rig.pane("replace-bare", "/shared/roots.txt", account.uid());
    ASSERT_EQ(refused.status, 0) << refused.out << refused.err << rig.helper.log();
    EXPECT_NE(outputField(refused.out, "error").find("You do not have permission to replace this item"),
              std::string::npos)
        << refused.out;
    EXPECT_TRUE(rig.has(refused, "message=")) << refused.out;
    EXPECT_EQ(contentOf(rig.mount + "/shared/roots.txt"), "root's, edited");

    TempDir drop("drag-out");
    ::chown(drop.path().c_str(), account.uid(), account.primaryGroup());
    makeReachableByOthers(drop.path(), drop.path());
    auto dragged = rig.pane("drag", "/docs/report.pdf", account.uid(), drop.path());
    ASSERT_EQ(dragged.status, 0) << dragged.out << dragged.err << rig.helper.log();
    EXPECT_TRUE(rig.has(dragged, "cp=0")) << dragged.out;
    EXPECT_TRUE(std::regex_match(outputField(dragged.out, "dragged"),
                                 std::regex(R"(file:///.*@snap-\d+/docs/report\.pdf)")))
        << dragged.out;
    const std::string copy = drop.path() + "/report.pdf";
    struct stat st {};
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << dragged.out;
    EXPECT_EQ(st.st_uid, account.uid());
    EXPECT_EQ(contentOf(copy), "the version");
    EXPECT_EQ(contentOf(rig.mount + "/docs/report.pdf"), "edited since");
}

}  // namespace
}  // namespace tr::testing
