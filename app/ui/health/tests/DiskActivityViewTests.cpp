// The activity card and the Disk Health window, offscreen, on a FakeClock
// with fake counters and a report endpoint that holds its answers.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "app/ui/health/DiskActivityViews.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

// Every disk reports the one value the test sets, so a test moves the counters by writing to that
// field.
struct Counters final : DiskIOCounters {
    ByteCounters value{};
    std::vector<std::string> resolve(const std::string& bsd) override {
        if (bsd.empty()) return {};
        // The search starts at index 4, past the letters of "loop". A name with no "s" from there
        // on is returned whole, because find() then gives npos.
        return {bsd.substr(0, bsd.find('s', 4))};  // "loop0s256" -> "loop0"
    }
    std::optional<ByteCounters> read(const std::vector<std::string>& disks) override {
        // No disks means no reading at all, which differs from a reading of zero bytes.
        if (disks.empty()) return std::nullopt;
        return value;
    }
};

// Queues each request with its callback instead of answering, so a test can look at the loading
// state before it calls answerAll().
struct Endpoint final : SmartReportEndpoint {
    std::deque<std::pair<std::string, std::function<void(Result<std::string>)>>> calls;
    void smartReport(const std::string& disk, std::function<void(Result<std::string>)> done) override {
        calls.emplace_back(disk, std::move(done));
    }
    void answerAll(const std::string& report) {
        while (!calls.empty()) {
            // The callback is moved out and its entry removed before it runs, so it may ask for
            // another report; that request joins the queue and is answered in the same loop.
            auto done = std::move(calls.front().second);
            calls.pop_front();
            done(report);
        }
    }
};

// The id ends in the last character of bsd repeated twelve times, so "loop0s256" and "loop0s257"
// give different volumes that still resolve to the one disk "loop0". The name must not be empty,
// since back() needs a character.
volumes::APFSVolume volume(const std::string& name, const std::string& bsd) {
    volumes::APFSVolume v;
    v.id = "11111111-2222-3333-4444-" + std::string(12, bsd.back());
    v.name = name;
    v.bsdName = bsd;
    v.mountPath = "/media/" + name;
    v.deviceName = "Loop Disk";
    v.connectionBus = "Loop";
    return v;
}

class DiskActivityViewTest : public ::testing::Test {
protected:
    // An application object has to exist before the tests create their first widget.
    void SetUp() override { testing::offscreenApplication("tr_app_volume_widget_tests"); }
    runtime::FakeClock clock;
    Counters counters;
    Endpoint endpoint;
    std::vector<std::pair<std::string, std::string>> opened;
    // Built from the fakes above, so it has to be declared after them. The callback records each
    // request to open a window in opened instead of opening one.
    DiskActivityServices services{clock, counters, endpoint,
                                  [this](const std::string& id, const std::string& v) { opened.emplace_back(id, v); }};

    // The named label must exist below w, as the result of findChild() is used without a check.
    QString text(QWidget* w, const char* name) { return w->findChild<QLabel*>(name)->text(); }
};

// Follows one card from its first request to a double-click, then replaces it with a card for a
// second volume made by the same factory. The held endpoint lets the test see the dash before the
// facts arrive.
TEST_F(DiskActivityViewTest, CardShowsFactsAndOpensTheWindowOnADoubleClickAnywhere) {
    auto make = volumeActivityFactory(services);
    QWidget host;
    auto* card = static_cast<VolumeActivityCard*>(make(volume("Data", "loop0s256"), &host));
    card->resize(260, 120);
    host.show();
    EXPECT_EQ(card->toolTip(), "Double-click to open physical-disk SMART details");
    EXPECT_EQ(text(card, "factHealth"), QString::fromUtf8("—"));
    ASSERT_EQ(endpoint.calls.size(), 1u);
    EXPECT_EQ(endpoint.calls.front().first, "loop0");
    // A used share of 3 percent has to appear as 100 - 3 = 97% health.
    endpoint.answerAll(R"({"nvme_smart_health_information_log":{"percentage_used":3},"temperature":{"current":36}})");
    EXPECT_EQ(text(card, "factHealth"), "97%");
    EXPECT_EQ(text(card, "factTemperature"), "36 °C");
    EXPECT_EQ(text(card, "factHealth").isEmpty(), false);

    // The single click goes to the same point as the double-click after it, so only the kind of
    // click differs.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_TRUE(opened.empty()) << "a single click does nothing";
    QTest::mouseDClick(card, Qt::LeftButton, {}, QPoint(1, 1));  // on the border
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, kDiskHealthWindowID);
    auto request = DiskHealthRequest::decode(opened[0].second);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->bsdName, "loop0s256") << "the volume's own name, not the disk's";
    EXPECT_EQ(request->volumeName, "Data");

    // Another volume of the same disk keeps the running monitor.
    VolumeIOMonitor* monitor = &card->monitor();
    delete card;
    auto* next = static_cast<VolumeActivityCard*>(make(volume("Other", "loop0s257"), &host));
    EXPECT_EQ(&next->monitor(), monitor);
    EXPECT_TRUE(endpoint.calls.empty()) << "no restart, so no new SMART load";
    EXPECT_EQ(text(next, "factHealth"), "97%");
    delete next;
}

// Drops the optional facts so that the window has to cope without them: the connection then reads
// "Unknown" and the mount row is left out.
DiskHealthRequest request(const std::string& bsd = "loop0s256") {
    DiskHealthRequest r = healthRequest(volume("Data", bsd));
    r.mountPath.reset();
    r.deviceName.reset();
    r.connectionBus.reset();
    return r;
}

// Steps through the first load, the report, a refresh and the close, checking after each whether
// the refresh button is enabled and whether the report is still on view.
TEST_F(DiskActivityViewTest, WindowLoadsOnceShownAndNeverReturnsToLoading) {
    DiskHealthWindow window(request(), services, [](const std::string&) { return std::vector<std::string>{"loop0"}; });
    EXPECT_EQ(window.windowTitle(), "Data Health");
    EXPECT_EQ(window.minimumSize(), QSize(700, 620));
    window.resize(780, 720);
    window.show();
    EXPECT_FALSE(window.isShowingReport());
    auto* refresh = window.findChild<QPushButton*>("refreshHealth");
    EXPECT_FALSE(refresh->isEnabled()) << "disabled while loading";
    // The monitor's SMART load and the model's.
    ASSERT_EQ(endpoint.calls.size(), 2u);
    // Both waiting requests get this same report, so the order in which the monitor and the model
    // asked does not matter.
    endpoint.answerAll(R"({"model_name":"M","smart_status":{"passed":false},"temperature":{"current":36},
                          "power_cycle_count":3,"power_on_time":{"hours":4}})");
    ASSERT_TRUE(window.isShowingReport());
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(window.findChild<QLabel*>("levelTitle")->text(), "Failed");
    EXPECT_EQ(window.findChild<QLabel*>("levelSymbol")->property("symbolName").toString(), "process-stop");
    EXPECT_EQ(window.findChild<QLabel*>("headerDevice")->text(), "/dev/loop0");
    EXPECT_EQ(window.findChild<QLabel*>("device-Model")->text(), "M");
    EXPECT_EQ(window.findChild<QLabel*>("device-Connection")->text(), "Unknown");
    EXPECT_EQ(window.findChild<QLabel*>("device-Volume mount"), nullptr);
    auto* grid = window.findChild<QGridLayout*>("indicatorGrid");
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->columnCount(), 2) << "two columns at the default width";

    // The second answer is held back, so the checks see the refresh under way: the button is off
    // while the old report stays up.
    refresh->click();
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_TRUE(window.isShowingReport()) << "a refresh keeps the report";
    endpoint.answerAll(R"({"smart_status":{"passed":true}})");
    EXPECT_EQ(window.findChild<QLabel*>("levelTitle")->text(), "Healthy");

    window.close();
    // Lets the events queued by the close run before the alarms are counted.
    testing::pump();
    EXPECT_EQ(clock.pendingAlarms(), 0u) << "closing stops the monitor's timers and the 30 s loads";
}

TEST_F(DiskActivityViewTest, IndicatorColumnsAndTheEmptyWindow) {
    // A width of 0 still gives one column, so the grid is never left without any. The second
    // column starts at exactly 570, one pixel above the last width that gives one.
    EXPECT_EQ(indicatorColumns(0), 1);
    EXPECT_EQ(indicatorColumns(569), 1);
    EXPECT_EQ(indicatorColumns(570), 2);
    EXPECT_EQ(indicatorColumns(860), 3);
    // A value that does not decode still yields a widget, but not a DiskHealthWindow, and no
    // report is asked for. It has no parent, so the unique_ptr deletes it.
    std::unique_ptr<QWidget> empty(makeDiskHealthWindow("not json", services));
    EXPECT_EQ(qobject_cast<DiskHealthWindow*>(empty.get()), nullptr);
    EXPECT_TRUE(endpoint.calls.empty());
}

// The chart keeps its laid-out texts between repaints: after new readings
// move the axis marks it must draw what a new chart draws.
TEST_F(DiskActivityViewTest, ChartRepaintedAfterChangesMatchesANewChart) {
    VolumeIOMonitor monitor(clock, counters, endpoint);
    monitor.start("loop0s256");
    // Plays one reading per second: the counters rise first, then the clock moves, then tick()
    // takes the sample. At 1 << 20 for 10 seconds, 10 MiB are read in all.
    const auto readings = [&](uint64_t bytesPerSecond, int seconds) {
        for (int i = 0; i < seconds; ++i) {
            counters.value.read += bytesPerSecond;
            counters.value.written += bytesPerSecond / 3;
            clock.advance(1s);
            monitor.tick();
        }
    };
    const auto image = [](ActivityChart& chart) {
        QImage out(chart.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so without the fill two equal charts could compare
        // as different.
        out.fill(Qt::white);
        chart.render(&out);
        return out;
    };
    readings(1 << 20, 10);
    ActivityChart kept(monitor, 110, true, nullptr);
    kept.resize(700, 110);
    // Drawing once here makes the kept chart lay out its texts for the low rates, which the later
    // readings then have to replace.
    const QImage before = image(kept);

    readings(300u << 20, 20);
    ActivityChart fresh(monitor, 110, true, nullptr);
    fresh.resize(700, 110);
    const QImage after = image(kept);
    // Shows that the readings did change the picture; otherwise a match with the new chart would
    // prove little. Both charts have the same size, as images of different sizes never compare
    // equal.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, image(fresh));
}

}  // namespace
}  // namespace tr::app

#include "app/ui/health/SpaceHeldSheet.hpp"

namespace tr::app {
namespace {

// The fake fetch stores the callback, so the test decides when the answer comes and can check the
// loading state first. Both sheets are children of host and are deleted with it.
TEST_F(DiskActivityViewTest, SpaceSheetLoadsThenShowsTheReportOrTheError) {
    std::function<void(Result<protocol::HostageReport>)> pending;
    auto fetch = [&](const std::string&, uint64_t, std::function<void(Result<protocol::HostageReport>)> done) {
        pending = std::move(done);
    };
    QWidget host;
    auto* sheet = new SpaceHeldSheet(volume("Data", "loop0s256"), 0, std::nullopt, fetch, &host);
    EXPECT_TRUE(sheet->isLoading());
    EXPECT_NE(sheet->findChild<QWidget*>("spaceProgress"), nullptr);
    protocol::HostageReport r;
    r.totalHeldEstimate = 100;
    // One row more than the sheet lists, so the line for the remainder has to appear. The measured
    // total and the folders stay unset, and their parts must then be missing.
    for (int i = 0; i < 61; ++i) r.rows.push_back({"/f" + std::to_string(i), 1, protocol::HostageRow::Reason::deleted, {}, 1});
    pending(r);
    EXPECT_FALSE(sheet->isLoading());
    EXPECT_EQ(sheet->findChildren<QLabel*>("spaceItemName").size(), 60);
    EXPECT_EQ(sheet->findChild<QLabel*>("spaceMore")->text(), QString::fromUtf8("… and 1 more"));
    EXPECT_EQ(sheet->findChild<QLabel*>("spaceMeasured"), nullptr);
    EXPECT_EQ(sheet->findChild<QWidget*>("spaceFolders"), nullptr);

    // Building the second sheet overwrites pending, so the error goes to this sheet and the first
    // keeps its report.
    auto* failed = new SpaceHeldSheet(volume("Data", "loop0s256"), 7, std::string("daily"), fetch, &host);
    pending(TessaruneError::make(TessaruneErrorCode::internalError, "History index is unavailable"));
    EXPECT_EQ(failed->findChild<QLabel*>("spaceError")->text(), "History index is unavailable");
    EXPECT_EQ(failed->findChild<QLabel*>("spaceTitle")->text(), "Space held by this snapshot");
}

}  // namespace
}  // namespace tr::app
