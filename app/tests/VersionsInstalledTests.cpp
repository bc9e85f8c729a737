// The version browser end to end: the installed helper on a btrfs fixture,
// an installed gui client under Xvfb, and a user who is no administrator.
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "shared/mounts/MountTable.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::testing {
namespace {

std::string field(const std::string& out, const std::string& key) { return outputField(out, key); }

// The probe installed as a gui client, the installed helper and a fixture
// volume with its mount table.
struct VersionsProbeRig {
    const std::string probe = InstalledBuild::shared().addTestClient("gui", TESSARUNE_VERSIONS_PROBE);
    BtrfsFixture volume;
    InstalledHelper helper;
    TempDir data;
    const std::string mountInfo;
    const std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    const std::string diskutil = build + "/platform/diskutil/diskutil";
    explicit VersionsProbeRig(const char* name)
        : data(name), mountInfo(fixtureMountTable(volume, data.file("mountinfo"))) {}

    // A root mode of the probe that saves screenshots: under Xvfb it draws on
    // the test's display, elsewhere offscreen.
    CommandResult runDrawing(const std::string& mode, const std::string& artifacts) {
        runChecked({"mkdir", "-p", artifacts});
        auto env = [](const char* name, const char* fallback) {
            const char* v = std::getenv(name);
            return std::string(name) + "=" + (v ? v : fallback);
        };
        return helper.runClient({"/usr/bin/env", env("QT_QPA_PLATFORM", "offscreen"), env("DISPLAY", ""),
                                 env("XAUTHORITY", ""), probe, mode, helper.socketPath(),
                                 InstalledBuild::shared().helperExecutable(), mountInfo, diskutil,
                                 volume.subvolumeUUID(), artifacts});
    }
};

TEST(VersionsInstalled, BrowseSearchTimelineAndWhatAnotherUserSees) {
    VersionsProbeRig rig("versions-probe");
    auto& [probe, volume, helper, data, mountInfo, build, diskutil] = rig;
    auto r = rig.runDrawing("browse", build + "/test-artifacts/app");
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(field(r.out, "selected"), "/Projects/plan.md") << r.out;
    EXPECT_EQ(field(r.out, "title"), "Version Control: " + std::string("vol")) << r.out;
    EXPECT_NE(field(r.out, "plan-versions").find("Content edited (+"), std::string::npos) << r.out;
    const std::string rows = field(r.out, "rows");
    EXPECT_NE(rows.find("/Projects/gone.txt(deleted)"), std::string::npos) << rows;
    EXPECT_NE(rows.find("/fresh.txt(new)"), std::string::npos) << rows;
    EXPECT_NE(rows.find("/draft.txt(deleted)"), std::string::npos) << rows;
    EXPECT_NE(field(r.out, "final-versions").find("Renamed from draft.txt"), std::string::npos) << r.out;
    EXPECT_NE(field(r.out, "search").find("/Projects/gone.txt(deleted)"), std::string::npos) << r.out;
    EXPECT_EQ(field(r.out, "tab-after-switch"), "/Projects/gone.txt expanded") << r.out;
    EXPECT_EQ(field(r.out, "screenshot"), "saved") << r.out;

    // A user who is no administrator: root's 0700 folder shows nothing inside.
    TemporaryAccount account;
    ::chmod(helper.root().c_str(), 0755);  // the socket below it
    ::chmod(data.path().c_str(), 0755);
    ::chmod(mountInfo.c_str(), 0644);
    makeReachableByOthers(volume.volume(), volume.directory());
    auto u = helper.runClient({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", "HOME=" + data.path(), probe, "hidden",
                               helper.socketPath(), InstalledBuild::shared().helperExecutable(), mountInfo, diskutil,
                               volume.subvolumeUUID()},
                              account.uid());
    ASSERT_EQ(u.status, 0) << u.out << u.err << helper.log();
    EXPECT_NE(field(u.out, "hidden-root").find("/Projects"), std::string::npos) << u.out;
    EXPECT_NE(field(u.out, "hidden-private"), "<missing hidden-private>") << u.out;
    EXPECT_EQ(field(u.out, "hidden-private").find("/private/key.txt"), std::string::npos) << u.out;
    EXPECT_EQ(field(u.out, "hidden-search"), "0") << u.out;
}

// The timeline's rows open versions through the window's mount leases: a
// preview's snapshot is mounted under the root's media folder and pinned, a
// folder against its previous version is compared by the index alone, and
// closing windows unmounts what only their leases held, and nothing made
// before.
TEST(VersionsInstalled, TheTimelineOpensAndComparesVersionsInLeasedMounts) {
    VersionsProbeRig rig("versions-open");
    auto& [probe, volume, helper, data, mountInfo, build, diskutil] = rig;
    auto r = helper.runClient({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", probe, "open", helper.socketPath(),
                               InstalledBuild::shared().helperExecutable(), mountInfo, diskutil,
                               volume.subvolumeUUID()});
    const std::string& out = r.out;
    ASSERT_EQ(r.status, 0) << out << r.err << helper.log();
    const std::string media = helper.root() + "/media/";
    const std::string before = field(out, "mounted-before");
    const std::string leased = field(out, "leased-path");
    EXPECT_EQ(before.rfind(media, 0), 0u) << out;
    EXPECT_EQ(leased.rfind(media, 0), 0u) << out;
    EXPECT_NE(leased, before) << out;
    EXPECT_EQ(field(out, "preview"), leased + "/docs/a.txt") << out;
    EXPECT_NE(field(out, "same-user-unmount").find("in use"), std::string::npos) << out;
    EXPECT_EQ(field(out, "revealed"), before + "/docs/a.txt") << out;
    // Counts and rows as the probe changed the folder: first to second adds
    // b.txt and rewrites a.txt; second to live adds c.txt, removes keep.txt
    // and rewrites a.txt.
    EXPECT_EQ(field(out, "with-previous"), "1 added · 0 removed · 1 modified|/a.txt /b.txt |") << out;
    const std::string leases = field(out, "with-previous-leases");
    EXPECT_EQ(leases.substr(0, leases.find(' ')), leases.substr(leases.rfind(' ') + 1)) << "the index compares";
    EXPECT_EQ(field(out, "with-current"), "1 added · 1 removed · 1 modified|/a.txt /c.txt /keep.txt |") << out;
    EXPECT_EQ(field(out, "shared-holders"), "2") << out;
    EXPECT_EQ(field(out, "after-first-close"), "second mounted") << out;
    EXPECT_EQ(field(out, "after-close"), "second unmounted, first mounted") << out;
    EXPECT_EQ(out.find("log="), std::string::npos) << out;
}

// A file deleted and put back by the helper's restore is present for every
// search of the application, and its timeline shows both of its lives.
TEST(VersionsInstalled, AFileThatCameBackIsPresentInEverySearchAndShowsBothLives) {
    VersionsProbeRig rig("versions-returned");
    auto r = rig.runDrawing("returned", rig.build + "/test-artifacts/app");
    const std::string& out = r.out;
    ASSERT_EQ(r.status, 0) << out << r.err << rig.helper.log();
    EXPECT_EQ(field(out, "restore"), "done present=yes") << out;
    EXPECT_NE(field(out, "palette").find("/doc5.txt(present)"), std::string::npos) << out;
    EXPECT_EQ(field(out, "palette").find("(deleted)"), std::string::npos) << out;
    EXPECT_EQ(field(out, "window-search"), "/doc5.txt(present) ") << out;
    EXPECT_EQ(field(out, "timeline-versions"), "2") << out;
    EXPECT_EQ(field(out, "timeline-current").rfind("Current|", 0), 0u) << out;
    EXPECT_EQ(field(out, "screenshot"), "saved") << out;
}

}  // namespace
}  // namespace tr::testing
