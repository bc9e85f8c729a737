/*
 * Turns cumulative disk counters into rates, session totals and a sliding window of samples, and
 * keeps the latest SMART facts beside them. Starting resolves the name to disks, takes a baseline
 * reading and arms two self-renewing timers, one for counter readings and one for SMART requests.
 * Each reading is measured against the one before it and then becomes the next baseline. SMART
 * answers arrive later through a callback, so they are matched against the current generation and
 * disks before they are stored. The free functions below turn the figures into text, colours and
 * chart marks.
 */
#include "app/core/health/VolumeIOMonitor.hpp"

#include <QPointer>

#include <algorithm>
#include <cmath>

#include "shared/core/ByteCount.hpp"

namespace tr::app {

VolumeIOMonitor::VolumeIOMonitor(runtime::Clock& clock, DiskIOCounters& counters, SmartReportEndpoint& smart,
                                 QObject* parent)
    : QObject(parent), clock_(clock), counters_(counters), endpoint_(smart) {}

VolumeIOMonitor::~VolumeIOMonitor() { stop(); }

void VolumeIOMonitor::start(const std::string& bsd) {
    // The old timers must be cancelled before new tasks replace them, or two chains would run side
    // by side.
    stop();
    bsd_ = bsd;
    // Raised before the SMART request below, which records the new number; answers still under way
    // carry an older one.
    ++generation_;
    disks_ = counters_.resolve(bsd);
    samples_.clear();
    currentReadBps_ = currentWriteBps_ = totalRead_ = totalWrite_ = 0;
    if (auto c = counters_.read(disks_)) {
        lastRead_ = sessionStartRead_ = c->read;
        lastWrite_ = sessionStartWrite_ = c->written;
    }
    lastTickAt_ = clock_.bootTime();
    emit changed();
    pollTask_ = Task::make();
    armPoll(pollTask_);
    refreshSMART();
    smartTask_ = Task::make();
    armSmart(smartTask_);
}

void VolumeIOMonitor::stop() {
    if (pollTask_) pollTask_->cancel();
    if (smartTask_) smartTask_->cancel();
    pollTask_.reset();
    smartTask_.reset();
}

void VolumeIOMonitor::armPoll(const std::shared_ptr<Task>& task) {
    // The callback holds the task weakly, so a waiting timer does not by itself keep a dropped
    // task alive. Each firing arms just the next one, and a cancelled or released task ends the
    // chain.
    std::weak_ptr<Task> weak = task;
    task->pause(clock_, kPollInterval, this, [this, weak] {
        auto t = weak.lock();
        if (!t || t->isCancelled()) return;
        tick();
        armPoll(t);
    });
}

void VolumeIOMonitor::armSmart(const std::shared_ptr<Task>& task) {
    std::weak_ptr<Task> weak = task;
    task->pause(clock_, kSmartInterval, this, [this, weak] {
        auto t = weak.lock();
        if (!t || t->isCancelled()) return;
        refreshSMART();
        armSmart(t);
    });
}

void VolumeIOMonitor::tick() {
    auto c = counters_.read(disks_);
    if (!c) return;  // lastTickAt stays: the next reading spans the gap
    const auto nowBoot = clock_.bootTime();
    double interval = lastTickAt_ ? std::chrono::duration<double>(nowBoot - *lastTickAt_).count() : 0;
    // A floor of one millisecond keeps the division finite when two readings share a boot time.
    interval = std::max(interval, 0.001);
    // A counter below its last value counts as no traffic, since the unsigned subtraction would
    // wrap to a huge number.
    const uint64_t readDelta = c->read >= lastRead_ ? c->read - lastRead_ : 0;
    const uint64_t writeDelta = c->written >= lastWrite_ ? c->written - lastWrite_ : 0;
    const auto rate = [&](uint64_t delta) {
        const double r = static_cast<double>(delta) / interval;
        // The literal rounds to 2^64 as a double, and casting a value that large to uint64_t is
        // undefined.
        return r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(r);
    };
    currentReadBps_ = rate(readDelta);
    currentWriteBps_ = rate(writeDelta);
    lastRead_ = c->read;
    lastWrite_ = c->written;
    lastTickAt_ = nowBoot;
    totalRead_ = c->read >= sessionStartRead_ ? c->read - sessionStartRead_ : 0;
    totalWrite_ = c->written >= sessionStartWrite_ ? c->written - sessionStartWrite_ : 0;
    const auto now = clock_.now();
    samples_.push_back({QUuid::createUuid(), now, currentReadBps_, currentWriteBps_});
    const auto oldest = now - kWindow;
    // A sample exactly kWindow old is kept, so one reading a second leaves 61 samples, not 60.
    samples_.erase(samples_.begin(), std::find_if(samples_.begin(), samples_.end(),
                                                  [&](const IOSample& s) { return s.t >= oldest; }));
    emit changed();
}

void VolumeIOMonitor::refreshSMART() {
    if (disks_.empty()) {
        smart_.reset();
        emit changed();
        return;
    }
    // A restart onto another disk must not show this disk's facts under it.
    const uint64_t generation = generation_;
    const auto disks = disks_;
    QPointer<VolumeIOMonitor> guard(this);
    // Only the first disk is asked. The answer is dropped if the monitor is gone, was started
    // again or has other disks; a failed report clears the facts.
    endpoint_.smartReport(disks.front(), [guard, generation, disks](Result<std::string> report) {
        if (!guard || guard->generation_ != generation || guard->disks_ != disks) return;
        guard->smart_ = report.ok() ? VolumeSMARTData::fromReport(*report) : std::nullopt;
        emit guard->changed();
    });
}

QString formatByteRate(uint64_t bps) {
    if (bps == 0) return QString::fromUtf8("—");
    const auto capped = static_cast<int64_t>(std::min<uint64_t>(bps, INT64_MAX));
    return QString::fromStdString(byteCountText(capped)) + "/s";
}

HealthTint smartHealthTint(const std::optional<VolumeSMARTData>& smart) {
    if (!smart) return HealthTint::none;
    // The status is judged before the percentage, so a bad status is red even at 97%. Case does
    // not matter: "PASSED" and "Verified" both count as good.
    if (smart->smartStatus) {
        const QString status = smart->smartStatus->toLower();
        if (status != "verified" && status != "passing" && status != "passed" && status != "ok") return HealthTint::red;
    }
    if (smart->healthPercent && *smart->healthPercent < 80)
        return *smart->healthPercent < 50 ? HealthTint::red : HealthTint::orange;
    return HealthTint::green;
}

SmartFactTexts smartFactTexts(const std::optional<VolumeSMARTData>& smart) {
    const QString none = QString::fromUtf8("—");
    SmartFactTexts t{none, none, none, none};
    if (!smart) return t;
    const auto bytes = [](uint64_t b) {
        return QString::fromStdString(byteCountText(static_cast<int64_t>(std::min<uint64_t>(b, INT64_MAX))));
    };
    if (smart->totalBytesRead) t.totalRead = bytes(*smart->totalBytesRead);
    if (smart->totalBytesWritten) t.totalWrite = bytes(*smart->totalBytesWritten);
    // The percentage wins over the status text when both are present.
    if (smart->healthPercent) t.health = QString::number(*smart->healthPercent) + "%";
    else if (smart->smartStatus) t.health = *smart->smartStatus;
    if (smart->temperatureC) t.temperature = QString::asprintf("%.0f °C", *smart->temperatureC);
    return t;
}

std::vector<double> chartTicks(double maxValue, int count) {
    if (!std::isfinite(maxValue) || maxValue <= 0 || count < 1) return {0, 1};
    const double rough = maxValue / count;
    // The step is the first round multiple of a power of ten that reaches the rough one. For 7 and
    // two steps, rough is 3.5 and magnitude 1; 1, 2 and 2.5 are too small, so the step is 5 and
    // the marks are 0, 5, 10.
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        step = m * magnitude;
        if (step >= rough) break;
    }
    std::vector<double> ticks;
    // The size limit bounds the loop whatever the step; normally it ends at the first mark at or
    // above the maximum.
    for (double v = 0; ticks.size() < 64; v += step) {
        ticks.push_back(v);
        if (v >= maxValue) break;
    }
    return ticks;
}

QString chartTickLabel(double value) {
    if (std::isnan(value)) return {};
    return QString::asprintf(value < 100 ? "%.1f" : "%.0f", value);
}

}  // namespace tr::app
