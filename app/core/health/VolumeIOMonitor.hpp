// Live read and write rates of the disks under a volume, sampled once a
// second from their cumulative counters, the last minute of samples for a
// chart, totals since the start, and the disk's SMART facts every 30
// seconds. Lives on the GUI thread; the activity card and the Disk Health
// window each own one.
#pragma once

#include <QObject>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/common/Task.hpp"
#include "app/core/health/DiskHealth.hpp"
#include "app/core/health/SmartReportEndpoint.hpp"
#include "app/platform/DiskIOCounters.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

struct IOSample {
    QUuid id;
    runtime::WallTime t;  // wall time of the reading, for the chart's x axis
    uint64_t readBps = 0;
    uint64_t writeBps = 0;
};

class VolumeIOMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr auto kPollInterval = std::chrono::seconds(1);
    static constexpr auto kSmartInterval = std::chrono::seconds(30);
    static constexpr auto kWindow = std::chrono::seconds(60);

    VolumeIOMonitor(runtime::Clock& clock, DiskIOCounters& counters, SmartReportEndpoint& smart,
                    QObject* parent = nullptr);
    ~VolumeIOMonitor() override;

    // Starts, or restarts, on a volume's or a disk's name: the chart
    // empties, rates and totals return to 0; the SMART facts stay until the
    // new disk's arrive.
    void start(const std::string& bsd);
    // Stops both timers; the published values stay.
    void stop();
    bool isRunning() const { return pollTask_ != nullptr; }

    const std::string& bsd() const { return bsd_; }
    const std::vector<std::string>& disks() const { return disks_; }
    const std::vector<IOSample>& samples() const { return samples_; }
    uint64_t currentReadBps() const { return currentReadBps_; }
    uint64_t currentWriteBps() const { return currentWriteBps_; }
    uint64_t totalRead() const { return totalRead_; }
    uint64_t totalWrite() const { return totalWrite_; }
    const std::optional<VolumeSMARTData>& smart() const { return smart_; }

    // One reading and one SMART refresh; the timers call them.
    void tick();
    void refreshSMART();

signals:
    void changed();

private:
    void armPoll(const std::shared_ptr<Task>& task);
    void armSmart(const std::shared_ptr<Task>& task);

    runtime::Clock& clock_;
    DiskIOCounters& counters_;
    SmartReportEndpoint& endpoint_;

    std::vector<IOSample> samples_;
    uint64_t currentReadBps_ = 0, currentWriteBps_ = 0, totalRead_ = 0, totalWrite_ = 0;
    std::optional<VolumeSMARTData> smart_;

    std::string bsd_;
    std::vector<std::string> disks_;
    // Each start begins a generation; a SMART answer of an older one is dropped.
    uint64_t generation_ = 0;
    std::shared_ptr<Task> pollTask_, smartTask_;
    uint64_t lastRead_ = 0, lastWrite_ = 0, sessionStartRead_ = 0, sessionStartWrite_ = 0;
    // Boot time of the previous reading: the interval never follows a wall-clock change.
    std::optional<runtime::BootTime> lastTickAt_;
};

// A rate as the views show it: "—" for 0, else a byte count and "/s".
QString formatByteRate(uint64_t bytesPerSecond);
// The colour of the card's Health value: none without facts, red for a
// status outside the good words, red below 50 %, orange below 80 %, else green.
enum class HealthTint { none, red, orange, green };
HealthTint smartHealthTint(const std::optional<VolumeSMARTData>& smart);
// The card's four facts: "—" wherever a figure is missing.
struct SmartFactTexts {
    QString totalRead, totalWrite, health, temperature;
};
SmartFactTexts smartFactTexts(const std::optional<VolumeSMARTData>& smart);

// Y-axis marks of the activity charts: about `count` round values from 0
// up to at least `maxValue`, zero always included.
std::vector<double> chartTicks(double maxValue, int count = 2);
// "%.1f" below 100, else "%.0f"; nothing for a value that is not a number.
QString chartTickLabel(double value);

}  // namespace tr::app
