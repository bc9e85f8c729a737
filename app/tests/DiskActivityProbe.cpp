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

#include "app/core/helper/HelperCalls.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/health/DiskActivityViews.hpp"
#include "app/ui/health/SpaceHeldSheet.hpp"
#include "shared/client/HelperClient.hpp"

using namespace tr;
using namespace tr::app;

namespace {

// Answers when told to.
struct HeldEndpoint final : SmartReportEndpoint {
    // Completions of requests not answered yet. They stay here until answer() runs, which is how a
    // window is held in its loading state.
    std::vector<std::function<void(Result<std::string>)>> pending;
    void smartReport(const std::string&, std::function<void(Result<std::string>)> done) override {
        pending.push_back(std::move(done));
    }
    // Takes the list out before calling anything, so a callback that asks for another report adds
    // to pending and not to the vector being walked. Such a new request waits for the next
    // answer().
    void answer(const std::string& report) {
        auto calls = std::move(pending);
        for (auto& done : calls) done(report);
    }
};

// Grabs only after the widget is shown and the event loop has settled, so layout and queued
// updates are in the picture.
void save(QWidget& w, const std::string& path) {
    w.show();
    probe::settle();
    w.grab().save(QString::fromStdString(path));
}

// The window loading, at a warning and failed; the space sheet in both
// modes and failed.
void screenshots(const std::string& artifacts, DiskIOCounters& counters) {
    // None of this needs a real disk: the reports come from HeldEndpoint and the disk lookup is a
    // lambda that returns nvme0n1 for any name.
    DiskHealthRequest request;
    request.volumeID = "PROBE";
    request.volumeName = "Data";
    request.bsdName = "nvme0n1p2s256";
    request.deviceName = "Bramble NVMe";
    request.connectionBus = "NVMe";
    request.isInternal = true;
    request.mountPath = "/media/Data";
    // The first report passes its overall verdict, so a warning can come only from the figures: 74
    // degrees, 9 % spare, 85 % used. The second fails the verdict and also has attribute 5 at
    // value 5, under its threshold of 10, beside attribute 199, which is well above its own.
    const std::pair<const char*, const char*> reports[] = {
        {"disk-health-warning.png",
         R"({"model_name":"Bramble NVMe","serial_number":"BT-0002","firmware_version":"2.1","device":{"protocol":"NVMe"},
             "smart_status":{"passed":true},"nvme_smart_health_information_log":{"critical_warning":0,"temperature":74,
             "available_spare":9,"percentage_used":85,"media_errors":0,"data_units_read":900000,"power_on_hours":8123}})"},
        {"disk-health-failed.png",
         R"({"model_name":"Old Spinner","device":{"protocol":"ATA"},"smart_status":{"passed":false},
             "ata_smart_attributes":{"table":[{"id":5,"name":"Reallocated_Sector_Ct","value":5,"worst":5,"thresh":10,
             "flags":{"prefailure":true},"raw":{"value":812,"string":"812"}},{"id":199,"name":"UDMA_CRC_Error_Count",
             "value":200,"worst":200,"thresh":0,"raw":{"value":3}}]},"temperature":{"current":41}})"},
    };
    {
        // Nothing answers this endpoint, so the window stays in its loading state. It is declared
        // before the window and therefore outlives it.
        HeldEndpoint endpoint;
        DiskActivityServices services{runtime::Clock::system(), counters, endpoint, {}};
        DiskHealthWindow loading(request, services, [](const std::string&) { return std::vector<std::string>{"nvme0n1"}; });
        loading.resize(780, 720);
        save(loading, artifacts + "/disk-health-loading.png");
        loading.close();
    }
    for (const auto& [file, report] : reports) {
        HeldEndpoint endpoint;
        DiskActivityServices services{runtime::Clock::system(), counters, endpoint, {}};
        DiskHealthWindow window(request, services, [](const std::string&) { return std::vector<std::string>{"nvme0n1"}; });
        window.resize(780, 720);
        window.show();
        // Reaches only requests already pending, hence after show(). A request made later would
        // stay unanswered and the picture would show the loading state.
        endpoint.answer(report);
        save(window, artifacts + "/" + file);
        window.close();
    }

    volumes::APFSVolume volume;
    volume.id = "PROBE";
    volume.name = "Data";
    volume.mountPath = "/media/Data";
    // Figures that fit together: the two folders make 6.5 GB of the 7.3 GB estimate, and 3.9 GB of
    // it counts as reclaimable.
    protocol::HostageReport report;
    report.totalHeldEstimate = 7300000000;
    report.fsctlTotalBytes = 2100000000;
    report.folderRollups = {{"/projects/video", 5100000000}, {"/downloads", 1400000000}};
    report.reclaimCutoff = Date::fromUnix(1764547200);
    report.reclaimEstimate = 3900000000;
    // Sizes fall by 1 MB a row, from 90 MB to 27 MB at i = 63. Rows 0, 3, 6 and so on are deleted,
    // the others replaced; the dates are a day apart and the last number cycles through 1 to 4.
    for (int i = 0; i < 64; ++i)
        report.rows.push_back({"/projects/video/take-" + std::to_string(i) + ".mov", 90000000 - i * 1000000,
                               i % 3 ? protocol::HostageRow::Reason::replaced : protocol::HostageRow::Reason::deleted,
                               Date::fromUnix(1764547200 + i * 86400.0), 1 + i % 4});
    // An xid of 0 gives the volume mode without a snapshot name; any other gets the name. The
    // answer is delivered inside the fetch call itself, so no helper is involved.
    const auto sheet = [&](uint64_t xid, Result<protocol::HostageReport> answer, const std::string& file) {
        QWidget parent;
        parent.resize(700, 560);
        auto* s = new SpaceHeldSheet(volume, xid, xid ? std::optional<std::string>("daily-2026-01-05") : std::nullopt,
                                     [answer](const std::string&, uint64_t, auto done) { done(answer); }, &parent);
        // The sheet is deleted by hand below. If a close deleted it as well, that would be a
        // second delete.
        s->setAttribute(Qt::WA_DeleteOnClose, false);
        s->resize(640, 560);
        save(*s, artifacts + "/" + file);
        delete s;
    };
    sheet(0, report, "space-held-volume.png");
    sheet(42, report, "space-held-snapshot.png");
    sheet(0, TessaruneError::make(TessaruneErrorCode::internalError, "The history index of Data is not ready yet."),
          "space-held-failed.png");
}

}  // namespace

int main(int argc, char** argv) {
    // Built before the count is checked, because Qt takes its own options, such as -platform, out
    // of argc and argv. What is left must be the five arguments of the probe.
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
    // Declared after the client, the counters and the endpoint, so the opened window is destroyed
    // while they still exist.
    std::unique_ptr<QWidget> window;
    DiskActivityServices services{runtime::Clock::system(), counters, smart, {}};
    probe::EndQueuedWork end{client};
    // Set before the factory below receives services, so the card can open the window whether or
    // not services is copied there. Other window ids are ignored, and a second opening replaces
    // the first window.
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
    // The cast is unchecked: it holds only while the factory builds a VolumeActivityCard.
    auto* card = static_cast<VolumeActivityCard*>(volumeActivityFactory(services)(volume, &host));
    // Centred in the 300 by 150 host: 8 pixels left and right, 6 above and below.
    card->setGeometry(8, 6, 284, 138);
    host.show();
    // The current rate drops again once writing ends, so the peak is kept for the printed line.
    uint64_t highestWriteRate = 0;
    QObject::connect(&card->monitor(), &VolumeIOMonitor::changed, [&] {
        highestWriteRate = std::max(highestWriteRate, card->monitor().currentWriteBps());
    });
    // Writing starts only once the monitor has a sample, so it is already sampling when the 64 MiB
    // go out.
    probe::runUntil([&] { return !card->monitor().samples().empty(); }, 5000);

    // 64 MiB, synced, so the loop device has written them.
    {
        const std::string path = mount + "/activity-probe.bin";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> block(1 << 20, 'x');
        // 64 blocks of 1 MiB. A failed open skips the loop and a short write ends it; the probe
        // carries on, and the printed total shows the shortfall.
        for (int i = 0; i < 64 && fd >= 0; ++i)
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        ::sync();
    }
    // 64u << 20 is 67108864 bytes. The test is "at least", since the file system writes metadata
    // besides the file's data.
    probe::runUntil([&] { return card->monitor().totalWrite() >= (64u << 20) && highestWriteRate > 0; }, 10000);
    // Both labels are looked up by object name, so a rename in the card must be repeated here.
    auto* health = card->findChild<QLabel*>("factHealth");
    auto* temperature = card->findChild<QLabel*>("factTemperature");
    // The SMART facts arrive from the helper in their own time. If 97% does not appear, the
    // label's text is printed as it stands.
    probe::runUntil([&] { return health->text() == "97%"; }, 20000);
    std::printf("disks=%s\n", card->monitor().disks().empty() ? "" : card->monitor().disks().front().c_str());
    std::printf("totalWrite=%llu\n", static_cast<unsigned long long>(card->monitor().totalWrite()));
    std::printf("writeRate=%llu\n", static_cast<unsigned long long>(highestWriteRate));
    std::printf("health=%s\n", health->text().toStdString().c_str());
    std::printf("temperature=%s\n", temperature->text().toStdString().c_str());
    probe::settle();
    host.grab().save(QString::fromStdString(artifacts + "/activity-card.png"));

    QTest::mouseDClick(card, Qt::LeftButton, {}, QPoint(1, 1));
    // Read straight after the double-click, so the card has to call openWindow while handling it.
    // Null, when nothing opened or the widget is of another type, prints "none" and skips the
    // window's steps.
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
    screenshots(artifacts, counters);
    // Puts the lines out before the locals are destroyed, so trouble in teardown cannot lose them
    // when stdout is a pipe.
    std::fflush(stdout);
    // Zero even when a wait ran out: the caller has to judge the printed values.
    return 0;
}
