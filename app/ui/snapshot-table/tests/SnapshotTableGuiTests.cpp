// What users see of the snapshot table under X: the kinds, tags, badges,
// mounted dot and index states of a scripted volume, the empty volume and
// the blocking overlay, saved as screenshots.
#include <QLineEdit>
#include <QTableView>

#include <gtest/gtest.h>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/snapshot-table/SnapshotTableView.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

// Builds one btrfs volume with five snapshot records that differ in name, age, protection, tag and
// index state, draws it in a shown view, and saves one picture for each of three host states: the
// filled list, a blocking operation and an empty list. The first list is in the host before the
// view exists; later changes go through the host's setters, with events processed before each
// grab. The assertions cover only the mounted row, the overlay's visibility and the saving of the
// files, so the drawing itself is judged from the pictures.
TEST(SnapshotTableGui, KindsTagsBadgesMountsAndOverlays) {
    guiApplication();
    testing::FakeVolumeViews views;
    auto& host = views.host;
    volumes::APFSVolume v;
    v.id = "5E1F2A3B-0000-4000-8000-00000000AB12";
    v.name = "work";
    v.fileSystemKind = "btrfs";
    views.show(v);

    const Date now = Date::fromTimePoint(views.clock.now());
    auto rec = [&](std::string name, uint64_t xid, double ago) {
        protocol::SnapshotRecord r;
        r.name = std::move(name);
        r.xid = xid;
        r.createdAt = now.adding(-ago);
        // The size grows with the xid so that the rows differ: xid 9 gives 13,500,000 bytes.
        r.reclaimSizeBytes = 1'500'000 * xid;
        return r;
    };
    const std::string P = "com.brambleoak.Tessarune.";
    auto stamp = [&](double ago) { return SnapshotNameInfo::formatTimestamp(now.adding(-ago)); };
    std::vector<protocol::SnapshotRecord> list = {
        rec(P + "auto.hourly." + stamp(600), 9, 600),
        rec(P + "manual." + stamp(4000) + ".before upgrade", 8, 4000),
        rec(P + "safety." + stamp(90000), 7, 90000),
        rec("org.example.Backup.daily.42", 6, 200000),
        rec(P + "manual." + stamp(3e6), 5, 3e6),
    };
    list[1].isProtected = true;
    list[1].tag = "release\nnotes";
    list[3].isProtected = list[3].isAutoProtected = true;
    list[0].isIndexed = list[2].isIndexed = true;
    // The oldest record has no size at all, which puts an absent value beside the real ones.
    list[4].reclaimSizeBytes.reset();
    host.snapshots_ = list;

    SnapshotTableView view(views.context, nullptr);
    // The path is built from xid 8, the xid of list[1], so that row is the mounted one.
    view.model().setMountPoints([&] { return std::set<std::string>{TessaruneXPC::mountPath(v.name, v.id, 8)}; });
    view.resize(1100, 360);
    view.show();
    views.indexProgress.update(v.id, 7, "scanning", 100);
    view.setSelection({list[2].name});
    testing::pump();
    QApplication::processEvents();
    EXPECT_TRUE(view.model().isMounted(list[1].name));
    EXPECT_TRUE(view.grab().save(QString::fromStdString(artifactPath("snapshot-table-states.png"))));

    host.setBlocking(VolumeHost::Blocking{"Deleting 2 snapshots", "Deleting snapshots cannot be undone.", "5e1f2a3b-0000-4000-8000-00000000ab12"});
    QApplication::processEvents();
    EXPECT_TRUE(view.overlay()->isVisible());
    EXPECT_TRUE(view.grab().save(QString::fromStdString(artifactPath("snapshot-table-blocking.png"))));
    // Blocking is lifted before the list is emptied, so the overlay seen next is due to the empty
    // list.
    host.setBlocking(std::nullopt);

    host.setSnapshots({});
    QApplication::processEvents();
    EXPECT_TRUE(view.overlay()->isVisible());
    EXPECT_TRUE(view.grab().save(QString::fromStdString(artifactPath("snapshot-table-empty.png"))));
}

}  // namespace
}  // namespace tr::app
