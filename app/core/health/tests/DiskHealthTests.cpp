// The drive health judgement, the card's SMART facts, the I/O monitor and
// the Disk Health window's model, on a FakeClock with fake counters and a
// scripted report endpoint.
#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>
#include <deque>
#include <limits>
#include <map>

#include "app/core/health/DiskHealth.hpp"
#include "app/core/health/DiskHealthWindowModel.hpp"
#include "app/core/health/VolumeIOMonitor.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/core/ByteCount.hpp"
#include "shared/protocol/HelperProtocol.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using L = DiskHealthLevel;

// One fixed reading time, so snapshots built in different tests do not depend on when the tests
// run.
const QDateTime kAt = QDateTime::fromSecsSinceEpoch(1767225600);

// Gives each report the same disk name and time, so a test only has to write the JSON it is about.
DiskHealthSnapshot smartctl(const json& j) { return DiskHealthSnapshot::fromSmartctl(j, "nvme0n1", kAt); }

// The pointer leads into the snapshot's own list, so the snapshot must outlive it; do not pass a
// temporary. A missing id gives null, which callers assert against before they read through it.
const DiskHealthIndicator* find(const DiskHealthSnapshot& s, const QString& id) {
    for (const auto& i : s.indicators)
        if (i.id == id) return &i;
    return nullptr;
}

// Base for the tests whose expected texts depend on the locale. US English is what makes 1234 read
// "1,234" and 12345 hours read "12,345 hours", whatever the machine's own settings are.
class DiskHealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureApplication();
        // The default locale belongs to the whole process and is not put back afterwards, so it
        // also reaches tests that run later in the same process.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

TEST_F(DiskHealthTest, ValueReadersRefuseWhatDoesNotFit) {
    // The two tables of wanted results below run parallel to this one by index, so a new value
    // needs an entry at the same place in both.
    const json values[] = {json(-1), json(1.5), json(1e30), json(std::nan("")), json(INFINITY), json("+42"),
                           json("-42"), json("18446744073709551616"), json("12a"), json(true)};
    // A fraction is truncated, so 1.5 reads as 1. Text may carry a plus sign, but "-42" has no
    // unsigned reading. "18446744073709551616" is 2^64, one more than the type can hold, and "12a"
    // is refused as a whole, not read as 12. A JSON true is not taken as 1.
    const std::optional<uint64_t> unsignedWanted[] = {std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt,
                                                      42, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Differs from the unsigned table only for -1 and "-42", which fit here. 1e30, NaN and
    // infinity have no integer reading in either.
    const std::optional<int64_t> signedWanted[] = {-1, 1, std::nullopt, std::nullopt, std::nullopt,
                                                   42, -42, std::nullopt, std::nullopt, std::nullopt};
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(unsignedValue(&values[i]), unsignedWanted[i]) << values[i].dump();
        EXPECT_EQ(signedValue(&values[i]), signedWanted[i]) << values[i].dump();
    }
    // The indexes point back into the table above: 9 is true, 0 is -1 and 5 is "+42". A nonzero
    // number counts as true, even a negative one, while text is refused.
    EXPECT_EQ(boolValue(&values[9]), true);
    EXPECT_EQ(boolValue(&values[0]), true);
    EXPECT_EQ(boolValue(&values[5]), std::nullopt);
    // Key order, then "_0" before the next key.
    EXPECT_EQ(firstUnsigned({"a", "A"}, json{{"A", 1}, {"a_0", 2}}), 2u);
    // With "a" itself present its 3 wins; in the case before, "a_0" had to stand in for it and
    // still came ahead of "A".
    EXPECT_EQ(firstUnsigned({"a", "A"}, json{{"A", 1}, {"a_0", 2}, {"a", 3}}), 3u);
    // One data unit is 512,000 bytes, so 1000 units make 512,000,000. A product beyond the signed
    // 64-bit range stops at its maximum and does not wrap.
    EXPECT_EQ(dataUnitBytes(1000), 512000000);
    EXPECT_EQ(dataUnitBytes(UINT64_MAX), std::numeric_limits<int64_t>::max());
}

// Temperatures up to 200 are taken as Celsius and those from 201 as Kelvin: 201 - 273 = -72 and
// 353 - 273 = 80. The pair 200 and 201 pins that border, which is why the hotter-looking number is
// the healthy one.
TEST_F(DiskHealthTest, NVMeIndicatorsJudgeEachReading) {
    // The cases sit on both sides of each limit. Life left is 100 minus the used share and stops
    // at 0, so 150% used still shows "0%"; 79 used is healthy, 80 a warning and 100 a pre-failure.
    // A spare of 10 warns and 11 does not, but a spare at the drive's own threshold, 20 against
    // 20, is a pre-failure. The critical warning is shown in hex with its decimal value as raw:
    // 0x20 is 32.
    struct Case {
        json log;
        QString id, value;
        L level;
        std::optional<QString> raw;
    } cases[] = {
        {{{"temperature", 200}}, "temperature", "200 °C", L::preFail, std::nullopt},
        {{{"temperature", 201}}, "temperature", "-72 °C", L::healthy, std::nullopt},
        {{{"temperature", 353}}, "temperature", "80 °C", L::warning, std::nullopt},
        {{{"percentage_used", 79}}, "ssd-life", "21%", L::healthy, "79% used"},
        {{{"percentage_used", 80}}, "ssd-life", "20%", L::warning, "80% used"},
        {{{"percentage_used", 100}}, "ssd-life", "0%", L::preFail, "100% used"},
        {{{"percentage_used", 150}}, "ssd-life", "0%", L::preFail, "150% used"},
        {{{"available_spare", 10}}, "available-spare", "10%", L::warning, std::nullopt},
        {{{"available_spare", 11}}, "available-spare", "11%", L::healthy, std::nullopt},
        {{{"available_spare", 20}, {"available_spare_threshold", 20}}, "available-spare", "20%", L::preFail,
         "threshold 20%"},
        {{{"critical_warning", 0}}, "critical-warning", "None", L::healthy, "0"},
        {{{"critical_warning", 0x20}}, "critical-warning", "0x20", L::failed, "32"},
        {{{"media_errors", 1234}}, "media-errors", "1,234", L::preFail, std::nullopt},
        {{{"data_units_read", 0}}, "data-read", "0 bytes", L::healthy, std::nullopt},
        {{{"data_units_read", UINT64_MAX}}, "data-read", QString::fromStdString(byteCountText(INT64_MAX)), L::healthy,
         std::nullopt},
        {{{"power_on_hours_0", 12345}}, "power-on-hours", "12,345 hours", L::healthy, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = smartctl({{"nvme_smart_health_information_log", c.log}});
        const auto* i = find(s, c.id);
        // Asserted, not expected, because the next lines read through the pointer.
        ASSERT_NE(i, nullptr) << c.log.dump();
        EXPECT_EQ(i->value, c.value) << c.log.dump();
        EXPECT_EQ(i->level, c.level) << c.log.dump();
        EXPECT_EQ(i->rawValue, c.raw) << c.log.dump();
        // Each log yields one judged reading, so the level of the whole snapshot must equal that
        // reading's level.
        EXPECT_EQ(s.level, c.level) << c.log.dump();
        EXPECT_EQ(s.source, DiskHealthSource::smartctl);
    }
    // The value is a set of bits. 0x20 has one set, while 0x05 is 0x01 + 0x04, so two conditions
    // are listed, lowest bit first.
    EXPECT_EQ(criticalWarningText(0x20), "NVMe critical warning: vendor-defined condition. Back up immediately.");
    EXPECT_EQ(criticalWarningText(0x05),
              "NVMe critical warning: available spare is below threshold, device reliability is degraded. Back up "
              "immediately.");
}

TEST_F(DiskHealthTest, SmartctlStatusTemperatureAndOrder) {
    // The failed self-assessment is the only reading here, and it is enough to fail the whole
    // snapshot.
    auto failed = smartctl({{"smart_status", {{"passed", false}}}});
    ASSERT_EQ(failed.indicators.size(), 1u);
    EXPECT_EQ(failed.indicators[0].value, "Failed");
    EXPECT_EQ(failed.level, L::failed);
    EXPECT_EQ(failed.summary, summaryText(L::failed));

    // Top-level temperature only when the NVMe log has none.
    auto topOnly = smartctl({{"nvme_smart_health_information_log", {{"percentage_used", 1}}},
                             {"temperature", {{"current", 36}}}});
    ASSERT_NE(find(topOnly, "temperature"), nullptr);
    EXPECT_EQ(find(topOnly, "temperature")->value, "36 °C");
    auto both = smartctl({{"nvme_smart_health_information_log", {{"temperature", 40}}},
                          {"temperature", {{"current", 36}}}});
    // Counting is needed because find returns the first match and would hide a second temperature
    // row.
    EXPECT_EQ(std::count_if(both.indicators.begin(), both.indicators.end(),
                            [](const auto& i) { return i.id == "temperature"; }),
              1);
    EXPECT_EQ(find(both, "temperature")->value, "40 °C");

    // nlohmann::json keeps object keys sorted by name, so the order of the ids checked below comes
    // from the reader and not from how this report is written.
    auto full = smartctl({{"model_name", "M"}, {"serial_number", "S"}, {"firmware_version", "F"},
                          {"device", {{"protocol", "NVMe"}}}, {"smart_status", {{"passed", true}}},
                          {"nvme_smart_health_information_log", {{"critical_warning", 0}, {"temperature", 30}}},
                          {"power_on_time", {{"hours", 5}}}, {"power_cycle_count", 7}});
    QStringList ids;
    for (const auto& i : full.indicators) ids << i.id;
    EXPECT_EQ(ids, (QStringList{"smart-status", "critical-warning", "temperature", "power-on-hours", "power-cycles"}));
    EXPECT_EQ(full.model, "M");
    EXPECT_EQ(full.protocolName, "NVMe");
    EXPECT_EQ(full.level, L::healthy);
}

TEST_F(DiskHealthTest, ATARowsByTheFirstRuleThatHolds) {
    // Starts from a healthy row with value 100 above threshold 10 and replaces whole top-level
    // entries. Nested objects are not merged: passing a raw object with only a value also removes
    // the raw string.
    const auto row = [](json extra) {
        json r{{"id", 5}, {"name", "Reallocated_Sector_Ct"}, {"value", 100}, {"worst", 100}, {"thresh", 10},
               {"flags", {{"prefailure", true}}}, {"raw", {{"value", 0}, {"string", "0"}}}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    };
    // "-" and the empty string both mean that the attribute has not failed. Value 10 at threshold
    // 10 is a pre-failure only while the prefailure flag is set, and a threshold of 0 does not
    // trip even at value 0. A raw count can decide alone: 8 reallocated sectors are a pre-failure
    // although the value is still 100, and 3 CRC errors are a warning.
    struct Case {
        json row;
        L level;
    } cases[] = {
        {row({{"when_failed", "now"}}), L::failed},
        {row({{"when_failed", "-"}}), L::healthy},
        {row({{"when_failed", ""}}), L::healthy},
        {row({{"value", 10}}), L::preFail},
        {row({{"value", 10}, {"flags", {{"prefailure", false}}}}), L::healthy},
        {row({{"value", 0}, {"thresh", 0}}), L::healthy},
        {row({{"raw", {{"value", 8}}}}), L::preFail},
        {row({{"name", "UDMA_CRC_Error_Count"}, {"raw", {{"value", 3}}}}), L::warning},
    };
    for (const auto& c : cases) {
        auto s = smartctl({{"ata_smart_attributes", {{"table", json::array({c.row})}}}});
        // The size is asserted first because the next lines index the list directly.
        ASSERT_EQ(s.indicators.size(), 1u) << c.row.dump();
        EXPECT_EQ(s.indicators[0].level, c.level) << c.row.dump();
        EXPECT_EQ(s.indicators[0].id, "ata-5");
    }
    // The second entry has no id and is skipped, which leaves one indicator. The first lacks a
    // worst value and a threshold, so each shows as a dash. Without a raw string the raw number
    // itself becomes the value, and underscores in the name turn into spaces.
    auto s = smartctl({{"ata_smart_attributes",
                        {{"table", json::array({{{"id", 9}, {"name", "Power_On_Hours"}, {"value", 99},
                                                 {"raw", {{"value", 1200}}}},
                                                {{"name", "no id"}}})}}}});
    ASSERT_EQ(s.indicators.size(), 1u);
    EXPECT_EQ(s.indicators[0].title, "Power On Hours");
    EXPECT_EQ(s.indicators[0].value, "1200");
    EXPECT_EQ(s.indicators[0].rawValue, "value 99 · worst — · threshold —");
    EXPECT_EQ(s.indicators[0].explanation, "Vendor SMART attribute; normalized value 99, threshold —.");
}

TEST_F(DiskHealthTest, NothingReadableKeepsSmartctlsMessagesFromEitherPlace) {
    // The second message has no severity, so the test also shows that only the string is needed.
    const json messages = json::array({{{"string", "Read Device Identity failed"}, {"severity", "error"}},
                                       {{"string", "Unknown USB bridge"}}});
    // Messages are found at the top level or inside "smartctl" and joined by line breaks. An
    // object without a string gives an empty detail, whereas an entry that is not an object, or no
    // messages at all, gives none. The two outcomes differ, so the wanted value is optional.
    struct Case {
        json report;
        std::optional<QString> detail;
    } cases[] = {
        {{{"messages", messages}}, "Read Device Identity failed\nUnknown USB bridge"},
        {{{"smartctl", {{"messages", messages}}}}, "Read Device Identity failed\nUnknown USB bridge"},
        {{{"messages", json::array({{{"severity", "x"}}})}}, QString("")},
        {{{"messages", json::array({"text"})}}, std::nullopt},
        {{{"model_name", "M"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = smartctl(c.report);
        // Holds for the last case too: a model name describes the drive but is not a health
        // indicator.
        EXPECT_EQ(s.level, L::unavailable) << c.report.dump();
        EXPECT_EQ(s.source, DiskHealthSource::unavailable);
        EXPECT_EQ(s.summary, "No readable SMART indicators were returned.");
        EXPECT_EQ(s.detail, c.detail) << c.report.dump();
    }
}

TEST_F(DiskHealthTest, QuickFactsFromTheReport) {
    // In the first report 1000 units read become 512,000,000 bytes, 2 written become 1,024,000,
    // and 3% used leaves 97% health. A count given as the text "1000" still has no total in these
    // facts, and 120% used stops at 0% health. A negative used share gives no health figure.
    // 36028797018964 units times 512,000 is 16,384 more than 2^64, so a plain 64-bit product would
    // wrap to that small number; the wanted total is the signed maximum.
    struct Case {
        std::string report;
        std::optional<VolumeSMARTData> facts;
    } cases[] = {
        {R"({"nvme_smart_health_information_log":{"data_units_read":1000,"data_units_written":2,"percentage_used":3},
             "temperature":{"current":36},"power_cycle_count":12,"power_on_time":{"hours":345},
             "smart_status":{"passed":true}})",
         VolumeSMARTData{512000000, 1024000, 36.0, 97, 12, 345, QString("PASSED")}},
        // ATA: no NVMe log, so no totals and no endurance.
        {R"({"ata_smart_attributes":{"table":[]},"temperature":{"current":41},"smart_status":{"passed":false}})",
         VolumeSMARTData{std::nullopt, std::nullopt, 41.0, std::nullopt, std::nullopt, std::nullopt,
                         QString("FAILED")}},
        {R"({"smart_status":{"passed":true}})", VolumeSMARTData{.smartStatus = QString("PASSED")}},
        {R"({"nvme_smart_health_information_log":{"data_units_read":"1000","percentage_used":120}})",
         VolumeSMARTData{.healthPercent = 0}},
        {R"({"nvme_smart_health_information_log":{"data_units_written":36028797018964,"percentage_used":-4}})",
         VolumeSMARTData{.totalBytesWritten = static_cast<uint64_t>(INT64_MAX)}},
        {"[1]", std::nullopt},
        {"nope", std::nullopt},
    };
    // Text that is not JSON, or whose top level is an array, gives no facts at all, which is
    // different from facts with every field empty.
    for (const auto& c : cases) EXPECT_EQ(VolumeSMARTData::fromReport(c.report), c.facts) << c.report;
}

// ---- The monitor

struct FakeCounters final : DiskIOCounters {
    // Maps a volume or partition name to the disks beneath it. The tests start the monitor with
    // these names and expect SMART requests for the disks on the right-hand side.
    std::map<std::string, std::vector<std::string>> sets{{"loop0s256", {"loop0"}}, {"loop0", {"loop0"}},
                                                         {"sdb1s5", {"sdb"}}};
    // The same reading is returned for whichever disks are asked, so a test sets the counters here
    // just before it moves the clock.
    std::optional<ByteCounters> value = ByteCounters{};
    std::vector<std::string> resolve(const std::string& bsd) override {
        // Uses find so that an unknown name gives an empty list without adding an entry to the
        // map.
        auto it = sets.find(bsd);
        return it == sets.end() ? std::vector<std::string>() : it->second;
    }
    std::optional<ByteCounters> read(const std::vector<std::string>& disks) override {
        // No disks means no reading. The monitor started with an empty name relies on this to
        // collect no samples.
        if (disks.empty()) return std::nullopt;
        return value;
    }
};

// Holds each request until the test answers it.
struct HeldEndpoint final : SmartReportEndpoint {
    struct Call {
        std::string disk;
        std::function<void(Result<std::string>)> done;
    };
    // Requests stay in the order they were made, and an answered one is not removed, so an index
    // keeps naming the same request throughout a test.
    std::deque<Call> calls;
    void smartReport(const std::string& disk, std::function<void(Result<std::string>)> done) override {
        calls.push_back({disk, std::move(done)});
    }
    void answer(size_t index, Result<std::string> r) {
        // The callback is moved out before it runs, so each request can be answered once only.
        auto done = std::move(calls[index].done);
        done(std::move(r));
    }
};

class MonitorTest : public DiskHealthTest {
protected:
    runtime::FakeClock clock;
    FakeCounters counters;
    HeldEndpoint endpoint;
    // Declared last and so destroyed first, while the clock, counters and endpoint it refers to
    // still exist for the destructor's stop.
    VolumeIOMonitor monitor{clock, counters, endpoint};

    // The counters are set before the clock moves, because the reading happens when the timer
    // fires. Pumping then lets the queued callback run, and that callback also arms the next
    // timer.
    void second(ByteCounters c) {
        counters.value = c;
        clock.advance(1s);
        testing::pump();
    }
};

TEST_F(MonitorTest, RatesTotalsAndTheMinuteOfSamples) {
    // Start takes these as the baseline for both rates and totals. Nonzero values show that
    // traffic from before the start is not counted: 5096 - 1000 gives 4096.
    counters.value = ByteCounters{1000, 5000};
    monitor.start("loop0s256");
    EXPECT_EQ(monitor.disks(), std::vector<std::string>{"loop0"});
    EXPECT_TRUE(monitor.samples().empty());
    second({1000 + 4096, 5000 + 1024});
    EXPECT_EQ(monitor.currentReadBps(), 4096u) << "the first reading measures from the start";
    EXPECT_EQ(monitor.currentWriteBps(), 1024u);
    EXPECT_EQ(monitor.totalRead(), 4096u);
    // The same counters again: the rate falls to 0, yet a sample is still added, so quiet seconds
    // appear in the chart.
    second({1000 + 4096, 5000 + 1024});
    EXPECT_EQ(monitor.currentReadBps(), 0u) << "unchanged counters";
    EXPECT_EQ(monitor.samples().size(), 2u);
    EXPECT_EQ(monitor.samples().back().readBps, 0u);
    // Both counters fall below the last reading and below the session start of 1000 and 5000. Rate
    // and total read 0 where an unsigned subtraction would wrap.
    second({10, 10});
    EXPECT_EQ(monitor.currentReadBps(), 0u) << "falling counters";
    EXPECT_EQ(monitor.totalRead(), 0u);
    // The previous reading left 10 as the baseline, so 522 - 10 gives 512 over one second.
    second({10 + 512, 10});
    EXPECT_EQ(monitor.currentReadBps(), 512u) << "the fallen counter is the new baseline";
    // These 87 readings follow the four above and outrun the 60-second window. The sample exactly
    // 60 s old is still inside it, which makes 61 with the newest.
    for (int i = 0; i < 87; ++i) second({10 + 512, 10});
    // 90 readings: the newest at t, the oldest kept exactly 60 s before it.
    ASSERT_EQ(monitor.samples().size(), 61u);
    EXPECT_EQ(monitor.samples().back().t - monitor.samples().front().t, 60s);
}

TEST_F(MonitorTest, AClockSetBackDoesNotInflateTheRate) {
    counters.value = ByteCounters{0, 0};
    monitor.start("loop0");
    counters.value = ByteCounters{1 << 20, 0};
    // The wall clock goes back an hour between the baseline and the first reading, while boot time
    // moves on by one second. An interval taken from wall time would be negative, be raised to the
    // 0.001 s floor and show a rate a thousand times too high.
    clock.setWallTime(clock.now() - std::chrono::hours(1));
    clock.advance(1s);
    testing::pump();
    EXPECT_EQ(monitor.currentReadBps(), 1u << 20) << "the interval is boot time, not wall time";
}

TEST_F(MonitorTest, RestartDropsTheOldDisksLateSmartAnswer) {
    monitor.start("loop0s256");
    ASSERT_EQ(endpoint.calls.size(), 1u);
    EXPECT_EQ(endpoint.calls[0].disk, "loop0");
    // Gives the monitor facts to hold on to, so the checks below can tell kept facts from facts
    // that never came.
    endpoint.answer(0, std::string(R"({"temperature":{"current":30}})"));
    ASSERT_TRUE(monitor.smart());
    monitor.start("loop0s256");  // a refresh of A is in flight
    // The third start makes the third generation, while request 1 still carries the second. The
    // requests are now 0 (answered), 1 (outdated) and 2 (current).
    monitor.start("sdb1s5");
    ASSERT_EQ(endpoint.calls.size(), 3u);
    EXPECT_EQ(endpoint.calls[2].disk, "sdb");
    EXPECT_EQ(monitor.smart()->temperatureC, 30.0) << "kept until the new disk's facts arrive";
    // The outdated request is answered before the current one. Were it accepted, 55 would show
    // under the new disk until the right answer came.
    endpoint.answer(1, std::string(R"({"temperature":{"current":55}})"));
    EXPECT_EQ(monitor.smart()->temperatureC, 30.0) << "A's late answer is not shown under B";
    endpoint.answer(2, std::string(R"({"temperature":{"current":41}})"));
    EXPECT_EQ(monitor.smart()->temperatureC, 41.0);
}

TEST_F(MonitorTest, StopAndStartArmOneTimerOfEachKind) {
    monitor.start("loop0");
    // One alarm is the counter reading and the other the SMART refresh.
    EXPECT_EQ(clock.pendingAlarms(), 2u);
    monitor.stop();
    testing::pump();
    EXPECT_EQ(clock.pendingAlarms(), 0u);
    monitor.start("loop0");
    // Started again without a stop in between. The start cancels the earlier pair itself, so there
    // are two alarms below and not four.
    monitor.start("loop0");
    testing::pump();
    EXPECT_EQ(clock.pendingAlarms(), 2u);
    // Advanced second by second with a pump each time, because the next alarm is armed only when
    // the callback of the last one has run.
    for (int i = 0; i < 30; ++i) {
        clock.advance(1s);
        testing::pump();
    }
    EXPECT_EQ(clock.pendingAlarms(), 2u);
    // Each of the three starts in this test asks once, and the refresh timer asks once at 30 s,
    // which makes four.
    EXPECT_EQ(endpoint.calls.size(), 4u) << "two starts and one refresh at 30 s";
    // One sample for each second since the last start, which had emptied the list.
    EXPECT_EQ(monitor.samples().size(), 30u);

    VolumeIOMonitor unknown{clock, counters, endpoint};
    // An empty name resolves to no disks. Both timers still run, but each reading returns before
    // it adds a sample, and the SMART refresh clears the facts without asking the endpoint.
    unknown.start("");
    clock.advance(2s);
    testing::pump();
    EXPECT_TRUE(unknown.samples().empty());
    EXPECT_FALSE(unknown.smart());
}

TEST_F(DiskHealthTest, ChartTicksIncludeZeroAndLabelByMagnitude) {
    // Zero cannot give a step, so the fixed marks 0 and 1 are returned.
    EXPECT_EQ(chartTicks(0), (std::vector<double>{0, 1}));
    // Two steps over 3 need at least 1.5 each; 1 is too small and 2 is the next round value. The
    // marks run 0, 2, 4 and stop at the first one not below 3.
    EXPECT_EQ(chartTicks(3), (std::vector<double>{0, 2, 4}));
    // The rough step is 75 with magnitude 10. The multiples 10, 20, 25 and 50 are too small, so
    // the last one, 100, is taken.
    EXPECT_EQ(chartTicks(150), (std::vector<double>{0, 100, 200}));
    // 99.5 keeps its decimal and 100 loses it, as the format changes at exactly 100.
    EXPECT_EQ(chartTickLabel(99.5), "99.5");
    EXPECT_EQ(chartTickLabel(100), "100");
    EXPECT_EQ(chartTickLabel(std::nan("")), "");
}

// ---- The window's model

struct ScriptedEndpoint final : SmartReportEndpoint {
    // Every disk asked for is recorded, so a test can check both which disk was examined and how
    // many requests were made.
    std::vector<std::string> disks;
    Result<std::string> answer = std::string("{}");
    std::function<void(Result<std::string>)> held;
    // Chooses between answering inside the call and keeping the callback for later. Only the
    // latest callback is kept, and a test must have made a request before it calls held.
    bool hold = false;
    void smartReport(const std::string& disk, std::function<void(Result<std::string>)> done) override {
        disks.push_back(disk);
        // Without hold the answer arrives before load returns, so those tests can look at the
        // snapshot straight away.
        if (hold) held = std::move(done);
        else done(answer);
    }
};

// A complete request whose device name and bus differ from anything in the reports, so a test can
// see when the model falls back to them.
DiskHealthRequest request() {
    DiskHealthRequest r;
    r.volumeID = "U";
    r.volumeName = "Data";
    r.bsdName = "dm-0s256";
    r.deviceName = "Bramble";
    r.connectionBus = "NVMe";
    return r;
}

TEST_F(DiskHealthTest, WindowModelExaminesTheFirstStoreAndFallsBackToTheUnreadableSnapshot) {
    runtime::FakeClock clock;
    // The first volume has two disks, and only the first of them, nvme0n1, may be examined.
    std::map<std::string, std::vector<std::string>> stores{{"dm-0s256", {"nvme0n1", "sda"}}, {"sda1s5", {"sda"}}};
    // Indexing the map gives an empty list for the unknown name "none". The endpoint is then still
    // asked, with an empty disk name, and the error it returns leads to the fallback.
    const auto resolve = [&](const std::string& b) { return stores[b]; };
    struct Case {
        std::string bsd;
        Result<std::string> answer;
        std::string disk;
        DiskHealthSource source;
    } cases[] = {
        {"dm-0s256", std::string(R"({"smart_status":{"passed":true}})"), "nvme0n1", DiskHealthSource::smartctl},
        {"sda1s5", std::string(R"({"smart_status":{"passed":true}})"), "sda", DiskHealthSource::smartctl},
        {"none", TessaruneError::make(TessaruneErrorCode::internalError, "Malformed disk name"), "",
         DiskHealthSource::unavailable},
        {"dm-0s256", std::string("not json"), "nvme0n1", DiskHealthSource::unavailable},
        {"dm-0s256", std::string("[1]"), "nvme0n1", DiskHealthSource::unavailable},
    };
    // Each case gets its own endpoint and model, so the list of disks asked holds just this case's
    // request.
    for (auto& c : cases) {
        ScriptedEndpoint endpoint;
        endpoint.answer = c.answer;
        auto r = request();
        r.bsdName = c.bsd;
        DiskHealthWindowModel model(r, endpoint, clock, resolve);
        model.load();
        // Compares the whole list, which proves both the right disk and that no second request
        // went out to another one.
        ASSERT_EQ(endpoint.disks, std::vector<std::string>{c.disk});
        ASSERT_TRUE(model.snapshot());
        EXPECT_EQ(model.snapshot()->source, c.source) << c.bsd;
        EXPECT_EQ(model.snapshot()->bsdName, QString::fromStdString(c.disk));
        // An error, text that is not JSON and a JSON array all end in the same fallback. Its model
        // name and protocol come from the request, since no report could supply them.
        if (c.source == DiskHealthSource::unavailable) {
            EXPECT_EQ(model.snapshot()->summary, "Tessarune could not read SMART data for this drive.");
            EXPECT_EQ(model.snapshot()->model, "Bramble");
            EXPECT_EQ(model.snapshot()->protocolName, "NVMe");
        }
    }
}

TEST_F(DiskHealthTest, WindowModelShowsSmartctlsOwnReasonInTheDetail) {
    runtime::FakeClock clock;
    const std::string bridge = "/dev/sdb: Unknown USB bridge [0x152d:0x0578 (0x209)]";
    // Builds the helper's outer error and, when one is given, attaches the cause beneath it. The
    // outer text stays the same in every case, so only the cause can change the detail.
    const auto failure = [](std::optional<Error> underlying) {
        auto e = TessaruneError::make(TessaruneErrorCode::internalError,
                                      "SMART data is unavailable for sdb: smartctl could not open the drive");
        if (underlying) e.underlying = std::make_shared<const Error>(*underlying);
        return e;
    };
    const QString ours = "The drive, enclosure, or current permissions may not expose SMART data.";
    // The cause is shown only if it is in the smartctl message domain and has text. An empty
    // message, the same text under another domain and no cause at all each give the general
    // sentence.
    struct Case {
        std::optional<Error> underlying;
        QString detail;
    } cases[] = {
        {Error{protocol::kSmartctlMessagesDomain, 2, bridge, {}, {}, {}}, QString::fromStdString(bridge)},
        {Error{protocol::kSmartctlMessagesDomain, 2, "", {}, {}, {}}, ours},
        {Error{"Tessarune.JSONDecoding", 0, bridge, {}, {}, {}}, ours},
        {std::nullopt, ours},
    };
    for (const auto& c : cases) {
        ScriptedEndpoint endpoint;
        endpoint.answer = failure(c.underlying);
        DiskHealthWindowModel model(request(), endpoint, clock,
                                    [](const std::string&) { return std::vector<std::string>{"sdb"}; });
        model.load();
        ASSERT_TRUE(model.snapshot());
        EXPECT_EQ(model.snapshot()->source, DiskHealthSource::unavailable);
        EXPECT_EQ(model.snapshot()->detail, c.detail);
    }
}

TEST_F(DiskHealthTest, WindowModelDropsOverlappingLoadsAndAnswersForACancelledCaller) {
    runtime::FakeClock clock;
    ScriptedEndpoint endpoint;
    // Holding the answer keeps the load running, so a second load can be made to overlap it.
    endpoint.hold = true;
    endpoint.answer = std::string(R"({"smart_status":{"passed":true}})");
    DiskHealthWindowModel model(request(), endpoint, clock, [](const std::string&) {
        return std::vector<std::string>{"nvme0n1"};
    });
    model.load();
    EXPECT_TRUE(model.isLoading());
    model.load();
    EXPECT_EQ(endpoint.disks.size(), 1u) << "a second load while one runs is dropped";
    // Delivers the answer to the first load, which ends the loading state and lets a later load
    // through.
    endpoint.held(endpoint.answer);
    EXPECT_FALSE(model.isLoading());
    ASSERT_TRUE(model.snapshot());
    // Copied by value, so that a later change to the model's snapshot would show in the
    // comparison.
    const auto first = *model.snapshot();

    auto caller = Task::make();
    model.load(caller);
    // Cancelled after the request went out but before its answer, so the answer reaches a caller
    // that no longer wants it.
    caller->cancel();
    // A failed status is used because it would visibly change the snapshot if it were accepted.
    // The loading flag must still be cleared, or the model would drop all later loads.
    endpoint.held(std::string(R"({"smart_status":{"passed":false}})"));
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(*model.snapshot(), first) << "a cancelled caller leaves the snapshot";
}

TEST_F(DiskHealthTest, RequestRoundTripsAndRefusesWhatDoesNotDecode) {
    auto r = request();
    // The shared request leaves this field alone, so it is filled in here to take part in the
    // round trip.
    r.mountPath = "/media/Data";
    EXPECT_EQ(DiskHealthRequest::decode(r.encode()), r);
    // Covers empty text, an array, missing fields and a name given as a number. Each gives no
    // request, not one that is partly filled.
    for (const char* bad : {"", "[]", R"({"volumeID":"U"})", R"({"volumeID":"U","volumeName":"N","bsdName":1,"isInternal":true})"})
        EXPECT_EQ(DiskHealthRequest::decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tr::app

namespace tr::app {
namespace {

TEST(ActivityTexts, RatesFactsAndHealthColours) {
    EXPECT_EQ(formatByteRate(0), QString::fromUtf8("—"));
    // The expected text is built with the same byte formatter, so the test fixes the "/s" and the
    // upper cap but not the formatter's wording.
    EXPECT_EQ(formatByteRate(1500), QString::fromStdString(byteCountText(1500)) + "/s");
    EXPECT_EQ(formatByteRate(UINT64_MAX), QString::fromStdString(byteCountText(INT64_MAX)) + "/s");

    // 80, 79 and 49 sit beside the two limits: green from 80, orange from 50, red below. A good
    // status does not rescue 40%, and a bad one turns 97% red although the text still shows the
    // percentage. Facts with every field empty are green with a dash, while no facts at all have
    // no tint.
    struct Case {
        std::optional<VolumeSMARTData> smart;
        HealthTint tint;
        QString health;
    } cases[] = {
        {std::nullopt, HealthTint::none, QString::fromUtf8("—")},
        {VolumeSMARTData{.healthPercent = 79}, HealthTint::orange, "79%"},
        {VolumeSMARTData{.healthPercent = 49}, HealthTint::red, "49%"},
        {VolumeSMARTData{.healthPercent = 80}, HealthTint::green, "80%"},
        {VolumeSMARTData{.healthPercent = 40, .smartStatus = QString("Verified")}, HealthTint::red, "40%"},
        {VolumeSMARTData{.smartStatus = QString("PASSED")}, HealthTint::green, "PASSED"},
        {VolumeSMARTData{.healthPercent = 97, .smartStatus = QString("FAILED")}, HealthTint::red, "97%"},
        {VolumeSMARTData{}, HealthTint::green, QString::fromUtf8("—")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(smartHealthTint(c.smart), c.tint) << c.health.toStdString();
        EXPECT_EQ(smartFactTexts(c.smart).health, c.health);
    }
    // Only two figures are set, so the missing write total must stay a dash. 36.4 is rounded to
    // whole degrees and reads 36.
    auto facts = smartFactTexts(VolumeSMARTData{.totalBytesRead = 512000000, .temperatureC = 36.4});
    EXPECT_EQ(facts.totalRead, QString::fromStdString(byteCountText(512000000)));
    EXPECT_EQ(facts.totalWrite, QString::fromUtf8("—"));
    EXPECT_EQ(facts.temperature, "36 °C") << "310 K never occurs: smartctl gives Celsius";
}

}  // namespace
}  // namespace tr::app

#include "app/core/health/SpaceHeld.hpp"

namespace tr::app {
namespace {

using protocol::HostageReport;
using protocol::HostageRow;

// An xid of 0 means the whole volume, any other value one snapshot. The home folder lies inside
// the mount path, so the report path "/home/docs" is first joined to "/media/Data/home/docs" and
// then shortened to "~/docs".
SpaceHeldContext held(uint64_t xid, std::optional<std::string> name = std::nullopt) {
    return {"Data", std::string("/media/Data"), xid, std::move(name), "/media/Data/home"};
}

TEST(SpaceHeld, PercentagesTruncateAndNeverOverflow) {
    // 29 of 100 gives 28 because 0.29 * 100 falls just below 29 as a double and the cast
    // truncates. Shares above 100% are allowed, as 300 of 100 shows. A total of 0 or below gives
    // 0, and the largest part over 1 stops at the type's maximum.
    struct Case {
        int64_t part, total, percent;
    } cases[] = {
        {1000, 1000, 100}, {999, 1000, 99}, {29, 100, 28}, {300, 100, 300}, {5, 0, 0}, {5, -3, 0},
        {std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(heldPercentage(c.part, c.total), c.percent) << c.part << "/" << c.total;
}

TEST(SpaceHeld, SummaryAndDetailInBothModes) {
    HostageReport r;
    // The rollup below holds 1,000,000 of these 2,000,000 bytes, hence the 50% in the summary.
    r.totalHeldEstimate = 2000000;
    r.folderRollups = {{"/home/docs", 1000000}};
    r.reclaimCutoff = Date::fromUnix(1767225600);
    // The cutoff is set but the estimate is 0, so this first pass checks that a date alone adds no
    // sentence.
    r.reclaimEstimate = 0;
    HostageRow row{"/home/docs/a.txt", 10, HostageRow::Reason::replaced, std::nullopt, 1};

    // A snapshot name is passed on purpose; in volume mode it must not appear in any text.
    const auto volume = held(0, "ignored");
    EXPECT_EQ(spaceHeldTitle(volume), "Space held by snapshots: Data");
    EXPECT_EQ(measuredCaption(volume), "measured snapshot total (btrfs quota)");
    EXPECT_EQ(spaceHeldSummary(volume, r),
              "Snapshots on Data keep up to " + QString::fromStdString(byteCountText(2000000)) +
                  " of deleted or replaced files alive. 50% of it sits under ~/docs.")
        << "a reclaim estimate of 0 adds no clause";
    // The row shows the full parent folder, not the "~" form used in the summary. With no date set
    // that part is left out, and a single holder takes the singular.
    EXPECT_EQ(heldRowDetail(volume, row), QString::fromUtf8("/media/Data/home/docs · old version · held by ~1 snapshot"));
    // The same row is changed to cover the other branches: the plural, the "deleted" word, and the
    // date, which stands between the reason and the holder count.
    row.holderCount = 2;
    row.reason = HostageRow::Reason::deleted;
    row.sinceDate = Date::fromUnix(1767225600);
    EXPECT_EQ(heldRowDetail(volume, row),
              QString::fromUtf8("/media/Data/home/docs · deleted · Jan 1, 2026 · held by ~2 snapshots"));
    r.reclaimEstimate = 5000;
    // The time is printed in local time, so the expected 00:00 presumes that the tests run in UTC.
    EXPECT_TRUE(spaceHeldSummary(volume, r).endsWith(" Deleting snapshots older than Jan 1, 2026, 00:00 would reclaim up to " +
                                                     QString::fromStdString(byteCountText(5000)) + "."));

    // Uses the same row and report in snapshot mode. The holder count disappears from the detail,
    // and the summary leaves out the folder share and the reclaim sentence although the report
    // still carries both.
    const auto snapshot = held(42);
    EXPECT_EQ(spaceHeldTitle(snapshot), "Space held by this snapshot");
    EXPECT_EQ(heldRowDetail(snapshot, row), QString::fromUtf8("/media/Data/home/docs · deleted · Jan 1, 2026"));
    // No name was given, so "this snapshot" stands in for it, in lower case even at the start of
    // the sentence.
    EXPECT_EQ(spaceHeldSummary(snapshot, r), "this snapshot retains up to " +
                                                 QString::fromStdString(byteCountText(2000000)) +
                                                 " of files that have since been deleted or replaced.");
    // The exclusive size is optional, and its sentence appears only once it is set.
    r.fsctlTotalBytes = 700;
    EXPECT_TRUE(spaceHeldSummary(held(42, "daily-1"), r).startsWith("daily-1 retains"));
    EXPECT_TRUE(spaceHeldSummary(held(42, "daily-1"), r)
                    .endsWith(" Deleting it alone frees " + QString::fromStdString(byteCountText(700)) +
                              " (its exclusive blocks)."));
    // Zero held bytes win over everything else: the exclusive size and the rollup are still in the
    // report, yet only the fixed sentence is returned.
    r.totalHeldEstimate = 0;
    EXPECT_EQ(spaceHeldSummary(snapshot, r), "This snapshot holds no files that were later deleted or replaced.");
    // 60 rows are exactly what the sheet shows, so nothing is left to count; the 61st is the first
    // to be mentioned.
    EXPECT_EQ(moreRowsText(60), "");
    EXPECT_EQ(moreRowsText(61), QString::fromUtf8("… and 1 more"));
}

}  // namespace
}  // namespace tr::app
