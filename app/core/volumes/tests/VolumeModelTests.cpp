// The volume views' pure rules: grouping and orders, menus, figures, texts,
// the schedule arithmetic and the sheets' arguments.
#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "app/core/shell/MenuBarPanelModel.hpp"
#include "app/core/volumes/ReclaimEstimate.hpp"
#include "app/core/volumes/ScheduleTexts.hpp"
#include "app/core/volumes/VolumeDetailModel.hpp"
#include "app/core/volumes/VolumeSheetsModel.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/core/tests/CoreFakes.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using testing::pump;

// Builds volumes, snapshot records and policies in memory and compares what the views' functions
// return with values written out here, mostly as tables of cases run in a loop. volume() gives the
// mounted btrfs record that tests copy and edit, records() the snapshot lists and sheetPolicy() a
// filled schedule. Tests share no data with each other, but they run through one fixture that sets
// the locale the expected texts rely on. Time matters to the reclaim estimate, which is driven by
// a fake clock: advance it, then pump the event loop, then look at the result.
APFSVolume volume(std::string name, std::string bsd, std::string container, std::string kind = "btrfs") {
    APFSVolume v;
    // Built before `bsd` is moved from two lines down. Records with the same device name get the
    // same id.
    v.id = "ID-" + bsd;
    v.name = std::move(name);
    v.bsdName = std::move(bsd);
    v.container = std::move(container);
    v.fileSystemKind = std::move(kind);
    // Reads v.name, because the parameter `name` has already been moved from.
    v.mountPath = "/mnt/" + v.name;
    return v;
}

std::vector<std::string> ids(const std::vector<ContainerGroup>& groups) {
    std::vector<std::string> out;
    for (auto& g : groups) out.push_back(g.id);
    return out;
}

// A group lists its volumes as pointers, so the volumes they point at must still be alive; the
// test keeps its inventory in a local for that.
std::vector<std::string> names(const std::vector<const APFSVolume*>& vs) {
    std::vector<std::string> out;
    for (auto* v : vs) out.push_back(v->name);
    return out;
}

class VolumeModelTest : public ::testing::Test {
protected:
    // The expected texts are American English, such as "12,345" and "Jan 1, 00:00". The default
    // locale is process-wide and stays set after the test, so a test that needs another one has to
    // set it itself.
    VolumeModelTest() {
        testing::ensureApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

// Covers three orders at once: groups among themselves, volumes within a group, and the flat index
// order that must agree with both.
TEST_F(VolumeModelTest, GroupsByTheInventorysContainerAndOrdersThem) {
    auto backup = volume("Backups", "loop0s257", "loop0");
    backup.role = "Backup";  // no btrfs volume has one; a fake inventory may
    auto work = volume("work", "loop0s256", "loop0");
    auto archive = volume("Archive", "loop0s258", "loop0");
    auto ext4 = volume("data", "sds1", "sds1", "ext4");
    auto nvme = volume("root", "nvme0n1p2s5", "nvme0n1p2");
    auto ten = volume("ten", "loop10s256", "loop10");
    auto two = volume("two", "loop2s256", "loop2");
    auto onlyBackup = volume("TM", "loop1s256", "loop1");
    // Spelled in capitals here and "Backup" above, so the role has to be matched without regard to
    // case. As this is the one volume on loop1, its whole group counts as backup.
    onlyBackup.role = "BACKUP";
    // The one volume with a device name; its group is labelled by that name, while the others fall
    // back to the container's.
    ten.deviceName = "Big Disk";

    // Shuffled so that no expected order matches the input by chance. The positions are the
    // indices sidebarOrder() returns: 5, 1, 0 are Archive, work and Backups, followed by two (6),
    // ten (4), root (3), data (2) and TM (7).
    const std::vector<APFSVolume> list = {backup, work, ext4, nvme, ten, archive, two, onlyBackup};
    auto groups = containerGroups(list);
    // The all-backup group last although loop1 sorts first; loop2 before loop10.
    EXPECT_EQ(ids(groups), (std::vector<std::string>{"loop0", "loop2", "loop10", "nvme0n1p2", "sds1", "loop1"}));
    // Backup volumes last in their group, the rest by name without case.
    EXPECT_EQ(names(groups[0].volumes), (std::vector<std::string>{"Archive", "work", "Backups"}));
    // The ext4 volume on sds1 is its own container, not a slice of "sd".
    EXPECT_EQ(groups[4].volumes.size(), 1u);
    EXPECT_EQ(groups[4].label(), "sds1");
    EXPECT_EQ(groups[2].label(), "Big Disk");
    EXPECT_EQ(groups[2].addTooltip(), "Add btrfs Volume to Big Disk");
    // "+" only where the volumes can hold snapshots.
    EXPECT_TRUE(groups[0].canAddVolume);
    EXPECT_FALSE(groups[4].canAddVolume);
    // The group's first volume (inventory order) gives its facts.
    // The panel's flat order: the same groups and volumes, as indices.
    EXPECT_EQ(sidebarOrder(list), (std::vector<size_t>{5, 1, 0, 6, 4, 3, 2, 7}));
}

// Each record differs from a mounted btrfs volume in one respect, so a failing row points at the
// rule that broke.
TEST_F(VolumeModelTest, ContextMenuPerVolume) {
    auto mounted = volume("vol", "loop0s256", "loop0");
    auto unmounted = mounted;
    // Without a mount path there is nothing to open, but the mount point can still be changed and
    // the snapshots re-indexed.
    unmounted.mountPath.reset();
    auto root = mounted;
    root.mountPath = "/";
    auto backup = mounted;
    backup.role = "backup";
    auto data = mounted;
    // The role alone withdraws the mount point entry, although this record is mounted at /mnt/vol
    // and not at the root.
    data.role = "Data";
    auto ext4 = volume("media", "sdb1", "sdb1", "ext4");
    // An empty kind means not known yet and is treated like btrfs, so menu entries do not vanish
    // while the kind is being read.
    auto unknownKind = volume("late", "sdc1", "sdc1", "");
    struct Case {
        // The three flags in `want` are, in order: Open enabled, Change Mount shown, Re-index
        // shown.
        const char* what;
        APFSVolume v;
        VolumeMenu want;
    } cases[] = {
        {"mounted", mounted, {true, true, true}},
        {"unmounted", unmounted, {false, true, true}},
        {"at /", root, {true, false, true}},
        {"backup", backup, {true, true, false}},
        {"role Data", data, {true, false, true}},
        {"ext4: nothing to re-index, and the helper moves btrfs volumes only", ext4, {true, false, false}},
        {"kind not known yet", unknownKind, {true, true, true}},
    };
    for (auto& c : cases) {
        auto m = volumeMenu(c.v);
        EXPECT_EQ(m.openEnabled, c.want.openEnabled) << c.what;
        EXPECT_EQ(m.showChangeMount, c.want.showChangeMount) << c.what;
        EXPECT_EQ(m.showReindex, c.want.showReindex) << c.what;
    }
    EXPECT_EQ(reindexTitle(mounted), "Re-index all snapshots on 'vol'?");
}

// A volume's Used is its quota figure where quotas give one (as `trune
// list` says), else df's used bytes. Readings of one file system of three
// volumes: `a` holds 209.7 MB, `b` holds nothing but what its snapshots
// keep (217 MB, in df's used bytes and in no volume's quota figure), then
// `b` is written and emptied between readings.
TEST_F(VolumeModelTest, UsedFiguresAreEachVolumesQuotaFigureFromOneReading) {
    // The first reading's df figure is 9.5 + 209.7 + 217 = 436.2 MB, of which the quota figures
    // explain little more than the 209.7 MB of `a`.
    constexpr int64_t kTotal = 10'000'000'000, kEmpty = 16'384, kA = 209'700'000, kBSnapshots = 217'000'000;
    constexpr int64_t kMetadata = 9'500'000;
    struct Reading {
        const char* what;
        int64_t a, b, top;  // quota figures
        int64_t dfUsed;
    } readings[] = {
        {"b's data only in its snapshots", kA, kEmpty, kEmpty, kMetadata + kA + kBSnapshots},
        {"b written 1.5 GB", kA, 1'500'000'000, kEmpty, kMetadata + kA + kBSnapshots + 1'500'000'000},
        {"b emptied again", kA, kEmpty, kEmpty, kMetadata + kA + kBSnapshots},
        {"a and b empty", kEmpty, kEmpty, kEmpty, kMetadata + kBSnapshots},
    };
    for (const auto& r : readings) {
        SCOPED_TRACE(r.what);
        std::vector<APFSVolume> records = {volume("a", "loop0s256", "loop0"), volume("b", "loop0s257", "loop0"),
                                           volume("top", "loop0s5", "loop0")};
        // Same order as `records`, since the loops below use one index for both.
        const int64_t quota[] = {r.a, r.b, r.top};
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].totalBytes = kTotal;
            // The same df figure goes into all three records, because they share one file system;
            // their quota figures tell them apart.
            records[i].usedBytes = r.dfUsed;
            // The metadata amount counts twice: once inside the used bytes and once held back
            // here. Available therefore stays below total less used, which leaves something for
            // the Not Free part.
            records[i].availableBytes = kTotal - r.dfUsed - kMetadata;
            records[i].ownUsedBytes = quota[i];
            // The sum of all three quota figures less the volume's own. For `a` in the first
            // reading that is 2 × 16,384 = 32,768 bytes.
            records[i].otherVolumesUsedBytes = r.a + r.b + r.top - quota[i];
        }
        // Adds up the Used figures of the three volumes. Showing df's bytes for each would count
        // the same data three times: 1,308.6 MB instead of 436.2 MB in the first reading.
        int64_t sum = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& v = records[i];
            EXPECT_EQ(usedText(v), byteText(quota[i]) + " Used") << v.name;
            sum += quota[i];
            // The legend's and the tray's Used are the sidebar's figure; the
            // snapshots' bytes come on top of it, Other Volumes holds the
            // others' figures, and the parts make the file system's size.
            const auto figures = usageFigures(v, 1'000'000);
            // With quota figures the segments come as used, snapshots, other volumes, not free and
            // free, so the indices here are tied to that order.
            EXPECT_EQ(figures.segments[0].value, quota[i]) << v.name;
            EXPECT_EQ(figures.segments[1].value, 1'000'000) << v.name;
            EXPECT_EQ(figures.segments[2].value, r.a + r.b + r.top - quota[i]) << v.name;
            // What remains of the size. In the first reading 9,554,300,000 bytes are available, so
            // Not Free is 10,000,000,000 - 9,554,300,000 - 209,732,768 - 1,000,000 = 234,967,232
            // bytes.
            EXPECT_EQ(figures.segments[3].value,
                      kTotal - v.availableBytes - (r.a + r.b + r.top) - 1'000'000)
                << v.name;
            int64_t parts = 0;
            for (const auto& segment : figures.segments) parts += segment.value;
            EXPECT_EQ(parts, kTotal) << v.name;
            // The tray panel works out its row through a function of its own; these checks keep it
            // in step with the legend.
            const auto row = panelRowFigures(v, 1'000'000);
            EXPECT_EQ(row.liveBytes, quota[i]) << v.name;
            EXPECT_EQ(row.snapshotBytes, 1'000'000) << v.name;
        }
        EXPECT_LE(sum, r.dfUsed) << "the Used figures of one file system fit in df's";
        EXPECT_EQ(usedText(records[0]), byteText(r.a) + " Used") << "a's Used follows a's figure alone";
    }
    // Quotas off: df's used bytes, as `trune list` says too.
    auto off = volume("vol", "loop0s256", "loop0");
    // No quota figure is set on this record, so the text falls back to the file system's used
    // bytes.
    off.usedBytes = 1'500'000'000;
    EXPECT_EQ(usedText(off), "1.5 GB Used");
    // The test must be whether a figure is present, not whether it is above zero; otherwise an
    // empty volume would show the 1.5 GB of the whole file system.
    off.ownUsedBytes = 0;
    EXPECT_EQ(usedText(off), "0 bytes Used") << "a present 0 is a figure";
}

// Checks how the size is split into segments, first from df's figures alone (rows "A") and then
// with quota figures (rows "B"), including input that does not add up.
TEST_F(VolumeModelTest, UsageFigures) {
    using K = UsageSegment::Kind;
    // Cuts are made in the order used, snapshots, other volumes. In "B, snapshots above the rest
    // of used" the 100 is cut to 60 - 30 = 30, the others keep their 20, and 100 - 10 - 30 - 30 -
    // 20 = 10 is Not Free. In "B, others above the rest" the 90 is cut to 100 - 30 - 30 = 40,
    // which leaves nothing for Not Free.
    struct Case {
        const char* what;
        int64_t used, available, total;
        // An empty `own` means quotas are off, which gives four segments; a set one adds the Other
        // Volumes segment, even when `other` is empty.
        std::optional<int64_t> own, other, snapshots;
        std::vector<std::pair<K, int64_t>> values;
        // One flag for each segment of `values`. Used and Free are in the legend even at 0; the
        // other kinds appear there when they are above 0.
        std::vector<bool> legend;
    } cases[] = {
        // Quotas off: df's used bytes, the snapshots out of them, and what is
        // neither used nor available (btrfs's reserve) as Not Free, so the
        // parts make the size and the bar is scaled to it.
        {"A", 60, 40, 100, {}, {}, 10,
         {{K::used, 50}, {K::snapshots, 10}, {K::notFree, 0}, {K::free, 40}}, {true, true, false, true}},
        {"A, snapshots above used", 60, 40, 100, {}, {}, 90,
         {{K::used, 0}, {K::snapshots, 60}, {K::notFree, 0}, {K::free, 40}}, {true, true, false, true}},
        {"A, no figure", 60, 40, 100, {}, {}, {},
         {{K::used, 60}, {K::snapshots, 0}, {K::notFree, 0}, {K::free, 40}}, {true, false, false, true}},
        {"A, all zero", 0, 0, 0, {}, {}, {},
         {{K::used, 0}, {K::snapshots, 0}, {K::notFree, 0}, {K::free, 0}}, {true, false, false, true}},
        {"A, 95 % full with a reserve", 672'800, 40'300, 805'300, {}, {}, {},
         {{K::used, 672'800}, {K::snapshots, 0}, {K::notFree, 92'200}, {K::free, 40'300}}, {true, false, true, true}},
        // With quota figures Free is still df's available count (below total
        // less used: the metadata reserve) and Used is the volume's quota
        // figure. Snapshots is what they hold beyond it (data the volume
        // deleted is in no figure of the volume's), cut to df's used bytes
        // beside the volume; Other Volumes is the other volumes' quota
        // figures, cut to what is left; the rest of the size is Not Free.
        {"B", 60, 37, 100, 30, 20, 5,
         {{K::used, 30}, {K::snapshots, 5}, {K::otherVolumes, 20}, {K::notFree, 8}, {K::free, 37}},
         {true, true, true, true, true}},
        {"B, snapshots hold what the volume deleted", 60, 37, 100, 5, 20, 25,
         {{K::used, 5}, {K::snapshots, 25}, {K::otherVolumes, 20}, {K::notFree, 13}, {K::free, 37}},
         {true, true, true, true, true}},
        {"B, own above used", 60, 10, 100, 90, 0, {},
         {{K::used, 60}, {K::snapshots, 0}, {K::otherVolumes, 0}, {K::notFree, 30}, {K::free, 10}},
         {true, false, false, true, true}},
        {"B, snapshots above the rest of used", 60, 10, 100, 30, 20, 100,
         {{K::used, 30}, {K::snapshots, 30}, {K::otherVolumes, 20}, {K::notFree, 10}, {K::free, 10}},
         {true, true, true, true, true}},
        {"B, others above the rest", 60, 30, 100, 30, 90, {},
         {{K::used, 30}, {K::snapshots, 0}, {K::otherVolumes, 40}, {K::notFree, 0}, {K::free, 30}},
         {true, false, true, false, true}},
        // One volume, snapshot data without a total (two snapshots): not
        // another volume's.
        {"B, alone", 30, 65, 100, 30, {}, {},
         {{K::used, 30}, {K::snapshots, 0}, {K::otherVolumes, 0}, {K::notFree, 5}, {K::free, 65}},
         {true, false, false, true, true}},
        {"B, alone without a reserve", 30, 70, 100, 30, {}, {},
         {{K::used, 30}, {K::snapshots, 0}, {K::otherVolumes, 0}, {K::notFree, 0}, {K::free, 70}},
         {true, false, false, false, true}},
    };
    for (auto& c : cases) {
        auto v = volume("vol", "loop0s256", "loop0");
        v.usedBytes = c.used;
        v.availableBytes = c.available;
        v.totalBytes = c.total;
        v.ownUsedBytes = c.own;
        v.otherVolumesUsedBytes = c.other;
        auto f = usageFigures(v, c.snapshots);
        // Stops the test on a wrong count, because the loop below indexes the segments by the
        // expected length.
        ASSERT_EQ(f.segments.size(), c.values.size()) << c.what;
        for (size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(f.segments[i].kind, c.values[i].first) << c.what << " " << i;
            EXPECT_EQ(f.segments[i].value, c.values[i].second) << c.what << " " << i;
            EXPECT_EQ(f.segments[i].inLegend, c.legend[i]) << c.what << " " << i;
        }
        EXPECT_EQ(f.totalBytes, c.total) << c.what;
        int64_t parts = 0;
        for (const auto& s : f.segments) parts += s.value;
        // In this table the size is the larger value throughout. The sum of used and available
        // takes over for a record without a total, as in the fraction checks below.
        EXPECT_EQ(parts, std::max(c.total, c.used + c.available)) << c.what << ": the parts make the size";
    }
    // This record gets no total, so the bar is scaled to used plus available, 60 + 40 = 100. Live
    // data is 60 - 10 = 50, half of the bar, and the snapshots take a tenth.
    auto v = volume("vol", "loop0s256", "loop0");
    v.usedBytes = 60;
    v.availableBytes = 40;
    EXPECT_DOUBLE_EQ(usageFigures(v, 10).segments[0].fraction, 0.5);
    EXPECT_DOUBLE_EQ(usageFigures(v, 10).segments[1].fraction, 0.1);
    // The bar is scaled to the size, not to used and free.
    v.totalBytes = 200;
    // The live 50 now fills a quarter of 200. Index 2 is Not Free when there are no quota figures:
    // 200 - 60 - 40 = 100, half of the bar.
    EXPECT_DOUBLE_EQ(usageFigures(v, 10).segments[0].fraction, 0.25);
    EXPECT_DOUBLE_EQ(usageFigures(v, 10).segments[2].fraction, 0.5);
}

// Figures that were not read, late or failed, show as unknown everywhere,
// never as zeros.
TEST_F(VolumeModelTest, UnknownFiguresShowAsUnknownOnEverySurface) {
    // Each row sets one of the two flags, as a late reading and a failed one have different texts.
    // The strings are what the detail view, sidebar, group header and tray row show.
    struct Case {
        bool late, unread;
        const char *total, *used, *size, *free;
    };
    const std::vector<Case> cases = {
        {true, false, "Unknown: reading this volume\u2019s space is late.", "Used: late", "Size: late",
         "Space reading late"},
        {false, true, "Unknown: this volume\u2019s space could not be read.", "Used: unknown", "Size: unknown",
         "Space unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        auto v = volume("vol", "loop0s256", "loop0");
        v.figuresLate = c.late;
        v.figuresUnread = c.unread;
        // A present 0 would otherwise read "0 bytes Used"; the flags have to win over it.
        v.ownUsedBytes = 0;
        const auto f = usageFigures(v, 10);
        EXPECT_TRUE(f.segments.empty()) << "no bar of zeros";
        EXPECT_EQ(f.totalText(), QString::fromUtf8(c.total));
        EXPECT_EQ(usedText(v), c.used);
        // A named list rather than a temporary, because the groups are used over several
        // statements.
        const std::vector<APFSVolume> list{v};
        const auto groups = containerGroups(list);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].totalText(), c.size);
        const auto row = panelRowFigures(v, 10);
        EXPECT_EQ(row.freeText(), c.free);
        EXPECT_EQ(row.liveText(), c.used);
        EXPECT_FALSE(row.showsSnapshotLegend());

        // The same record with both flags cleared shows figures again, so the unknown state comes
        // from the flags and from nothing else in the record.
        v.figuresLate = v.figuresUnread = false;
        v.totalBytes = 1000;
        EXPECT_EQ(usageFigures(v, 10).totalText(), "Total: " + byteText(int64_t{1000}));
        EXPECT_EQ(containerGroups(std::vector<APFSVolume>{v})[0].totalText(), byteText(int64_t{1000}));
    }
}

// Goes from the helper's report alone, through the volume's own figures overriding it, to the
// margin that keeps a visible notice from flickering.
TEST_F(VolumeModelTest, LowSpaceNotice) {
    auto v = volume("vol", "loop0s256", "loop0");
    // Arguments are total, free and threshold. The result is wrapped in an optional because "no
    // report yet" is also a valid input.
    auto state = [](int64_t total, int64_t free, int64_t threshold) {
        VolumeFreeSpaceState s;
        s.totalBytes = total;
        s.freeBytes = free;
        s.lowSpaceBytesThreshold = threshold;
        return std::optional(s);
    };
    EXPECT_FALSE(lowSpaceNotice(v, std::nullopt, false, LowSpacePruning::active));
    // Free space has to be strictly below the threshold, so 30 GB free against a limit of 30 GB
    // raises nothing. The volume has no figures of its own at this point, so the report decides.
    EXPECT_FALSE(lowSpaceNotice(v, state(200'000'000'000, 30'000'000'000, 30'000'000'000), false, LowSpacePruning::active));  // equal
    // The line says what the helper will do: pruning is claimed only where
    // it runs; otherwise the line says what stops it.
    {
        // 25 of 200 GB is 12.5%, and the decimal is kept in the text.
        auto n = lowSpaceNotice(v, state(200'000'000'000, 25'000'000'000, 30'000'000'000), false,
                                LowSpacePruning::active);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->title, "Low free space on vol");
        EXPECT_EQ(n->detail, "12.5% free (25 GB of 200 GB). Automatic pruning is active.");
    }
    // A free count of -1 lies below a threshold of 0, so there is a notice although the total is
    // 0. The percentage then reads 100.0 instead of coming from a division by zero.
    auto n = lowSpaceNotice(v, state(0, -1, 0), false, LowSpacePruning::active);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->detail.startsWith("100.0% free")) << n->detail.toStdString();

    // The volume's own figures, read every few seconds, decide against the
    // report's threshold: space freed or filled since the report counts.
    v.totalBytes = 200'000'000'000;
    v.availableBytes = 40'000'000'000;
    EXPECT_FALSE(lowSpaceNotice(v, state(200'000'000'000, 25'000'000'000, 30'000'000'000), false, LowSpacePruning::active));
    // The opposite of the step above: the report's 35 GB would be enough, but the volume's own 20
    // GB is below 30 GB, and the text quotes the volume's figures.
    v.availableBytes = 20'000'000'000;
    n = lowSpaceNotice(v, state(200'000'000'000, 35'000'000'000, 30'000'000'000), false, LowSpacePruning::active);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->detail, "10.0% free (20 GB of 200 GB). Automatic pruning is active.");

    // Figures read every few seconds hover around the threshold: a notice
    // already up goes only at the helper's pruning target (10% above it);
    // the report alone (no figures) decides as it always did.
    struct Case {
        // `total` and `free` go into the volume, and `free` into the report too. `shown` says
        // whether the notice is already up, `low` whether it should be up afterwards.
        int64_t total, free;
        bool shown, low;
    };
    // With a threshold of 30 GB a visible notice goes at 33 GB: one byte less keeps it, and
    // exactly 33 GB clears it. A hidden one appears at one byte below 30 GB. In the last row a
    // total of 0 means the volume has no figures, so the report's 31 GB clears the notice without
    // the margin.
    const Case cases[] = {
        {200'000'000'000, 30'000'000'000, false, false}, {200'000'000'000, 30'000'000'000, true, true},
        {200'000'000'000, 32'999'999'999, true, true},   {200'000'000'000, 33'000'000'000, true, false},
        {200'000'000'000, 29'999'999'999, false, true},  {0, 31'000'000'000, true, false},
    };
    for (const auto& c : cases) {
        v.totalBytes = c.total;
        v.availableBytes = c.free;
        EXPECT_EQ(lowSpaceNotice(v, state(200'000'000'000, c.free, 30'000'000'000), c.shown, LowSpacePruning::active).has_value(), c.low)
            << c.free << " shown " << c.shown;
    }
}

// What the helper will do on low space, from the volume's schedule, the
// helper-wide deletion switch and the stores' health.
TEST_F(VolumeModelTest, LowSpaceNoticeSaysWhetherPruningRuns) {
    using P = LowSpacePruning;
    // The variants below each change one switch of this policy, so the differing results can be
    // put down to that switch.
    SchedulePolicy prunes = SchedulePolicy::defaults().normalized();
    prunes.pruneOnLowSpace = true;
    SchedulePolicy untracked = prunes;
    untracked.tracked = false;
    SchedulePolicy noPruning = prunes;
    noPruning.pruneOnLowSpace = false;
    struct Case {
        const char* what;
        // Empty while the schedule has not been read. Together with an empty `switchedOn` this
        // must lead to "unknown", so that the notice makes no claim about pruning.
        std::optional<SchedulePolicy> policy;
        bool stored;  // ScheduleStore::prunesOnLowSpace
        std::optional<bool> switchedOn;
        bool paused;
        P want;
        const char* sentence;
    } cases[] = {
        {"prunes", prunes, true, true, false, P::active, "Automatic pruning is active."},
        {"deletion switched off", prunes, true, false, false, P::switchedOff,
         "No snapshot is deleted: \u201CDelete snapshots automatically\u201D is off in the Snapshots settings."},
        {"deletion paused by health", prunes, true, true, true, P::paused,
         "No snapshot is deleted for now: automatic snapshot deletion is paused while a store of the helper is "
         "unhealthy."},
        {"untracked volume that prunes", untracked, false, true, false, P::untracked,
         "No snapshot is deleted while this volume is not tracked; turn on Track Volume to let low-space pruning run."},
        {"the schedule does not prune", noPruning, false, true, false, P::offForVolume,
         "Automatic deletion on low space is off; turn on \u201CPrune when free space drops below\u201D in the "
         "Automatic Snapshot card\u2019s Configure\u2026 settings."},
        {"schedule not read", std::nullopt, false, true, false, P::unknown, ""},
        {"settings not read", prunes, true, std::nullopt, false, P::unknown, ""},
    };
    const auto v = volume("vol", "loop0s256", "loop0");
    // Held constant and well below the threshold, so there is a notice in each case and just its
    // last sentence varies.
    VolumeFreeSpaceState low;
    low.totalBytes = 200'000'000'000;
    low.freeBytes = 25'000'000'000;
    low.lowSpaceBytesThreshold = 30'000'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `stored` is false both for an untracked volume and for one whose schedule does not
        // prune; the policy is what tells the two apart and picks the advice.
        const auto pruning = lowSpacePruning(c.policy, c.stored, c.switchedOn, c.paused);
        EXPECT_EQ(pruning, c.want);
        const auto n = lowSpaceNotice(v, low, false, pruning);
        ASSERT_TRUE(n);
        const QString figures = "12.5% free (25 GB of 200 GB).";
        // An empty sentence stands for the unknown state, where the text ends after the figures
        // without a trailing space.
        EXPECT_EQ(n->detail, *c.sentence ? figures + " " + QString(c.sentence) : figures);
    }
}

TEST_F(VolumeModelTest, Badges) {
    // Title and symbol follow the bus name, while the word after the dot in the tooltip follows
    // `internal`. The PCI-Express Fabric row shows the two apart: an internal-drive symbol with
    // "External". An empty name and a missing one both count as no bus, so the title becomes
    // Internal or External and the tooltip drops "Connection:".
    struct Bus {
        std::optional<std::string> bus;
        bool internal;
        const char* title;
        const char* symbol;
        const char* tooltip;
    } buses[] = {
        {"USB", false, "USB", "cable.connector", "Connection: USB \u00b7 External"},
        {"Thunderbolt", false, "Thunderbolt", "bolt.horizontal.fill", "Connection: Thunderbolt \u00b7 External"},
        {"PCI-Express Fabric", false, "PCI-Express Fabric", "internaldrive.fill",
         "Connection: PCI-Express Fabric \u00b7 External"},
        {"NVMe", true, "NVMe", "internaldrive.fill", "Connection: NVMe \u00b7 Internal"},
        {"Loop", false, "Loop", "externaldrive.fill", "Connection: Loop \u00b7 External"},
        {"", true, "Internal", "internaldrive.fill", "Internal drive"},
        {std::nullopt, false, "External", "externaldrive.fill", "External drive"},
    };
    for (auto& b : buses) {
        auto v = volume("vol", "loop0s256", "loop0");
        v.connectionBus = b.bus;
        v.isInternal = b.internal;
        auto badge = connectionBadge(v);
        EXPECT_EQ(badge.title, b.title);
        EXPECT_EQ(badge.symbol, b.symbol) << b.title;
        EXPECT_EQ(badge.tooltip, b.tooltip);
    }

    // The first row has all three flags set and must read "Locked", the second must read "LUKS"
    // with two set: the most specific state wins. With none set there is no badge at all.
    struct Enc {
        bool locked, fileVault, encrypted;
        std::optional<QString> title;
        Tint tint;
    } encs[] = {
        {true, true, true, "Locked", Tint::orange},
        {false, true, true, "LUKS", Tint::green},
        {false, false, true, "Encrypted", Tint::secondary},
        {false, false, false, std::nullopt, Tint::secondary},
    };
    for (auto& e : encs) {
        auto v = volume("vol", "loop0s256", "loop0");
        v.isLocked = e.locked;
        v.isFileVault = e.fileVault;
        v.isEncrypted = e.encrypted;
        auto badge = encryptionBadge(v);
        // Asserted before anything is dereferenced; the plain volume has neither a badge nor an
        // expected title, and the next line skips it.
        ASSERT_EQ(badge.has_value(), e.title.has_value());
        if (!badge) continue;
        EXPECT_EQ(badge->title, *e.title);
        EXPECT_EQ(badge->tint, e.tint);
    }
    auto locked = volume("vol", "loop0s256", "loop0");
    // `isEncrypted` is not set here; the locked flag is enough for the badge.
    locked.isLocked = locked.isFileVault = true;
    EXPECT_EQ(encryptionBadge(locked)->tooltip,
              "Encrypted with LUKS and currently locked. Unlock it with its passphrase to access.");
}

// Covers the three texts of the status bar: the selection, the helper's state and the index badge.
TEST_F(VolumeModelTest, StatusBarTexts) {
    EXPECT_EQ(selectionSummary(0, 0, std::nullopt), "0 snapshots");
    EXPECT_EQ(selectionSummary(0, 1, std::nullopt), "1 snapshot");
    // With nothing selected the reclaimable bytes are ignored, even when a stale figure such as 99
    // is passed in.
    EXPECT_EQ(selectionSummary(0, 12, 99), "12 snapshots");
    EXPECT_EQ(selectionSummary(1, 12, std::nullopt), "1 of 12 selected");
    EXPECT_EQ(selectionSummary(3, 12, 1'500'000'000), "3 of 12 selected, 1.5 GB reclaimable");
    // The estimate is unsigned, and its largest value is about 18.4 EB. The text stops at the
    // largest signed 64-bit count, 9,223,372,036,854,775,807 bytes or 9.2 EB, where a plain
    // conversion would give -1.
    EXPECT_EQ(selectionSummary(2, 2, UINT64_MAX), "2 of 2 selected, 9.2 EB reclaimable");

    using S = InstallState;
    using C = ConnectionState;
    // The install state is looked at before the connection: the first row is online and still
    // reads "not installed". The connection matters once the helper is enabled, where a default
    // one means the check is still running.
    struct Case {
        InstallState state;
        ConnectionState connection;
        const char* text;
        Tint tint;
    } cases[] = {
        {S{}, C::online("1"), "Helper: not installed", Tint::red},
        {S{S::Kind::requiresApproval, ""}, C{}, "Helper: needs approval in Login Items", Tint::orange},
        {S::error("register failed: no"), C{}, "Helper: register failed: no", Tint::red},
        {S{S::Kind::enabled, ""}, C::online("1.2.3"), "Helper: running \u00b7 v1.2.3", Tint::green},
        {S{S::Kind::enabled, ""}, C::offline("gone"), "Helper: enabled, not responding (gone)", Tint::orange},
        {S{S::Kind::enabled, ""}, C{}, "Helper: enabled, checking\u2026", Tint::secondary},
    };
    for (auto& c : cases) {
        auto s = helperStatus(c.state, c.connection);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.tint, c.tint) << c.text;
    }

    // No progress means no badge. A count of 0 gets the general text, since there is no number
    // worth showing yet, and larger counts are grouped as the locale does it.
    EXPECT_EQ(indexBadgeText(std::nullopt), std::nullopt);
    EXPECT_EQ(indexBadgeText(IndexProgress{7, 0}), "Updating snapshot index\u2026");
    EXPECT_EQ(indexBadgeText(IndexProgress{7, 1}), "Indexing 1 files\u2026");
    EXPECT_EQ(indexBadgeText(IndexProgress{7, 12345}), "Indexing 12,345 files\u2026");
}

// Fills in just the name and xid and keeps the order given, so a test can pass snapshots in an
// order that differs from their xids.
std::vector<SnapshotRecord> records(std::initializer_list<std::pair<const char*, uint64_t>> list) {
    std::vector<SnapshotRecord> out;
    for (auto& [n, x] : list) {
        SnapshotRecord r;
        r.name = n;
        r.xid = x;
        out.push_back(r);
    }
    return out;
}

TEST_F(VolumeModelTest, SelectionXIDRangeNeedsARunOfConsecutiveSnapshots) {
    // Deliberately not sorted by xid. `c` and `a` are neighbours in this list but `b` (20) lies
    // between their xids, so they are no run; `c` and `d` stand at opposite ends and still form
    // the run 30 to 40.
    auto list = records({{"c", 30}, {"a", 10}, {"b", 20}, {"d", 40}});
    struct Case {
        std::set<std::string> selection;
        std::optional<std::pair<uint64_t, uint64_t>> want;
    } cases[] = {
        {{}, std::nullopt},
        {{"a"}, std::nullopt},
        {{"a", "c"}, std::nullopt},  // b lies between
        {{"a", "b", "c"}, std::pair<uint64_t, uint64_t>{10, 30}},
        {{"c", "d"}, std::pair<uint64_t, uint64_t>{30, 40}},
        {{"a", "gone"}, std::nullopt},
    };
    // A single snapshot gives no range, and one name missing from the list voids the whole
    // selection instead of being skipped.
    for (auto& c : cases) EXPECT_EQ(selectionXIDRange(c.selection, list), c.want) << c.selection.size();
}

// Stands in for the source of reclaimable sizes: it returns the value the test sets and logs each
// range it is asked for, so a test can count the requests.
class AnsweringSpace final : public ReclaimableSpace {
public:
    std::optional<uint64_t> answer;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    std::optional<uint64_t> rangeReclaimableBytes(const std::optional<std::string>& mount, uint64_t first,
                                                  uint64_t last) override {
        // Returns before logging, so a request for an unmounted volume does not show up in
        // `asked`.
        if (!mount) return std::nullopt;
        asked.emplace_back(first, last);
        return answer;
    }
};

// A request goes out once the selection has been left alone for the settle time; the steps of 249
// and 2 ms place that time at about 250 ms.
TEST_F(VolumeModelTest, ReclaimEstimateSettlesThenAsksOnceForTheLastSelection) {
    runtime::FakeClock clock;
    testing::InlineOffloader offloader;
    AnsweringSpace space;
    space.answer = 4'000'000'000;
    ReclaimEstimate estimate(space, clock, offloader);
    auto v = volume("vol", "loop0s256", "loop0");
    auto list = records({{"a", 10}, {"b", 20}, {"c", 30}});

    // This first start must come to nothing. When the clock has moved 100 + 249 = 349 ms its own
    // settle time is long over, yet `asked` has to be empty because the second start replaced it.
    estimate.start(v, {"a", "b"}, list);
    clock.advance(std::chrono::milliseconds(100));
    pump();
    estimate.start(v, {"a", "b", "c"}, list);  // within the settle time
    clock.advance(std::chrono::milliseconds(249));
    pump();
    EXPECT_TRUE(space.asked.empty());
    // 251 ms after the second start the request is due. It carries the xids of the last selection,
    // 10 to 30, and not the 10 to 20 of the first.
    clock.advance(std::chrono::milliseconds(2));
    pump();
    ASSERT_EQ(space.asked.size(), 1u);
    EXPECT_EQ(space.asked[0], (std::pair<uint64_t, uint64_t>{10, 30}));
    EXPECT_EQ(estimate.bytes(), 4'000'000'000u);
    EXPECT_EQ(selectionSummary(3, 3, estimate.bytes()), "3 of 3 selected, 4 GB reclaimable");

    // A selection that is no run clears the estimate and asks nothing.
    estimate.start(v, {"a", "c"}, list);
    clock.advance(std::chrono::seconds(1));
    pump();
    // The 4 GB of the earlier selection must not stay on screen next to a selection it does not
    // describe.
    EXPECT_EQ(estimate.bytes(), std::nullopt);
    EXPECT_EQ(space.asked.size(), 1u);

    // The Linux answer: none, shown as no reclaimable text.
    LinuxReclaimableSpace linux;
    // A second estimate with its own request count, sharing the clock with the first, which has
    // nothing pending by now.
    ReclaimEstimate onLinux(linux, clock, offloader);
    onLinux.start(v, {"a", "b"}, list);
    clock.advance(std::chrono::seconds(1));
    pump();
    // One request was made and came back empty, so the missing text is due to the answer and not
    // to a request that was skipped.
    EXPECT_EQ(onLinux.requests(), 1);
    EXPECT_EQ(onLinux.bytes(), std::nullopt);
    EXPECT_EQ(selectionSummary(2, 3, onLinux.bytes()), "2 of 3 selected");
}

TEST_F(VolumeModelTest, TabsSelectionUpkeepAndSignal) {
    // `selected` is the tab the user chose, `effective` the one shown. Version control needs an
    // indexed volume that is no backup; otherwise the view falls back to snapshots and one tab is
    // left.
    struct Case {
        DetailTab selected;
        bool backup, indexed;
        DetailTab effective;
        size_t visible;
    } cases[] = {
        {DetailTab::versionControl, false, true, DetailTab::versionControl, 2},
        {DetailTab::versionControl, false, false, DetailTab::snapshots, 1},
        {DetailTab::versionControl, true, true, DetailTab::snapshots, 1},
        {DetailTab::snapshots, false, true, DetailTab::snapshots, 2},
    };
    for (auto& c : cases) {
        EXPECT_EQ(effectiveTab(c.selected, c.backup, c.indexed), c.effective);
        EXPECT_EQ(visibleTabs(c.backup, c.indexed).size(), c.visible);
    }

    auto list = records({{"a", 1}, {"b", 2}});
    EXPECT_EQ(keptSelection({"a"}, list), std::nullopt);  // untouched: no write
    // A name without a snapshot in the list is dropped from the selection, and the changed set is
    // returned for the caller to store.
    EXPECT_EQ(keptSelection({"a", "gone"}, list), (std::set<std::string>{"a"}));
    // The signal is the snapshot names in list order followed by the refresh counter. The counter
    // makes it differ, 7 against 8, when a refresh leaves the names as they were.
    EXPECT_EQ(versionControlSignal(list, 7), (QStringList{"a", "b", "refresh-7"}));
    EXPECT_NE(versionControlSignal(list, 7), versionControlSignal(list, 8));
}

TEST_F(VolumeModelTest, HomeFocusPath) {
    using Loc = std::optional<std::pair<std::string, std::string>>;
    // The wanted path is relative to the volume: /home/ann on a volume mounted at /home gives
    // /ann. If home is the mount point itself that path is "/", and there is nothing to focus on.
    // The macOS data volume's mount point is accepted for a home found on "/".
    struct Case {
        const char* what;
        std::optional<std::string> volumeMount;
        Loc home;
        std::optional<std::string> want;
    } cases[] = {
        {"home on the root volume", "/", Loc{{"/", "/home/ann"}}, "/home/ann"},
        {"home on the data volume's other name", "/System/Volumes/Data", Loc{{"/", "/home/ann"}}, "/home/ann"},
        {"home on its own volume", "/home", Loc{{"/home", "/ann"}}, "/ann"},
        {"home is the mount point", "/home/ann", Loc{{"/home/ann", "/"}}, std::nullopt},
        {"home on another volume", "/mnt/data", Loc{{"/", "/home/ann"}}, std::nullopt},
        {"unmounted volume", std::nullopt, Loc{{"/", "/home/ann"}}, std::nullopt},
        {"lookup fails", "/", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        auto v = volume("vol", "loop0s256", "loop0");
        v.mountPath = c.volumeMount;
        // Ignores the path it is given and returns the scripted location, so the result does not
        // depend on the machine's mounts.
        auto locate = [&](const std::string&) { return c.home; };
        EXPECT_EQ(homeFocusPath(v, "/home/ann", locate), c.want) << c.what;
    }
}

// Weekly and monthly have a retention count but are not enabled, which lets the totals show that
// counts of switched-off cadences are left out.
SchedulePolicy sheetPolicy() {
    SchedulePolicy p;
    p.enabled = true;
    p.enabledCadences = {SnapshotCadence::freq, SnapshotCadence::hourly, SnapshotCadence::daily};
    p.retention = {{SnapshotCadence::freq, 4}, {SnapshotCadence::hourly, 24}, {SnapshotCadence::daily, 7},
                   {SnapshotCadence::weekly, 4}, {SnapshotCadence::monthly, 1}};
    p.lowSpaceBytes = 30'000'000'000;
    return p;
}

TEST_F(VolumeModelTest, ScheduleTotals) {
    auto p = sheetPolicy();
    // Frequent 4, hourly 24 and daily 7 make 35. Switching daily off takes its 7 away, which gives
    // 28.
    EXPECT_EQ(totalText(totalKept(p)), "35 of 64");
    p.enabledCadences.erase(SnapshotCadence::daily);
    EXPECT_EQ(totalText(totalKept(p)), "28 of 64");
    EXPECT_EQ(shownRetention(p, SnapshotCadence::daily), 7);  // kept while off

    // No monthly entry: the row and the total count what the helper stores.
    auto noMonthly = sheetPolicy();
    noMonthly.retention.erase(SnapshotCadence::monthly);
    // Enabled without a count of its own, monthly falls back to 1, so the total is 35 + 1 = 36.
    // The check on normalized() ties the sheet's figure to the one that gets stored.
    noMonthly.enabledCadences.insert(SnapshotCadence::monthly);
    EXPECT_EQ(shownRetention(noMonthly, SnapshotCadence::monthly), 1);
    EXPECT_EQ(totalKept(noMonthly), 36);
    EXPECT_EQ(noMonthly.normalized().retentionCount(SnapshotCadence::monthly), 1);

    auto many = sheetPolicy();
    many.retention[SnapshotCadence::hourly] = 54;  // stored above its range by another client
    // 4 + 54 + 7 = 65. The sum is shown as it is and not cut to 64, so the sheet can warn; exactly
    // 64 is still allowed.
    EXPECT_EQ(totalKept(many), 65);
    EXPECT_TRUE(totalAboveCeiling(65));
    EXPECT_FALSE(totalAboveCeiling(64));
}

TEST_F(VolumeModelTest, GigabyteField) {
    // The field holds whole gigabytes of 1,000,000,000 bytes, and the fraction is cut off, not
    // rounded: 5.5 GB reads "5".
    EXPECT_EQ(gigabyteFieldText(5'500'000'000), "5");
    EXPECT_EQ(gigabyteFieldText(30'000'000'000), "30");
    // Numbers below 5, including 0 and negatives, are raised to 5 GB, while text that holds no
    // number gives no value. The upper limit is what fits in 64 signed bits: 9,223,372,036 GB
    // still does, one more would overflow once multiplied by 1,000,000,000 and is refused. The
    // longest row is already too large before the multiplication.
    struct Case {
        const char* text;
        std::optional<int64_t> bytes;
    } cases[] = {
        {"12", 12'000'000'000},
        {"2", 5'000'000'000},
        {"0", 5'000'000'000},
        {"-3", 5'000'000'000},
        {"5", 5'000'000'000},
        {"1,000", 1'000'000'000'000},
        {"7.9", 7'000'000'000},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"9223372036", 9'223'372'036'000'000'000},
        {"9223372037", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(committedLowSpaceBytes(c.text), c.bytes) << c.text;
    EXPECT_EQ(pruneMinimumCaption(), "Removes oldest first to free space. Minimum 5 GB.");
    // The sheet states the figure in force on a volume too small for the one set.
    EXPECT_EQ(lowSpaceInForceText(30'000'000'000, 4'300'000'000), "On this volume 860 MB applies: at most a fifth of its size.");
    // The 860 MB above is 4.3 GB divided by five. Here a fifth is 100 GB, more than the 30 GB set,
    // so the setting itself applies and there is nothing to explain.
    EXPECT_EQ(lowSpaceInForceText(30'000'000'000, 500'000'000'000), "");
    // A size of 0 gives no fifth to compare with, so no text is shown.
    EXPECT_EQ(lowSpaceInForceText(30'000'000'000, 0), "");
}

TEST_F(VolumeModelTest, CardTexts) {
    // A fixed moment, so that "Today" and "Tomorrow" do not depend on the day the test runs.
    const QDateTime now(QDate(2026, 12, 14), QTime(10, 20));
    // Minutes are cut, so 59 min 59 s reads "in 59 min". Less than a minute ahead and times
    // already past both read "any moment". From there on the text gives a clock time, with the day
    // counted by calendar date: midnight on the 15th is "Tomorrow".
    struct Case {
        QDateTime next;
        const char* text;
    } cases[] = {
        {now.addSecs(40 * 60), "in 40 min"},
        {now.addSecs(59 * 60 + 59), "in 59 min"},
        {now.addSecs(30), "any moment"},
        {now.addSecs(-30), "any moment"},
        {QDateTime(QDate(2026, 12, 14), QTime(15, 0)), "Today 15:00"},
        {QDateTime(QDate(2026, 12, 15), QTime(0, 0)), "Tomorrow 00:00"},
        {QDateTime(QDate(2027, 1, 1), QTime(0, 0)), "Jan 1, 00:00"},
    };
    for (auto& c : cases) EXPECT_EQ(nextRunText(c.next, now), c.text);

    // Hourly beats daily at 10:20: 11:00, in 40 min.
    SchedulePolicy p;
    p.enabledCadences = {SnapshotCadence::daily, SnapshotCadence::hourly};
    // The schedule works with Unix seconds, so the local time is converted here and turned back by
    // localDateTime() before it is compared with `now`.
    const Date at = Date::fromUnix(static_cast<double>(now.toSecsSinceEpoch()));
    auto next = nextScheduled(p, at);
    ASSERT_TRUE(next);
    EXPECT_EQ(nextRunText(localDateTime(*next), now), "in 40 min");
    // The cadences are still set; the switch for the whole schedule alone is enough to leave no
    // next run.
    p.enabled = false;
    EXPECT_FALSE(nextScheduled(p, at));

    // A default policy, so this also pins which cadences are on from the start. They are listed
    // from the shortest interval to the longest.
    SchedulePolicy s;
    EXPECT_EQ(scheduleSummary(s), "Frequent \u00b7 Hourly \u00b7 Daily");
    s.enabledCadences.clear();
    EXPECT_EQ(scheduleSummary(s), "No cadences selected");

    const Date t0{1000};
    // 90 seconds are cut to 1 minute, and a check that is overdue reads "checking now". Long waits
    // stay in minutes: 125, not 2 hours.
    EXPECT_EQ(pruningStatusText(t0.adding(90), t0), "Pruning active \u00b7 next check in 1 min");
    EXPECT_EQ(pruningStatusText(t0.adding(-5), t0), "Pruning active \u00b7 checking now");
    EXPECT_EQ(pruningStatusText(t0.adding(125 * 60), t0), "Pruning active \u00b7 next check in 125 min");

    // Equal values are not held back, a first value below the second is, and with both missing
    // nothing is reported.
    EXPECT_FALSE(scheduleHeldBack(100, 100));
    EXPECT_TRUE(scheduleHeldBack(99, 100));
    EXPECT_FALSE(scheduleHeldBack(std::nullopt, std::nullopt));
}

// First the rule that enables the Add button, then the filters for the size fields, then the
// request built from the form.
TEST_F(VolumeModelTest, AddVolumeRuleAndArguments) {
    AddVolumeForm form;
    EXPECT_EQ(form.format, VolumeFormat::apfsCaseSensitive);  // the helper refuses plain "APFS" on btrfs
    // A name must remain after trimming and no creation may be running. Encrypted formats also
    // need a passphrase that is not empty and is repeated. The two spellings of "café", with one
    // code point for the é or with e plus a combining accent, count as equal, which a plain
    // comparison of code units would refuse. Plain formats ignore what stands in the passphrase
    // fields.
    struct Case {
        const char* what;
        QString name;
        VolumeFormat format;
        QString pass, confirm;
        bool creating;
        bool allowed;
    } cases[] = {
        {"spaces only", "  \t ", VolumeFormat::apfsCaseSensitive, "", "", false, false},
        {"a name", " Work ", VolumeFormat::apfsCaseSensitive, "", "", false, true},
        {"creating", "Work", VolumeFormat::apfsCaseSensitive, "", "", true, false},
        {"encrypted, empty passphrase", "Work", VolumeFormat::apfsEncrypted, "", "", false, false},
        {"encrypted, verify empty", "Work", VolumeFormat::apfsEncrypted, "pw", "", false, false},
        {"encrypted, equal", "Work", VolumeFormat::apfsCaseSensitiveEncrypted, "pw", "pw", false, true},
        {"encrypted, canonically equal", "Work", VolumeFormat::apfsEncrypted, "caf\u00e9", "cafe\u0301", false, true},
        {"plain with stray passphrase", "Work", VolumeFormat::apfs, "a", "b", false, true},
    };
    for (auto& c : cases) {
        AddVolumeForm f;
        f.name = c.name;
        f.format = c.format;
        f.passphrase = c.pass;
        f.passphraseConfirm = c.confirm;
        EXPECT_EQ(addAllowed(f, c.creating), c.allowed) << c.what;
    }

    // Everything but digits is dropped, the decimal point included, so "1.5" becomes "15" and
    // "-2e3 GB" becomes "23".
    EXPECT_EQ(filteredSizeText("1.5"), "15");
    EXPECT_EQ(filteredSizeText("-2e3 GB"), "23");
    // The unit turns into a one-letter suffix. A blank field gives no argument at all rather than
    // a suffix without a number.
    EXPECT_EQ(sizeArgument("500", SizeUnit::gb), "500G");
    EXPECT_EQ(sizeArgument("2", SizeUnit::tb), "2T");
    EXPECT_EQ(sizeArgument("2", SizeUnit::mb), "2M");
    EXPECT_EQ(sizeArgument(" ", SizeUnit::mb), std::nullopt);

    AddVolumeForm f;
    f.name = "  Work ";
    f.format = VolumeFormat::apfsEncrypted;
    // Spaces at the ends belong to a passphrase, so it must come through uncut: trimming it would
    // create a volume that what the user typed does not unlock. Name and mount path are trimmed.
    f.passphrase = f.passphraseConfirm = " pw ";
    f.passphraseHint = "  ";
    f.reserveValue = "5";
    f.mountPath = "  /mnt/work\t";
    auto r = createRequest("loop0", f);
    EXPECT_EQ(r.container, "loop0");
    EXPECT_EQ(r.name, "Work");
    EXPECT_FALSE(r.caseSensitive);
    EXPECT_EQ(r.passphrase, " pw ");       // as typed
    EXPECT_EQ(r.passphraseHint, "  ");     // as typed
    // The form's unit was not touched, so a bare "5" shows that gigabytes are preselected. The
    // quota field was left empty and is not sent.
    EXPECT_EQ(r.reserve, "5G");
    EXPECT_EQ(r.quota, std::nullopt);
    EXPECT_EQ(r.mountpoint, "/mnt/work");
    // The same form with its passphrase still filled in, as when a user changes the format after
    // typing one. The request must follow the format and not the fields.
    f.format = VolumeFormat::apfsCaseSensitive;
    r = createRequest("loop0", f);
    EXPECT_TRUE(r.caseSensitive);
    EXPECT_EQ(r.passphrase, std::nullopt);  // kept in the form, not sent
    EXPECT_EQ(r.passphraseHint, std::nullopt);
}

TEST_F(VolumeModelTest, MountPointArgumentsAndPaths) {
    // A missing path and an empty one both mean the default mount point, so neither is sent as an
    // argument.
    EXPECT_EQ(mountpointArgument(std::nullopt), std::nullopt);
    EXPECT_EQ(mountpointArgument(QString("")), std::nullopt);
    EXPECT_EQ(mountpointArgument(trimmedWhiteSpace(" \t ")), std::nullopt);
    // White space at the ends goes, the space inside the path stays.
    EXPECT_EQ(mountpointArgument(trimmedWhiteSpace("  /mnt/a b ")), "/mnt/a b");
    // The placeholder and the hint below name the same default directory, made from the volume's
    // name.
    EXPECT_EQ(mountPlaceholder("Work"), "/media/Work");
    EXPECT_EQ(mountHint("Work"),
              "Saved to /etc/fstab. No spaces allowed. Leave as \"Default\" to mount at /media/Work.");
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(kAddMountPlaceholder, "/media/<name> by default");
}

}  // namespace
}  // namespace tr::app
