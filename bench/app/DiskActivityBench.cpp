// GUI-thread work of the activity views in one second, offscreen: the
// card's and the window's monitors each take a reading of a saved
// /proc/diskstats of 512 devices, and both charts (card and window) are
// repainted with 61 samples, against the same two sizes repainted with one
// QLabel line. Then judging a 30-attribute ATA report against parsing its
// bytes. Prints the figures; with --check, fails when a ratio passes its
// limit (3x and 1.5x).
//   tr_app_disk_activity_bench [--rounds N] [--traffic idle|steady|spiky] [--check]
#include <QApplication>
#include <QImage>
#include <QLabel>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/health/DiskHealth.hpp"
#include "app/core/health/VolumeIOMonitor.hpp"
#include "app/ui/health/DiskActivityViews.hpp"
#include "shared/runtime/FakeClock.hpp"

using namespace tr;
using namespace tr::app;
using Clock = std::chrono::steady_clock;

namespace {

// The saved file's counters of one disk plus traffic (both monitors read
// it, two readings a second). Idle: none, flat lines. Steady: the writes of
// a copy with some noise, and a 5-second read burst every 20 seconds.
// Spiky, the worst case for the lines: both rates jump anywhere between 0
// and the top every second.
enum class Traffic { idle, steady, spiky };

struct SavedCounters final : DiskIOCounters {
    ProcDiskIOCounters file;
    Traffic traffic;
    uint64_t read_ = 0, written_ = 0, readings_ = 0;
    uint32_t seed_ = 1;
    SavedCounters(std::string path, Traffic traffic) : file(std::move(path)), traffic(traffic) {}
    std::vector<std::string> resolve(const std::string&) override { return {"sdz300"}; }
    std::optional<ByteCounters> read(const std::vector<std::string>& disks) override {
        auto c = file.read(disks);
        if (!c) return c;
        seed_ = seed_ * 1103515245u + 12345u;
        const uint64_t noise = (seed_ >> 8) % 1000;
        ++readings_;
        if (traffic == Traffic::spiky) {
            read_ += noise * 40 * 1048576 / 1000;
            written_ += (seed_ >> 4) % 1000 * 90 * 1048576 / 1000;
        } else if (traffic == Traffic::steady) {
            if (readings_ % 40 < 10) read_ += (70 + noise % 20) * 1048576;
            written_ += (36 + noise % 8) * 1048576;
        }
        return ByteCounters{c->read + read_, c->written + written_};
    }
};

struct NoReports final : SmartReportEndpoint {
    void smartReport(const std::string&, std::function<void(Result<std::string>)>) override {}
};

std::string savedDiskstats() {
    const std::string path = "/tmp/tr-disk-activity-bench-" + std::to_string(::getpid());
    std::ofstream out(path);
    for (int i = 0; i < 512; ++i)
        out << "   8 " << i << " sdz" << i << " 1234 5 987654 321 4321 6 123456 789 0 1000 1100 0 0 0 0 0 0\n";
    return path;
}

std::string ataReport() {
    nlohmann::json table = nlohmann::json::array();
    for (int i = 1; i <= 30; ++i)
        table.push_back({{"id", i},
                         {"name", "Attribute_" + std::to_string(i)},
                         {"value", 100},
                         {"worst", 99},
                         {"thresh", 10},
                         {"when_failed", ""},
                         {"flags", {{"value", 51}, {"string", "POSR-K "}, {"prefailure", i % 2 == 0}}},
                         {"raw", {{"value", i * 1000}, {"string", std::to_string(i * 1000)}}}});
    return nlohmann::json{{"model_name", "Bench Disk"},
                          {"device", {{"protocol", "ATA"}}},
                          {"smart_status", {{"passed", true}}},
                          {"ata_smart_attributes", {{"revision", 16}, {"table", table}}},
                          {"temperature", {{"current", 35}}},
                          {"power_on_time", {{"hours", 1000}}},
                          {"power_cycle_count", 50}}
        .dump();
}

// The quickest batch of a figure, per round: batches of all figures take
// turns, so a loaded machine slows each alike and the quiet moments count.
struct Fastest {
    double best = 1e30;
    template <class F>
    void batch(int rounds, F f) {
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / rounds);
    }
};

}  // namespace

constexpr int kBatch = 10;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rounds = 200;
    bool check = false;
    Traffic traffic = Traffic::steady;
    const char* trafficName = "steady";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--check") == 0) check = true;
        if (std::strcmp(argv[i], "--traffic") == 0 && i + 1 < argc) {
            trafficName = argv[i + 1];
            if (std::strcmp(trafficName, "idle") == 0) traffic = Traffic::idle;
            else if (std::strcmp(trafficName, "spiky") == 0) traffic = Traffic::spiky;
            else trafficName = "steady";
        }
    }

    const std::string path = savedDiskstats();
    runtime::FakeClock clock;
    SavedCounters counters(path, traffic);
    NoReports reports;
    // The card and the window each own a monitor on their own timer.
    VolumeIOMonitor cardMonitor(clock, counters, reports), windowMonitor(clock, counters, reports);
    cardMonitor.start("sdz300");
    windowMonitor.start("sdz300");
    const auto second = [&] {
        clock.advance(std::chrono::seconds(1));
        cardMonitor.tick();
        windowMonitor.tick();
    };
    for (int i = 0; i < 61; ++i) second();
    cardMonitor.stop();
    windowMonitor.stop();
    ActivityChart card(cardMonitor, 44, false, nullptr), window(windowMonitor, 110, true, nullptr);
    card.resize(284, 44);
    window.resize(700, 110);
    QLabel cardLine("R 1.2 MB/s W 3.4 MB/s"), windowLine("Read 1.2 MB/s Write 3.4 MB/s");
    cardLine.resize(284, 44);
    windowLine.resize(700, 110);
    QImage small(284, 44, QImage::Format_ARGB32_Premultiplied), large(700, 110, QImage::Format_ARGB32_Premultiplied);

    const std::string bytes = ataReport();
    Fastest views, ticks, anchor, judge, parse;
    for (int done = 0; done < rounds; done += kBatch) {
        const int n = std::min(kBatch, rounds - done);
        views.batch(n, [&] {
            second();
            card.render(&small);
            window.render(&large);
        });
        ticks.batch(n, second);
        anchor.batch(n, [&] {
            cardLine.render(&small);
            windowLine.render(&large);
        });
        judge.batch(n, [&] {
            auto parsed = nlohmann::json::parse(bytes);
            volatile auto count = DiskHealthSnapshot::fromSmartctl(parsed, "sda", QDateTime()).indicators.size();
            (void)count;
        });
        parse.batch(n, [&] {
            volatile auto count = nlohmann::json::parse(bytes).size();
            (void)count;
        });
    }
    std::remove(path.c_str());

    const double viewsRatio = views.best / anchor.best, judgeRatio = (judge.best - parse.best) / parse.best;
    std::printf("build=%s\nrounds=%d\ntraffic=%s\nsamples=%zu\n", TESSARUNE_BENCH_BUILD_TYPE, rounds,
                trafficName, cardMonitor.samples().size());
    std::printf("ticks_ms_per_round=%.3f\nviews_ms_per_round=%.3f\nlabel_anchor_ms_per_round=%.3f\nviews_ratio=%.2f\n",
                ticks.best * 1000, views.best * 1000, anchor.best * 1000, viewsRatio);
    std::printf("judge_ms=%.4f\nparse_ms=%.4f\njudge_ratio=%.2f\n", (judge.best - parse.best) * 1000,
                parse.best * 1000, judgeRatio);
    if (!check) return 0;
    int failed = 0;
    if (viewsRatio > 3) failed |= 1;
    if (judgeRatio > 1.5) failed |= 2;
    return failed;
}
