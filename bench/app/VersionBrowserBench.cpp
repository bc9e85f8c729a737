// The version browser on a folder of many files, half of them deleted since
// the indexed snapshot, through the installed helper on a btrfs fixture,
// offscreen. In one run:
//  - expanding the folder until its rows are painted, against the
//    unionChildEntries call alone (target: at most 1.3x). The helper's call
//    time swings widely on a loaded machine, so each round makes one call
//    and one expansion in a fresh window, back to back, and the medians are
//    compared; the end is the viewport's first paint with the rows, seen by
//    an event filter, not a polling loop's next turn;
//  - the longest GUI-thread stall while the listing arrives, while scrolling
//    through it, on a refresh and on a 2,000-result search, against building
//    and painting a plain QTreeView over a QStandardItemModel of the same
//    names (target: at most 3x).
// Needs root (loop device, mounts).
//
//   tr_app_version_browser_bench [--files N]   (default 100000; CI 2000)
#include <unistd.h>

#include <QApplication>
#include <QPaintEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/ui/versions/VersionControlView.hpp"
#include "shared/client/HelperClient.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace {

using namespace tr;
using namespace tr::app;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string selfPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// When `widget` next paints once `ready` holds.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* widget, std::function<bool()> ready) : ready_(std::move(ready)) {
        widget->installEventFilter(this);
    }
    std::optional<Clock::time_point> painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted && ready_()) {
            // Timed once the paint itself is done.
            static_cast<QWidget*>(watched)->removeEventFilter(this);
            QCoreApplication::sendEvent(watched, event);
            painted = Clock::now();
            return true;
        }
        return false;
    }

private:
    std::function<bool()> ready_;
};

// The longest gap between turns of the event loop while `work` runs until `done`.
double longestStall(const std::function<void()>& work, const std::function<bool()>& done) {
    double longest = 0;
    auto last = Clock::now();
    QTimer beat;
    beat.setInterval(0);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, ms(last, now));
        last = now;
    });
    beat.start();
    last = Clock::now();
    work();
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (!done() && Clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    longest = std::max(longest, ms(last, Clock::now()));
    return longest;
}

int measure(size_t files, const std::string& socket, const std::string& helperExe, const std::string& uuid,
            const std::string& mount, int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    client::HelperClient client({socket, client::HelperRequirement{0, helperExe}, nullptr});
    const fs::path big = fs::path(mount) / "big";
    fs::create_directories(big);
    for (size_t i = 0; i < files; ++i) std::ofstream(big / ("file" + std::to_string(i) + ".txt")) << i;
    if (!app::probe::snapshotIndexed(client, uuid, "bench", std::chrono::minutes(20))) {
        std::cerr << "the snapshot was not indexed\n";
        return 1;
    }
    for (size_t i = 0; i < files; i += 2) fs::remove(big / ("file" + std::to_string(i) + ".txt"));

    ClientVersionControlEndpoint endpoint(&app, client);
    VersionControlServices services{endpoint, runtime::Clock::system()};
    const VersionControlRequest request{uuid, "Bench", mount, std::nullopt};
    auto openWindow = [&] {
        auto w = std::make_unique<VersionControlWindow>(services, request);
        w->resize(1000, 700);
        w->show();
        while (w->view()->browser().rowOf("/big") < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return w;
    };

    // Rounds of the call alone, then the expansion in a fresh window.
    std::vector<double> calls, expands, arrivals;
    size_t listed = 0;
    for (int round = 0; round < 3; ++round) {
        {
            const auto t0 = Clock::now();
            auto items = client.unionChildEntries(uuid, "/big");
            calls.push_back(ms(t0, Clock::now()));
            if (items)
                listed = items->size();
            else
                std::printf("union-call-error=%s\n", items.error().description.c_str());
        }

        auto w = openWindow();
        auto& b = w->view()->browser();
        std::optional<Clock::time_point> rows;
        QObject::connect(&b, &QAbstractItemModel::rowsInserted, [&] {
            if (!rows && b.rowCount() > int(listed / 2)) rows = Clock::now();
        });
        PaintWatch watch(w->view()->tree()->viewport(), [&] { return rows.has_value(); });
        const auto e0 = Clock::now();
        b.toggleFolder("/big");
        const auto deadline = e0 + std::chrono::minutes(5);
        while (!watch.painted && !b.browserError() && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!watch.painted) {
            std::printf("expand-error=%s\n", b.browserError().value_or("no paint").c_str());
            return 1;
        }
        expands.push_back(ms(e0, *watch.painted));
        arrivals.push_back(ms(e0, *rows));
    }
    const double call = median(calls), expand = median(expands);

    // The browser's stalls: the listing's arrival, scrolling, a refresh and a search.
    auto shown = openWindow();
    VersionControlWindow& window = *shown;
    auto& browser = window.view()->browser();
    auto* tree = window.view()->tree();
    const double arrival = longestStall([&] { browser.toggleFolder("/big"); },
                                       [&] { return browser.rowCount() > int(listed / 2) || browser.browserError(); });

    double scroll = 0;
    auto* bar = tree->verticalScrollBar();
    for (int step = 0; step <= 40; ++step) {
        const auto t0 = Clock::now();
        bar->setValue(bar->maximum() * step / 40);
        tree->viewport()->repaint();
        scroll = std::max(scroll, ms(t0, Clock::now()));
    }
    const double refresh = longestStall([&] { browser.refreshFromButton(); }, [&] { return !browser.isRefreshing(); });
    const double search = longestStall([&] { window.searchField()->setText("file"); },
                                       [&] { return browser.searchResults().has_value() || browser.browserError(); });
    const size_t hits = browser.searchResults() ? browser.searchResults()->size() : 0;

    // Anchor: a plain tree over the same names, built and painted.
    std::vector<std::string> names;
    for (size_t i = 0; i < files; ++i) names.push_back("/big/file" + std::to_string(i) + ".txt");
    const auto a0 = Clock::now();
    QStandardItemModel plain;
    for (const auto& name : names) plain.appendRow(new QStandardItem(QString::fromStdString(name)));
    QTreeView plainView;
    plainView.setUniformRowHeights(true);
    plainView.setModel(&plain);
    plainView.resize(1000, 700);
    plainView.show();
    plainView.viewport()->repaint();
    const double anchor = ms(a0, Clock::now());

    std::printf("files=%zu listed=%zu search-hits=%zu error=%s\n", files, listed, hits,
                browser.browserError().value_or("none").c_str());
    auto list = [](const std::vector<double>& v) {
        std::string out;
        for (double x : v) out += (out.empty() ? "" : ",") + std::to_string(int(x + 0.5));
        return out;
    };
    std::printf("union-call-ms=%.1f [%s] expand-until-painted-ms=%.1f [%s] rows-at-ms=[%s] ratio=%.2f (target <= 1.3)\n",
                call, list(calls).c_str(), expand, list(expands).c_str(), list(arrivals).c_str(), expand / call);
    std::printf("plain-tree-anchor-ms=%.1f\n", anchor);
    std::printf("stall-arrival-ms=%.1f (%.2fx) stall-scroll-ms=%.1f (%.2fx) stall-refresh-ms=%.1f (%.2fx) "
                "stall-search-ms=%.1f (%.2fx) (target <= 3x)\n",
                arrival, arrival / anchor, scroll, scroll / anchor, refresh, refresh / anchor, search, search / anchor);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t files = 100000;
    std::string socket, helperExe, uuid, mount;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--files") files = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--socket") socket = argv[i + 1];
        if (a == "--helper") helperExe = argv[i + 1];
        if (a == "--volume") uuid = argv[i + 1];
        if (a == "--mount") mount = argv[i + 1];
    }
    if (!socket.empty()) return measure(files, socket, helperExe, uuid, mount, argc, argv);

    if (!std::getenv("TESSARUNE_BUILD_DIR")) ::setenv("TESSARUNE_BUILD_DIR", TESSARUNE_BENCH_BUILD_DIR, 1);
    auto& build = testing::InstalledBuild::shared();
    const std::string installed = build.addTestClient("gui", selfPath());
    testing::BtrfsFixture volume(testing::BtrfsFixture::Options{.imageBytes = files > 10000 ? 4ull << 30 : 1ull << 30});
    testing::InstalledHelper helper;
    auto result = helper.runClient({installed, "--files", std::to_string(files), "--socket", helper.socketPath(),
                                    "--helper", build.helperExecutable(), "--volume", volume.subvolumeUUID(),
                                    "--mount", volume.volume()});
    std::cout << result.out;
    std::cerr << result.err;
    return result.status;
}
