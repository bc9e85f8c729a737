// The snapshot table's work on the GUI thread for a volume of many
// snapshots (4/5 hourly automatic with rotation on, 1/10 foreign, the rest
// manual and safety), offscreen:
//  - a list change: rows, texts, mounted states, expiry estimates, sort,
//    search and one paint of the table;
//  - the 30-second tick: texts and mounted states again, one paint;
//  - the estimates by the per-snapshot rule (each estimate scans the list),
//    which the table no longer runs.
// Anchor in the same run: filling a QStandardItemModel of n x 6 texts plus
// one paint of a QTableView over it. Targets: a list change at most 2x the
// anchor, a tick at most 0.5x.
//
//   tr_app_snapshot_table_bench [--snapshots N] [--rounds R] [--no-rule]   (default 5000, 5; CI 200, 2)
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/snapshot-table/SnapshotTableView.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tr;
using namespace tr::app;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<protocol::SnapshotRecord> snapshotsOf(size_t n, Date now) {
    std::vector<protocol::SnapshotRecord> out;
    const size_t hourly = n * 4 / 5, foreign = n / 10;
    for (size_t i = 0; i < n; ++i) {
        protocol::SnapshotRecord r;
        r.xid = 100000 - i;
        r.createdAt = now.adding(-3600.0 * double(i));
        const auto stamp = SnapshotNameInfo::formatTimestamp(r.createdAt);
        if (i < hourly)
            r.name = "com.brambleoak.Tessarune.auto.hourly." + stamp;
        else if (i < hourly + foreign)
            r.name = "org.example.Backup.daily." + std::to_string(i);
        else if (i % 2)
            r.name = "com.brambleoak.Tessarune.manual." + stamp + ".label " + std::to_string(i);
        else
            r.name = "com.brambleoak.Tessarune.safety." + stamp;
        r.reclaimSizeBytes = 1000 * i;
        r.isIndexed = i % 3 == 0;
        if (i % 7 == 0) r.tag = "tag " + std::to_string(i);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = 5000;
    int rounds = 5;
    bool rule = true;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--no-rule")) rule = false;  // for profiling the table alone
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--snapshots")) n = size_t(std::atol(argv[i + 1]));
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    testing::FakeVolumeViews views;
    auto& host = views.host;
    auto& schedules = views.schedules;
    volumes::APFSVolume volume;
    volume.id = "0A1B2C3D-0000-4000-8000-000000000001";
    volume.name = "work";
    volume.fileSystemKind = "btrfs";
    views.show(volume);

    const Date now = Date::fromTimePoint(views.clock.now());
    const auto list = snapshotsOf(n, now);
    SnapshotTableView view(views.context, nullptr);
    view.resize(1100, 700);
    view.searchField()->setText("hourly");
    testing::pump();  // the policy (rotation on) is loaded
    if (!schedules.policy(volume.id)) {
        std::fprintf(stderr, "no policy loaded\n");
        return 1;
    }

    std::vector<double> anchor, change, tick;
    for (int r = 0; r < rounds; ++r) {
        {
            auto t0 = Clock::now();
            QStandardItemModel model(int(n), 6);
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < 6; ++c)
                    model.setItem(int(i), c, new QStandardItem(QString::fromStdString(list[i].name).left(20 + c)));
            QTableView table;
            table.resize(1100, 700);
            table.setModel(&model);
            (void)table.grab();
            anchor.push_back(ms(t0, Clock::now()));
        }
        {
            auto copy = list;
            copy[size_t(r) % n].tag = "changed " + std::to_string(r);
            auto t0 = Clock::now();
            host.setSnapshots(std::move(copy));
            (void)view.grab();
            change.push_back(ms(t0, Clock::now()));
        }
        {
            auto t0 = Clock::now();
            view.model().tick();
            (void)view.grab();
            tick.push_back(ms(t0, Clock::now()));
        }
    }

    // The rule applied per snapshot, once: each estimate filters, copies and
    // sorts the whole list.
    double perSnapshot = 0;
    if (rule) {
        const auto policy = *schedules.policy(volume.id);
        std::vector<PruneRules::Snap> among;
        for (const auto& r : list) among.push_back(snapshots::pruneView(r));
        auto t0 = Clock::now();
        size_t dated = 0;
        for (const auto& s : among)
            dated += PruneRules::estimatedExpiry(s, among, &policy, std::nullopt, 24, now).kind ==
                     PruneRules::Expiry::Case::at;
        perSnapshot = ms(t0, Clock::now());
        if (dated == 0) std::printf("(no dated estimates)\n");
    }
    double grouped = 0;
    {
        const auto policy = *schedules.policy(volume.id);
        auto t0 = Clock::now();
        auto m = snapshots::estimateExpiries(list, &policy, std::nullopt, 24, now);
        grouped = ms(t0, Clock::now());
        if (m.size() != n) std::printf("(estimates: %zu)\n", m.size());
    }

    const double a = median(anchor), c = median(change), t = median(tick);
    std::printf("snapshots=%zu rounds=%d\n", n, rounds);
    std::printf("anchor (QStandardItemModel %zu x 6 + paint): %.1f ms\n", n, a);
    std::printf("list change: %.1f ms (%.2fx anchor, target <= 2x)\n", c, c / a);
    std::printf("tick: %.1f ms (%.2fx anchor, target <= 0.5x)\n", t, t / a);
    std::printf("estimates, grouped once: %.1f ms; per-snapshot rule: %.1f ms\n", grouped, perSnapshot);
    return 0;
}
