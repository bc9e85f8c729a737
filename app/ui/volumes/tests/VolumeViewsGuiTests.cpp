// Under Xvfb, end to end: the volume views in a test host window, run by an
// installed gui client against the installed helper on a btrfs fixture.
// The client selects the fixture volume, switches tracking and automatic
// snapshots, saves the schedule sheet, adds a volume with "+" and moves its
// mount point away and back; screenshots land in <build>/test-artifacts/app/.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/mounts/MountTable.hpp"

#include "app/ui/tests/ProbeOutput.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using testing::probeLine;

TEST(VolumeViewsGui, DriveTheViewsAgainstTheInstalledHelper) {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    const std::string probe = tr::testing::InstalledBuild::shared().addTestClient("gui", TESSARUNE_VOLUME_PROBE);
    const std::string root = helper.root();
    tr::testing::runChecked({"mkdir", "-p", root + "/etc", root + "/mnt/moved", root + "/media"});
    const std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    const std::string artifacts = build + "/test-artifacts/app";
    // Whatever the client mounted inside the root goes before the fixture.
    struct Sweep {
        std::string root;
        ~Sweep() {
            for (const char* p : {"/mnt/moved", "/media/added"}) tr::testing::run({"umount", "-l", root + p});
            // Snapshots the table mounted, should the probe stop before its unmount.
            for (const auto& e : tr::MountTable::read())
                if (e.mountPoint.starts_with(root + "/") && e.mountPoint.find("@snap-") != std::string::npos)
                    tr::testing::run({"umount", "-l", e.mountPoint});
        }
    } sweep{root};

    std::vector<std::string> argv = {"env",
                                     "TESSARUNE_ROOT=" + root,
                                     "QT_QPA_PLATFORM=xcb",
                                     probe,
                                     helper.socketPath(),
                                     tr::testing::InstalledBuild::shared().helperExecutable(),
                                     fixture.loopName(),
                                     fixture.subvolumeUUID(),
                                     root,
                                     artifacts,
                                     build + "/platform/diskutil/diskutil",
                                     tr::testing::InstalledBuild::shared().prefix()};
    auto r = tr::testing::run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(probeLine(r.out, "selected"), fixture.subvolumeUUID()) << r.out;
    // The panel has a row per listed volume (the fixture's top level and its subvolume).
    EXPECT_NE(probeLine(r.out, "panel-rows"), "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "panel-rows"), probeLine(r.out, "panel-volumes")) << r.out;
    // Before the licence is accepted nothing in the panel acts: its button,
    // Ctrl+Shift+S and the monitoring switch are off, and pressed anyway
    // they take no snapshot and store no setting.
    EXPECT_EQ(probeLine(r.out, "panel-before-licence-enabled"), "---") << r.out;
    EXPECT_EQ(probeLine(r.out, "panel-before-licence-snapshots"), "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "panel-before-licence-monitoring"), "unchanged") << r.out;
    EXPECT_EQ(probeLine(r.out, "after-tracking-off").substr(0, 25), "tracked:false enabled:0 d") << r.out;
    EXPECT_EQ(probeLine(r.out, "after-tracking-on").substr(0, 24), "tracked:true enabled:0 d") << r.out;
    EXPECT_EQ(probeLine(r.out, "after-automatic-switch").substr(0, 24), "tracked:true enabled:1 d") << r.out;
    EXPECT_EQ(probeLine(r.out, "configure-hit"), "button") << "something lies over the card's Configure button";
    EXPECT_EQ(probeLine(r.out, "configure-visible"), "yes") << r.out;
    EXPECT_EQ(probeLine(r.out, "after-sheet"), "tracked:true enabled:1 daily:0 lowSpace:12000000000") << r.out;
    EXPECT_EQ(probeLine(r.out, "added").substr(0, fixture.loopName().size() + 1), fixture.loopName() + "s") << r.out;
    EXPECT_EQ(probeLine(r.out, "moved"), root + "/mnt/moved") << r.out;
    EXPECT_EQ(probeLine(r.out, "default"), root + "/media/added") << r.out;
    // The snapshot table on the same volume.
    EXPECT_EQ(probeLine(r.out, "expiring"), "Safety|0") << r.out;
    EXPECT_EQ(probeLine(r.out, "kept"), "Manual|1") << r.out;
    EXPECT_EQ(probeLine(r.out, "tag-set"), "release 1") << r.out;
    EXPECT_EQ(probeLine(r.out, "tag-edited"), "release 2") << r.out;
    EXPECT_NE(probeLine(r.out, "tag-cleared").substr(0, 1), "r") << r.out;
    EXPECT_EQ(probeLine(r.out, "protected"), "1") << r.out;
    EXPECT_EQ(probeLine(r.out, "unprotected"), "1") << r.out;
    EXPECT_EQ(probeLine(r.out, "mounted"), "1") << r.out;
    EXPECT_EQ(probeLine(r.out, "unmounted"), "1") << r.out;
    EXPECT_EQ(probeLine(r.out, "selection-after-eject"), "kept") << r.out;
    EXPECT_EQ(probeLine(r.out, "compare").substr(0, 30), "com.brambleoak.tessarune.diff ") << r.out;
    EXPECT_EQ(probeLine(r.out, "deleted-after-first"), "0") << r.out;
    EXPECT_EQ(probeLine(r.out, "deleted-after-second"), "1") << r.out;
    for (const char* shot : {"volume-window.png", "schedule-sheet.png", "add-volume-sheet.png",
                             "change-mount-sheet.png", "volume-window-after.png", "menu-bar-panel.png",
                             "menu-bar-panel-before-licence.png", "create-sheet.png", "tag-editor.png",
                             "snapshot-table.png", "snapshot-menu.png", "snapshot-search-empty.png", "delete-confirm-first.png", "delete-confirm-second.png"}) {
        struct stat st {};
        EXPECT_EQ(::stat((artifacts + "/" + shot).c_str(), &st), 0) << shot;
        EXPECT_GT(st.st_size, 0) << shot;
    }
}

}  // namespace
}  // namespace tr::app
