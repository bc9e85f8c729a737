// Keeps the volume list current: disk events from platform/diskevents,
// snapshot mounts left out, each burst merged into one call 0.4 seconds
// after its last event and at the latest 5 seconds after its first (a
// trailing debounce on the queue "com.brambleoak.tessarune.volumewatch"),
// the call made on the GUI thread.
// Started once; there is no stop.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/diskevents/DiskEventMonitor.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::app {

class VolumeChangeMonitor {
public:
    static constexpr auto kDebounce = std::chrono::milliseconds(400);
    // Events that keep coming less than kDebounce apart still get a call.
    static constexpr auto kLongestWait = std::chrono::seconds(5);

    struct Sources {
        std::string mountInfoPath;  // empty: the process's mount table
        std::function<bool(const MountEntry&)> acceptMount;  // null: every mount
        std::function<std::unique_ptr<diskevents::BlockEventSource>()> blocks = [] {
            return diskevents::BlockEventSource::udev();
        };
    };

    static VolumeChangeMonitor& shared();
    explicit VolumeChangeMonitor(runtime::Clock& clock = runtime::Clock::system());
    ~VolumeChangeMonitor();

    // The first call installs `onChange` (run on the GUI thread while
    // `context` lives) and starts watching; later calls change nothing. A
    // start whose mount table cannot be opened leaves it unstarted.
    void start(QObject* context, std::function<void()> onChange) { start(context, std::move(onChange), Sources()); }
    void start(QObject* context, std::function<void()> onChange, Sources sources);
    bool isStarted() const;

    // Disk events seen, and those that counted as changes (tests, diagnostics).
    uint64_t eventsSeen() const { return seen_.load(); }
    uint64_t changesNoted() const { return noted_.load(); }
    // Returns once the queue has handled what was noted before.
    void sync() { queue_->sync([] {}); }
    // Notes one change as a disk event would.
    void noteChange();

private:
    void scheduleDelivery();
    void deliverChange(uint64_t generation);

    runtime::Clock& clock_;
    runtime::QueueRef queue_;
    mutable std::mutex lock_;  // guards monitor_, onChange_, context_
    std::unique_ptr<diskevents::DiskEventMonitor> monitor_;
    std::function<void()> onChange_;
    QPointer<QObject> context_;
    // Read and written on queue_ only.
    std::shared_ptr<runtime::Alarm> pending_;
    uint64_t generation_ = 0;
    std::optional<runtime::Uptime> burstDue_;  // the longest wait of the burst not yet delivered
    std::atomic<uint64_t> noted_{0};
    std::atomic<uint64_t> seen_{0};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tr::app
