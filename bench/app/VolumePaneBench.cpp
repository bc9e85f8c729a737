// What the volume views compute on every redraw, for 200 volumes on 20 file
// systems: the sidebar's grouping and orders, the menu-bar panel's flat
// order and every volume's usage figures. The anchor, in the same run, is
// the volume listing the controller runs on each refresh:
// VolumeService::listVolumes(true, false) with its diskutil facts cached.
// Target: one evaluation costs at most 0.05x the anchor.
//
//   tr_app_volume_pane_bench [--rounds N]   (default 2000; CI runs 5)
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/volumes/VolumeDetailModel.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<tr::volumes::APFSVolume> inventory() {
    std::vector<tr::volumes::APFSVolume> out;
    for (int fs = 0; fs < 20; ++fs)
        for (int sub = 0; sub < 10; ++sub) {
            tr::volumes::APFSVolume v;
            v.container = (fs % 2 ? "nvme" + std::to_string(fs) + "n1p2" : "loop" + std::to_string(fs));
            v.bsdName = v.container + "s" + std::to_string(256 + sub);
            v.id = "UUID-" + v.bsdName;
            v.name = "Volume " + std::to_string((fs * 37 + sub * 11) % 97);
            if (sub == 9) v.role = "Backup";
            v.fileSystemKind = "btrfs";
            v.mountPath = "/mnt/" + v.bsdName;
            v.totalBytes = 1'000'000'000'000;
            v.usedBytes = 400'000'000'000 + sub;
            v.availableBytes = 600'000'000'000;
            if (fs % 3 == 0) {
                v.ownUsedBytes = 40'000'000'000;
                v.otherVolumesUsedBytes = 360'000'000'000;
            }
            v.deviceName = "Disk " + std::to_string(fs);
            out.push_back(std::move(v));
        }
    // The inventory lists by name, not by container.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 2000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    const auto volumes = inventory();
    size_t sink = 0;
    std::vector<double> evaluation, grouping, panelOrder, usage;
    auto micros = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        auto groups = tr::app::containerGroups(volumes);
        const auto t1 = Clock::now();
        auto panel = tr::app::sidebarOrder(volumes);
        const auto t2 = Clock::now();
        for (const auto& v : volumes) sink += tr::app::usageFigures(v, 1'000'000'000).segments.size();
        const auto t3 = Clock::now();
        sink += groups.size() + panel.size();
        grouping.push_back(micros(t0, t1));
        panelOrder.push_back(micros(t1, t2));
        usage.push_back(micros(t2, t3));
        evaluation.push_back(micros(t0, t3));
    }

    const std::string diskutil = std::string(TESSARUNE_BENCH_BUILD_DIR) + "/platform/diskutil/diskutil";
    tr::volumes::VolumeService service(diskutil, nullptr);
    sink += service.listVolumes(true, false).size();  // fills the facts cache
    std::vector<double> anchor;
    const int anchorRounds = std::max(3, std::min(rounds, 200));
    for (int r = 0; r < anchorRounds; ++r) {
        const auto t0 = Clock::now();
        sink += service.listVolumes(true, false).size();
        anchor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }

    const double e = median(evaluation), a = median(anchor);
    std::printf("build=%s\n", TESSARUNE_BENCH_BUILD_TYPE);
    std::printf("volumes=200 file_systems=20 rounds=%d\n", rounds);
    std::printf("evaluation_median_us=%.1f (grouping %.1f, panel order %.1f, usage figures %.1f)\n", e,
                median(grouping), median(panelOrder), median(usage));
    std::printf("anchor_listVolumes_median_us=%.1f\n", a);
    std::printf("ratio=%.4f target<=0.05 %s\n", e / a, e / a <= 0.05 ? "met" : "missed");
    std::printf("sink=%zu\n", sink);
    return 0;
}
