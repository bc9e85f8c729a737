// The activity card and the Disk Health window against the installed
// helper on a btrfs fixture, under Xvfb: the card of the fixture volume
// while 64 MiB are written and synced, its SMART facts from the helper's
// smartctl, and the window a double-click opens. Prints key=value lines
// and leaves screenshots.
//   tessarune-disk-activity-probe <socket> <helper> <volumeBSD> <mountPath> <artifacts>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/core/HelperCalls.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/AppScenes.hpp"
#include "app/ui/health/DiskActivityViews.hpp"
#include "shared/client/HelperClient.hpp"

using namespace tr;
using namespace tr::app;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <socket> <helper> <volumeBSD> <mountPath> <artifacts>\n", argv[0]);
        return 64;
    }
    const std::string bsd = argv[3], mount = argv[4], artifacts = argv[5];
    QDir().mkpath(QString::fromStdString(artifacts));
    client::HelperClient client({argv[1], client::HelperRequirement{0, argv[2]}, nullptr});
    ProcDiskIOCounters counters;
    ClientSmartReportEndpoint smart(&app, client);
    std::unique_ptr<QWidget> window;
    DiskActivityServices services{runtime::Clock::system(), counters, smart, {}};
    services.openWindow = [&](const std::string& id, const std::string& value) {
        if (id == kDiskHealthWindowID) window.reset(makeDiskHealthWindow(value, services));
    };
    volumes::APFSVolume volume;
    volume.id = "PROBE";
    volume.name = "vol";
    volume.bsdName = bsd;
    volume.mountPath = mount;
    volume.connectionBus = "Loop";
    QWidget host;
    host.resize(300, 150);
    auto* card = static_cast<VolumeActivityCard*>(volumeActivityFactory(services)(volume, &host));
    card->setGeometry(8, 6, 284, 138);
    host.show();
    uint64_t highestWriteRate = 0;
    QObject::connect(&card->monitor(), &VolumeIOMonitor::changed, [&] {
        highestWriteRate = std::max(highestWriteRate, card->monitor().currentWriteBps());
    });
    probe::runUntil([&] { return !card->monitor().samples().empty(); }, 5000);

    // 64 MiB, synced, so the loop device has written them.
    {
        const std::string path = mount + "/activity-probe.bin";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 64 && fd >= 0; ++i)
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        ::sync();
    }
    probe::runUntil([&] { return card->monitor().totalWrite() >= (64u << 20) && highestWriteRate > 0; }, 10000);
    auto* health = card->findChild<QLabel*>("factHealth");
    auto* temperature = card->findChild<QLabel*>("factTemperature");
    probe::runUntil([&] { return health->text() == "97%"; }, 20000);
    std::printf("disks=%s\n", card->monitor().disks().empty() ? "" : card->monitor().disks().front().c_str());
    std::printf("totalWrite=%llu\n", static_cast<unsigned long long>(card->monitor().totalWrite()));
    std::printf("writeRate=%llu\n", static_cast<unsigned long long>(highestWriteRate));
    std::printf("health=%s\n", health->text().toStdString().c_str());
    std::printf("temperature=%s\n", temperature->text().toStdString().c_str());
    probe::settle();
    host.grab().save(QString::fromStdString(artifacts + "/activity-card.png"));

    QTest::mouseDClick(card, Qt::LeftButton, {}, QPoint(1, 1));
    auto* health_window = dynamic_cast<DiskHealthWindow*>(window.get());
    std::printf("window=%s\n", health_window ? "opened" : "none");
    if (health_window) {
        health_window->resize(780, 720);
        health_window->show();
        probe::runUntil([&] { return health_window->isShowingReport(); }, 30000);
        auto* device = health_window->findChild<QLabel*>("headerDevice");
        std::printf("device=%s\n", device ? device->text().toStdString().c_str() : "");
        probe::settle();
        health_window->grab().save(QString::fromStdString(artifacts + "/disk-health-window.png"));
        health_window->close();
    }
    ::unlink((mount + "/activity-probe.bin").c_str());
    std::fflush(stdout);
    HelperCalls::shared().waitUntilIdle(std::chrono::seconds(10));
    return 0;
}
