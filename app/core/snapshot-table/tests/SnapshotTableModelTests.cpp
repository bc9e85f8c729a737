// The snapshot table's state on a fake clock with the scripted host: the
// estimates against the rule they stand for, the selection, the schedule of
// the volume shown, mounted states and the indexed refreshes.
#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ctime>

#include "app/core/comparison/ComparisonClosed.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/snapshot-table/SnapshotTableModel.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/volumes/tests/FakeVolumeHost.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using snapshots::Column;
using snapshots::SnapshotRecord;
using testing::pump;

const std::string P = "com.brambleoak.Tessarune.";

SnapshotRecord rec(std::string name, uint64_t xid, Date created, bool isProtected = false) {
    SnapshotRecord r;
    r.name = std::move(name);
    r.xid = xid;
    r.createdAt = created;
    r.isProtected = isProtected;
    return r;
}

std::string autoName(const char* cadence, Date d) {
    return P + "auto." + cadence + "." + SnapshotNameInfo::formatTimestamp(d);
}

// The estimates must be the rule's, snapshot by snapshot.
TEST(SnapshotExpiryTest, FastEstimatesEqualTheRule) {
    const Date now = Date::fromUnix(1767268800);
    auto at = [&](double ago) { return now.adding(-ago); };
    std::vector<SnapshotRecord> mixed = {
        rec(autoName("hourly", at(100)), 10, at(100)),
        rec(autoName("hourly", at(3700)), 11, at(3700)),
        rec(autoName("hourly", at(7300)), 12, at(7300), true),  // protected: out of the group
        rec(autoName("hourly", at(7300)), 13, at(7300)),        // equal date: higher XID first
        rec(autoName("hourly", at(7300)), 9, at(7300)),
        rec(autoName("daily", at(90000)), 20, at(90000)),
        rec(autoName("freq", at(60)), 30, at(60)),
        rec(P + "manual." + SnapshotNameInfo::formatTimestamp(at(50)), 40, at(50)),
        rec(P + "manual." + SnapshotNameInfo::formatTimestamp(at(50)), 41, at(50), true),
        rec(P + "safety." + SnapshotNameInfo::formatTimestamp(at(500)), 50, at(500)),
        rec("org.other.backup.1", 60, at(10)),
        rec("org.other.backup.2", 61, at(10), true),
        rec(autoName("hourly", at(200)), 10, at(200)),  // repeated XID: the first wins
        rec(P + "auto.bogus." + SnapshotNameInfo::formatTimestamp(at(1)), 70, at(1)),
    };
    // Many of one cadence, beyond the kept count.
    std::vector<SnapshotRecord> many;
    for (uint64_t i = 0; i < 60; ++i) many.push_back(rec(autoName("hourly", at(3600.0 * i)), 1000 + i, at(3600.0 * i)));

    SchedulePolicy on = SchedulePolicy::defaults().normalized();
    SchedulePolicy off = on;
    off.enabled = false;
    off.scheduleDisabledAt = at(1000);
    SchedulePolicy noHourly = on;
    noHourly.enabledCadences.erase(SnapshotCadence::hourly);
    noHourly.pruneOnLowSpace = false;
    SchedulePolicy foreignPruned = on;
    foreignPruned.protectForeignSnapshots = false;
    foreignPruned.pruneOnLowSpace = true;
    SchedulePolicy keepThree = on;
    keepThree.retention[SnapshotCadence::hourly] = 3;

    struct Case {
        const char* what;
        const std::vector<SnapshotRecord>* list;
        const SchedulePolicy* policy;
        std::optional<Date> firstSeen;
    } cases[] = {
        {"mixed, rotation on", &mixed, &on, {}},
        {"mixed, schedule off", &mixed, &off, at(86400 * 3)},
        {"mixed, no hourly, no low space", &mixed, &noHourly, {}},
        {"mixed, no policy", &mixed, nullptr, at(100)},
        {"mixed, foreign pruned", &mixed, &foreignPruned, {}},
        {"many, default keep", &many, &on, {}},
        {"many, keep three", &many, &keepThree, {}},
        {"many, no policy", &many, nullptr, {}},
    };
    for (const auto& c : cases) {
        auto got = snapshots::estimateExpiries(*c.list, c.policy, c.firstSeen, 24, now);
        std::vector<PruneRules::Snap> among;
        for (const auto& r : *c.list) among.push_back(snapshots::pruneView(r));
        std::map<uint64_t, PruneRules::Expiry> want;
        for (const auto& s : among)
            want.emplace(s.xid, PruneRules::estimatedExpiry(s, among, c.policy, c.firstSeen, 24, now));
        ASSERT_EQ(got.size(), want.size()) << c.what;
        for (const auto& [xid, e] : want) {
            EXPECT_EQ(got.at(xid), e) << c.what << " xid " << xid << " kind " << int(e.kind) << " got "
                                       << int(got.at(xid).kind);
        }
    }
}

class SnapshotTableModelTest : public ::testing::Test {
protected:
    SnapshotTableModelTest() {
        setenv("TZ", "UTC", 1);
        tzset();
        testing::ensureApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        volume.id = "AAAA-1111";
        volume.name = "work";
        other.id = "BBBB-2222";
        other.name = "other";
        model.setMountPoints([this] {
            ++mountReads;
            return mountPoints;
        });
    }
    Date now() const { return Date::fromTimePoint(clock.now()); }
    std::vector<std::string> shownNames() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < model.shownCount(); ++i) out.push_back(model.shownRow(i).snapshot.name);
        return out;
    }
    std::string expiryOf(const std::string& name) const {
        for (const auto& r : model.allRows())
            if (r.snapshot.name == name) return r.expiryLabel.toStdString();
        return "?";
    }

    runtime::FakeClock clock;
    testing::FakeVolumeHost host;
    testing::FakeVolumeEndpoint helper;
    ScheduleStore schedules{helper};
    FreeSpaceTracker freeSpace;
    IndexProgressTracker indexProgress;
    SnapshotTableModel model{host, schedules, freeSpace, indexProgress, clock};
    volumes::APFSVolume volume, other;
    std::set<std::string> mountPoints;
    int mountReads = 0;
};

TEST_F(SnapshotTableModelTest, SelectionIsPrunedRestoredAndClearedBySearch) {
    model.setVolume(volume);
    host.setSnapshots({rec("a", 1, now()), rec("b", 2, now()), rec("c", 3, now())});
    std::vector<std::set<std::string>> told;
    QObject::connect(&model, &SnapshotTableModel::selectionChanged, [&](const auto& s) { told.push_back(s); });

    model.viewSelectionChanged({"a", "b"});
    clock.advance(std::chrono::seconds(5));
    host.setSnapshots({rec("a", 1, now()), rec("c", 3, now())});
    EXPECT_EQ(model.selection(), (std::set<std::string>{"a"}));
    ASSERT_EQ(told.size(), 1u);

    // The view drops the selection as it relists: restored within 0.5 s.
    host.setSnapshots({rec("a", 1, now()), rec("c", 3, now())});
    clock.advance(std::chrono::milliseconds(300));
    model.viewSelectionChanged({});
    EXPECT_EQ(model.selection(), (std::set<std::string>{"a"}));
    // Later, a click into empty space stands.
    clock.advance(std::chrono::milliseconds(300));
    model.viewSelectionChanged({});
    EXPECT_TRUE(model.selection().empty());

    // Not restored when one of the names is gone.
    model.viewSelectionChanged({"a", "c"});
    host.setSnapshots({rec("a", 1, now()), rec("c", 3, now())});
    host.snapshots_ = {rec("a", 1, now())};  // listed without the signal yet
    model.viewSelectionChanged({});
    EXPECT_TRUE(model.selection().empty());

    host.setSnapshots({rec("a", 1, now()), rec("c", 3, now())});
    clock.advance(std::chrono::seconds(1));
    model.viewSelectionChanged({"c"});
    model.setSearchText("x");
    EXPECT_TRUE(model.selection().empty());
    model.viewSelectionChanged({"c"});
    model.setSearchText("");
    EXPECT_TRUE(model.selection().empty());
}

// A size that cannot come because quotas are off says so where it would
// show, with the command that turns them on; otherwise the column's help.
TEST_F(SnapshotTableModelTest, APrivateSizeThatNeedsQuotasSaysSo) {
    auto withSize = rec("sized", 2, now());
    withSize.reclaimSizeBytes = 4096;
    const std::string help = "Space referenced only by this snapshot, about what deleting it frees";
    // Escaped as every tooltip of names from elsewhere is.
    const std::string quotas =
        "<p style='white-space:pre-wrap'>Snapshot sizes of work cannot be measured while btrfs quotas are off; turn "
        "them on with: btrfs quota enable /mnt/work.</p>";
    // A mount path with a space is one word of the command, to be copied.
    const std::string spaced =
        "<p style='white-space:pre-wrap'>Snapshot sizes of work cannot be measured while btrfs quotas are off; turn "
        "them on with: btrfs quota enable '/mnt/My Work'.</p>";
    struct Case {
        bool quotasOff;
        std::string mountPath;
        std::string unsized, sized;
    } cases[] = {{true, "/mnt/work", quotas, help}, {false, "/mnt/work", help, help}, {true, "/mnt/My Work", spaced, help}};
    for (const auto& c : cases) {
        volume.quotasOff = c.quotasOff;
        volume.mountPath = c.mountPath;
        model.setVolume(volume);
        host.setSnapshots({rec("unsized", 1, now()), withSize});
        std::map<std::string, std::string> tips;
        for (int row = 0; row < model.rowCount(); ++row)
            tips[model.shownRow(size_t(row)).snapshot.name] =
                model.data(model.index(row, int(Column::privateSize)), Qt::ToolTipRole).toString().toStdString();
        EXPECT_EQ(tips["unsized"], c.unsized) << c.quotasOff;
        EXPECT_EQ(tips["sized"], c.sized) << c.quotasOff;
    }
}

TEST_F(SnapshotTableModelTest, ScheduleOfTheShownVolumeOnly) {
    const Date t = now();
    const std::string hourly = autoName("hourly", t.adding(-60));
    const std::string manual = P + "manual." + SnapshotNameInfo::formatTimestamp(t);
    const std::string safety = P + "safety." + SnapshotNameInfo::formatTimestamp(t);
    host.snapshots_ = {rec(hourly, 1, t.adding(-60)), rec(manual, 2, t), rec("org.other.x", 3, t),
                       rec(safety, 4, t)};
    // Helper down: the estimates without a policy, no message.
    helper.readFailures.push_back(testing::failure("Couldn't communicate with the helper"));
    model.setVolume(volume);
    pump();
    EXPECT_EQ(expiryOf(hourly), "\u2026");
    EXPECT_EQ(expiryOf(manual), "\u2026");
    EXPECT_EQ(expiryOf("org.other.x"), "\u2014");
    EXPECT_EQ(expiryOf(safety), "24h");
    EXPECT_TRUE(host.actionErrors.empty());

    // The refresh tick loads again; the helper answers now.
    host.bumpTick();
    pump();
    EXPECT_EQ(expiryOf(hourly), "23h");
    EXPECT_EQ(expiryOf(manual), "Low space");

    // The retention changes the estimates without asking the helper.
    const int reads = helper.reads;
    host.setRetention(6);
    EXPECT_EQ(expiryOf(safety), "6h");
    EXPECT_EQ(helper.reads, reads);

    // A late answer for the previous volume does not set this one's rotation.
    SchedulePolicy offPolicy = SchedulePolicy::defaults().normalized();
    offPolicy.retention[SnapshotCadence::hourly] = 3;
    helper.stored[other.id] = offPolicy;
    helper.hold = true;
    model.setVolume(other);  // asks for the other volume's policy
    helper.stored[volume.id] = offPolicy;
    model.setVolume(volume);  // and again for this one
    helper.stored[volume.id] = SchedulePolicy::defaults().normalized();
    helper.releaseOne();  // the other volume's answer arrives late
    pump();
    EXPECT_EQ(expiryOf(hourly), "23h");
    helper.hold = false;
    helper.release();
    pump();
}

TEST_F(SnapshotTableModelTest, PolicyChangesOfAnotherVolumeAreIgnored) {
    const Date t = now();
    const std::string hourly = autoName("hourly", t.adding(-60));
    host.snapshots_ = {rec(hourly, 1, t.adding(-60))};
    model.setVolume(volume);
    pump();
    ASSERT_EQ(expiryOf(hourly), "23h");
    // The store's signal carries the lower-cased UUID.
    SchedulePolicy off = SchedulePolicy::defaults().normalized();
    off.retention[SnapshotCadence::hourly] = 3;
    schedules.change(other.id, [&](SchedulePolicy& p) { p = off; });
    pump();
    EXPECT_EQ(expiryOf(hourly), "23h");
    schedules.change(volume.id, [&](SchedulePolicy& p) { p = off; });
    pump();
    EXPECT_EQ(expiryOf(hourly), "2h 59m");
}

// The activity poll gives the selected volume new space figures whenever
// its file system saw a write: the rows stay; a new name or quota state
// rebuilds them.
TEST_F(SnapshotTableModelTest, NewSpaceFiguresOfTheShownVolumeRebuildNoRow) {
    host.snapshots_ = {rec("a", 7, now()), rec("b", 8, now()), rec("c", 9, now())};
    volume.mountPath = "/mnt/work";
    model.setVolume(volume);
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    volume.availableBytes += 4096;
    volume.usedBytes -= 4096;
    volume.ownUsedBytes = 8192;
    model.setVolume(volume);
    EXPECT_EQ(resets, 0);
    volume.quotasOff = true;
    model.setVolume(volume);
    EXPECT_EQ(resets, 1);
    volume.name = "renamed";
    model.setVolume(volume);
    EXPECT_EQ(resets, 2);
}

// A helper that does not answer fails every schedule read and list, the
// cards', the table's and the refresh tick's alike (five within 15 s of a
// window's start). Each failure is still reported as unknown, but leaves
// the policy last read, so no row is rebuilt for it, nor for a read of the
// same policy; sizes that start or stop coming touch only their column.
// Each had reset every row: 1,000 rows cost the idle window about 10 ms a
// time.
TEST_F(SnapshotTableModelTest, AnswersThatLeaveThePolicyAsItWasRebuildNoRow) {
    const Date t = now();
    const std::string hourly = autoName("hourly", t.adding(-60));
    host.snapshots_ = {rec(hourly, 1, t.adding(-60)), rec(autoName("hourly", t.adding(-3700)), 2, t.adding(-3700)),
                       rec("org.other.x", 3, t)};
    model.setVolume(volume);
    pump();
    ASSERT_EQ(expiryOf(hourly), "23h");
    int resets = 0;
    std::set<int> columnsChanged;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
        for (int c = from.column(); c <= to.column(); ++c) columnsChanged.insert(c);
    });
    auto fail = [] { return testing::failure("Helper socket call timed out after 15s."); };
    struct Case {
        const char* what;
        std::function<void()> act;
        bool unknown;  // the schedule shows as unknown after it
    } cases[] = {
        {"a read that fails",
         [&] {
             helper.readFailures.push_back(fail());
             schedules.load(volume.id);
         },
         true},
        {"the table's read and two cards' that fail",
         [&] {
             helper.readFailures.insert(helper.readFailures.end(), {fail(), fail(), fail()});
             model.loadSchedule();
             schedules.load(volume.id);
             schedules.load(volume.id);
         },
         true},
        {"a list that fails",
         [&] {
             helper.listFailure = fail();
             schedules.loadListed(volume.id);
             helper.listFailure.reset();
         },
         true},
        {"the same policy read again",
         [&] {
             schedules.load(volume.id);
             schedules.loadListed(volume.id);
         },
         false},
        {"sizes start and stop coming",
         [&] {
             host.refreshingSizes_ = true;
             emit host.isRefreshingSizesChanged();
             host.refreshingSizes_ = false;
             emit host.isRefreshingSizesChanged();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        pump();
        EXPECT_EQ(resets, 0);
        EXPECT_EQ(schedules.knowledge(volume.id) == ScheduleStore::Knowledge::unreadable, c.unknown);
        EXPECT_EQ(expiryOf(hourly), "23h");
    }
    EXPECT_EQ(columnsChanged, std::set<int>{int(Column::privateSize)});

    // A policy that did change is shown at once.
    SchedulePolicy keepThree = SchedulePolicy::defaults().normalized();
    keepThree.retention[SnapshotCadence::hourly] = 3;
    helper.stored[volume.id] = keepThree;
    schedules.load(volume.id);
    pump();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(expiryOf(hourly), "2h 59m");
}

TEST_F(SnapshotTableModelTest, MountedStatesComeFromOneReadPerRebuild) {
    host.snapshots_ = {rec("a", 7, now()), rec("b", 8, now())};
    model.setVolume(volume);
    mountPoints = {TessaruneXPC::mountPath(volume.name, volume.id, 7), "/elsewhere/b"};
    EXPECT_FALSE(model.isMounted("a"));
    host.bumpMountTick();
    EXPECT_TRUE(model.isMounted("a"));
    EXPECT_FALSE(model.isMounted("b"));  // mounted, but not at its own path
    const int reads = mountReads;
    model.refreshRows();
    EXPECT_EQ(mountReads, reads + 1);

    // The 30-second tick reads again and refreshes the texts.
    mountPoints.clear();
    clock.advance(std::chrono::seconds(31));
    pump();
    EXPECT_FALSE(model.isMounted("a"));
    EXPECT_EQ(model.allRows().front().createdText, "Today, 31 seconds ago");
}

TEST_F(SnapshotTableModelTest, TickAnnouncesOnlyTheCellsTheClockChanged) {
    host.snapshots_ = {rec("new", 7, now()), rec("old", 8, now().adding(-10 * 86400))};
    model.setVolume(volume);
    pump();  // the schedule's answer
    ASSERT_EQ(shownNames(), (std::vector<std::string>{"new", "old"}));
    int resets = 0;
    std::vector<std::pair<QModelIndex, QModelIndex>> changed;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) { changed.emplace_back(a, b); });
    const auto cell = [&](int row, Column c) { return model.index(row, int(c)); };

    // The relative created text of today's row; nothing of the old one.
    clock.advance(std::chrono::seconds(31));
    pump();
    EXPECT_EQ(resets, 0);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], std::pair(cell(0, Column::created), cell(0, Column::created)));
    EXPECT_EQ(model.data(cell(0, Column::created), Qt::DisplayRole).toString(), "Today, 31 seconds ago");

    // A mount changes the whole row it shows in.
    changed.clear();
    mountPoints = {TessaruneXPC::mountPath(volume.name, volume.id, 8)};
    clock.advance(std::chrono::seconds(30));
    pump();
    EXPECT_EQ(resets, 0);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0], std::pair(cell(1, Column::created), cell(1, Column::indexed)));
    EXPECT_EQ(changed[1], std::pair(cell(0, Column::created), cell(0, Column::created)));
    EXPECT_TRUE(model.data(cell(1, Column::created), SnapshotTableModel::MountedRole).toBool());

    // A search the clock's text no longer matches shows other rows.
    model.setSearchText("1 minute");
    ASSERT_EQ(shownNames(), (std::vector<std::string>{"new"}));
    resets = 0;
    clock.advance(std::chrono::seconds(60));
    pump();
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(shownNames().empty());
}

TEST_F(SnapshotTableModelTest, IndexedColumnRefreshes) {
    model.setVolume(volume);
    indexProgress.update("bbbb-2222", 5, "scanning", 10);
    indexProgress.update("bbbb-2222", 5, "done", 10);
    EXPECT_TRUE(host.indexedRefreshes.empty());
    indexProgress.update("aaaa-1111", 5, "scanning", 10);
    EXPECT_EQ(model.indexingXID(), 5u);
    indexProgress.update("aaaa-1111", 6, "scanning", 10);
    EXPECT_TRUE(host.indexedRefreshes.empty());
    indexProgress.update("aaaa-1111", 6, "done", 10);
    EXPECT_EQ(host.indexedRefreshes, (std::vector<std::string>{volume.id}));
    ComparisonClosed::shared().post();
    EXPECT_EQ(host.indexedRefreshes, (std::vector<std::string>{volume.id, volume.id}));
}

}  // namespace
}  // namespace tr::app
