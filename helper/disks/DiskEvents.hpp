// The helper's reaction to disks and mounts that come, go and change: a
// line for volumes that can hold snapshots (within the hourly budget), a stale Finder root inventory, the
// permission-check fence of a volume lifted when it appears, the history's
// volume pass asked for, and an early free-space measurement. The helper's own and the users' snapshot mounts
// cause no work when they appear. Runs on the scheduler's queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/disks/DiskEventLog.hpp"
#include "platform/diskevents/DiskEventMonitor.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::disks {

// Path, kind and BSD name of the disk an event is about.
DiskSummary summaryOf(const diskevents::DiskEvent& event);

class DiskEventHandler {
public:
    struct Hooks {
        // Marks the inventory stale; logs the reason when there is one.
        std::function<void(const std::optional<std::string>& reason)> invalidateFinderRoots;
        std::function<void(const std::string& volumePath)> liftFence;
        std::function<void()> requestFreeSpaceTick;
        std::function<bool(const std::optional<std::string>& path, const std::optional<std::string>& kind)>
            isSnapshotMount;
        // The history's coalesced volume pass; null without a history.
        std::function<void()> volumesDidChange;
    };

    // `queue` is where events are handled and the tick is requested.
    DiskEventHandler(runtime::QueueRef queue, Hooks hooks, DiskEventLog& log = DiskEventLog::shared());

    // Hands the event to the queue.
    void post(const diskevents::DiskEvent& event);
    // On the queue.
    void appeared(const DiskSummary& summary);
    void disappeared(const DiskSummary& summary);
    void descriptionChanged(const DiskSummary& summary);

private:
    bool isSnapshotMount(const DiskSummary& summary) const;
    // The line to log: only for volumes that can hold snapshots.
    std::optional<std::string> line(std::string_view event, const DiskSummary& summary);
    void requestTick();

    runtime::QueueRef queue_;
    Hooks hooks_;
    DiskEventLog& log_;
    // A burst queues one tick request behind it.
    std::shared_ptr<std::atomic<bool>> tickQueued_ = std::make_shared<std::atomic<bool>>(false);
};

// The one disk-event source of the process, created at the first call and
// never torn down; later calls do nothing. Events reach `queue`.
void startDiskEvents(runtime::QueueRef queue, DiskEventHandler::Hooks hooks);

}  // namespace tr::disks
