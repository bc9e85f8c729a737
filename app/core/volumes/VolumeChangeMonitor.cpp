/*
 * Turns bursts of disk events into few callbacks. The watcher's handler filters events and passes
 * the rest to noteChange, which moves onto the serial queue. There scheduleDelivery replaces the
 * one pending alarm, and when that fires, control returns to the same queue for deliverChange,
 * which posts the callback.
 */
#include "app/core/volumes/VolumeChangeMonitor.hpp"

#include <algorithm>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::app {

VolumeChangeMonitor& VolumeChangeMonitor::shared() {
    // Allocated once and never deleted, so no destructor joins the watcher thread at process exit.
    static auto* monitor = new VolumeChangeMonitor;
    return *monitor;
}

VolumeChangeMonitor::VolumeChangeMonitor(runtime::Clock& clock)
    : clock_(clock), queue_(runtime::DispatchQueue::serial("com.brambleoak.tessarune.volumewatch")) {}

VolumeChangeMonitor::~VolumeChangeMonitor() {
    // Moved out first so that the join happens without lock_, which a delivery already on the
    // queue may need.
    std::unique_ptr<diskevents::DiskEventMonitor> monitor;
    {
        std::lock_guard lock(lock_);
        monitor = std::move(monitor_);
    }
    monitor.reset();  // joins the watcher thread
    // With the watcher joined, no event can queue more work. This waits behind blocks already
    // queued, which hold a bare `this`; an alarm's block that runs later finds alive_ false or
    // gone.
    queue_->sync([this] {
        *alive_ = false;
        if (pending_) pending_->cancel();
    });
}

bool VolumeChangeMonitor::isStarted() const {
    std::lock_guard lock(lock_);
    return monitor_ != nullptr;
}

void VolumeChangeMonitor::start(QObject* context, std::function<void()> onChange, Sources sources) {
    std::lock_guard lock(lock_);
    // lock_ stays held through the whole start, so two concurrent calls cannot create two
    // monitors.
    if (monitor_) return;
    diskevents::DiskEventMonitor::Options options;
    options.mountInfoPath = sources.mountInfoPath;
    options.acceptMount = sources.acceptMount;
    if (sources.blocks) options.blocks = sources.blocks();
    options.isSnapshotMount = [](const MountEntry& e) {
        return TessaruneXPC::isSnapshotMount(e.mountPoint, e.fsType);
    };
    monitor_ = diskevents::DiskEventMonitor::start(std::move(options), [this](const diskevents::DiskEvent& event) {
        ++seen_;
        // Mounting and unmounting snapshots must not rescan the volumes;
        // a description change always counts.
        if (event.kind != diskevents::DiskEventKind::changed && event.snapshotMount) return;
        noteChange();
    });
    if (!monitor_) return;
    // Events may arrive before these are set, but deliverChange reads them under lock_, held here
    // until return. A failed start stores neither, so a later call can try again.
    onChange_ = std::move(onChange);
    context_ = context;
}

void VolumeChangeMonitor::noteChange() {
    ++noted_;
    queue_->async([this] { scheduleDelivery(); });
}

void VolumeChangeMonitor::scheduleDelivery() {
    if (pending_) pending_->cancel();
    const uint64_t generation = ++generation_;
    std::weak_ptr<bool> alive = alive_;
    auto queue = queue_;
    const auto now = clock_.uptime();
    // Set by a burst's first event only. With events every 0.3 s from 0, the one at 4.8 asks for
    // 5.2 but gets 5.0.
    if (!burstDue_) burstDue_ = now + kLongestWait;
    pending_ = clock_.at(std::min(now + kDebounce, *burstDue_), [this, alive, queue, generation] {
        // A first check only; the one that counts runs on the queue, in order with the
        // destructor's block.
        if (alive.expired()) return;
        queue->async([this, alive, generation] {
            auto a = alive.lock();
            if (a && *a) deliverChange(generation);
        });
    });
}

void VolumeChangeMonitor::deliverChange(uint64_t generation) {
    // An alarm cancelled as it fell due may still run: only the newest counts.
    if (generation != generation_) return;
    // The next event then opens a new burst with its own limit.
    burstDue_.reset();
    std::function<void()> onChange;
    QPointer<QObject> context;
    {
        // Copies are taken so that posting happens without the lock.
        std::lock_guard lock(lock_);
        onChange = onChange_;
        context = context_;
    }
    if (onChange && context) postToGui(context, onChange);
}

}  // namespace tr::app
