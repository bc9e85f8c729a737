// Under Xvfb, end to end: comparison windows run by an installed gui client
// against the installed helper on a btrfs fixture. Two snapshots with every
// kind of change, a trash folder and a name that is not UTF-8; the windows
// show the helper's rows; screenshots land in <build>/test-artifacts/app/.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/mounts/MountTable.hpp"

#include "app/ui/tests/ProbeOutput.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/SessionBus.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::app {
namespace {

using testing::probeLine;
using testing::probeLines;

TEST(ComparisonGui, WindowsShowTheHelpersRowsAgainstTheInstalledHelper) {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    const std::string probe =
        tr::testing::InstalledBuild::shared().addTestClient("gui", TESSARUNE_COMPARISON_PROBE);
    const std::string root = helper.root();
    const std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    const std::string artifacts = build + "/test-artifacts/app";
    struct Sweep {
        std::string root;
        ~Sweep() {
            for (const auto& e : tr::MountTable::read())
                if (e.mountPoint.starts_with(root + "/") && e.mountPoint.find("@snap-") != std::string::npos)
                    tr::testing::run({"umount", "-l", e.mountPoint});
        }
    } sweep{root};

    // A user who is no administrator reads the snapshots through the mounts
    // made for them: the volume's root must let them in before it is snapshotted.
    tr::testing::TemporaryAccount account;
    tr::testing::makeReachableByOthers(fixture.volume(), fixture.directory());
    // A session bus of its own: the reveal asks a file manager the probe serves there.
    // A runtime folder of its own: the sound client of its previews makes one.
    tr::testing::ProgramFolders programFolders;
    std::vector<std::string> argv = {"env", "TESSARUNE_ROOT=" + root, "QT_QPA_PLATFORM=xcb"};
    for (auto& variable : programFolders.environment()) argv.push_back(variable);
    argv.insert(argv.end(), {probe, helper.socketPath(), tr::testing::InstalledBuild::shared().helperExecutable(),
                             fixture.loopName(), fixture.subvolumeUUID(), root, artifacts,
                             build + "/platform/diskutil/diskutil", tr::testing::InstalledBuild::shared().prefix(),
                             fixture.topLevel(), std::to_string(account.uid())});
    auto r = tr::testing::run(tr::testing::underSessionBus(argv));
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_NE(probeLine(r.out, "snapA").find("ext-before"), std::string::npos) << "the older snapshot comes first";
    EXPECT_EQ(probeLine(r.out, "indexed-before"), "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "saw-progress"), "1") << r.out;
    EXPECT_EQ(probeLine(r.out, "indexed-after"), "1") << r.out;

    // The list shows exactly the helper's rows that no rule hides, in order.
    std::vector<std::string> expected;
    for (const auto& row : probeLines(r.out, "helper-row"))
        if (row.find("/.Trash-0") == std::string::npos) expected.push_back(row);
    EXPECT_EQ(probeLines(r.out, "shown"), expected) << r.out;
    EXPECT_FALSE(expected.empty());
    auto has = [&](const std::string& row) {
        return std::find(expected.begin(), expected.end(), row) != expected.end();
    };
    EXPECT_TRUE(has("added /docs/new.txt")) << r.out;
    EXPECT_TRUE(has("deleted /docs/gone.txt")) << r.out;
    EXPECT_TRUE(has("modified /docs/keep.txt")) << r.out;
    EXPECT_TRUE(has("moved /moved/to.txt")) << r.out;
    EXPECT_TRUE(has("replaced /swap")) << r.out;
    EXPECT_TRUE(has("modified /bad\xEF\xBF\xBD.txt")) << r.out;
    EXPECT_EQ(probeLine(r.out, "list-rows"), std::to_string(expected.size())) << r.out;
    EXPECT_NE(probeLine(r.out, "counts").find("hidden="), std::string::npos);
    EXPECT_EQ(probeLine(r.out, "counts").find("hidden=0"), std::string::npos) << "the trash folder is hidden";
    // The header counts the hidden trash rows; the typed path filter keeps
    // the rows whose path or old path holds it, in any case.
    EXPECT_EQ(probeLine(r.out, "ignore-label"), "Ignore (5)") << r.out;
    const size_t trashRows = probeLines(r.out, "helper-row").size() - expected.size();
    EXPECT_EQ(probeLine(r.out, "hidden-notice"), std::to_string(trashRows) + " hidden") << r.out;
    EXPECT_EQ(probeLine(r.out, "count-text"),
              std::to_string(expected.size()) + " of " + std::to_string(expected.size() + trashRows))
        << r.out;
    const auto searched = probeLines(r.out, "search-shown");
    auto found = [&](const std::string& row) { return std::find(searched.begin(), searched.end(), row) != searched.end(); };
    EXPECT_TRUE(found("added /docs/new.txt")) << r.out;
    EXPECT_TRUE(found("moved /moved/to.txt")) << r.out;
    EXPECT_FALSE(found("replaced /swap")) << r.out;
    for (const auto& row : searched) EXPECT_TRUE(has(row)) << row;
    EXPECT_EQ(probeLine(r.out, "overlay"), "1") << r.out;
    EXPECT_EQ(probeLine(r.out, "failed-page"), "1") << r.out;
    EXPECT_FALSE(probeLine(r.out, "failed-text").empty()) << r.out;
    EXPECT_EQ(probeLine(r.out, "no-request"), "1") << r.out;

    // The selection actions: the window's mounts pinned, the inspector,
    // previews by type, reveal with and without a file manager, restores.
    const std::pair<const char*, const char*> lines[] = {
        {"pinned", "1"},
        {"inspector-octal", "4755"},
        {"inspector-permissions", "-rwxr-xr-x"},
        {"inspector-several", "2 Files Selected"},
        {"preview-pic.png", "image"},
        {"preview-big.txt", "text truncated"},
        {"preview-doc.pdf", "pdf"},
        {"preview-tone.wav", "media"},
        {"preview-blob.xyz", "icon"},
        {"bad-name-alert", "Tessarune cannot open \u201C/bad\xEF\xBF\xBD.txt\u201D from the snapshot."},
        {"file-manager", "1"},
        {"restore-over", "1 leftovers=0"},
        {"tool-mode", "0755"},
        {"alias-link", "keep.txt"},
        {"restoring", "Restoring bulk\u2026"},
        {"cancelled-left", "0 leftovers=0"},
        {"remains", "1"},
    };
    for (const auto& [key, value] : lines) EXPECT_EQ(probeLine(r.out, key), value) << key << "\n" << r.out;
    // Restored by root, another user's file keeps its owner and group.
    EXPECT_EQ(probeLine(r.out, "tool-owner"), std::to_string(account.uid()) + ":4321") << r.out;
    EXPECT_NE(probeLine(r.out, "reveal-notice").find("remain mounted"), std::string::npos) << r.out;
    EXPECT_TRUE(probeLine(r.out, "reveal-shown").ends_with("/docs/gone.txt")) << r.out;
    EXPECT_TRUE(probeLine(r.out, "reveal-none").starts_with("No file manager could show ")) << r.out;
    EXPECT_TRUE(probeLine(r.out, "restore-new").starts_with("300 notice=Restored to ")) << r.out;
    EXPECT_TRUE(probeLine(r.out, "restore-new").ends_with("/probe-home/bulk-copy")) << r.out;

    // The same comparison as that user, offscreen.
    tr::testing::TempDir home("comparison-user-home");
    ::mkdir((home.path() + "/work").c_str(), 0755);
    tr::testing::writeFile(home.path() + "/work/mine", "their own");
    tr::testing::writeFile(home.path() + "/taken.txt", "already here");
    for (const auto& p : {home.path(), home.path() + "/work", home.path() + "/work/mine", home.path() + "/taken.txt"})
        ASSERT_EQ(::chown(p.c_str(), account.uid(), account.primaryGroup()), 0) << p;
    // The socket, the mounts and the user's own comparison artifacts below it.
    for (const std::string& p : {root, root + "/var", root + "/var/lib"}) ::chmod(p.c_str(), 0755);
    auto u = helper.runClient({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", "HOME=" + home.path(), probe, "user",
                               helper.socketPath(), tr::testing::InstalledBuild::shared().helperExecutable(),
                               probeLine(r.out, "request-key"), home.path()},
                              account.uid(), account.primaryGroup());
    ASSERT_EQ(u.status, 0) << u.out << u.err << helper.log();
    EXPECT_EQ(probeLine(u.out, "user-pinned"), "1") << u.out;
    EXPECT_EQ(probeLine(u.out, "user-mounts"), "2") << u.out;
    EXPECT_NE(probeLine(u.out, "user-over-alert").find("Permission denied"), std::string::npos) << u.out;
    EXPECT_EQ(probeLine(u.out, "user-over-kept"), "their own temporaries=0") << u.out;
    EXPECT_EQ(probeLine(u.out, "user-several"),
              "1 restored; 2 could not be restored.||/shared/secret.txt: Permission denied|/shared/taken.txt: A file "
              "already exists at the restore destination")
        << u.out;
    EXPECT_EQ(probeLine(u.out, "user-several-notice"), "Restored 1 file to " + home.path()) << u.out;

    for (const char* shot : {"comparison-progress.png", "comparison-tree.png", "comparison-list.png",
                             "comparison-filtering.png", "comparison-failed.png", "comparison-none.png",
                             "comparison-search.png", "comparison-inspector.png", "comparison-inspector-several.png",
                             "comparison-preview-image.png", "comparison-preview-text.png",
                             "comparison-preview-pdf.png", "comparison-restoring.png", "comparison-notice.png",
                             "comparison-alert.png"}) {
        struct stat st {};
        EXPECT_EQ(::stat((artifacts + "/" + shot).c_str(), &st), 0) << shot;
        EXPECT_GT(st.st_size, 0) << shot;
    }
}

}  // namespace
}  // namespace tr::app
