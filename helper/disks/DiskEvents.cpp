/*
 * Turns disk and mount events into hook calls and log lines. Events are posted to one queue, where
 * each is reduced to a summary and handled by its kind; the hooks then refresh what depends on the
 * mounted volumes. Hooks may be unset, so each is tested before use. Free-space ticks go back
 * through the same queue and are merged while one is waiting.
 */
#include "helper/disks/DiskEvents.hpp"

#include <mutex>

#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/volumes/BlockDevices.hpp"

namespace tr::disks {

DiskSummary summaryOf(const diskevents::DiskEvent& event) {
    DiskSummary summary;
    if (!event.mount) {
        // Without a mount there is only the device name, and an empty one stays unset so the log
        // shows "?".
        if (!event.device.empty()) summary.bsdName = event.device;
        return summary;
    }
    const MountEntry& m = *event.mount;
    summary.volumePath = m.mountPoint;
    summary.isSnapshotKind = m.fsType == TessaruneXPC::snapshotFileSystemKind;
    std::string device = volumes::BlockDevices::kernelNameOfNode(m.source);
    // The device number is a fallback for other file systems only: btrfs reports an anonymous
    // number that belongs to no block device.
    if (device.empty() && m.fsType != TessaruneXPC::snapshotFileSystemKind)
        device = volumes::BlockDevices::kernelName(m.major, m.minor);
    if (summary.isSnapshotKind) {
        // Subvolumes of one device would otherwise share a name: sda2 with subvolume 256 becomes
        // sda2s256.
        if (auto id = m.btrfsSubvolumeID(); id && !device.empty()) device += "s" + std::to_string(*id);
    }
    if (!device.empty()) summary.bsdName = device;
    return summary;
}

DiskEventHandler::DiskEventHandler(runtime::QueueRef queue, Hooks hooks, DiskEventLog& log)
    : queue_(std::move(queue)), hooks_(std::move(hooks)), log_(log) {}

void DiskEventHandler::post(const diskevents::DiskEvent& event) {
    // The event is copied because the block outlives this call. The handler is not, so it must
    // outlive everything queued.
    queue_->async([this, event] {
        const DiskSummary summary = summaryOf(event);
        switch (event.kind) {
            case diskevents::DiskEventKind::appeared: return appeared(summary);
            case diskevents::DiskEventKind::disappeared: return disappeared(summary);
            case diskevents::DiskEventKind::changed: return descriptionChanged(summary);
        }
    });
}

bool DiskEventHandler::isSnapshotMount(const DiskSummary& summary) const {
    if (!hooks_.isSnapshotMount) return false;
    return hooks_.isSnapshotMount(summary.volumePath, summary.isSnapshotKind
                                                          ? std::optional<std::string>(TessaruneXPC::snapshotFileSystemKind)
                                                          : std::nullopt);
}

void DiskEventHandler::requestTick() {
    // exchange returns the old value, so only the first request of a burst queues a tick.
    if (!hooks_.requestFreeSpaceTick || tickQueued_->exchange(true)) return;
    queue_->async([flag = tickQueued_, tick = hooks_.requestFreeSpaceTick] {
        // Cleared before the tick runs, so a change that arrives during it queues another instead
        // of being lost.
        flag->store(false);
        tick();
    });
}

std::optional<std::string> DiskEventHandler::line(std::string_view event, const DiskSummary& summary) {
    // Loop devices, ext4 mounts and the like come and go by the dozen and
    // hold nothing of ours: they still refresh the inventory, silently.
    if (!summary.isSnapshotKind) return std::nullopt;
    return log_.line(std::string(event), summary);
}

void DiskEventHandler::appeared(const DiskSummary& summary) {
    // Tested before the line is made, so snapshot mounts spend none of the hourly log budget.
    if (isSnapshotMount(summary)) return;
    auto line = this->line("disk-appeared", summary);
    if (hooks_.invalidateFinderRoots) hooks_.invalidateFinderRoots(line);
    if (summary.volumePath && hooks_.liftFence) hooks_.liftFence(*summary.volumePath);
    if (hooks_.volumesDidChange) hooks_.volumesDidChange();
    requestTick();
}

void DiskEventHandler::disappeared(const DiskSummary& summary) {
    // Disappearances skip the snapshot-mount test, so these refresh the roots and request a tick
    // for every disk.
    auto line = this->line("disk-disappeared", summary);
    if (hooks_.invalidateFinderRoots) hooks_.invalidateFinderRoots(line);
    requestTick();
}

void DiskEventHandler::descriptionChanged(const DiskSummary& summary) {
    if (isSnapshotMount(summary)) return;
    auto line = this->line("disk-description-changed", summary);
    if (hooks_.invalidateFinderRoots) hooks_.invalidateFinderRoots(line);
    requestTick();
}

void startDiskEvents(runtime::QueueRef queue, DiskEventHandler::Hooks hooks) {
    static std::once_flag once;
    // Only the first call has an effect; the queue and hooks of later calls are ignored.
    std::call_once(once, [&] {
        // Both live for the process: the handler is referred to by the
        // source's thread until the process exits.
        auto* handler = new DiskEventHandler(std::move(queue), std::move(hooks));
        diskevents::DiskEventMonitor::Options options;
        options.blocks = diskevents::BlockEventSource::udev(true);
        options.reportDeviceAddRemove = true;
        options.reportMountChanges = true;
        auto monitor = diskevents::DiskEventMonitor::start(
            std::move(options), [handler](const diskevents::DiskEvent& event) { handler->post(event); });
        (void)monitor.release();
    });
}

}  // namespace tr::disks
